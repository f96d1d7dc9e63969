// The eSocial portal client against a loopback HTTPS portal (https_peer.py) that requires a client
// certificate from the test CA: the upload's exact multipart body, the download's forms and rows,
// the browser headers in order, the session cookie carried over, the quiet ends on other statuses,
// the transport's errors passed on as they are, and the base class's open/send rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "CertificadosFixture.h"
#include "fixtures/HttpPeer.h"
#include "platform/net/Http.h"
#include "platform/os/Base64.h"
#include "web/QualCadWeb/uHTTPBaixaQualificacaoCadastral_ESocial.h"
#include "web/QualCadWeb/uHTTPEnviaQualificacaoCadastral_ESocial.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using web::ArquivoBaixado;
using web::THTTPBaixaQualificacaoCadastral_ESocial;
using web::THTTPComCertificadoBase;
using web::THTTPEnviaQualificacaoCadastral_ESocial;
using web::TTipoRequisicao;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Cabecalhos = std::vector<std::pair<std::string, std::string>>;

// The store prefix plus the ICP client certificate's common name; the portal reports that same
// name as client_cn for each request the flows make with it.
const std::string kSeletor = std::string("LOCAL_MACHINE\\MY\\") + kIcpClientCertificateCn;
const std::string kCnpj = "12.345.678/0001-99";
const std::string kUrlEnvio = "/EsocialLote/pages/qualificacao/transmitirArquivoCertificado.xhtml";
const std::string kUrlIndex = "/EsocialLote/pages/index.xhtml";
const std::string kUrlDownload = "/EsocialLote/pages/qualificacao/download.xhtml";
// Appended to the scraped form action; the flows must POST to kUrlEnvio + kSessao exactly, session
// suffix included.
const std::string kSessao = ";jsessionid=A1B2C3D4.no7";
// The value the portal sets in Set-Cookie; each form POST must send it back as the first header.
const std::string kCookie = "JSESSIONID=A1B2C3D4.no7";

// Compared with EXPECT_EQ against the received headers, so both the values and their order must
// match what the flows send.
const Cabecalhos kNavegador = {
    {"User-Agent", "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:46.0) Gecko/20100101 Firefox/46.0"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Accept-Language", "pt-BR,pt;q=0.8,en-US;q=0.5,en;q=0.3"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Connection", "keep-alive"},
};

// The two hidden fields the flows scrape from every page: the token and the view state, each found
// by its name attribute.
std::string Campos(const std::string& token, const std::string& viewState) {
  return "<input type=\"hidden\" name=\"DTPINFRA_TOKEN\" value=\"" + token +
         "\" />\n<input type=\"hidden\" name=\"javax.faces.ViewState\" id=\"j_id1:javax.faces.ViewState:0\" value=\"" +
         viewState + "\" autocomplete=\"off\" />\n";
}

// The upload page: its form action carries the session suffix, and the empty text field
// uploadForm:j_idt28 is the one the upload fills with the CNPJ.
std::string PaginaEnvio(const std::string& token, const std::string& viewState) {
  return "<html><head><title>eSocial - Qualificação Cadastral</title></head><body>\n"
         "<form id=\"uploadForm\" name=\"uploadForm\" method=\"post\" action=\"" + kUrlEnvio + kSessao +
         "\" enctype=\"multipart/form-data\">\n" + Campos(token, viewState) +
         "<input id=\"uploadForm:j_idt28\" type=\"text\" name=\"uploadForm:j_idt28\" value=\"\" />\n</form></body></html>\n";
}

// The index page whose form the download posts to open the listing of result files.
std::string PaginaIndex(const std::string& token, const std::string& viewState) {
  return "<html><body><form id=\"uploadDownloadForm\" name=\"uploadDownloadForm\" method=\"post\" action=\"" +
         kUrlIndex + kSessao + "\">\n" + Campos(token, viewState) + "</form></body></html>\n";
}

