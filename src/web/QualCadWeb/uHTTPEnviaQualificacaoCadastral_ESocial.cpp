/*
 * Uploads the office's file through the portal's transmission page. It first GETs the page to
 * scrape its token, view state and form action. It then sends one multipart POST carrying the
 * CNPJ, the file's lines and the scraped values. The body is built in the before-send event, while
 * the request is open, so its headers and Content-Length are set alongside it.
 */
#include "web/QualCadWeb/uHTTPEnviaQualificacaoCadastral_ESocial.h"

#include <stdexcept>

namespace qor::web {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// One part of the form: delimiter, Content-Disposition, extra header lines, blank line, content.
void AdicionaParte(std::string& corpo, std::string_view disposicao, std::string_view cabecalhos,
                   std::string_view conteudo) {
  // Each part starts with a boundary line. Extra header lines passed in must end in CRLF
  // themselves, since only the single blank-line CRLF follows them.
  corpo.append("--").append(kFronteiraMultipart).append(kCrLf);
  corpo.append("Content-Disposition: form-data; name=").append(disposicao).append(kCrLf);
  corpo.append(cabecalhos);
  corpo.append(kCrLf);
  corpo.append(conteudo);
  corpo.append(kCrLf);
}

}  // namespace

THTTPEnviaQualificacaoCadastral_ESocial::THTTPEnviaQualificacaoCadastral_ESocial(std::string certificado,
                                                                                 RProxyConfiguracao proxy,
                                                                                 std::string cnpj,
                                                                                 const std::vector<std::string>& arquivo)
    : THTTPComCertificadoBase(std::move(certificado), std::move(proxy)), FArquivo(&arquivo) {
  FCNPJ = std::move(cnpj);
}

void THTTPEnviaQualificacaoCadastral_ESocial::EnviarRequisicao() {
  AdicionaCabecalhosNavegador();
  THTTPComCertificadoBase::EnviarRequisicao();
}

void THTTPEnviaQualificacaoCadastral_ESocial::pExecuta() {
  if (FCertificadoCliente.empty()) throw std::runtime_error(kMsgCertificadoNaoInformado);
  paginaEnvio_ = EnderecoPortalESocial() + std::string(kPaginaEnvio);

  AbrirRequisicao(paginaEnvio_, TTipoRequisicao::tprGet);
  EnviarRequisicao();
  // A non-200 answer ends the flow quietly, without posting.
  if (GetStatusCode() != 200) return;
  RaspaPagina(FViewState, FToken, FJSessionID);

  // The session travels in the form's action; without one the page's own URL is posted to.
  std::string url = paginaEnvio_;
  // For example, an action ending in ";jsessionid=S" appends ";jsessionid=S" to the page URL.
  if (const std::size_t at = FJSessionID.find(";jsessionid"); at != std::string::npos) url += FJSessionID.substr(at);

  // The answer is not checked here; callers read it through GetStatusCode and GetResponseText.
  EnviaComEvento(url, TTipoRequisicao::tprPOST, [this](std::string& prData) { AntesEnviarArquivo(prData); });
}

void THTTPEnviaQualificacaoCadastral_ESocial::AntesEnviarArquivo(std::string& prData) {
  std::string arquivo;
  // Every line, the last included, ends in CRLF.
  for (const std::string& linha : *FArquivo) arquivo.append(linha).append(kCrLf);

  std::string corpo;
  AdicionaParte(corpo, "\"uploadForm\"", "", "uploadForm");
  AdicionaParte(corpo, "\"DTPINFRA_TOKEN\"", "", FToken);
  AdicionaParte(corpo, "\"uploadForm:j_idt28\"", "", FCNPJ);
  AdicionaParte(corpo, "\"uploadForm:fileupload\"; filename=\"teste.txt\"", "Content-Type: text/plain\r\n", arquivo);
  AdicionaParte(corpo, "\"uploadForm:botaoEnviar\"", "", "Enviar");
  AdicionaParte(corpo, "\"javax.faces.ViewState\"", "", FViewState);
  // The closing delimiter is the boundary followed by "--".
  corpo.append("--").append(kFronteiraMultipart).append("--").append(kCrLf);

  SetaRequestHeader("Content-Type", "multipart/form-data; boundary=" + std::string(kFronteiraMultipart));
  SetaRequestHeader("Referer", paginaEnvio_);
  // The length of what goes on the wire: the bytes (the same as characters for the file's ASCII).
  SetaRequestHeader("Content-Length", std::to_string(corpo.size()));
  prData = std::move(corpo);
}

}  // namespace qor::web
