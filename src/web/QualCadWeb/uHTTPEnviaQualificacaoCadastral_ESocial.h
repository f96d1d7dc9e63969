// The uploader of the eSocial batch portal: sends one cadastral-qualification file (one line per
// person) for a company, as the portal's upload form does. One object per upload, on one thread.
#pragma once

#include <string>
#include <vector>

#include "web/QualCadWeb/uHTTPComCertificadoBase.h"

namespace qor::web {

// The form's multipart boundary; every delimiter line is "--" followed by it.
inline constexpr std::string_view kFronteiraMultipart = "-------------------------124811671631592";

class THTTPEnviaQualificacaoCadastral_ESocial : public THTTPComCertificadoBase {
 public:
  // certificado: the selector "LOCAL_MACHINE\MY\" + subject; cnpj: "99.999.999/9999-99";
  // arquivo: the file's lines, owned by the caller, who keeps them alive until pExecuta returns.
  THTTPEnviaQualificacaoCadastral_ESocial(std::string certificado, RProxyConfiguracao proxy, std::string cnpj,
                                           const std::vector<std::string>& arquivo);

  // Adds the browser's headers, then sends.
  void EnviarRequisicao() override;

  // GETs the upload page and, when it answers 200, posts the file with the page's token, view state
  // and session. Any other status ends quietly without a POST; the POST's status is not checked.
  // Throws "Certificado do cliente não informado!" without a certificate selector; transport
  // failures pass on as net::HttpError.
  void pExecuta();

  // Before-send event of the POST: the multipart body, and its Content-Type, Referer and
  // Content-Length headers on the open request.
  void AntesEnviarArquivo(std::string& prData);

  // Scraped from the upload page.
  std::string FViewState;
  std::string FToken;
  std::string FJSessionID;

 private:
  const std::vector<std::string>* FArquivo;
  std::string paginaEnvio_;  // the upload page's URL, the POST's Referer
};

}  // namespace qor::web