// The listing of result files: one table row per file.
std::string Listagem(int linhas, const std::string& token, const std::string& viewState) {
  // Rows alternate the classes "even left" and "odd left", starting with even at index 0, and each
  // names RESULTADO_i.TXT; the hidden fields follow the table.
  std::string tabela = "<table id=\"form:gridDadosArquivos\"><tbody>\n";
  for (int i = 0; i < linhas; ++i) {
    tabela += std::string("<tr class=\"rich-table-row ") + (i % 2 == 0 ? "even" : "odd") +
              " left\"><td>RESULTADO_" + std::to_string(i) + ".TXT</td></tr>\n";
  }
  return "<html><body><form id=\"form\">\n" + tabela + "</tbody></table>\n" + Campos(token, viewState) +
         "</form></body></html>\n";
}

// One scripted answer for HttpPeer, built from path, method, status, body and headers; callers add
// keys such as gzip, delay or body_contains to the returned object.
json::object Resposta(const std::string& caminho, const char* metodo, int status, const std::string& corpo,
                      json::object cabecalhos = {}) {
  return {{"path", caminho}, {"method", metodo}, {"status", status}, {"body", corpo}, {"headers", cabecalhos}};
}

// Sent only with the first page of each flow; the later POSTs prove the client kept the cookie
// from it.
const json::object kCookiePortal = {{"Set-Cookie", kCookie + "; Path=/EsocialLote; Secure; HttpOnly"},
                                    {"Content-Type", "text/html;charset=UTF-8"}};

