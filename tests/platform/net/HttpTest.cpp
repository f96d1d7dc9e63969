// The HTTP(S) client against a real HTTP(S) server and a real proxy (tinyproxy) on loopback:
// methods, headers and bodies as the server sees them, proxies with and without credentials, server
// and client certificates, compressed answers, time-outs, refused statuses, redirects and cookies.
#include "platform/net/Http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/HttpPeer.h"

namespace qor::net {
namespace {

namespace json = boost::json;
using qor::test::HttpPeer;
using qor::test::HttpPeerOptions;
using qor::test::Tinyproxy;
using qor::test::TinyproxyOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// These credentials are shared by the proxy and the clients. The tests check that the password
// never shows up in an error text.
constexpr const char* kProxyUser = "robo.web";
constexpr const char* kProxyPassword = "Pr0xy-Segredo-19";

// Short time-outs keep a failing test from hanging. Tests copy these settings and change single
// fields.
HttpClientSettings QuickSettings() {
  HttpClientSettings settings;
  settings.connectTimeout = std::chrono::seconds(5);
  settings.transferTimeout = std::chrono::seconds(10);
  return settings;
}

// Only the URL is set. The first test shows that the default method arrives at the peer as GET.
HttpRequest Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The peer records each request as JSON text, numbered from 1.
json::object RequestSeen(const HttpPeer& peer, int n) { return json::parse(peer.Request(n)).as_object(); }

// The first header of that name the peer received, letter case ignored; nullopt when absent.
std::optional<std::string> HeaderSeen(const json::object& request, std::string_view name) {
  for (const auto& pair : request.at("headers").as_array()) {
    const auto& fields = pair.as_array();
    const std::string key(fields[0].as_string());
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return std::string(fields[1].as_string());
    }
  }
  return std::nullopt;
}

std::string Text(const json::value& value) { return std::string(value.as_string()); }

// What SendChecked throws, or a failure when it does not throw.
HttpError ErrorOf(HttpClient& client, const HttpRequest& request) {
  try {
    client.SendChecked(request);
  } catch (const HttpError& error) {
    return error;
  }
  ADD_FAILURE() << "no HttpError for " << request.method << " " << request.url;
  return HttpError("", -1, "");
}

// Sets (or, with nullptr, removes) an environment variable for the scope of one test.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The script gives canned replies by path. Header lookup on the answer ignores letter case and
// gives "" for a missing header.
TEST(HttpClient, GetCarriesItsHeadersAndReturnsTheAnswerWithItsHeaders) {
  HttpPeer peer({.script = R"([{"path": "/consulta", "status": 200, "body": "saldo: 10,00",
                               "headers": {"Content-Type": "text/plain", "X-Resposta": "sim"}}])"});
  HttpClient client(QuickSettings());
  HttpRequest request = Get(peer.Url("/consulta?empresa=12"));
  request.headers = {{"X-Empresa", "12"}, {"X-Vazio", ""}};

  const HttpResponse response = client.SendChecked(request);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "saldo: 10,00");
  EXPECT_EQ(response.Header("x-resposta"), "sim");
  EXPECT_EQ(response.Header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(response.Header("X-Ausente"), "");
  ASSERT_EQ(peer.RequestCount(), 1);
  const auto seen = RequestSeen(peer, 1);
  EXPECT_EQ(Text(seen.at("method")), "GET");
  EXPECT_EQ(Text(seen.at("path")), "/consulta?empresa=12");
  EXPECT_EQ(HeaderSeen(seen, "X-Empresa"), "12");
  // A header with an empty value must still be sent, and a GET carries no Expect header and no
  // body.
  EXPECT_EQ(HeaderSeen(seen, "X-Vazio"), "");
  EXPECT_EQ(HeaderSeen(seen, "User-Agent"), "servidorqor");
  EXPECT_EQ(HeaderSeen(seen, "Expect"), std::nullopt);
  EXPECT_EQ(Text(seen.at("body")), "");
}

