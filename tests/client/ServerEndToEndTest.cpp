// The client library and qorcli against the real servidorqor executable, run in a temporary program
// folder on the Firebird test database, listening on loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/Child.h"
#include "client/CountingRelay.h"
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
  pid_t Pid() const { return process_->Pid(); }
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

// qorcli with no terminal to ask on, over an environment without QOR_HOST, QOR_PORT and QOR_USER
// and with the client password, changed by `env`.
ChildResult Qorcli(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env = {}) {
  ChildOptions o;
  o.env = {{"QOR_HOST", std::nullopt}, {"QOR_PORT", std::nullopt}, {"QOR_USER", std::nullopt},
           {"QOR_PASSWORD", kClientPassword}};
  for (const auto& [name, value] : env) o.env[name] = value;
  o.newSession = true;
  o.limit = 30s;
  args.insert(args.begin(), QOR_QORCLI_PATH);
  return RunChild(args, o);
}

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
  ChildResult Cli(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env = {}) {
    args.insert(args.begin(), {"--port", std::to_string(server_->Port())});
    return Qorcli(std::move(args), env);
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
  auto r = Cli({"--user", "maria", "call", "DSAdmin", "GetPlatformName"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[\"Linux\"]\n");
  EXPECT_EQ(r.err, "");

  r = Cli({"call", "DSAdmin", "Nope"}, {{"QOR_USER", "joana"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qorcli: Server method \"DSAdmin.Nope\" not found\n");
}

// The exit code tells a refused login (4) and a server that cannot be reached (3) apart.
TEST_F(EndToEnd, QorcliExitCodesTellTheLoginAndTheConnectionApart) {
  auto r = Cli({"--user", "maria", "call", "DSAdmin", "GetPlatformName"}, {{"QOR_PASSWORD", "errada"}});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qorcli: Authentication failed\n");

  const std::string nobody = std::to_string(FreePort());
  r = Qorcli({"--port", nobody, "--user", "maria", "call", "DSAdmin", "GetPlatformName"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err, "qorcli: connect to 127.0.0.1:" + nobody + ": Connection refused\n");
}

TEST_F(EndToEnd, QorcliUsageErrorsExitWith2BeforeConnecting) {
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string err;  // empty: the parser's own text, not checked
  };
  const std::string port = std::to_string(server_->Port());
  const std::vector<std::string> call = {"call", "DSAdmin", "GetPlatformName"};
  auto with = [&](std::vector<std::string> before) {
    before.insert(before.end(), call.begin(), call.end());
    return before;
  };
  const std::vector<Case> cases = {
      {"bad option", with({"--port", port, "--user", "maria", "--senha", "x"}), {}, ""},
      {"bad --format", {"--port", port, "--user", "maria", "fetch", "TQOR", "dspEmpresas", "--format", "html"}, {}, ""},
      {"QOR_PORT not a number", with({"--user", "maria"}), {{"QOR_PORT", "abc"}},
       "qorcli: QOR_PORT must be a port number from 1 to 65535, not \"abc\"\n"},
      {"QOR_PORT 0", with({"--user", "maria"}), {{"QOR_PORT", "0"}},
       "qorcli: QOR_PORT must be a port number from 1 to 65535, not \"0\"\n"},
      {"QOR_PORT too big", with({"--user", "maria"}), {{"QOR_PORT", "70000"}},
       "qorcli: QOR_PORT must be a port number from 1 to 65535, not \"70000\"\n"},
      {"QOR_PORT with a tail", with({"--user", "maria"}), {{"QOR_PORT", port + "x"}},
       "qorcli: QOR_PORT must be a port number from 1 to 65535, not \"" + port + "x\"\n"},
      {"QOR_COMPRESS not 0 or 1", with({"--port", port, "--user", "maria"}), {{"QOR_COMPRESS", "yes"}},
       "qorcli: QOR_COMPRESS must be 1 or 0, not \"yes\"\n"},
      {"no user and no terminal", with({"--port", port}), {}, "qorcli: no user: give --user or set QOR_USER\n"},
      {"no password and no terminal", with({"--port", port, "--user", "maria"}), {{"QOR_PASSWORD", std::nullopt}},
       "qorcli: no password: set QOR_PASSWORD, or run qorcli on a terminal to be asked for it\n"},
  };
  for (const Case& c : cases) {
    const auto r = Qorcli(c.args, c.env);
    EXPECT_EQ(r.exitCode, 2) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    if (c.err.empty()) EXPECT_FALSE(r.err.empty()) << c.what;
    else EXPECT_EQ(r.err, c.err) << c.what;
  }
}

// QOR_HOST and QOR_PORT stand for --host and --port when those are not given.
TEST_F(EndToEnd, QorcliTakesTheServerFromQorHostAndQorPort) {
  const std::string port = std::to_string(server_->Port());
  const std::string nobody = std::to_string(FreePort());
  const std::vector<std::string> call = {"--user", "maria", "call", "DSAdmin", "GetPlatformName"};
  auto with = [&](std::vector<std::string> before) {
    before.insert(before.end(), call.begin(), call.end());
    return before;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;  // empty: the call succeeds
  };
  const std::vector<Case> cases = {
      {"both from the environment", call, {{"QOR_HOST", "127.0.0.1"}, {"QOR_PORT", port}}, ""},
      // The server listens on 127.0.0.1 only: another loopback address is refused.
      {"QOR_HOST used", call, {{"QOR_HOST", "127.0.0.2"}, {"QOR_PORT", port}},
       "qorcli: connect to 127.0.0.2:" + port + ": Connection refused\n"},
      {"QOR_PORT used", call, {{"QOR_PORT", nobody}}, "qorcli: connect to 127.0.0.1:" + nobody + ": Connection refused\n"},
      {"--host over QOR_HOST", with({"--host", "127.0.0.1"}), {{"QOR_HOST", "127.0.0.2"}, {"QOR_PORT", port}}, ""},
      {"--port over QOR_PORT", with({"--port", port}), {{"QOR_PORT", nobody}}, ""},
      {"--port over a bad QOR_PORT", with({"--port", port}), {{"QOR_PORT", "abc"}}, ""},
  };
  for (const Case& c : cases) {
    const auto r = Qorcli(c.args, c.env);
    if (c.err.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
      EXPECT_EQ(r.out, "[\"Linux\"]\n") << c.what;
    } else {
      EXPECT_EQ(r.exitCode, 3) << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
    }
  }
}

// A table of the fixture database for one test: `prefix` and the process id name it, `statements`
// (with "{T}" standing for the name) make and fill it; dropped with the object.
class ScratchTable {
 public:
  ScratchTable(const std::string& prefix, const std::vector<std::string>& statements)
      : name_(prefix + std::to_string(::getpid())), admin_(OpenFixtureDatabase()) {
    for (std::string sql : statements) {
      for (auto at = sql.find("{T}"); at != std::string::npos; at = sql.find("{T}")) sql.replace(at, 3, name_);
      admin_->Execute(sql);
    }
  }
  ~ScratchTable() {
    try {
      admin_->Execute("drop table " + name_);
    } catch (const std::exception&) {
      // Still open on a pooled connection of the server: the next run recreates it.
    }
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<db::Connection> admin_;
};

// Every kind of value qorcli prints.
ScratchTable ValuesTable() {
  return ScratchTable(
      "TQORCLI_",
      {"recreate table {T} (ID integer not null primary key, NOME varchar(60), VALOR numeric(15,2), PRECO double"
       " precision, DIA date, QUANDO timestamp, ATIVO boolean, DADOS blob sub_type binary, OBS varchar(20))",
       "insert into {T} values (1, 'Padaria São João, \"Centro\"', 12.50, 0.25, '2024-03-05',"
       " '2024-03-05 13:45:10.123', true, x'00FF41', null)",
       "insert into {T} (ID, NOME, VALOR) values (2, '', -3)"});
}

// `rows` rows of the shape answers usually have: keys, repeated texts, amounts.
ScratchTable RowsTable(int rows) {
  return ScratchTable("TQORZIP_", {"recreate table {T} (ID integer not null primary key, NOME varchar(60), "
                                   "VALOR numeric(15,2))",
                                   "execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
                                       ") do begin insert into {T} values (:i, 'Padaria São João ' || mod(:i, 97), "
                                       ":i * 1.25); i = i + 1; end end"});
}

// The code points of a UTF-8 line from `from` for `count` of them (padded with spaces past its end).
std::string Columns(const std::string& line, std::size_t from, std::size_t count) {
  std::vector<std::string> points;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) points.back() += line[i];
    else points.emplace_back(1, line[i]);
  }
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) out += i < points.size() ? points[i] : " ";
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Every format of fetch read back (through a provider that sends blobs whole): the same two rows, an accented text with a comma and quotes, an
// empty text and nulls, numbers, dates and a binary blob.
// An apply that could not write every row is a server error: the count and the error packet are
// printed, and the exit code says so; an apply that wrote everything exits 0.
TEST_F(EndToEnd, QorcliApplyExitsNonZeroWhenRowsAreNotApplied) {
  const std::int64_t empresa = 810000 + ::getpid() % 90000;
  auto admin = OpenFixtureDatabase();
  const std::vector<db::Value> both = {empresa, empresa + 1};
  admin->Execute("delete from TEMPRESAS where BDCODEMP in (?, ?)", both);
  admin->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values (?, 'Existe')", std::vector<db::Value>{empresa});
  TempDir dir;
  auto deltaFile = [&](const char* name, std::int64_t code) {
    packet::Table delta({{"BDCODEMP", packet::FieldType::Integer}, {"BDNOMEMP", packet::FieldType::String, 60}});
    const auto r = delta.Append(packet::RowState::Inserted);
    delta.Set(r, 0, code);
    delta.Set(r, 1, std::string("Nova"));
    const auto file = dir.Path() / name;
    std::ofstream(file, std::ios::binary) << packet::WriteXml(delta, true);
    return file.string();
  };
  auto ok = Cli({"--user", "maria", "apply", "TQOR", "dspEmpresas", deltaFile("new.xml", empresa + 1)});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "0\n");
  auto failed = Cli({"--user", "maria", "apply", "TQOR", "dspEmpresas", deltaFile("twin.xml", empresa)});
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  ASSERT_EQ(failed.out.substr(0, 2), "1\n") << failed.out;
  const packet::Table errors = packet::ReadXml(failed.out.substr(2));
  ASSERT_EQ(errors.RowCount(), 1u);
  EXPECT_EQ(errors.Get(0, 0), packet::Value(empresa));
  EXPECT_NE(std::get<std::string>(errors.Get(0, errors.Field("ERROR_MESSAGE"))).find("PRIMARY or UNIQUE KEY"),
            std::string::npos);
  EXPECT_EQ(failed.err, "qorcli: 1 of the delta's rows were not applied (their messages are in the error packet)\n");
  admin->Execute("delete from TEMPRESAS where BDCODEMP in (?, ?)", both);
}

TEST_F(EndToEnd, QorcliFetchesInEveryFormat) {
  const ScratchTable table = ValuesTable();
  auto fetch = [&](const char* format) {
    auto r = Cli({"--user", "maria", "fetch", "TQORConsulta", "dspEmpresas", "--sql",
                  "select * from " + table.Name() + " order by ID", "--format", format});
    EXPECT_EQ(r.exitCode, 0) << format << ": " << r.err;
    EXPECT_EQ(r.err, "") << format;
    return r.out;
  };
  const std::string nome = "Padaria São João, \"Centro\"";
  const std::vector<std::string> fields = {"ID", "NOME", "VALOR", "PRECO", "DIA", "QUANDO", "ATIVO", "DADOS", "OBS"};

  // xml, the default: the data packet itself.
  const packet::Table xml = packet::ReadXml(fetch("xml"));
  ASSERT_EQ(xml.RowCount(), 2u);
  EXPECT_EQ(std::get<std::string>(xml.Get(0, xml.Field("NOME"))), nome);
  EXPECT_EQ(std::get<std::string>(xml.Get(0, xml.Field("DADOS"))), std::string("\0\xFF" "A", 3));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(xml.Get(0, xml.Field("OBS"))));
  EXPECT_EQ(std::get<std::string>(xml.Get(1, xml.Field("NOME"))), "");
  EXPECT_EQ(packet::WriteXml(xml) + "\n",
            Cli({"--user", "maria", "fetch", "TQORConsulta", "dspEmpresas", "--sql", "select * from " + table.Name() + " order by ID"})
                .out);

  // json: one object per row, values typed.
  const std::string jsonText = fetch("json");
  EXPECT_NE(jsonText.find("\"VALOR\":12.50,"), std::string::npos) << jsonText;  // every digit kept
  const json::value rows = json::parse(jsonText);
  ASSERT_TRUE(rows.is_array()) << jsonText;
  ASSERT_EQ(rows.as_array().size(), 2u);
  EXPECT_EQ(rows.at(0), json::parse(R"({"ID":1,"NOME":"Padaria São João, \"Centro\"","VALOR":12.5,"PRECO":0.25,
      "DIA":"2024-03-05","QUANDO":"2024-03-05T13:45:10.123","ATIVO":true,"DADOS":"AP9B","OBS":null})"));
  EXPECT_EQ(rows.at(1), json::parse(R"({"ID":2,"NOME":"","VALOR":-3.0,"PRECO":null,"DIA":null,"QUANDO":null,
      "ATIVO":null,"DADOS":null,"OBS":null})"));
  EXPECT_TRUE(rows.at(1).at("VALOR").is_double());

  // csv: RFC 4180, read back by Python's csv module; a null is an empty field, an empty text "".
  const std::string csvText = fetch("csv");
  const std::string header = "ID,NOME,VALOR,PRECO,DIA,QUANDO,ATIVO,DADOS,OBS\r\n";
  EXPECT_EQ(csvText.substr(0, header.size()), header);
  EXPECT_NE(csvText.find("\r\n2,\"\",-3.00,,,,,,\r\n"), std::string::npos) << csvText;
  ChildOptions py;
  py.input = csvText;
  const auto parsed = RunChild({"/usr/bin/python3", "-c",
                                "import csv, io, json, sys\n"
                                "rows = csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline=''))\n"
                                "print(json.dumps(list(rows)))\n"},
                               py);
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
  json::array expected{json::array(fields.begin(), fields.end()),
                       json::array{"1", nome, "12.50", "0.25", "2024-03-05", "2024-03-05T13:45:10.123", "true", "AP9B", ""},
                       json::array{"2", "", "-3.00", "", "", "", "", "", ""}};
  EXPECT_EQ(json::parse(parsed.out), expected) << csvText;

  // table: a header, a rule whose dashes mark each column, the rows aligned to them (counted in
  // characters, accents included), numbers to the right, and the row count.
  const std::vector<std::string> lines = Lines(fetch("table"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "(2 rows)");
  struct Column {
    std::size_t from, width;
  };
  std::vector<Column> columns;
  for (std::size_t i = 0; i < lines[1].size();) {
    const std::size_t end = std::min(lines[1].find(' ', i), lines[1].size());
    columns.push_back({i, end - i});
    i = lines[1].find_first_not_of(' ', end);
    if (i == std::string::npos) break;
  }
  ASSERT_EQ(columns.size(), fields.size()) << lines[1];
  const std::vector<std::vector<std::string>> cells = {
      fields,
      {"1", nome, "12.50", "0.25", "2024-03-05", "2024-03-05T13:45:10.123", "true", "(3 bytes)", "NULL"},
      {"2", "", "-3.00", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}};
  const std::vector<bool> numeric = {true, false, true, true, false, false, false, false, false};
  for (std::size_t row = 0; row < cells.size(); ++row) {
    const std::string& line = lines[row == 0 ? 0 : row + 1];
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string& cell = cells[row][c];
      std::size_t width = 0;
      for (char ch : cell) width += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
      ASSERT_LE(width, columns[c].width) << cell;
      const std::string spaces(columns[c].width - width, ' ');
      const std::string want = numeric[c] ? spaces + cell : cell + spaces;
      EXPECT_EQ(Columns(line, columns[c].from, columns[c].width), want) << "row " << row << ", " << fields[c];
    }
  }
}

// With compression asked for, the same rows arrive in a fraction of the bytes, and a large call
// goes deflated too (the server inflates it to run it: a long comment in its SQL).
TEST_F(EndToEnd, CompressionGivesTheSameTablesInFewerBytes) {
  const ScratchTable table = RowsTable(20000);
  const std::string sql = "select * from " + table.Name() + " order by ID /* " + std::string(100000, '-') + " */";
  struct Run {
    std::string packet;
    bool granted = false;
    std::size_t toServer = 0, toClient = 0;
  };
  auto run = [&](bool compression) {
    CountingRelay relay(server_->Port());
    ConnectOptions o = Bounded();
    o.compression = compression;
    Client c;
    c.Connect("127.0.0.1", relay.Port(), o);
    c.Login("maria", kClientPassword, c.DefaultProperties("maria"));
    Run r;
    const packet::Table t = c.GetRecords("TQORConsulta", "dspEmpresas", -1, sql);
    EXPECT_EQ(t.RowCount(), 20000u);
    r.packet = packet::WriteXml(t);
    r.granted = c.Compressed();
    c.Close();
    EXPECT_TRUE(relay.WaitEnd());
    r.toServer = relay.ToServer();
    r.toClient = relay.ToClient();
    return r;
  };
  const Run plain = run(false), compressed = run(true);
  EXPECT_FALSE(plain.granted);
  EXPECT_TRUE(compressed.granted);
  EXPECT_EQ(compressed.packet, plain.packet);
  EXPECT_GT(plain.toServer, 100000u);
  EXPECT_LT(compressed.toServer, 10000u);
  EXPECT_LT(compressed.toClient * 4, plain.toClient) << compressed.toClient << " against " << plain.toClient;
}

// --compress and QOR_COMPRESS=1 ask for compression; the rows printed are the same.
TEST_F(EndToEnd, QorcliCompressesWhenToldTo) {
  const ScratchTable table = RowsTable(5000);
  using Env = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* what;
    std::vector<std::string> options;
    Env env;
    bool compressed;
  } cases[] = {
      {"by default", {}, {}, false},
      {"--compress", {"--compress"}, {}, true},
      {"QOR_COMPRESS=1", {}, {{"QOR_COMPRESS", "1"}}, true},
      {"QOR_COMPRESS=0", {}, {{"QOR_COMPRESS", "0"}}, false},
      {"--compress over QOR_COMPRESS=0", {"--compress"}, {{"QOR_COMPRESS", "0"}}, true},
  };
  std::string plainOut;
  std::size_t plainBytes = 0;
  for (const auto& c : cases) {
    CountingRelay relay(server_->Port());
    std::vector<std::string> args = {"--port", std::to_string(relay.Port()), "--user", "maria"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const char* a : {"fetch", "TQORConsulta", "dspEmpresas", "--format", "csv", "--sql"}) args.push_back(a);
    args.push_back("select * from " + table.Name() + " order by ID");
    const auto r = Qorcli(args, c.env);
    ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
    ASSERT_TRUE(relay.WaitEnd()) << c.what;
    if (plainOut.empty()) {
      plainOut = r.out;
      plainBytes = relay.ToClient();
      EXPECT_GT(plainOut.size(), 100000u);
    }
    EXPECT_EQ(r.out, plainOut) << c.what;
    if (c.compressed) EXPECT_LT(relay.ToClient() * 4, plainBytes) << c.what;
    else EXPECT_GT(relay.ToClient() * 10, plainBytes * 9) << c.what;  // the same but for the session id
  }
}