// A recorded request's text field ("" when null).
std::string Campo(const json::object& pedido, const char* nome) {
  // at() throws when the field is missing; a present but non-string value, such as null, gives "".
  const json::value& v = pedido.at(nome);
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

// What a test changes in the [ESOCIAL] settings.
struct Ajustes {
  // Left unset, Inicia points PORTAL_URL at the peer; an empty string writes an empty PORTAL_URL,
  // which the flows refuse.
  std::optional<std::string> url{};  // PORTAL_URL; unset: the portal's
  std::string extra{};               // more lines
  // Chooses OtherCaFile() for PORTAL_CA_FILE, so verification of the portal's certificate must
  // fail.
  bool outraCa = false;              // PORTAL_CA_FILE names a CA that did not sign the portal's certificate
};

class Portal : public ::testing::Test {
 protected:
  // The portal answering from `roteiro`, the certificate folder, and the settings pointing at both.
  void Inicia(const json::array& roteiro, const Ajustes& ajustes = {}) {
    // Each call replaces the previous peer, so loops over cases get a fresh portal with its
    // request count back at zero.
    peer_ = std::make_unique<HttpPeer>(
        HttpPeerOptions{.requireClientCertificate = true, .script = json::serialize(roteiro)});
    // Three certificates share one password: the ICP one the selectors name, another from the same
    // PKI, and one signed by another CA that the portal refuses.
    pasta_.Copia(peer_->Pki().ClientP12(), "escritorio.p12");
    pasta_.Copia(peer_->Pki().IcpClientP12(), "empresa.pfx");
    pasta_.Copia(peer_->Pki().OtherClientP12(), "intruso.p12");
    const std::string senha = kClientCertificatePassword;
    pasta_.Senhas("escritorio.p12=" + senha + "\nempresa.pfx=" + senha + "\nintruso.p12=" + senha + "\n");
    const auto ca = ajustes.outraCa ? peer_->Pki().OtherCaFile() : peer_->Pki().CaFile();
    // PORTAL_URL comes after PORTAL_CA_FILE, and ajustes.extra is appended last, so a test can add
    // keys such as PORTAL_TIMEOUT_SECONDS.
    pasta_.EscreveIni("[ESOCIAL]\nPORTAL_CA_FILE=" + ca.string() + "\nPORTAL_URL=" +
                      ajustes.url.value_or(peer_->Url("")) + "\n" + ajustes.extra);
  }

  // Requests are numbered from 1 in the order the peer received them.
  json::object Pedido(int n) const { return json::parse(peer_->Request(n)).as_object(); }

  // The request's headers but Host (curl's own, first), in the order they came.
  static Cabecalhos Recebidos(const json::object& pedido) {
    Cabecalhos r;
    for (const auto& h : pedido.at("headers").as_array()) {
      const auto& par = h.as_array();
      // curl adds Host itself, ahead of the flows' own headers, so it is dropped to compare only
      // what the flows set.
      if (par[0].as_string() != "Host") r.emplace_back(par[0].as_string(), par[1].as_string());
    }
    return r;
  }

  // The headers a form POST of the flows must carry, in order.
  static Cabecalhos Formulario(const std::string& tipo, const std::string& referer, std::size_t tamanho) {
    // Expected order: the cookie first, then the browser headers, then Content-Type, Referer and
    // Content-Length.
    Cabecalhos r = {{"Cookie", kCookie}};
    r.insert(r.end(), kNavegador.begin(), kNavegador.end());
    r.insert(r.end(), {{"Content-Type", tipo}, {"Referer", referer}, {"Content-Length", std::to_string(tamanho)}});
    return r;
  }

  PastaDeCertificados pasta_;
  std::unique_ptr<HttpPeer> peer_;
};

TEST_F(Portal, TheUploadPostsTheExactMultipartBodyWithTheScrapedValuesAndTheSessionCookie) {
  const std::string token = "Tk+9/a&b=c";  // "+" and "&" go unchanged
  const std::string viewState = "-4411236:7788123";
  Inicia({Resposta(kUrlEnvio, "GET", 200, PaginaEnvio(token, viewState), kCookiePortal),
          Resposta(kUrlEnvio + kSessao, "POST", 200, "<html>Arquivo recebido</html>")});
  const std::vector<std::string> linhas = {"12345678909;12345678901;JOSE DA SILVA;01021980",
                                           "98765432100;10987654321;MARIA SOUZA;31121975"};

  // The empty braces are the proxy; TheDownloadGoesThroughTheProxy passes a host and port there.
  THTTPEnviaQualificacaoCadastral_ESocial envio(kSeletor, {}, kCnpj, linhas);
  envio.pExecuta();

  EXPECT_EQ(envio.FToken, token);
  EXPECT_EQ(envio.FViewState, viewState);
  // Holds the scraped form action, path plus session suffix, which is where the POST goes.
  EXPECT_EQ(envio.FJSessionID, kUrlEnvio + kSessao);
  ASSERT_EQ(peer_->RequestCount(), 2);
  const json::object pagina = Pedido(1);
  EXPECT_EQ(Campo(pagina, "method"), "GET");
  EXPECT_EQ(Campo(pagina, "path"), kUrlEnvio);
  EXPECT_EQ(Campo(pagina, "client_cn"), kIcpClientCertificateCn);
  EXPECT_EQ(Recebidos(pagina), kNavegador);

  // The body's delimiter has two more dashes than the boundary in the header, 27 against 25, as
  // multipart delimiters are "--" followed by the boundary.
  const std::string d = std::string(27, '-') + "124811671631592";
  // Parts in order: form name, token, CNPJ in the text field, the file with each line ending in
  // CRLF plus one more CRLF, the button, the view state, then the closing delimiter with "--".
  const std::string esperado = d + "\r\n"
      "Content-Disposition: form-data; name=\"uploadForm\"\r\n\r\nuploadForm\r\n" + d + "\r\n"
      "Content-Disposition: form-data; name=\"DTPINFRA_TOKEN\"\r\n\r\nTk+9/a&b=c\r\n" + d + "\r\n"
      "Content-Disposition: form-data; name=\"uploadForm:j_idt28\"\r\n\r\n12.345.678/0001-99\r\n" + d + "\r\n"
      "Content-Disposition: form-data; name=\"uploadForm:fileupload\"; filename=\"teste.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "12345678909;12345678901;JOSE DA SILVA;01021980\r\n"
      "98765432100;10987654321;MARIA SOUZA;31121975\r\n\r\n" + d + "\r\n"
      "Content-Disposition: form-data; name=\"uploadForm:botaoEnviar\"\r\n\r\nEnviar\r\n" + d + "\r\n"
      "Content-Disposition: form-data; name=\"javax.faces.ViewState\"\r\n\r\n-4411236:7788123\r\n" + d + "--\r\n";
  const json::object envioFeito = Pedido(2);
  EXPECT_EQ(Campo(envioFeito, "method"), "POST");
  EXPECT_EQ(Campo(envioFeito, "path"), kUrlEnvio + kSessao);
  EXPECT_EQ(Campo(envioFeito, "client_cn"), kIcpClientCertificateCn);
  EXPECT_EQ(Campo(envioFeito, "body"), esperado);
  // Referer is the upload page's URL and Content-Length the body's byte count.
  EXPECT_EQ(Recebidos(envioFeito),
            Formulario("multipart/form-data; boundary=" + std::string(25, '-') + "124811671631592",
                       peer_->Url(kUrlEnvio), esperado.size()));
}

TEST_F(Portal, AnUploadPageThatDoesNotAnswer200EndsTheUploadQuietlyWithoutAPost) {
  struct Caso {
    json::object pagina;
    int pedidos;
  };
  // Only a 200 on the upload page leads to a POST; a 302 is not followed, so the login entry in
  // the script is never requested.
  const std::vector<Caso> casos = {
      {Resposta(kUrlEnvio, "GET", 302, "", {{"Location", "/EsocialLote/login.xhtml"}}), 1},
      {Resposta(kUrlEnvio, "GET", 500, "<html>Erro interno</html>"), 1},
      {Resposta(kUrlEnvio, "GET", 200, PaginaEnvio("t", "v")), 2},  // the POST's 500 is not checked
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(json::serialize(c.pagina));
    // The POST always answers 500, and no case may throw, so the upload never checks the POST's
    // status.
    Inicia({c.pagina, Resposta(kUrlEnvio + kSessao, "POST", 500, "<html>Erro</html>"),
            Resposta("/EsocialLote/login.xhtml", "POST", 200, "")});
    const std::vector<std::string> linhas = {"12345678909;12345678901;JOSE DA SILVA;01021980"};
    THTTPEnviaQualificacaoCadastral_ESocial envio(kSeletor, {}, kCnpj, linhas);
    EXPECT_NO_THROW(envio.pExecuta());
    ASSERT_EQ(peer_->RequestCount(), c.pedidos);
    EXPECT_EQ(Campo(Pedido(1), "method"), "GET");
    if (c.pedidos == 2) {
      EXPECT_EQ(Campo(Pedido(2), "path"), kUrlEnvio + kSessao);
    }
  }
}

TEST_F(Portal, TheDownloadPostsTheListingAndEachRowKeepingTheRowsThatHaveText) {
  // Row 0 comes in ISO-8859-1, row 1 empty, row 2 compressed with bare LF and CR line ends.
  const std::string latin1 = "CABECALHO\r\n12345678909;12345678901;JOS\xC9 DA SILVA;01021980;0;0\r\nRODAPE\r\n";
  json::object linha0 = Resposta(kUrlDownload, "POST", 200, "",
                                 {{"Content-Disposition", "attachment; filename=\"RESULTADO_0.TXT\""},
                                  {"Content-Type", "text/plain; charset=ISO-8859-1"}});
  // body_base64 lets the answer carry ISO-8859-1 bytes, which a JSON text body could not hold as
  // they are.
  linha0.erase("body");
  linha0["body_base64"] = os::Base64Encode(latin1);
  // %3A is the URL-encoded colon, so this text appears only in the POST body for row 0.
  linha0["body_contains"] = "gridDadosArquivos%3A0%3A";
  // An empty body: this row is dropped from the result, which keeps only rows with text.
  json::object linha1 = Resposta(kUrlDownload, "POST", 200, "", {{"Content-Disposition", "attachment; filename=\"V.TXT\""}});
  linha1["body_contains"] = "gridDadosArquivos%3A1%3A";
  json::object linha2 = Resposta(kUrlDownload, "POST", 200, "CABECALHO\nREGISTRO\rRODAPE\n",
                                 {{"Content-Disposition", "attachment; filename=\"RESULTADO_2.TXT\""}});
  linha2["body_contains"] = "gridDadosArquivos%3A2%3A";
  linha2["gzip"] = true;
  json::object listagem = Resposta(kUrlIndex, "POST", 200, Listagem(3, "tok-lista+2&y", "vs-lista:2"));
  listagem["gzip"] = true;
  Inicia({Resposta(kUrlIndex, "GET", 200, PaginaIndex("tok-index+1&x", "vs-index:1"), kCookiePortal), listagem,
          linha0, linha1, linha2});

  THTTPBaixaQualificacaoCadastral_ESocial baixa(kSeletor, {});
  const std::vector<ArquivoBaixado> arquivos = baixa.pExecuta();

  // Three rows are posted but only rows 0 and 2 come back, in row order.
  ASSERT_EQ(arquivos.size(), 2u);
  EXPECT_EQ(arquivos[0].contentDisposition, "attachment; filename=\"RESULTADO_0.TXT\"");
  EXPECT_THAT(arquivos[0].linhas,
              ElementsAre("CABECALHO", "12345678909;12345678901;JOSÉ DA SILVA;01021980;0;0", "RODAPE"));
  EXPECT_EQ(arquivos[1].contentDisposition, "attachment; filename=\"RESULTADO_2.TXT\"");
  // After gzip is undone, bare LF and bare CR both end a line.
  EXPECT_THAT(arquivos[1].linhas, ElementsAre("CABECALHO", "REGISTRO", "RODAPE"));
  // Left at 2, the index of the last row posted.
  EXPECT_EQ(baixa.FArqAtual, 2);

  ASSERT_EQ(peer_->RequestCount(), 5);
  EXPECT_EQ(Campo(Pedido(1), "method"), "GET");
  EXPECT_EQ(Campo(Pedido(1), "path"), kUrlIndex);
  EXPECT_EQ(Recebidos(Pedido(1)), kNavegador);
  // Token and view state go in unencoded, "+", "&" and ":" kept, while the colons in the button's
  // field name and value become %3A.
  const std::string formIndex =
      "uploadDownloadForm=uploadDownloadForm&DTPINFRA_TOKEN=tok-index+1&x&javax.faces.ViewState=vs-index:1&"
      "uploadDownloadForm%3AbtDownload=uploadDownloadForm%3AbtDownload&idDownload=DOWNLOAD";
  EXPECT_EQ(Campo(Pedido(2), "method"), "POST");
  EXPECT_EQ(Campo(Pedido(2), "path"), kUrlIndex);
  EXPECT_EQ(Campo(Pedido(2), "body"), formIndex);
  EXPECT_EQ(Recebidos(Pedido(2)),
            Formulario("application/x-www-form-urlencoded", peer_->Url(kUrlIndex), formIndex.size()));
  // Requests 3 to 5 are the three rows, in order.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json::object pedido = Pedido(3 + i);
    const std::string n = std::to_string(i);
    // The listing's token and view state serve every row.
    const std::string formLinha = "form=form&DTPINFRA_TOKEN=tok-lista+2&y&javax.faces.ViewState=vs-lista:2&"
                                  "form%3AgridDadosArquivos%3A" + n + "%3AbotaoDownload=form%3AgridDadosArquivos%3A" +
                                  n + "%3AbotaoDownload";
    EXPECT_EQ(Campo(pedido, "method"), "POST");
    EXPECT_EQ(Campo(pedido, "path"), kUrlDownload);
    EXPECT_EQ(Campo(pedido, "client_cn"), kIcpClientCertificateCn);
    EXPECT_EQ(Campo(pedido, "body"), formLinha);
    // The Referer of every row POST is the index URL, not the download URL it posts to.
    EXPECT_EQ(Recebidos(pedido),
              Formulario("application/x-www-form-urlencoded", peer_->Url(kUrlIndex), formLinha.size()));
  }
}

