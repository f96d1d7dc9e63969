// The eSocial batch portal's pages driven as a browser would, over HTTPS with the office's client
// certificate: the base opens and sends one request at a time on one HTTP client per object, so the
// portal's session cookie carries over from page to page. An object serves one flow on one thread.
// The portal's address and the CA that must have signed its certificate are settings ([ESOCIAL]
// PORTAL_URL, PORTAL_CA_FILE of ServidorQOR.ini).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor::net {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
}  // namespace qor::net

namespace qor::web {

struct RProxyConfiguracao {
  std::string FHostProxy;  // empty: no proxy
  int FPortaProxy = 0;
};

enum class TTipoRequisicao { tprGet, tprPOST };

// Fills the request body (prData starts empty) and may add headers to the open request.
using TOnAntesEnviarRequisicao = std::function<void(std::string& prData)>;
using TNotifyEvent = std::function<void()>;

// The portal's pages, after its address.
inline constexpr std::string_view kPaginaIndex = "/EsocialLote/pages/index.xhtml";
inline constexpr std::string_view kPaginaEnvio = "/EsocialLote/pages/qualificacao/transmitirArquivoCertificado.xhtml";
inline constexpr std::string_view kPaginaDownload = "/EsocialLote/pages/qualificacao/download.xhtml";

inline constexpr const char* kMsgRequisicaoEmAberto = "Já existe uma requisiçao em aberto!";
inline constexpr const char* kMsgSemRequisicaoAberta = "Não possui nenhuma requisição aberta!";
inline constexpr const char* kMsgRequisicaoNaoIniciada = "Não foi iniciada nenhuma requisição!";
inline constexpr const char* kMsgCertificadoNaoInformado = "Certificado do cliente não informado!";

// [ESOCIAL] PORTAL_URL ("https://host[:port]") without a trailing "/"; throws std::runtime_error
// naming the setting when it is empty.
std::string EnderecoPortalESocial();

// The value of attribute `atributo` in the tag that holds `marcador`: the tag starts at the last "<"
// before the first `marcador` and ends at the next ">"; the value follows `atributo` + "=\"" inside
// it, up to the next double quote. Taken as it stands (no HTML or URL decoding); "" when the marker,
// the tag or the attribute is missing.
std::string ValorDaTag(std::string_view texto, std::string_view marcador, std::string_view atributo);


// Occurrences of `padrao` in `texto`, counted without overlap.
std::size_t ContaOcorrencias(std::string_view texto, std::string_view padrao);

class THTTPComCertificadoBase {
 public:
  THTTPComCertificadoBase();
  // certificado: "LOCAL_MACHINE\MY\" + the certificate's subject text; empty: none.
  THTTPComCertificadoBase(std::string certificado, RProxyConfiguracao proxy);
  virtual ~THTTPComCertificadoBase();
  THTTPComCertificadoBase(const THTTPComCertificadoBase&) = delete;
  THTTPComCertificadoBase& operator=(const THTTPComCertificadoBase&) = delete;

  // Opens a request (GET or POST). The first call creates the HTTP client, with the proxy and the
  // client certificate (found by helpers::LocalizaCertificado; its error passes on). Throws
  // "Já existe uma requisiçao em aberto!" when one is open already.
  virtual void AbrirRequisicao(const std::string& prUrl, TTipoRequisicao prTipo);
  // Sends the open request with the body the before-send event gives (empty without one), clears
  // the open mark and calls the after-send event. A transport failure passes on as net::HttpError
  // and leaves the request open. Throws "Não possui nenhuma requisição aberta!" when none is open.
  virtual void EnviarRequisicao();

  // Adds a header to the open request; throws "Não possui nenhuma requisição aberta!" otherwise.
  void SetaRequestHeader(const std::string& prCampo, const std::string& prValor);
  // The last answer's header (letter case ignored), "" when absent. These four throw "Não foi
  // iniciada nenhuma requisição!" before the first AbrirRequisicao created the client; until the
  // first answer they give 0 and "".
  std::string getResponseHeader(std::string_view prCampo) const;
  int GetStatusCode() const;
  std::string GetStatusText() const;
  // The last answer's body as UTF-8: decompressed, and converted from ISO-8859-1/Windows-1252 when
  // its charset says so or, without a charset, when it is not UTF-8.
  std::string GetResponseText() const;

  const std::string& ProxyHost() const { return FProxy.FHostProxy; }
  void ProxyHost(std::string valor) { FProxy.FHostProxy = std::move(valor); }
  int ProxyPorta() const { return FProxy.FPortaProxy; }
  void ProxyPorta(int valor) { FProxy.FPortaProxy = valor; }
  const std::string& CertificadoCliente() const { return FCertificadoCliente; }
  void CertificadoCliente(std::string valor) { FCertificadoCliente = std::move(valor); }
  const std::string& CNPJ() const { return FCNPJ; }
  void CNPJ(std::string valor) { FCNPJ = std::move(valor); }
  bool PossuiRequisicaoAberta() const { return FPossuiRequisicaoAberta; }

  void OnAntesEnviarRequisicao(TOnAntesEnviarRequisicao evento) { FOnAntesEnviarRequisicao = std::move(evento); }
  void OnAposEnviarRequisicao(TNotifyEvent evento) { FOnAposEnviarRequisicao = std::move(evento); }

 protected:
  // The browser's headers, in the order the portal saw them from a browser; on the open request.
  void AdicionaCabecalhosNavegador();
  // Opens a request, sends it with `evento` as the before-send event, and clears the event
  // afterwards, however the send ends.
  void EnviaComEvento(const std::string& prUrl, TTipoRequisicao prTipo, TOnAntesEnviarRequisicao evento);
  // The three values a portal page carries for its next form, from the last answer.
  void RaspaPagina(std::string& viewState, std::string& token, std::string& jsessionId) const;

  std::unique_ptr<net::HttpClient> FHTTP;
  RProxyConfiguracao FProxy;
  std::string FCertificadoCliente;
  std::string FCNPJ;  // "99.999.999/9999-99"
  bool FPossuiRequisicaoAberta = false;
  TOnAntesEnviarRequisicao FOnAntesEnviarRequisicao;
  TNotifyEvent FOnAposEnviarRequisicao;

 private:
  void ExigeCliente() const;

  std::unique_ptr<net::HttpRequest> requisicao_;
  std::unique_ptr<net::HttpResponse> resposta_;
  std::string textoResposta_;
};

}  // namespace qor::web
