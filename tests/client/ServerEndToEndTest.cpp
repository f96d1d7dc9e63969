// The client library and qorcli against the real servidorqor executable, run in a temporary program
// folder on the Firebird test database, listening on loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/Child.h"
#include "client/TestCertificate.h"
#include "host/ServerProcess.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "platform/db/Statement.h"
#include "platform/packet/DataPacket.h"
#include "Thrown.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using client::Client;
using client::ClientError;
using client::ConnectOptions;

constexpr const char* kManagerPassword = "console-secret";
constexpr const char* kClientPassword = "cliente 123";

// A port nobody listens on now. Another process could take it before the server binds it; on a
// test machine that is rare enough, and the start then fails visibly.
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string Hash(const std::string& password) {
  ChildOptions o;
  o.input = password + "\n";
  const auto r = RunChild({QOR_SERVIDORQOR_PATH, "hash-password"}, o);
  if (r.exitCode != 0) throw std::runtime_error("servidorqor hash-password failed: " + r.err);
  std::string h = r.out;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

// servidorqor in a program folder of its own: settings for the fixture database, the Firebird 3
// client-folder marker, both login secrets, loopback ports; stopped with the object.
class RunningServer {
 public:
  explicit RunningServer(const std::string& extraSettings = "") {
    home_ = dir_.Path() / "home";
    std::filesystem::create_directories(home_ / "bdcli");
    std::ofstream(home_ / "bdcli" / "fb3.qor") << "";
    const std::string db = FixtureDatabase();
    const auto colon = db.find(':');
    std::ofstream(home_ / "ServidorQOR.ini")
        << "[SERVER]\nIP_DNS=" << db.substr(0, colon) << "\nDATABASE=" << db.substr(colon + 1)
        << "\nDB_PASSWORD=" << FbPassword() << "\nBDCLI_FOLDER=" << (home_ / "bdcli").string()
        << "\n[AUTH]\nMANAGER_PASSWORD=" << Hash(kManagerPassword) << "\nCLIENT_PASSWORD=" << Hash(kClientPassword)
        << "\n";
    port_ = FreePort();
    httpPort_ = FreePort();
    std::ofstream(home_ / "servidorqor.ini") << "[SERVER]\nPORT=" << port_ << "\nHTTP_PORT=" << httpPort_
                                             << "\nBIND_ADDRESS=127.0.0.1\n"
                                             << extraSettings;
    process_ = std::make_unique<ServerProcess>(QOR_SERVIDORQOR_PATH, home_);
    if (!process_->WaitFor([&] { return Accepts(port_); }, 30s))
      throw std::runtime_error("servidorqor did not listen on port " + std::to_string(port_) +
                               "; its standard error:\n" + process_->Stderr());
  }
  ~RunningServer() {
    process_->Signal(SIGTERM);
    process_->Wait(10s);
  }
  std::uint16_t Port() const { return port_; }
  std::uint16_t HttpPort() const { return httpPort_; }
  const std::filesystem::path& Home() const { return home_; }
  const std::filesystem::path& Folder() const { return dir_.Path(); }
  std::string Stderr() { return process_->Stderr(); }
  // Polls `ready` for at most `limit` while the server runs (its output is drained meanwhile).
  bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    return process_->WaitFor(ready, limit);
  }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  std::uint16_t httpPort_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

ConnectOptions Bounded() {
  ConnectOptions o;
  o.timeout = 10s;
  o.callTimeout = 30s;
  return o;
}


// One server for the suite, with a manager console logged in throughout: the server admits other
// users only while a console is connected, and a closed console ends on the server a moment later,
// so tests that opened and closed their own consoles would race each other.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      server_ = new RunningServer();
      console_ = new Client();
      console_->Connect("127.0.0.1", server_->Port(), Bounded());
      console_->Login("GerenciadorQOR", kManagerPassword, console_->DefaultProperties("GerenciadorQOR"));
    } catch (const std::exception& e) {
      setupError_ = new std::string(e.what());
    }
  }
  static void TearDownTestSuite() {
    delete console_;
    delete server_;
    delete setupError_;
    console_ = nullptr;
    server_ = nullptr;
    setupError_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(setupError_, nullptr) << *setupError_; }

  Client Logged(const std::string& user = "maria", const std::string& password = kClientPassword) {
    Client c;
    c.Connect("127.0.0.1", server_->Port(), Bounded());
    c.Login(user, password, c.DefaultProperties(user));
    return c;
  }
  ChildResult Cli(std::vector<std::string> args, ChildOptions options) {
    args.insert(args.begin(), {QOR_QORCLI_PATH, "--port", std::to_string(server_->Port())});
    options.limit = 30s;
    return RunChild(args, options);
  }

  static RunningServer* server_;
  static Client* console_;
  static std::string* setupError_;
};
RunningServer* EndToEnd::server_ = nullptr;
Client* EndToEnd::console_ = nullptr;
std::string* EndToEnd::setupError_ = nullptr;