TEST_F(Portal, AListingWithoutRowsGivesAnEmptyListAfterTwoRequests) {
  Inicia({Resposta(kUrlIndex, "GET", 200, PaginaIndex("t1", "v1"), kCookiePortal),
          Resposta(kUrlIndex, "POST", 200, Listagem(0, "t2", "v2"))});

  THTTPBaixaQualificacaoCadastral_ESocial baixa(kSeletor, {});

  EXPECT_THAT(baixa.pExecuta(), ElementsAre());
  // Zero rows: the GET and the listing POST only, with no download request.
  EXPECT_EQ(peer_->RequestCount(), 2);
}

TEST_F(Portal, APageThatDoesNotAnswer200EndsTheDownloadWithAnEmptyList) {
  struct Caso {
    json::object index;
    json::object listagem;
    int pedidos;
  };
  // A non-200 index page stops after the GET; a 500 listing stops after the POST, so the scripted
  // download answer is never requested.
  const std::vector<Caso> casos = {
      {Resposta(kUrlIndex, "GET", 302, "", {{"Location", "/EsocialLote/login.xhtml"}}),
       Resposta(kUrlIndex, "POST", 200, Listagem(2, "t", "v")), 1},
      {Resposta(kUrlIndex, "GET", 503, "indisponível"), Resposta(kUrlIndex, "POST", 200, Listagem(2, "t", "v")), 1},
      {Resposta(kUrlIndex, "GET", 200, PaginaIndex("t", "v")), Resposta(kUrlIndex, "POST", 500, Listagem(2, "t", "v")),
       2},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(json::serialize(c.index) + json::serialize(c.listagem));
    Inicia({c.index, c.listagem, Resposta(kUrlDownload, "POST", 200, "A\r\n")});
    THTTPBaixaQualificacaoCadastral_ESocial baixa(kSeletor, {});
    EXPECT_THAT(baixa.pExecuta(), ElementsAre());
    EXPECT_EQ(peer_->RequestCount(), c.pedidos);
  }
}