// The cases cover bodies with and without a Content-Type, empty bodies on POST and DELETE, and a
// non-ASCII JSON body.
TEST(HttpClient, EachMethodCarriesItsBodyAndHeaders) {
  struct Case {
    std::string method;
    std::string body;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"POST", R"({"empresa":12,"nome":"Padaria São João"})", "application/json; charset=utf-8"},
      {"POST", "", "text/plain"},
      {"PUT", "<nota numero=\"7\"/>", "application/xml"},
      {"PATCH", "situacao=paga", "application/x-www-form-urlencoded"},
      {"DELETE", "", ""},
      {"DELETE", "motivo=duplicada", "text/plain"},
      {"OPTIONS", "", ""},
  };
  HttpPeer peer;
  HttpClient client(QuickSettings());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " \"" + c.body + "\"");
    HttpRequest request;
    request.method = c.method;
    // The path uses n + 1 before n is incremented, so request n goes to /recurso/n. For example,
    // the third case goes to /recurso/3.
    request.url = peer.Url("/recurso/" + std::to_string(n + 1));
    request.body = c.body;
    request.headers = {{"X-Lote", "77"}};
    if (!c.contentType.empty()) request.headers.emplace_back("Content-Type", c.contentType);

    const HttpResponse response = client.SendChecked(request);

    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(peer.RequestCount(), ++n);
    const auto seen = RequestSeen(peer, n);
    EXPECT_EQ(Text(seen.at("method")), c.method);
    EXPECT_EQ(Text(seen.at("path")), "/recurso/" + std::to_string(n));
    EXPECT_EQ(Text(seen.at("body")), c.body);
    EXPECT_EQ(HeaderSeen(seen, "X-Lote"), "77");
    if (!c.contentType.empty()) {
      EXPECT_EQ(HeaderSeen(seen, "Content-Type"), c.contentType);
    }
    // The peer echoes what it received when it has no canned reply: the same request, read back.
    EXPECT_EQ(Text(json::parse(response.body).at("method")), c.method);
  }
}

// Over TLS, two requests from one client must arrive from the same client port, so the connection
// was reused. A second client must use a connection of its own.
TEST(HttpClient, KeepsItsConnectionBetweenRequests) {
  HttpPeer peer({.tls = true});
  HttpClientSettings settings = QuickSettings();
  settings.caFile = peer.Pki().CaFile().string();
  HttpClient client(settings);
  HttpClient other(settings);

  client.SendChecked(Get(peer.Url("/um")));
  client.SendChecked(Get(peer.Url("/dois")));
  other.SendChecked(Get(peer.Url("/tres")));

  ASSERT_EQ(peer.RequestCount(), 3);
  const auto port = [&](int n) { return RequestSeen(peer, n).at("client_port").as_int64(); };
  EXPECT_EQ(port(1), port(2));
  EXPECT_NE(port(1), port(3));
}

// A body of 3 × 1024 × 1024 = 3,145,728 bytes must go without an Expect header and arrive
// complete.
TEST(HttpClient, LargeBodyGoesWithoutWaitingForAContinue) {
  HttpPeer peer({.script = R"([{"path": "/lote", "status": 201, "body": "recebido"}])"});
  HttpClient client(QuickSettings());
  HttpRequest request;
  request.method = "POST";
  request.url = peer.Url("/lote");
  request.body = std::string(3 * 1024 * 1024, 'a');

  EXPECT_EQ(client.SendChecked(request).status, 201);

  ASSERT_EQ(peer.RequestCount(), 1);
  const auto seen = RequestSeen(peer, 1);
  EXPECT_EQ(HeaderSeen(seen, "Expect"), std::nullopt);
  EXPECT_EQ(seen.at("body").as_string().size(), request.body.size());
}

