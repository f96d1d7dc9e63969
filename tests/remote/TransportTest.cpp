/*
 * Tests the server's two transports against an in-process server: framed JSON calls over TCP and
 * REST calls over HTTP. The Transport fixture starts the server with a one-second login timeout
 * and a 1,024-byte frame limit, then logs a console in during SetUp for most tests to reuse. The
 * fixtures derived from it or from RemoteServer each change one setting through the fixture's
 * overrides before the server starts: the HTTP session timeout, the listening port or the TLS
 * files. Most tests end by checking that the console still answers, which shows that a failure
 * stayed on its own connection.
 */
#include <cstdlib>

#include "RemoteFixture.h"
#include "WireClient.h"
#include "platform/packet/DataPacket.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class Transport : public RemoteServer {
 protected:
  // MAX_FRAME_BYTES bounds frames after login only; before login the separate 65,536-byte limit
  // checked below applies.
  std::string ExtraProgram() override { return "LOGIN_TIMEOUT_SECONDS=1\nMAX_FRAME_BYTES=1024\n"; }
  // The console logs in with the manager's name and password, so the tests below run next to a
  // live session that must keep working.
  void SetUp() override {
    RemoteServer::SetUp();
    console_ = std::make_unique<WireClient>(Tcp());
    ASSERT_TRUE(console_->Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  }
  std::unique_ptr<WireClient> console_;
};

// Calls are pipelined: each answer repeats its call's id and comes back in send order, and an
// error answer does not close the connection, as call 4 shows.
TEST_F(Transport, CallsAnswerInOrderAndErrorsKeepTheConnection) {
  WireClient& c = *console_;
  // Three calls sent before reading any answer.
  c.Send(R"({"id":1,"class":"DSAdmin","method":"GetPlatformName","params":[]})");
  c.Send(R"({"id":2,"class":"Nope","method":"X","params":[]})");
  // The arity check counts what was sent, so one extra argument reads "1 were sent".
  c.Send(R"({"id":3,"class":"DSAdmin","method":"GetPlatformName","params":["extra"]})");
  EXPECT_EQ(c.ReadJson(), (json::object{{"id", 1}, {"result", json::array{"Linux"}}}));
  EXPECT_EQ(c.ReadJson(), (json::object{{"id", 2}, {"error", "Server class \"Nope\" not found"}}));
  EXPECT_EQ(c.ReadJson(),
            (json::object{{"id", 3}, {"error", "DSAdmin.GetPlatformName takes 0 parameters; 1 were sent"}}));
  EXPECT_EQ(c.Call(4, "DSAdmin", "GetPlatformName").at("result"), json::array{"Linux"});
}

TEST_F(Transport, GarbageAndOversizeFramesAffectOnlyTheirConnection) {
  WireClient& c = *console_;
  c.Send("this is not json");
  // rfind with position 0 is a prefix test: only the start of the parser's message is fixed.
  EXPECT_EQ(std::string(c.ReadJson().at("error").as_string()).rfind("Malformed frame: ", 0), 0u);
  // A frame that parses but names no class is still answered under its id, so the client can pair
  // the error with its call.
  c.Send(R"({"id":5,"klass":"DSAdmin"})");
  EXPECT_EQ(c.ReadJson().at("id"), 5);
  EXPECT_EQ(c.Call(6, "DSAdmin", "GetPlatformName").at("result"), json::array{"Linux"});

  // Before login the first frame must be a login; anything else is answered once and the
  // connection is closed.
  WireClient garbageLogin(Tcp());
  garbageLogin.Send("{{{{");
  EXPECT_EQ(garbageLogin.ReadJson(), (json::object{{"error", "The first frame must be a login"}}));
  EXPECT_TRUE(garbageLogin.ClosedByPeer());

  // Before login a frame is bounded by what a login needs, refused at its header.
  WireClient big(Tcp());
  // The header is a four-byte big-endian length: 0x00100000 is 1,048,576, refused from the header
  // alone, before any body arrives.
  big.SendRaw(std::string("\x00\x10\x00\x00", 4));  // announces 1 MiB
  EXPECT_EQ(big.ReadJson(), (json::object{{"error", "Login frame of 1048576 bytes exceeds the maximum of 65536"}}));
  EXPECT_TRUE(big.ClosedByPeer());
  WireClient bigCall(Tcp());
  ASSERT_TRUE(bigCall.Login("maria", kSenhaCliente, "maria").as_object().contains("session"));
  // 0x00000800 is 2,048, past this fixture's MAX_FRAME_BYTES of 1,024; even a logged-in connection
  // is closed for it.
  bigCall.SendRaw(std::string("\x00\x00\x08\x00", 4));  // 2,048 bytes, over the 1,024-byte limit
  EXPECT_EQ(bigCall.ReadJson(), (json::object{{"error", "Frame of 2048 bytes exceeds the maximum of 1024"}}));
  EXPECT_TRUE(bigCall.ClosedByPeer());

  // An empty frame has its own message: a logged-in connection goes on, a login ends.
  c.SendRaw(std::string(4, '\0'));
  EXPECT_EQ(c.ReadJson(), (json::object{{"error", "Empty frame"}}));
  WireClient empty(Tcp());
  empty.SendRaw(std::string(4, '\0'));
  EXPECT_EQ(empty.ReadJson(), (json::object{{"error", "Empty frame"}}));
  EXPECT_TRUE(empty.ClosedByPeer());

  // After garbage, a bad login, oversize and empty frames on other connections, the console's own
  // session still serves calls.
  EXPECT_EQ(c.Call(7, "DSAdmin", "GetPlatformName").at("result"), json::array{"Linux"});
}