TEST_F(EndToEnd, TheConsoleLogsInAndCalls) {
  const std::string& id = console_->SessionId();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_EQ(console_->Call("DSAdmin", "GetPlatformName"), (json::array{"Linux"}));
}

TEST_F(EndToEnd, AClientUserLogsInAndItsPropertiesAreListed) {
  Client c = Logged("maria");
  EXPECT_EQ(c.Call("DSAdmin", "GetPlatformName"), (json::array{"Linux"}));
  EXPECT_NE(c.SessionId(), console_->SessionId());
  const auto props = c.DefaultProperties();
  const auto file = server_->Home() / "cdsactive.xml";
  std::string last;
  const bool listed = server_->WaitFor(
      [&] {
        try {
          const packet::Table t = packet::LoadFromFile(file);
          for (std::size_t r = 0; r < t.RowCount(); ++r) {
            auto text = [&](const char* f) {
              const auto& v = t.Get(r, t.Field(f));
              return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
            };
            if (text("User_Windows") == props.currentUser && text("Pc_Name") == props.computer &&
                text("IP_Client") == "127.0.0.1")
              return true;
          }
          last = packet::WriteXml(t);
        } catch (const std::exception& e) {
          last = e.what();  // not written yet, or between writes: look again
        }
        return false;
      },
      10s);
  EXPECT_TRUE(listed) << last;
}

TEST_F(EndToEnd, AWrongPasswordIsRefused) {
  Client c;
  c.Connect("127.0.0.1", server_->Port(), Bounded());
  const ClientError e = Thrown([&] { c.Login("maria", "errada", c.DefaultProperties()); });
  EXPECT_STREQ(e.what(), "Authentication failed");
  EXPECT_TRUE(e.FromServer());
  EXPECT_FALSE(c.Connected());
}

TEST_F(EndToEnd, ASecondConsoleIsRefused) {
  Client c;
  c.Connect("127.0.0.1", server_->Port(), Bounded());
  EXPECT_STREQ(Thrown([&] { c.Login("GerenciadorQOR", kManagerPassword, c.DefaultProperties("GerenciadorQOR")); }).what(),
               "Authentication failed");
}

TEST_F(EndToEnd, ServerErrorTextsArriveExactlyAndTheConnectionStays) {
  Client c = Logged();
  ClientError e = Thrown([&] { c.Call("DSAdmin", "Nope"); });
  EXPECT_STREQ(e.what(), "Server method \"DSAdmin.Nope\" not found");
  EXPECT_TRUE(e.FromServer());
  EXPECT_STREQ(Thrown([&] { c.Call("Nada", "Nope"); }).what(), "Server class \"Nada\" not found");
  EXPECT_STREQ(Thrown([&] { c.Call("DSAdmin", "GetPlatformName", {1}); }).what(),
               "DSAdmin.GetPlatformName takes 0 parameters; 1 were sent");
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(c.Call("DSAdmin", "GetPlatformName"), (json::array{"Linux"}));
}

TEST_F(EndToEnd, ServerDescriptionsAreJson) {
  Client c = Logged();
  const json::array classes = c.Call("DSAdmin", "GetServerClasses");
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_TRUE(classes[0].is_array()) << classes;
  const json::array methods = c.Call("DSAdmin", "GetServerMethods");
  ASSERT_EQ(methods.size(), 1u);
  ASSERT_TRUE(methods[0].is_array()) << methods;
  bool found = false;
  for (const auto& m : methods[0].as_array())
    found = found || (m.at("class") == "DSAdmin" && m.at("method") == "GetPlatformName");
  EXPECT_TRUE(found);
}