// qorcli script on a server where no session has bound a connection yet: its session opens no
// data module, and the script still runs on the session's connection, in one transaction.
TEST(EndToEndScript, QorcliRunsScriptsInAFreshSession) {
  const std::string tabela = "TQORCLISCR_" + std::to_string(::getpid());
  auto admin = OpenFixtureDatabase();
  admin->Execute("recreate table " + tabela + " (ID integer not null primary key, TXT varchar(40))");
  auto linhas = [&] {
    auto tr = admin->StartTransaction();
    auto q = tr.Query("select count(*) from " + tabela);
    q.Next();
    return q.GetInt64(0);
  };
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& text) {
    const auto file = dir.Path() / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  };
  {
    RunningServer server;
    Client console;
    console.Connect("127.0.0.1", server.Port(), Bounded());
    console.Login("GerenciadorQOR", kManagerPassword, console.DefaultProperties("GerenciadorQOR"));
    const std::string port = std::to_string(server.Port());
    auto run = [&](const std::string& file) { return Qorcli({"--port", port, "--user", "maria", "script", file}); };

    auto r = run(script("a.sql", "insert into " + tabela + " (ID, TXT)\n  values (1, 'São João');\n\n"
                                 "insert into " + tabela + " (ID, TXT) values (2, 'dois')\n"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(linhas(), 2);
    {
      auto tr = admin->StartTransaction();
      auto q = tr.Query("select TXT from " + tabela + " where ID = 1");
      ASSERT_TRUE(q.Next());
      EXPECT_EQ(q.GetString(0), "São João");
    }
    // The execute-block marker and a JSON array reach the server as they stand.
    r = run(script("b.sql", "--USAREXECUTEBLOCK;\ninsert into " + tabela + " values (3, 'três');\n"
                            "insert into " + tabela + " values (4, 'quatro');\n"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = run(script("c.json", "[\"insert into " + tabela + " values (5, 'cinco')\"]"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(linhas(), 5);

    // A failing statement: the method's error text on standard error, exit code 1, nothing kept.
    const std::string ruim = "insert into " + tabela + " (NAO_EXISTE) values (1)";
    r = run(script("d.sql", "insert into " + tabela + " values (6, 'seis');\n" + ruim + ";\n"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qorcli: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("NAO_EXISTE"), std::string::npos) << r.err;
    const std::string fim = ". Linha: 1\rSql: " + ruim + "\r\n";
    ASSERT_GT(r.err.size(), fim.size());
    EXPECT_EQ(r.err.substr(r.err.size() - fim.size()), fim);
    // A failing block is raised by the server as an error: exit code 1 as well.
    r = run(script("e.sql", "--USAREXECUTEBLOCK;\ninsert into " + tabela + " values (7, 'sete');\n"
                            "insert into " + tabela + " values (1, 'repetido');\n"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("qorcli: Erro em Execute_Script usando ExecuteBlock: ", 0), 0u) << r.err;
    EXPECT_EQ(linhas(), 5);
  }
  admin->Execute("drop table " + tabela);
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
                           "--runs", "1", "--idle", "20", "--mix-seconds", "0.5", "--soak-calls", "2000",
                           "--soak-sessions", "4"},
                          o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string out = "\n" + r.out;
  for (const char* figure :
       {"roundtrip_s1_calls", "roundtrip_s1_p50", "roundtrip_s1_p99", "floor_s1_calls", "floor_s3_p50",
        "ratio roundtrip_vs_floor_s1", "ratio roundtrip_vs_floor_s3_p50", "key_s3_calls", "ratio key_vs_roundtrip_s3",
        "rest_key_s2_calls", "rest_key_s2_p99", "roundtrip_plain_s1_calls", "roundtrip_polled_s3_p99",
        "ratio roundtrip_polled_vs_plain_s3", "polled_s1_polls", "fetch_raw", "fetch_provider", "ratio fetch_provider_vs_raw",
        "fetch_provider_server_cpu", "fetch_rss_before", "fetch_rss_peak", "fetch_rss_after", "fetch_rss_growth",
        "apply_raw", "apply_delta", "ratio apply_delta_vs_raw", "idle_rss_before", "idle_rss_after",
        "idle_threads_before", "idle_threads_after", "mix_calls", "mix_rss_start", "mix_rss_end",
        "ratio mix_rss_end_vs_start", "soak_seconds", "soak_throughput", "soak_rss_warm", "soak_rss_end",
        "ratio soak_rss_end_vs_warm", "soak_threads_warm", "soak_threads_end"})
    EXPECT_NE(out.find(std::string("\n") + figure + " "), std::string::npos) << figure << " missing:" << out;
  EXPECT_NE(out.find("\nmix_errors 0 errors\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nidle_sessions 20 sessions\n"), std::string::npos) << out;
  // Every soak call was made once, none failed, and each of the 2000 / 100 insert deltas landed.
  EXPECT_NE(out.find("\nsoak_sessions 4 sessions\nsoak_calls 2000 calls\nsoak_errors 0 errors\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nsoak_applied 20 rows\n"), std::string::npos) << out;
  // Its tables are gone again.
  auto admin = OpenFixtureDatabase();
  auto tr = admin->StartTransaction();
  auto q = tr.Query("select count(*) from rdb$relations where rdb$relation_name starting with 'QORBENCH_'");
  ASSERT_TRUE(q.Next());
  EXPECT_EQ(q.GetInt64(0), 0);
}

// A process's resident memory in MiB, from /proc.
double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

// Answers of about 10 MB built by eight sessions in turn, three times over, each on whichever
// thread reads its call and fetched ahead on a thread of its own: once they are written and freed,
// the server is back within 64 MiB of its size before them, rather than every thread's heap
// keeping their pages for good. (Eight such answers at the same moment can leave up to 64 MiB in
// each of the two heaps.)
TEST(ServerMemory, LargeAnswersOnManyThreadsGiveTheirMemoryBack) {
  constexpr int kRows = 100000, kSessions = 8, kRounds = 3;
  constexpr double kKeptMiB = 64;
  const std::string query = "select ID, NOME, VALOR from QORTEST_GRANDE";
  auto admin = OpenFixtureDatabase();
  admin->Execute("recreate table QORTEST_GRANDE (ID integer not null primary key, NOME varchar(60), "
                 "VALOR numeric(15,2))");
  admin->Execute("execute block as declare i integer = 0; begin while (i < " + std::to_string(kRows) +
                 ") do begin i = i + 1; insert into QORTEST_GRANDE values (:i, 'Cliente São João número ' || :i, "
                 ":i * 1.25); end end");
  {
    RunningServer server;
    Client console;
    console.Connect("127.0.0.1", server.Port(), Bounded());
    console.Login("GerenciadorQOR", kManagerPassword, console.DefaultProperties("GerenciadorQOR"));
    std::vector<Client> clients(kSessions);
    std::vector<std::string> providers;
    for (auto& c : clients) {
      c.Connect("127.0.0.1", server.Port(), Bounded());
      c.Login("maria", kClientPassword, c.DefaultProperties("maria"));
      providers.push_back(std::string(c.Call("TQOR", "GetProviderName", {"QORTEST_GRANDE", ""}).at(0).as_string()));
      c.Call("TQOR", "AS_GetRecords", {providers.back(), 1, query, json::array{}});  // sessions and modules made
    }
    const double before = ResidentMiB(server.Pid());
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::size_t> rows(kSessions, 0);
      std::vector<std::string> errors(kSessions);
      for (int i = 0; i < kSessions; ++i) {
        try {
          const json::array r = clients[i].Call("TQOR", "AS_GetRecords", {providers[i], -1, query, json::array{}});
          const std::string packet(r.at(0).as_string());
          for (auto at = packet.find("<ROW "); at != std::string::npos; at = packet.find("<ROW ", at + 5)) ++rows[i];
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      }
      for (int i = 0; i < kSessions; ++i) {
        ASSERT_EQ(errors[i], "") << "session " << i;
        ASSERT_EQ(rows[i], static_cast<std::size_t>(kRows)) << "session " << i;
      }
    }
    // The last answer may still be on its way out of the server when its client has read it.
    double after = 0;
    const bool back = server.WaitFor([&] { return (after = ResidentMiB(server.Pid())) <= before + kKeptMiB; }, 10s);
    EXPECT_TRUE(back) << "resident " << before << " MiB before the large answers, " << after << " MiB after";
  }
  // The server has stopped: no attachment uses the table any more.
  admin->Execute("drop table QORTEST_GRANDE");
}

}  // namespace
}  // namespace qor::test
