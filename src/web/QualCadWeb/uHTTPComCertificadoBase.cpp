/*
 * Implements the one-request-at-a-time HTTP base behind the portal flows. AbrirRequisicao builds
 * the client from [ESOCIAL] settings on first use and opens a request, and SetaRequestHeader adds
 * headers to it. EnviarRequisicao fills the body through the before-send event, sends, keeps the
 * response with its text converted to UTF-8, and clears the open mark. FPossuiRequisicaoAberta
 * enforces the order: open, then headers, then send. Free helpers scrape attribute values from
 * returned pages and count markers in them.
 */
#include "web/QualCadWeb/uHTTPComCertificadoBase.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "helpers/ListaCertificados.h"
#include "host/Configuracao.h"
#include "platform/db/Charset.h"
#include "platform/net/Http.h"
#include "platform/os/AsciiText.h"
#include "platform/os/Utf8.h"

namespace qor::web {
namespace {

// Defaults, in seconds, used when the ini keys are absent.
constexpr int kConexaoPadraoSegundos = 30;
constexpr int kTransferenciaPadraoSegundos = 120;

// The charset parameter of a Content-Type value, in lower case; "" when there is none.
std::string Charset(std::string_view tipo) {
  // The value is lowercased first so any letter case matches. For example, text/html;
  // Charset="ISO-8859-1" gives iso-8859-1 once the quotes are removed.
  std::string minusculo(tipo);
  std::transform(minusculo.begin(), minusculo.end(), minusculo.begin(), os::ToLowerAscii);
  const std::size_t at = minusculo.find("charset=");
  if (at == std::string::npos) return "";
  std::string valor = minusculo.substr(at + 8);
  // The value is cut at the next separator or blank, and quotes are removed only after the cut.
  valor = valor.substr(0, valor.find_first_of("; \t"));
  valor.erase(std::remove(valor.begin(), valor.end(), '"'), valor.end());
  return valor;
}

bool SingleByte(std::string_view charset) {
  for (std::string_view c : {"iso-8859-1", "iso8859-1", "latin1", "latin-1", "l1", "windows-1252", "cp1252"}) {
    if (charset == c) return true;
  }
  return false;
}

// The text above this layer is UTF-8; the portal's single-byte answers are Windows-1252's superset
// of ISO-8859-1, the character set the suite itself keeps its data in.
std::string TextoUtf8(const net::HttpResponse& resposta) {
  const std::string charset = Charset(resposta.Header("Content-Type"));
  if (SingleByte(charset)) return db::Win1252ToUtf8(resposta.body);
  // With no declared charset, a body that os::ValidUtf8 would change is treated as not UTF-8 and
  // read as Windows-1252.
  if (charset.empty() && os::ValidUtf8(resposta.body, false) != resposta.body) return db::Win1252ToUtf8(resposta.body);
  return resposta.body;
}

std::chrono::seconds Segundos(const host::TLeIni& ini, const char* chave, int padrao) {
  // A configured value below 1, such as 0 or -5, becomes 1 second, so neither timeout is ever zero
  // or negative.
  return std::chrono::seconds(std::max(1, ini.LeInteiro("ESOCIAL", chave, padrao)));
}

}  // namespace

std::string EnderecoPortalESocial() {
  std::string endereco = host::LeIniServidor().LeTexto("ESOCIAL", "PORTAL_URL", "");
  while (!endereco.empty() && endereco.back() == '/') endereco.pop_back();
  if (endereco.empty()) throw std::runtime_error("Endereço do portal do eSocial não configurado ([ESOCIAL] PORTAL_URL)");
  return endereco;
}

std::string ValorDaTag(std::string_view texto, std::string_view marcador, std::string_view atributo) {
  const std::size_t posMarcador = texto.find(marcador);
  if (posMarcador == std::string_view::npos) return "";
  // rfind on the text before the marker finds the nearest "<", which starts the tag holding the
  // marker.
  const std::size_t abre = texto.substr(0, posMarcador).rfind('<');
  if (abre == std::string_view::npos) return "";
  const std::size_t fecha = texto.find('>', abre);
  // Without a closing ">" the tag runs to the end of the text.
  const std::string_view tag = texto.substr(abre, fecha == std::string_view::npos ? std::string_view::npos : fecha - abre);
  const std::string chave = std::string(atributo) + "=\"";
  const std::size_t posAtributo = tag.find(chave);
  if (posAtributo == std::string_view::npos) return "";
  const std::size_t inicio = posAtributo + chave.size();
  const std::size_t fim = tag.find('"', inicio);
  if (fim == std::string_view::npos) return "";
  return std::string(tag.substr(inicio, fim - inicio));
}

std::size_t ContaOcorrencias(std::string_view texto, std::string_view padrao) {
  if (padrao.empty()) return 0;
  std::size_t total = 0;
  // The search resumes after the whole match, so "aa" in "aaa" counts once.
  for (std::size_t at = texto.find(padrao); at != std::string_view::npos; at = texto.find(padrao, at + padrao.size())) {
    ++total;
  }
  return total;
}

THTTPComCertificadoBase::THTTPComCertificadoBase() = default;

THTTPComCertificadoBase::THTTPComCertificadoBase(std::string certificado, RProxyConfiguracao proxy)
    : FProxy(std::move(proxy)), FCertificadoCliente(std::move(certificado)) {}

THTTPComCertificadoBase::~THTTPComCertificadoBase() = default;

void THTTPComCertificadoBase::AbrirRequisicao(const std::string& prUrl, TTipoRequisicao prTipo) {
  if (FPossuiRequisicaoAberta) throw std::runtime_error(kMsgRequisicaoEmAberto);
  // The client is built once and then reused, which keeps the session cookie across pages. Changes
  // to the proxy or certificate made after this point do not reach it.
  if (!FHTTP) {
    const host::TLeIni ini = host::LeIniServidor();
    net::HttpClientSettings settings;
    // The portal's certificate is verified like any other server's.
    settings.caFile = ini.LeTexto("ESOCIAL", "PORTAL_CA_FILE", "");
    settings.connectTimeout = Segundos(ini, "PORTAL_CONNECT_SECONDS", kConexaoPadraoSegundos);
    settings.transferTimeout = Segundos(ini, "PORTAL_TIMEOUT_SECONDS", kTransferenciaPadraoSegundos);
    settings.followRedirects = false;  // a redirect is an answer of its own (the flows read its status)
    // Only host and port come from RProxyConfiguracao; the proxy user and password stay empty.
    if (!FProxy.FHostProxy.empty()) settings.proxy = net::HttpProxy{FProxy.FHostProxy, FProxy.FPortaProxy, "", ""};
    if (!FCertificadoCliente.empty()) {
      // The selector is resolved to a certificate file and its password, which the client settings
      // take over.
      helpers::CertificadoCliente certificado = helpers::LocalizaCertificado(FCertificadoCliente);
      settings.clientCertificate = certificado.arquivo.string();
      settings.clientCertificatePassword = std::move(certificado.senha);
    }
    FHTTP = std::make_unique<net::HttpClient>(std::move(settings));
  }
  // A new request object each time, so headers from an earlier page never carry over.
  requisicao_ = std::make_unique<net::HttpRequest>();
  requisicao_->method = prTipo == TTipoRequisicao::tprPOST ? "POST" : "GET";
  requisicao_->url = prUrl;
  FPossuiRequisicaoAberta = true;
}

void THTTPComCertificadoBase::EnviarRequisicao() {
  if (!FPossuiRequisicaoAberta) throw std::runtime_error(kMsgSemRequisicaoAberta);
  std::string corpo;
  // The event starts from an empty body. It may also add headers, since the request is still
  // marked open at this point.
  if (FOnAntesEnviarRequisicao) FOnAntesEnviarRequisicao(corpo);
  requisicao_->body = std::move(corpo);
  // If Send throws, the open mark stays set and the previous response stays readable.
  net::HttpResponse resposta = FHTTP->Send(*requisicao_);
  // The text is converted before the response is moved into resposta_.
  textoResposta_ = TextoUtf8(resposta);
  resposta_ = std::make_unique<net::HttpResponse>(std::move(resposta));
  // Cleared before the after-send event, so that event may open a new request without hitting the
  // already-open error.
  FPossuiRequisicaoAberta = false;
  if (FOnAposEnviarRequisicao) FOnAposEnviarRequisicao();
}

void THTTPComCertificadoBase::SetaRequestHeader(const std::string& prCampo, const std::string& prValor) {
  if (!FPossuiRequisicaoAberta) throw std::runtime_error(kMsgSemRequisicaoAberta);
  requisicao_->headers.emplace_back(prCampo, prValor);
}

void THTTPComCertificadoBase::ExigeCliente() const {
  if (!FHTTP) throw std::runtime_error(kMsgRequisicaoNaoIniciada);
}

std::string THTTPComCertificadoBase::getResponseHeader(std::string_view prCampo) const {
  ExigeCliente();
  // resposta_ is still null between the client's creation and the first answer, hence the empty
  // default.
  return resposta_ ? resposta_->Header(prCampo) : std::string();
}

int THTTPComCertificadoBase::GetStatusCode() const {
  ExigeCliente();
  return resposta_ ? static_cast<int>(resposta_->status) : 0;
}

std::string THTTPComCertificadoBase::GetStatusText() const {
  ExigeCliente();
  return resposta_ ? resposta_->reason : std::string();
}

std::string THTTPComCertificadoBase::GetResponseText() const {
  ExigeCliente();
  return textoResposta_;
}

void THTTPComCertificadoBase::AdicionaCabecalhosNavegador() {
  SetaRequestHeader("User-Agent", "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:46.0) Gecko/20100101 Firefox/46.0");
  SetaRequestHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  SetaRequestHeader("Accept-Language", "pt-BR,pt;q=0.8,en-US;q=0.5,en;q=0.3");
  SetaRequestHeader("Accept-Encoding", "gzip, deflate, br");
  SetaRequestHeader("Connection", "keep-alive");
}

void THTTPComCertificadoBase::EnviaComEvento(const std::string& prUrl, TTipoRequisicao prTipo,
                                             TOnAntesEnviarRequisicao evento) {
  // The guard's destructor clears the event on return or exception, so a one-off event is never
  // reused by a later plain EnviarRequisicao.
  struct Limpa {
    TOnAntesEnviarRequisicao& evento;
    ~Limpa() { evento = nullptr; }
  } limpa{FOnAntesEnviarRequisicao};
  FOnAntesEnviarRequisicao = std::move(evento);
  AbrirRequisicao(prUrl, prTipo);
  EnviarRequisicao();
}

void THTTPComCertificadoBase::RaspaPagina(std::string& viewState, std::string& token, std::string& jsessionId) const {
  const std::string texto = GetResponseText();
  viewState = ValorDaTag(texto, "name=\"javax.faces.ViewState\"", "value");
  token = ValorDaTag(texto, "name=\"DTPINFRA_TOKEN\"", "value");
  // The third value is the upload form's whole action URL; the caller picks the session part out
  // of it.
  jsessionId = ValorDaTag(texto, "id=\"uploadForm\"", "action");
}

}  // namespace qor::web