// The client sends nothing; the server must answer and close on its own within
// LOGIN_TIMEOUT_SECONDS, so the 5 s read outlasts the 1 s timeout and the 4 s bound leaves room
// for scheduling.
TEST_F(Transport, ALoginMustCompleteInTime) {
  WireClient silent(Tcp());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.ReadJson(5s), (json::object{{"error", "Login timeout"}}));
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(console_->Call(1, "DSAdmin", "GetPlatformName").at("result"), json::array{"Linux"});
}

TEST_F(Transport, ArgumentsAreConvertedToTheDeclaredKinds) {
  // GetServerMethods describes each method with its parameter kinds and result kind; found must
  // reach 2, one for each method looked for.
  const json::value methods = console_->Call(1, "DSAdmin", "GetServerMethods").at("result").at(0);
  int found = 0;
  for (const auto& m : methods.as_array()) {
    if (m.at("class") == "DSAdmin" && m.at("method") == "GetServerMethods") {
      ++found;
      EXPECT_EQ(m.at("params"), json::array{});
      EXPECT_EQ(m.at("result"), "json");
    }
    if (m.at("class") == "TRHMetodos" && m.at("method") == "GetChaveArqESocial") {
      ++found;
      EXPECT_EQ(m.at("result"), "int64");  // the keys of the eSocial files pass 32 bits
    }
  }
  EXPECT_EQ(found, 2);
  const json::value classes = console_->Call(2, "DSAdmin", "GetServerClasses").at("result").at(0);
  EXPECT_EQ(classes.as_array().size(), 35u);  // the 34 served classes and DSAdmin
  bool async = false;
  for (const auto& c : classes.as_array())
    if (c.at("name") == "TClientDatasetAsyncSrv") {
      async = true;
      EXPECT_EQ(c.at("class"), "TDMClientDatasetAsync");
      EXPECT_EQ(c.at("lifeCycle"), "Session");
    }
  EXPECT_TRUE(async);
}

TEST_F(Transport, TheAsyncRegistrationIsServedByItsOwnClass) {
  // The call's answer is not checked: only the instance it made under the registration name is
  // looked at.
  console_->Call(1, "TClientDatasetAsyncSrv", "GetUniqueid");
  std::string served;
  for (auto& s : Server().Sessions())
    if (auto* o = s->Instance("TClientDatasetAsyncSrv")) served = std::string(o->ClassName());
  EXPECT_EQ(served, "TDMClientDatasetAsync");
}