// A CR LF in a header value, a header name or the method could inject a header or a second
// request. Send must throw for each of them before anything reaches the peer.
TEST(HttpClient, RefusesHeadersAndMethodsThatWouldForgeOthers) {
  HttpPeer peer;
  HttpClient client(QuickSettings());
  HttpRequest header = Get(peer.Url("/x"));
  header.headers = {{"X-Empresa", "12\r\nX-Forjado: 1"}};
  HttpRequest name = Get(peer.Url("/x"));
  name.headers = {{"X-Empresa: 12\r\nX-Forjado", "1"}};
  HttpRequest method = Get(peer.Url("/x"));
  method.method = "GET /y HTTP/1.1\r\nX-Forjado: 1\r\n\r\nGET";

  for (const auto* request : {&header, &name, &method}) {
    EXPECT_THROW(client.Send(*request), HttpError);
  }
  EXPECT_EQ(peer.RequestCount(), 0);
}

// With no listener, the error has status 0, and its text lacks the "HTTP " prefix that status
// errors carry.
TEST(HttpClient, NoListenerIsAnErrorWithoutStatus) {
  HttpClient client(QuickSettings());
  const auto error = ErrorOf(client, Get("http://127.0.0.1:" + std::to_string(qor::test::FreeLoopbackPort()) + "/"));
  EXPECT_EQ(error.Status(), 0);
  EXPECT_THAT(error.what(), Not(HasSubstr("HTTP ")));
}