TEST_F(Portal, TransportErrorsReachTheCallerAsTheyAre) {
  struct Caso {
    std::string nome;
    std::string seletor;
    Ajustes ajustes;
    std::string texto;  // part of the transport's text
  };
  // A free loopback port nobody listens on, so the connection is refused.
  const std::string fechada = "https://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::vector<Caso> casos = {
      {"a certificate of another CA", "LOCAL_MACHINE\\MY\\intruso", {}, ""},
      {"a connection refused", kSeletor, {.url = fechada}, "connect"},
      {"a time-out", kSeletor, {.extra = "PORTAL_TIMEOUT_SECONDS=1\n"}, "timed out"},
      // The portal's own certificate is verified: one the CA file does not vouch for is refused.
      {"a portal certificate of another CA", kSeletor, {.outraCa = true}, "certificate"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    json::object pagina = Resposta(kUrlIndex, "GET", 200, PaginaIndex("t", "v"));
    pagina["delay"] = 3;  // past the time-out of 1 s; the other cases never get an answer
    Inicia({pagina}, c.ajustes);
    THTTPBaixaQualificacaoCadastral_ESocial baixa(c.seletor, {});
    try {
      baixa.pExecuta();
      ADD_FAILURE() << "no error";
    } catch (const net::HttpError& e) {
      // Transport errors carry no HTTP status, so Status() is 0.
      EXPECT_EQ(e.Status(), 0);
      EXPECT_THAT(e.what(), HasSubstr(c.texto));
      // The message must not echo the certificate's password.
      EXPECT_THAT(e.what(), Not(HasSubstr(kClientCertificatePassword)));
    }
    // The refused-handshake cases must leave the peer with no request recorded.
    if (c.texto.empty() || c.ajustes.outraCa) {
      EXPECT_EQ(peer_->RequestCount(), 0);  // the handshake refused, nothing served
    }
  }
}