TEST_F(Transport, RestCallsWithBasicCredentialsAndTheSessionPragma) {
  const std::string target = "/datasnap/rest/DSAdmin/GetPlatformName";
  HttpAnswer first = HttpRequest(Http(), http::verb::get, target, BasicAuth("maria", kSenhaCliente));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json(), (json::object{{"result", json::array{"Linux"}}}));
  ASSERT_EQ(first.pragma.rfind("dssession=", 0), 0u) << first.pragma;
  EXPECT_NE(first.pragma.find(",dssessionexpires=1200000"), std::string::npos);
  const std::string token = first.pragma.substr(10, first.pragma.find(',') - 10);
  EXPECT_EQ(token.size(), 32u);

  HttpAnswer again = HttpRequest(Http(), http::verb::post, target, "", "dssession=" + token, "[]");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.pragma, first.pragma);


  // No credentials and no token are refused as unauthorized.
  EXPECT_EQ(HttpRequest(Http(), http::verb::get, target).status, 401);
  HttpAnswer wrong = HttpRequest(Http(), http::verb::get, target, BasicAuth("maria", "nope"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Json(), (json::object{{"error", "Authentication failed"}}));
  // A well-formed token that names no session is told the session expired.
  HttpAnswer unknown = HttpRequest(Http(), http::verb::get, target, "", "dssession=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(unknown.Json(), (json::object{{"error", "Session expired"}}));
  // Only the rest path is served: a valid token does not open other paths.
  EXPECT_EQ(HttpRequest(Http(), http::verb::get, "/datasnap/cache/1", "", "dssession=" + token).status, 404);
  // A POST body must be a JSON array of arguments; an object is a bad request.
  EXPECT_EQ(HttpRequest(Http(), http::verb::post, target, "", "dssession=" + token, "{\"not\":\"an array\"}").status, 400);
  // An HTTP session has a slot but no row among the connected clients.
  EXPECT_EQ(Slots().size(), 2u);
  // Only the console is counted among active connections; the REST session is not.
  EXPECT_EQ(host::Servico().ConexoesAtivas(), 1u);
}

// Each status says whose the failure is: a path naming no class or method is not found, arguments
// that do not fit the method are a bad request, a method that fails is a server error, and a verb
// other than GET and POST is told which are allowed.
TEST_F(Transport, RestStatusesSayWhatWentWrong) {
  const std::string auth = BasicAuth("maria", kSenhaCliente);
  struct Case {
    http::verb verb;
    std::string target;
    std::string body;
    int status;
    std::string error;  // empty: not compared
  } cases[] = {
      {http::verb::get, "/datasnap/rest/Nope/X", "", 404, "Server class \"Nope\" not found"},
      {http::verb::get, "/datasnap/rest/DSAdmin/Nope", "", 404, "Server method \"DSAdmin.Nope\" not found"},
      {http::verb::get, "/datasnap/rest/DSAdmin", "", 404, ""},
      {http::verb::get, "/other/path", "", 404, ""},
      {http::verb::get, "/datasnap/rest/DSAdmin/GetPlatformName/x", "", 400,
       "DSAdmin.GetPlatformName takes 0 parameters; 1 were sent"},
      {http::verb::post, "/datasnap/rest/TQOR/AS_GetRecords", "[\"dspX\", \"many\", \"\", []]", 400,
       "Parameter 2 of TQOR.AS_GetRecords must be integer"},
      {http::verb::post, "/datasnap/rest/DSAdmin/GetPlatformName", "{}", 400, ""},
      {http::verb::post, "/datasnap/rest/TQOR/AS_GetRecords", "[\"dspNada\", -1, \"\", []]", 500,
       "Provider not exported: dspNada"},
      {http::verb::get, "/datasnap/rest/DSAdmin/GetPlatformName", "", 200, ""},
  };
  // Each case is its own request with the same credentials; the error text is compared only where
  // the case gives one.
  for (const auto& c : cases) {
    HttpAnswer a = HttpRequest(Http(), c.verb, c.target, auth, "", c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Json(), (json::object{{"error", c.error}})) << c.target;
    }
  }
  // Each of these verbs gets 405 with an Allow header naming the two served verbs.
  for (http::verb verb : {http::verb::put, http::verb::delete_, http::verb::patch}) {
    HttpAnswer a = HttpRequest(Http(), verb, "/datasnap/rest/DSAdmin/GetPlatformName", auth);
    EXPECT_EQ(a.status, 405) << verb;
    EXPECT_EQ(a.allow, "GET, POST") << verb;
  }
}

// Overriding ExtraProgram replaces Transport's settings, so this fixture keeps the console from
// SetUp but not the short login timeout or the frame limit.
class ShortHttpSessions : public Transport {
 protected:
  std::string ExtraProgram() override { return "HTTP_SESSION_TIMEOUT_SECONDS=1\n"; }
};

TEST_F(ShortHttpSessions, AnIdleSessionExpiresAndItsInstancesAreFreed) {
  HttpAnswer first =
      HttpRequest(Http(), http::verb::get, "/datasnap/rest/TQOR/AS_GetProviderNames", BasicAuth("maria", kSenhaCliente));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = first.pragma.substr(10, first.pragma.find(',') - 10);
  // Two sessions: the console and the one this REST call opened.
  EXPECT_EQ(Server().Sessions().size(), 2u);
  // 1.5 s is past the one-second HTTP_SESSION_TIMEOUT_SECONDS, so the token is stale by the next
  // request.
  std::this_thread::sleep_for(1500ms);
  HttpAnswer late = HttpRequest(Http(), http::verb::get, "/datasnap/rest/DSAdmin/GetPlatformName", "",
                                "dssession=" + token);
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.Json(), (json::object{{"error", "Session expired"}}));
  ASSERT_TRUE(Eventually([&] { return Server().Sessions().size() == 1u; }));
  // Slot 2 outlives the session, but its bound-module count drops back to 0 once the instance made
  // by AS_GetProviderNames is freed.
  ASSERT_TRUE(Eventually([] {
    std::lock_guard lock(host::MutexServidor);
    auto it = host::ConexoesSessao.find("2");
    return it != host::ConexoesSessao.end() && it->second.wDSCount == 0;
  }));
}