// longText is 5,000 one-byte characters. accented is 2,500 two-byte "ç", also 5,000 bytes. Send
// returns any status, including 500, while SendChecked accepts 2xx, including 204 with no body.
TEST(HttpStatus, SendReturnsEveryStatusAndSendCheckedRefusesThoseOutside2xx) {
  const std::string longText(5000, 'x');
  std::string accented;
  for (int i = 0; i < 2500; ++i) accented += "ç";
  json::array script = {
      {{"path", "/criado"}, {"status", 201}, {"body", "criado"}},
      {{"path", "/vazio"}, {"status", 204}},
      {{"path", "/falha"}, {"status", 500}, {"body", "erro interno: saldo negativo na conta 1.1.2"}},
      {{"path", "/ausente"}, {"status", 404}, {"body", "não encontrado"}},
      {{"path", "/longo"}, {"status", 503}, {"body", longText}},
      {{"path", "/acentos"}, {"status", 400}, {"body", accented}},
  };
  HttpPeer peer({.script = json::serialize(script)});
  HttpClient client(QuickSettings());

  EXPECT_EQ(client.SendChecked(Get(peer.Url("/criado"))).status, 201);
  EXPECT_EQ(client.SendChecked(Get(peer.Url("/vazio"))).status, 204);

  const HttpResponse unchecked = client.Send(Get(peer.Url("/falha")));
  EXPECT_EQ(unchecked.status, 500);
  EXPECT_EQ(unchecked.body, "erro interno: saldo negativo na conta 1.1.2");

  struct Case {
    std::string path;
    long status;
    std::string body;
    std::string message;
  };
  // what() is "HTTP <status>: " plus the body cut to 2,000 characters: 2,000 bytes of 'x' but
  // 4,000 bytes of "ç". Body() keeps the whole body.
  const std::vector<Case> cases = {
      {"/falha", 500, "erro interno: saldo negativo na conta 1.1.2", "HTTP 500: erro interno: saldo negativo na conta 1.1.2"},
      {"/ausente", 404, "não encontrado", "HTTP 404: não encontrado"},
      {"/longo", 503, longText, "HTTP 503: " + longText.substr(0, 2000)},
      {"/acentos", 400, accented, "HTTP 400: " + accented.substr(0, 4000)},  // 2,000 two-byte characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto error = ErrorOf(client, Get(peer.Url(c.path)));
    EXPECT_EQ(error.Status(), c.status);
    EXPECT_EQ(error.Body(), c.body);
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

// The proxy's log must show the absolute URL in the request line. The peer must see tinyproxy's
// Via header, proving the request went through the proxy.
TEST(HttpProxy, WithCredentialsCarriesTheRequest) {
  HttpPeer peer;
  Tinyproxy proxy({.user = kProxyUser, .password = kProxyPassword});
  HttpClientSettings settings = QuickSettings();
  settings.proxy = {"127.0.0.1", proxy.Port(), kProxyUser, kProxyPassword};
  HttpClient client(settings);

  const HttpResponse response = client.SendChecked(Get(peer.Url("/pelo-proxy")));

  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(proxy.LogText(), HasSubstr("GET " + peer.Url("/pelo-proxy")));
  ASSERT_EQ(peer.RequestCount(), 1);
  const auto seen = RequestSeen(peer, 1);
  EXPECT_THAT(HeaderSeen(seen, "Via").value_or(""), HasSubstr("tinyproxy"));
  EXPECT_EQ(HeaderSeen(seen, "Proxy-Authorization"), std::nullopt);  // the proxy's, never forwarded
}

// Empty user and password mean no proxy credentials at all, and the open proxy must still carry
// the request.
TEST(HttpProxy, WithoutAuthCarriesTheRequestOfAClientWithoutCredentials) {
  HttpPeer peer;
  Tinyproxy proxy;
  HttpClientSettings settings = QuickSettings();
  settings.proxy = {"127.0.0.1", proxy.Port(), "", ""};
  HttpClient client(settings);

  EXPECT_EQ(client.SendChecked(Get(peer.Url("/aberto"))).status, 200);

  EXPECT_THAT(proxy.LogText(), HasSubstr("GET " + peer.Url("/aberto")));
  ASSERT_EQ(peer.RequestCount(), 1);
  EXPECT_THAT(HeaderSeen(RequestSeen(peer, 1), "Via").value_or(""), HasSubstr("tinyproxy"));
}

TEST(HttpProxy, MissingOrWrongCredentialsReachTheCallerAsTheProxysRefusal) {
  struct Case {
    std::string name;
    std::string user;
    std::string password;
    long status;
  };
  // tinyproxy asks for missing credentials with 407 and refuses wrong ones with 401.
  const std::vector<Case> cases = {{"none", "", "", 407}, {"wrong password", kProxyUser, "Outra-Senha-55", 401}};
  HttpPeer peer;
  Tinyproxy proxy({.user = kProxyUser, .password = kProxyPassword});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings settings = QuickSettings();
    settings.proxy = {"127.0.0.1", proxy.Port(), c.user, c.password};
    HttpClient client(settings);

    // The refusal must come back with the proxy's status and its own page as the body, and the
    // peer must never be reached.
    const auto error = ErrorOf(client, Get(peer.Url("/barrado")));

    EXPECT_EQ(error.Status(), c.status);
    EXPECT_THAT(error.what(), HasSubstr("HTTP " + std::to_string(c.status) + ": "));
    EXPECT_THAT(error.Body(), HasSubstr("tinyproxy"));
    if (!c.password.empty()) {
      EXPECT_THAT(error.what(), Not(HasSubstr(c.password)));
    }
  }
  EXPECT_EQ(peer.RequestCount(), 0);
}

// HTTPS goes through a CONNECT tunnel, which the proxy's log records with the target's host and
// port.
TEST(HttpProxy, TunnelsHttpsWithCredentialsAndReportsTheRefusedTunnel) {
  HttpPeer peer({.tls = true});
  Tinyproxy proxy({.user = kProxyUser, .password = kProxyPassword});
  HttpClientSettings settings = QuickSettings();
  settings.caFile = peer.Pki().CaFile().string();
  settings.proxy = {"127.0.0.1", proxy.Port(), kProxyUser, kProxyPassword};
  HttpClient client(settings);

  EXPECT_EQ(client.SendChecked(Get(peer.Url("/tunel"))).status, 200);
  EXPECT_THAT(proxy.LogText(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(peer.Port())));
  EXPECT_EQ(peer.RequestCount(), 1);

  struct Case {
    std::string name;
    std::string user;
    std::string password;
    long status;
  };
  const std::vector<Case> cases = {{"none", "", "", 407}, {"wrong password", kProxyUser, "Outra-Senha-55", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same settings are reused with only the proxy changed, so the CA file stays and only the
    // credentials differ.
    settings.proxy = {"127.0.0.1", proxy.Port(), c.user, c.password};
    HttpClient refused(settings);
    // No tunnel means no answer from the server: Send throws too, with the proxy's status.
    try {
      refused.Send(Get(peer.Url("/tunel")));
      ADD_FAILURE() << "the refused tunnel gave an answer";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.Status(), c.status);
      EXPECT_THAT(error.what(), HasSubstr(std::to_string(c.status)));
      if (!c.password.empty()) {
        EXPECT_THAT(error.what(), Not(HasSubstr(c.password)));
      }
    }
  }
  // Neither refused tunnel reached the peer, so its count stays at the one request from the
  // accepted tunnel.
  EXPECT_EQ(peer.RequestCount(), 1);
}

// The proxy's port has no listener, so the target URL is never reached. The error must have status
// 0 and must not hold the proxy password.
TEST(HttpProxy, UnreachableProxyErrorNeverHoldsThePassword) {
  HttpClientSettings settings = QuickSettings();
  settings.proxy = {"127.0.0.1", qor::test::FreeLoopbackPort(), kProxyUser, kProxyPassword};
  HttpClient client(settings);

  const auto error = ErrorOf(client, Get("http://127.0.0.1:9/"));

  EXPECT_EQ(error.Status(), 0);
  EXPECT_THAT(error.what(), Not(HasSubstr(kProxyPassword)));
}

// Both proxy variables point at a port with no listener. The inner scopes restore no_proxy and
// NO_PROXY before the next block.
TEST(HttpProxy, EnvironmentNeitherAddsNorBypassesTheProxy) {
  HttpPeer peer;
  Tinyproxy proxy;
  // A proxy that does not exist: a client that obeyed the environment would fail.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(qor::test::FreeLoopbackPort());
  ScopedEnvironment httpProxy("http_proxy", nowhere.c_str());
  ScopedEnvironment allProxy("ALL_PROXY", nowhere.c_str());
  {
    ScopedEnvironment noProxy("no_proxy", nullptr);
    ScopedEnvironment noProxyUpper("NO_PROXY", nullptr);
    // With no proxy set, the client must go direct even though http_proxy and ALL_PROXY are set.
    HttpClient direct(QuickSettings());
    EXPECT_EQ(direct.SendChecked(Get(peer.Url("/direto"))).status, 200);
  }
  {
    // no_proxy lists loopback, yet a proxy set in the settings must still be used. The log must
    // show /proxy and not /direto.
    ScopedEnvironment noProxy("no_proxy", "127.0.0.1,localhost");
    HttpClientSettings settings = QuickSettings();
    settings.proxy = {"127.0.0.1", proxy.Port(), "", ""};
    HttpClient proxied(settings);
    EXPECT_EQ(proxied.SendChecked(Get(peer.Url("/proxy"))).status, 200);
  }

  EXPECT_THAT(proxy.LogText(), Not(HasSubstr("/direto")));
  EXPECT_THAT(proxy.LogText(), HasSubstr("GET " + peer.Url("/proxy")));
}

// An empty caFile is the case named "the system's bundle", which must not trust the test server. A
// refused handshake gives status 0, a message about the certificate, and no request at the peer.
TEST(HttpTls, ServerCertificateIsCheckedAgainstTheTrustedCas) {
  HttpPeer peer({.tls = true});
  struct Case {
    std::string name;
    std::string caFile;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the system's bundle", "", false},
      {"an unrelated CA", peer.Pki().OtherCaFile().string(), false},
      {"the test CA", peer.Pki().CaFile().string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings settings = QuickSettings();
    settings.caFile = c.caFile;
    HttpClient client(settings);
    const int before = peer.RequestCount();
    if (c.accepted) {
      EXPECT_EQ(client.SendChecked(Get(peer.Url("/seguro"))).status, 200);
      EXPECT_EQ(peer.RequestCount(), before + 1);
    } else {
      const auto error = ErrorOf(client, Get(peer.Url("/seguro")));
      EXPECT_EQ(error.Status(), 0);
      EXPECT_THAT(error.what(), HasSubstr("certificate"));
      EXPECT_EQ(peer.RequestCount(), before);
    }
  }
}

// The certificate is signed by the trusted test CA but names another host. It must still be
// refused before any request arrives.
TEST(HttpTls, CertificateForAnotherHostIsRefused) {
  HttpPeer peer({.certificateForAnotherHost = true});
  HttpClientSettings settings = QuickSettings();
  settings.caFile = peer.Pki().CaFile().string();
  HttpClient client(settings);

  const auto error = ErrorOf(client, Get(peer.Url("/seguro")));

  EXPECT_EQ(error.Status(), 0);
  EXPECT_EQ(peer.RequestCount(), 0);
}

// The client certificate is a P12 file opened with a password. Only the right file with the right
// password may reach the peer, which reports the certificate's CN. Failures have status 0 and
// never show the password tried.
TEST(HttpTls, ClientCertificateFromTheTrustedCaIsAcceptedAndOthersRefused) {
  HttpPeer peer({.tls = true, .requireClientCertificate = true});
  struct Case {
    std::string name;
    std::string file;
    std::string password;
    bool accepted;
  };
  const std::string rightPassword = qor::test::kClientCertificatePassword;
  const std::vector<Case> cases = {
      {"none", "", "", false},
      {"signed by an unrelated CA", peer.Pki().OtherClientP12().string(), rightPassword, false},
      {"a wrong password", peer.Pki().ClientP12().string(), "Senha-Errada-31", false},
      {"signed by the test CA", peer.Pki().ClientP12().string(), rightPassword, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings settings = QuickSettings();
    settings.caFile = peer.Pki().CaFile().string();
    settings.clientCertificate = c.file;
    settings.clientCertificatePassword = c.password;
    HttpClient client(settings);
    const int before = peer.RequestCount();
    if (c.accepted) {
      EXPECT_EQ(client.SendChecked(Get(peer.Url("/certificado"))).status, 200);
      ASSERT_EQ(peer.RequestCount(), before + 1);
      EXPECT_EQ(Text(RequestSeen(peer, before + 1).at("client_cn")), qor::test::kClientCertificateCn);
    } else {
      const auto error = ErrorOf(client, Get(peer.Url("/certificado")));
      EXPECT_EQ(error.Status(), 0);
      if (!c.password.empty()) {
        EXPECT_THAT(error.what(), Not(HasSubstr(c.password)));
      }
      EXPECT_EQ(peer.RequestCount(), before);
    }
  }
}

// The 200 lines of non-ASCII text compress well. For each encoding, the body must come back
// decoded, Content-Encoding must stay visible, and the latest request must have offered that
// encoding.
TEST(HttpEncoding, CompressedAnswersAreDecoded) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Demonstração do resultado do exercício, linha " + std::to_string(i) + "\n";
  json::array script = {
      {{"path", "/gzip"}, {"body", text}, {"gzip", true}},
      {{"path", "/br"}, {"body", text}, {"br", true}},
  };
  HttpPeer peer({.script = json::serialize(script)});
  HttpClient client(QuickSettings());
  for (const std::string encoding : {"gzip", "br"}) {
    SCOPED_TRACE(encoding);
    const HttpResponse response = client.SendChecked(Get(peer.Url("/" + encoding)));
    EXPECT_EQ(response.body, text);
    EXPECT_EQ(response.Header("Content-Encoding"), encoding);
    const auto offered = HeaderSeen(RequestSeen(peer, peer.RequestCount()), "Accept-Encoding").value_or("");
    EXPECT_THAT(offered, HasSubstr(encoding));
  }
}

// The reply is scripted to come late, and the transfer timeout is 1 s. The request must fail as
// timed out with status 0 after between 900 ms and 3 s.
TEST(HttpTimeout, ALateAnswerEndsTheRequestWithinItsBound) {
  HttpPeer peer({.script = R"([{"path": "/lento", "body": "tarde demais", "delay": 5}])"});
  HttpClientSettings settings = QuickSettings();
  settings.transferTimeout = std::chrono::seconds(1);
  HttpClient client(settings);

  const auto start = std::chrono::steady_clock::now();
  const auto error = ErrorOf(client, Get(peer.Url("/lento")));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(error.Status(), 0);
  EXPECT_THAT(error.what(), HasSubstr("timed out"));
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// The scripted redirects are a plain move, a loop back to the same path, and targets with file and
// ftp schemes.
constexpr const char* kRedirectScript = R"([
  {"path": "/antigo", "status": 302, "headers": {"Location": "/novo"}, "body": "mudou"},
  {"path": "/novo", "status": 200, "body": "chegou"},
  {"path": "/ciclo", "status": 302, "headers": {"Location": "/ciclo"}},
  {"path": "/arquivo", "status": 302, "headers": {"Location": "file:///etc/hostname"}},
  {"path": "/ftp", "status": 302, "headers": {"Location": "ftp://127.0.0.1:9/x"}}
])";

// By default the 302 comes back as the answer, with its Location and body. SendChecked treats it
// as an error with status 302.
TEST(HttpRedirect, NotFollowedByDefault) {
  HttpPeer peer({.script = kRedirectScript});
  HttpClient client(QuickSettings());

  const HttpResponse response = client.Send(Get(peer.Url("/antigo")));

  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.Header("Location"), "/novo");
  EXPECT_EQ(response.body, "mudou");
  EXPECT_EQ(peer.RequestCount(), 1);
  EXPECT_EQ(ErrorOf(client, Get(peer.Url("/antigo"))).Status(), 302);
}

