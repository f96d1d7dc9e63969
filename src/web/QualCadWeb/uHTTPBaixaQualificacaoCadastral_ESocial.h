// The downloader of the eSocial batch portal: fetches every result file the portal lists for the
// certificate, as the portal's download page does. One object per download, on one thread.
#pragma once

#include <string>
#include <vector>

#include "web/QualCadWeb/uHTTPComCertificadoBase.h"

namespace qor::web {

struct ArquivoBaixado {
  std::string contentDisposition;  // the download answer's Content-Disposition value
  std::vector<std::string> linhas;  // its text, split into lines
};

class THTTPBaixaQualificacaoCadastral_ESocial : public THTTPComCertificadoBase {
 public:
  THTTPBaixaQualificacaoCadastral_ESocial(std::string certificado, RProxyConfiguracao proxy);

  // Adds the browser's headers, then sends.
  void EnviarRequisicao() override;

  // The index page, its download form (the listing), then one form per listed row; rows that
  // answer other than 200 or with an empty text are left out. A page that answers other than 200
  // ends the flow quietly with what was downloaded so far (nothing). Throws "Certificado do cliente
  // não informado!" without a certificate selector; transport failures pass on as net::HttpError.
  std::vector<ArquivoBaixado> pExecuta();

  // Before-send events of the listing form and of one row's download form (row FArqAtual).
  void AntesAbrirPaginaDownloadArquivos(std::string& prData);
  void AntesDownloadArquivo(std::string& prData);

  std::string FViewState;
  std::string FToken;
  std::string FJSessionID;
  int FArqAtual = 0;  // the grid row being downloaded

 private:
  std::string paginaIndex_;  // the index page's URL, the forms' Referer
};

}  // namespace qor::web