class PortSettings : public RemoteServer {
 protected:
  // The port handed to the server; 0 by default, which the test below shows maps to 211.
  int PortSetting() override { return port_; }
  int port_ = 0;
};

TEST_F(PortSettings, ZeroListensOn211) {
  EXPECT_EQ(Tcp(), 211);
  EXPECT_EQ(Http(), httpPort_);
}

class NegativePort : public PortSettings {
 protected:
  void SetUp() override {
    // Set before the base SetUp so the setting is in place when the server starts there.
    port_ = -5;
    PortSettings::SetUp();
  }
};

TEST_F(NegativePort, ListensOn211AndTheSnapshotSaysSo) {
  EXPECT_EQ(Tcp(), 211);
  // TimerTimer writes the status snapshot; its first row, column 2, holds the port actually used.
  host::Servico().TimerTimer();
  EXPECT_EQ(packet::LoadFromFile(home_.Path() / "infos.xml").Get(0, 2), packet::Value{std::int64_t{211}});
}

class PortInUse : public RemoteServer {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; this acceptor then holds it, so the server's start
    // on that port must fail.
    blocker_ = std::make_unique<asio::ip::tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = blocker_->local_endpoint().port();
    RemoteServer::SetUp();
  }
  int PortSetting() override { return port_; }
  // Tells the fixture that the server is expected not to start.
  bool StartSucceeds() override { return false; }
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> blocker_;
  int port_ = 0;
};

TEST_F(PortInUse, TheStartFailsNamingTheAddressAndPort) {
  EXPECT_FALSE(remote::ContainerAtual()->StartedServer());
  const std::string motivo =
      "cannot listen on 127.0.0.1 port " + std::to_string(port_) + " (tcp): Address already in use";
  EXPECT_EQ(host::Servico().MotivoFalha(), "the server cannot listen: " + motivo);
  // The same reason reaches the log, in the log's own wording.
  EXPECT_NE(Logged().find("Não foi possível iniciar o servidor: " + motivo), std::string::npos) << Logged();
  // No monitor: a server that does not listen is no running service.
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "infos.xml"));
}

class Tls : public RemoteServer {
 protected:
  std::string ExtraProgram() override {
    const auto cert = home_.Path() / "cert.pem", key = home_.Path() / "key.pem";
    // A self-signed certificate and key, valid one day, are made in the test's home with the
    // openssl command; a non-zero exit status fails the test before the server reads the files.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                            key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return "TLS_CERTIFICATE=" + cert.string() + "\nTLS_KEY=" + key.string() + "\n";
  }
};

TEST_F(Tls, BothTransportsSpeakTls) {
  WireClient console(Tcp(), /*tls=*/true);
  ASSERT_TRUE(console.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  EXPECT_EQ(console.Call(1, "DSAdmin", "GetPlatformName").at("result"), json::array{"Linux"});
  HttpAnswer https = HttpRequest(Http(), http::verb::get, "/datasnap/rest/DSAdmin/GetPlatformName",
                                 BasicAuth("maria", kSenhaCliente), "", "", /*tls=*/true);
  EXPECT_EQ(https.status, 200);
  EXPECT_EQ(https.Json(), (json::object{{"result", json::array{"Linux"}}}));
  // A plain client gets nowhere on a TLS port.
  WireClient plain(Tcp());
  plain.Send(R"({"login":{"user":"GerenciadorQOR","password":"x"}})");
  // On the TLS port a plaintext frame gets no answer at all: the read times out empty.
  EXPECT_FALSE(plain.Read(3s).has_value());
}

// Data packets skip the JSON value and are quoted directly: the text must be what the JSON
// library would have written, for every byte that needs escaping and for those that do not.
TEST(JsonString, QuotesTextAsTheJsonLibraryDoes) {
  std::string every;  // every ASCII byte; the rest are UTF-8, written as they stand
  for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
  // The cases cover the empty string, quotes and a backslash, an embedded NUL (kept by the
  // length-6 constructor), control characters, accented UTF-8 and every ASCII byte from 1 to 127.
  const std::string cases[] = {"", "plain", "<ROW A=\"1\" B=\"x\\y\"/>", std::string("nul\0in", 6), "\r\n\t\b\f",
                               "Ação São João", every};
  for (const auto& text : cases) {
    // The library's own serialization of the same text is the reference, and the failure message
    // prints it.
    EXPECT_EQ(rpc::JsonString(text).text, json::serialize(json::string(text))) << json::serialize(json::string(text));
    // and it reads back as the same text
    EXPECT_EQ(json::parse(rpc::JsonString(text).text).as_string(), text);
  }
}

}  // namespace
}  // namespace qor::test