// With following on, only the final answer's headers are returned. The loop fails with status 0
// after the first request and five redirects, and non-HTTP targets are refused with status 0.
TEST(HttpRedirect, FollowedWhenAskedUpToALimitAndOnlyToHttp) {
  HttpPeer peer({.script = kRedirectScript});
  HttpClientSettings settings = QuickSettings();
  settings.followRedirects = true;
  HttpClient client(settings);

  const HttpResponse response = client.SendChecked(Get(peer.Url("/antigo")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "chegou");
  EXPECT_EQ(response.Header("Location"), "");  // the final answer's headers only
  ASSERT_EQ(peer.RequestCount(), 2);
  EXPECT_EQ(Text(RequestSeen(peer, 2).at("path")), "/novo");

  EXPECT_EQ(ErrorOf(client, Get(peer.Url("/ciclo"))).Status(), 0);
  EXPECT_EQ(peer.RequestCount(), 2 + 6);  // the first request and five redirects

  for (const std::string path : {"/arquivo", "/ftp"}) {
    SCOPED_TRACE(path);
    const auto error = ErrorOf(client, Get(peer.Url(path)));
    EXPECT_EQ(error.Status(), 0);
    EXPECT_THAT(error.what(), HasSubstr("not supported or disabled"));
  }
}

// The two Set-Cookie values reach the peer as two headers. Only the client that received them
// sends them back; a second client starts with no cookies.
TEST(HttpCookies, SetByOneAnswerAndSentBackByTheSameClientOnly) {
  HttpPeer peer({.script = R"([{"path": "/entrar", "body": "bem-vindo",
                               "headers": {"Set-Cookie": ["sessao=abc123; Path=/", "tema=claro; Path=/"]}}])"});
  HttpClient first(QuickSettings());
  HttpClient second(QuickSettings());

  first.SendChecked(Get(peer.Url("/entrar")));
  first.SendChecked(Get(peer.Url("/dados")));
  second.SendChecked(Get(peer.Url("/dados")));

  ASSERT_EQ(peer.RequestCount(), 3);
  EXPECT_EQ(HeaderSeen(RequestSeen(peer, 1), "Cookie"), std::nullopt);
  const std::string sentBack = HeaderSeen(RequestSeen(peer, 2), "Cookie").value_or("");
  EXPECT_THAT(sentBack, HasSubstr("sessao=abc123"));
  EXPECT_THAT(sentBack, HasSubstr("tema=claro"));
  EXPECT_EQ(HeaderSeen(RequestSeen(peer, 3), "Cookie"), std::nullopt);
}

}  // namespace
}  // namespace qor::net