TEST_F(Portal, FlowsWithoutACertificateAnAddressOrAKnownCertificateFailBeforeAnyRequest) {
  struct Caso {
    std::string nome;
    std::string seletor;
    Ajustes ajustes;
    std::string mensagem;
  };
  // Both flows give the same messages and refuse before connecting, so the peer records nothing.
  const std::vector<Caso> casos = {
      {"no selector", "", {}, "Certificado do cliente não informado!"},
      {"no address", kSeletor, {.url = ""}, "Endereço do portal do eSocial não configurado ([ESOCIAL] PORTAL_URL)"},
      {"an unknown certificate", "LOCAL_MACHINE\\MY\\EMPRESA INEXISTENTE:11111111000191", {},
       "Certificado não encontrado: EMPRESA INEXISTENTE:11111111000191"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Inicia({Resposta(kUrlIndex, "GET", 200, PaginaIndex("t", "v"))}, c.ajustes);
    const std::vector<std::string> linhas = {"x"};
    THTTPEnviaQualificacaoCadastral_ESocial envio(c.seletor, {}, kCnpj, linhas);
    THTTPBaixaQualificacaoCadastral_ESocial baixa(c.seletor, {});
    EXPECT_EQ(MensagemDe([&] { envio.pExecuta(); }), c.mensagem);
    EXPECT_EQ(MensagemDe([&] { baixa.pExecuta(); }), c.mensagem);
    EXPECT_EQ(peer_->RequestCount(), 0);
  }
}

TEST_F(Portal, ALegacyExportServesAsTheClientCertificate) {
  Inicia({Resposta(kUrlIndex, "GET", 200, PaginaIndex("t1", "v1"), kCookiePortal),
          Resposta(kUrlIndex, "POST", 200, Listagem(0, "t2", "v2"))});
  // Replaces empresa.pfx with the legacy export after Inicia; the passwords line Inicia wrote for
  // it still applies.
  pasta_.Copia(peer_->Pki().IcpClientLegacyP12(), "empresa.pfx");

  THTTPBaixaQualificacaoCadastral_ESocial baixa(kSeletor, {});

  EXPECT_THAT(baixa.pExecuta(), ElementsAre());
  ASSERT_EQ(peer_->RequestCount(), 2);
  EXPECT_EQ(Campo(Pedido(1), "client_cn"), kIcpClientCertificateCn);
}

TEST_F(Portal, TheDownloadGoesThroughTheProxy) {
  Tinyproxy proxy;
  Inicia({Resposta(kUrlIndex, "GET", 200, PaginaIndex("t1", "v1"), kCookiePortal),
          Resposta(kUrlIndex, "POST", 200, Listagem(0, "t2", "v2"))});

  // The proxy as host and port; the flows reach the portal through it.
  THTTPBaixaQualificacaoCadastral_ESocial baixa(kSeletor, {"127.0.0.1", proxy.Port()});

  EXPECT_THAT(baixa.pExecuta(), ElementsAre());
  EXPECT_EQ(peer_->RequestCount(), 2);
  EXPECT_EQ(Campo(Pedido(2), "client_cn"), kIcpClientCertificateCn);
  // The proxy log shows a CONNECT tunnel to the peer's port, and the peer still saw the client
  // certificate, so TLS ran end to end through the tunnel.
  EXPECT_THAT(proxy.LogText(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(peer_->Port())));
}

TEST_F(Portal, TheBaseOpensOneRequestAtATimeAndSendsWithItsEvents) {
  Inicia({Resposta("/eco", "POST", 200, "pronto", {{"X-Resposta", "sim"}})});
  THTTPComCertificadoBase base(kSeletor, {});
  const std::string naoIniciada = "Não foi iniciada nenhuma requisição!";
  const std::string naoAberta = "Não possui nenhuma requisição aberta!";
  // Before any open, the getters report that no request was started, while header setting and
  // sending report that none is open.
  EXPECT_EQ(MensagemDe([&] { base.GetStatusCode(); }), naoIniciada);
  EXPECT_EQ(MensagemDe([&] { base.GetStatusText(); }), naoIniciada);
  EXPECT_EQ(MensagemDe([&] { base.GetResponseText(); }), naoIniciada);
  EXPECT_EQ(MensagemDe([&] { base.SetaRequestHeader("X-Teste", "1"); }), naoAberta);
  EXPECT_EQ(MensagemDe([&] { base.EnviarRequisicao(); }), naoAberta);

  std::vector<std::string> eventos;
  // The before event gets the body by reference, empty here, and may replace it and add headers,
  // since the request is still open while it runs.
  base.OnAntesEnviarRequisicao([&](std::string& prData) {
    eventos.push_back("antes:" + prData);
    prData = "campo=valor";
    base.SetaRequestHeader("Content-Type", "application/x-www-form-urlencoded");
  });
  // Runs once the answer is in, so the status is already readable.
  base.OnAposEnviarRequisicao([&] { eventos.push_back("depois:" + std::to_string(base.GetStatusCode())); });
  base.AbrirRequisicao(peer_->Url("/eco"), TTipoRequisicao::tprPOST);
  // Open alone gives status 0 rather than an error.
  EXPECT_EQ(base.GetStatusCode(), 0);  // the client exists, no answer yet
  EXPECT_EQ(MensagemDe([&] { base.AbrirRequisicao(peer_->Url("/eco"), TTipoRequisicao::tprGet); }),
            "Já existe uma requisiçao em aberto!");
  base.SetaRequestHeader("X-Teste", "1");
  base.EnviarRequisicao();

  EXPECT_THAT(eventos, ElementsAre("antes:", "depois:200"));
  // A successful send closes the request, yet its status, text and headers stay readable.
  EXPECT_FALSE(base.PossuiRequisicaoAberta());
  EXPECT_EQ(base.GetStatusText(), "OK");
  EXPECT_EQ(base.GetResponseText(), "pronto");
  // Header lookup ignores letter case: "x-resposta" finds "X-Resposta".
  EXPECT_EQ(base.getResponseHeader("x-resposta"), "sim");
  EXPECT_EQ(MensagemDe([&] { base.SetaRequestHeader("X-Teste", "2"); }), naoAberta);
  ASSERT_EQ(peer_->RequestCount(), 1);
  EXPECT_EQ(Campo(Pedido(1), "body"), "campo=valor");
  EXPECT_EQ(Campo(Pedido(1), "client_cn"), kIcpClientCertificateCn);
  const Cabecalhos recebidos = Recebidos(Pedido(1));
  EXPECT_THAT(recebidos, ::testing::Contains(std::pair<std::string, std::string>("X-Teste", "1")));
  EXPECT_THAT(recebidos, Not(::testing::Contains(kNavegador[0])));  // the browser's are the descendants'

  // A failed send passes the transport's error on and leaves the request open.
  base.OnAntesEnviarRequisicao(nullptr);
  base.AbrirRequisicao("https://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/eco", TTipoRequisicao::tprGet);
  // The transport error propagates, the after event is not called, and the request stays open, so
  // a new open is refused.
  EXPECT_THROW(base.EnviarRequisicao(), net::HttpError);
  EXPECT_TRUE(base.PossuiRequisicaoAberta());
  EXPECT_THAT(eventos, ElementsAre("antes:", "depois:200"));
  EXPECT_EQ(MensagemDe([&] { base.AbrirRequisicao(peer_->Url("/eco"), TTipoRequisicao::tprGet); }),
            "Já existe uma requisiçao em aberto!");
}

TEST(PortalTexto, TheScrapingRuleTakesTheAttributeOfTheTagThatHoldsTheMarker) {
  struct Caso {
    std::string texto, marcador, atributo, valor;
  };
  // The value is read only from the tag holding the marker, between its '<' and '>'; entities such
  // as &amp; stay as they are, and no marker, no enclosing tag or no closing quote gives "".
  const std::vector<Caso> casos = {
      {"<input name=\"a\" value=\"1\"/><input name=\"b\" value=\"2&amp;+\"/>", "name=\"b\"", "value", "2&amp;+"},
      {"<form action=\"/x;jsessionid=9\" id=\"f\">", "id=\"f\"", "action", "/x;jsessionid=9"},
      {"<input value=\"antes\"><input name=\"b\">", "name=\"b\"", "value", ""},  // not in its own tag
      {"<input name=\"a\" value=\"1\">", "name=\"b\"", "value", ""},             // no marker
      {"name=\"b\" value=\"1\"", "name=\"b\"", "value", ""},                     // no tag
      {"<input name=\"b\" value=\"sem fim", "name=\"b\"", "value", ""},          // no closing quote
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(web::ValorDaTag(c.texto, c.marcador, c.atributo), c.valor);
  }
}

TEST(PortalTexto, ListedRowsAreCountedWithoutOverlap) {
  // Matches do not overlap ("aaaa" holds "aa" twice), and an empty needle counts 0.
  EXPECT_EQ(web::ContaOcorrencias("even lefteven left odd left", "even left"), 2u);
  EXPECT_EQ(web::ContaOcorrencias("aaaa", "aa"), 2u);
  EXPECT_EQ(web::ContaOcorrencias("abc", ""), 0u);
}

}  // namespace
}  // namespace qor::test