TEST_F(EndToEnd, QorcliCallsAndPrintsJson) {
  auto r = Cli({"--user", "maria", "call", "DSAdmin", "GetPlatformName"}, Env({{"QOR_PASSWORD", kClientPassword}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[\"Linux\"]\n");
  EXPECT_EQ(r.err, "");

  r = Cli({"call", "DSAdmin", "Nope"}, Env({{"QOR_PASSWORD", kClientPassword}, {"QOR_USER", "joana"}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qorcli: Server method \"DSAdmin.Nope\" not found\n");

  r = Cli({"--user", "maria", "call", "DSAdmin", "GetPlatformName"}, Env({{"QOR_PASSWORD", "errada"}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "qorcli: Authentication failed\n");
}

TEST_F(EndToEnd, QorcliWithoutPasswordOrTerminalFailsClearly) {
  ChildOptions o = Env({{"QOR_PASSWORD", std::nullopt}});
  o.newSession = true;
  const auto r = Cli({"--user", "maria", "call", "DSAdmin", "GetPlatformName"}, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qorcli: no password: set QOR_PASSWORD, or run qorcli on a terminal to be asked for it\n");
}

TEST(EndToEndTls, TheSameProtocolInsideTls) {
  TempDir certs;
  const TlsFiles files = MakeCertificate(certs.Path(), "server");
  RunningServer server("TLS_CERTIFICATE=" + files.certificate + "\nTLS_KEY=" + files.key + "\n");
  ConnectOptions o = Bounded();
  o.tls = true;
  o.caFile = files.certificate;
  Client c;
  c.Connect("localhost", server.Port(), o);
  c.Login("GerenciadorQOR", kManagerPassword, c.DefaultProperties("GerenciadorQOR"));
  EXPECT_EQ(c.Call("DSAdmin", "GetPlatformName"), (json::array{"Linux"}));
  EXPECT_STREQ(Thrown([&] { c.Call("DSAdmin", "Nope"); }).what(), "Server method \"DSAdmin.Nope\" not found");

  const auto r = RunChild({QOR_QORCLI_PATH, "--port", std::to_string(server.Port()), "--host", "localhost", "--ca",
                           files.certificate, "--user", "maria", "call", "DSAdmin", "GetPlatformName"},
                          Env({{"QOR_PASSWORD", kClientPassword}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[\"Linux\"]\n");

  // Without TLS the server sees no valid handshake and the login gets no answer.
  Client plain;
  ConnectOptions p = Bounded();
  p.timeout = 2s;
  plain.Connect("127.0.0.1", server.Port(), p);
  EXPECT_THROW(plain.Login("GerenciadorQOR", kManagerPassword, {}), ClientError);
}

// The load generator keeps building and running: every step once, with tiny sizes, against this
// server and the fixture database. Its timings are not looked at; its figures and errors are.
TEST_F(EndToEnd, QorbenchRunsEveryStepWithTinySizes) {
  ChildOptions o = Env({{"QOR_PASSWORD", kClientPassword},
                        {"QOR_MANAGER_PASSWORD", kManagerPassword},
                        {"ISC_USER", "SYSDBA"},
                        {"ISC_PASSWORD", FbPassword()}});
  o.limit = 100s;
  const auto r = RunChild({QOR_QORBENCH_PATH, "--port", std::to_string(server_->Port()), "--http-port",
                           std::to_string(server_->HttpPort()), "--database", FixtureDatabase(), "--seconds", "0.1",
                           "--sessions", "1,3", "--rest-sessions", "2", "--rows", "1500", "--delta-rows", "50",
                           "--runs", "1", "--idle", "20", "--mix-seconds", "0.5"},
                          o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string out = "\n" + r.out;
  for (const char* figure :
       {"roundtrip_s1_calls", "roundtrip_s1_p50", "roundtrip_s1_p99", "key_s3_calls", "ratio key_vs_roundtrip_s3",
        "rest_key_s2_calls", "rest_key_s2_p99", "fetch_raw", "fetch_provider", "ratio fetch_provider_vs_raw",
        "apply_raw", "apply_delta", "ratio apply_delta_vs_raw", "idle_rss_before", "idle_rss_after",
        "idle_threads_before", "idle_threads_after", "mix_calls", "mix_rss_start", "mix_rss_end",
        "ratio mix_rss_end_vs_start"})
    EXPECT_NE(out.find(std::string("\n") + figure + " "), std::string::npos) << figure << " missing:" << out;
  EXPECT_NE(out.find("\nmix_errors 0 errors\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nidle_sessions 20 sessions\n"), std::string::npos) << out;
  // Its tables are gone again.
  auto admin = OpenFixtureDatabase();
  auto tr = admin->StartTransaction();
  auto q = tr.Query("select count(*) from rdb$relations where rdb$relation_name starting with 'QORBENCH_'");
  ASSERT_TRUE(q.Next());
  EXPECT_EQ(q.GetInt64(0), 0);
}

}  // namespace
}  // namespace qor::test
