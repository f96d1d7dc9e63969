/*
 * Drives the portal's download flow. It GETs the index page, POSTs that page's download form to
 * get the listing, then POSTs one form per listed row. Each step posts the view state and token
 * scraped from the page before it. The row count comes from markers in the listing. The row index
 * reaches the before-send event through FArqAtual.
 */
#include "web/QualCadWeb/uHTTPBaixaQualificacaoCadastral_ESocial.h"

#include <stdexcept>

#include "host/Rotinas.h"

namespace qor::web {

THTTPBaixaQualificacaoCadastral_ESocial::THTTPBaixaQualificacaoCadastral_ESocial(std::string certificado,
                                                                                 RProxyConfiguracao proxy)
    : THTTPComCertificadoBase(std::move(certificado), std::move(proxy)) {}

void THTTPBaixaQualificacaoCadastral_ESocial::EnviarRequisicao() {
  AdicionaCabecalhosNavegador();
  THTTPComCertificadoBase::EnviarRequisicao();
}

std::vector<ArquivoBaixado> THTTPBaixaQualificacaoCadastral_ESocial::pExecuta() {
  std::vector<ArquivoBaixado> arquivos;
  if (FCertificadoCliente.empty()) throw std::runtime_error(kMsgCertificadoNaoInformado);
  const std::string endereco = EnderecoPortalESocial();
  paginaIndex_ = endereco + std::string(kPaginaIndex);
  const std::string paginaDownload = endereco + std::string(kPaginaDownload);

  AbrirRequisicao(paginaIndex_, TTipoRequisicao::tprGet);
  EnviarRequisicao();
  // A non-200 index page ends the flow before any scraping, so the list comes back empty.
  if (GetStatusCode() != 200) return arquivos;
  RaspaPagina(FViewState, FToken, FJSessionID);

  EnviaComEvento(paginaIndex_, TTipoRequisicao::tprPOST,
                 [this](std::string& prData) { AntesAbrirPaginaDownloadArquivos(prData); });
  if (GetStatusCode() != 200) return arquivos;
  const std::string listagem = GetResponseText();
  // Each grid row carries one of the two class markers. For example, two "even left" and one "odd
  // left" give 3 rows, posted as rows 0, 1 and 2.
  const std::size_t linhas = ContaOcorrencias(listagem, "even left") + ContaOcorrencias(listagem, "odd left");
  // The values are scraped again from the listing, because the row forms post back the listing's
  // token and view state, not the index page's.
  RaspaPagina(FViewState, FToken, FJSessionID);

  // The same token and view state serve every row, as the portal's own page posts them.
  for (std::size_t i = 0; i < linhas; ++i) {
    // Set before the send, because AntesDownloadArquivo runs inside EnviaComEvento and reads
    // FArqAtual to name that row's button.
    FArqAtual = static_cast<int>(i);
    EnviaComEvento(paginaDownload, TTipoRequisicao::tprPOST, [this](std::string& prData) { AntesDownloadArquivo(prData); });
    if (GetStatusCode() != 200) continue;
    const std::string texto = GetResponseText();
    if (texto.empty()) continue;
    arquivos.push_back({getResponseHeader("Content-Disposition"), host::DivideLinhas(texto)});
  }
  return arquivos;
}

void THTTPBaixaQualificacaoCadastral_ESocial::AntesAbrirPaginaDownloadArquivos(std::string& prData) {
  // The scraped values go as they are, without URL encoding, as the portal's page sends them.
  prData = "uploadDownloadForm=uploadDownloadForm&DTPINFRA_TOKEN=" + FToken + "&" + "javax.faces.ViewState=" +
           FViewState + "&" + "uploadDownloadForm" + "%3A" + "btDownload=uploadDownloadForm" + "%3A" +
           "btDownload&" + "idDownload=DOWNLOAD";
  // The headers go on the request that EnviaComEvento has just opened. Content-Length is taken
  // from prData after it is built, so it matches the body that is sent.
  SetaRequestHeader("Content-Type", "application/x-www-form-urlencoded");
  SetaRequestHeader("Referer", paginaIndex_);
  SetaRequestHeader("Content-Length", std::to_string(prData.size()));
}

void THTTPBaixaQualificacaoCadastral_ESocial::AntesDownloadArquivo(std::string& prData) {
  const std::string linha = std::to_string(FArqAtual);
  // The row index appears in both the field's name and its value. For row 2 both are
  // form%3AgridDadosArquivos%3A2%3AbotaoDownload, where %3A is an encoded colon.
  prData = "form=form&DTPINFRA_TOKEN=" + FToken + "&" + "javax.faces.ViewState=" + FViewState + "&" + "form" +
           "%3A" + "gridDadosArquivos" + "%3A" + linha + "%3A" + "botaoDownload=form" + "%3A" + "gridDadosArquivos" +
           "%3A" + linha + "%3A" + "botaoDownload";
  SetaRequestHeader("Content-Type", "application/x-www-form-urlencoded");
  SetaRequestHeader("Referer", paginaIndex_);
  SetaRequestHeader("Content-Length", std::to_string(prData.size()));
}

}  // namespace qor::web
