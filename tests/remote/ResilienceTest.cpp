// The server under hostile input, floods, blocked calls and lost database connections: each case
// talks to the in-process server over real sockets, against the real Firebird test server.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "RemoteFixture.h"
#include "WireClient.h"
#include "host/SecaoServidor.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/DbFixture.h"
#include "platform/db/Connection.h"
#include "remote/Autenticacao.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::string Frame(const std::string& json) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(json.size());
  f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
  return f + json;
}

json::value Refused(const std::string& text) { return json::object{{"error", text}}; }

// The attachment id of a connection, as the monitoring tables know it.
std::int64_t AttachmentOf(db::Connection& c) {
  auto tr = c.StartTransaction();
  auto q = tr.Query("select current_connection from rdb$database");
  q.Next();
  return q.GetInt64(0);
}

// What an administrator does to end an attachment: the server side then reports it shut down.
void EndAttachment(std::int64_t id) {
  auto admin = OpenFixtureDatabase();
  const std::vector<db::Value> p = {id};
  admin->Execute("delete from mon$attachments where mon$attachment_id = ?", p);
}

class Resilience : public RemoteServer {
 protected:
  std::string ExtraServer() override { return "LOCK_TIMEOUT_SECONDS=1\nDB_RETRY_SECONDS=2\n"; }
  std::string ExtraProgram() override {
    return "LOGIN_TIMEOUT_SECONDS=2\nLOGIN_FAILURES_PER_MINUTE=3\nMAX_QUEUED_BYTES=4194304\n"
           "HTTP_UNCLAIMED_SESSION_SECONDS=1\n";
  }
  void SetUp() override {
    RemoteServer::SetUp();
    console_ = std::make_unique<WireClient>(Tcp());
    ASSERT_TRUE(console_->Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  }
  std::unique_ptr<WireClient> Client(const std::string& name) {
    auto c = std::make_unique<WireClient>(Tcp());
    const json::value answer = c->Login(name, kSenhaCliente, name);
    EXPECT_TRUE(answer.as_object().contains("session")) << answer;
    return c;
  }
  // The console's cheapest call that takes the main lock, timed.
  Clock::duration ConsoleRoundTrip() {
    const auto start = Clock::now();
    EXPECT_TRUE(console_->Call(99, "TQORMetodos", "GetTotalTirelsConectadosEFecha").as_object().contains("result"));
    return Clock::now() - start;
  }
  std::unique_ptr<WireClient> console_;
};

// A header announcing a large frame commits no memory by itself, before login or after.
TEST_F(Resilience, AnnouncedFramesCostOnlyTheBytesThatArrived) {
  std::vector<std::unique_ptr<WireClient>> peers;
  const std::size_t before = ResidentBytes();
  for (int i = 0; i < 8; ++i) {
    peers.push_back(Client("big" + std::to_string(i)));
    peers.back()->SendRaw(std::string("\x03\xC0\x00\x00", 4) + "{\"id\":1,");  // 60 MiB announced
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(ResidentBytes() - std::min(ResidentBytes(), before), 32u << 20);
  ConsoleRoundTrip();
}

// A huge frame is parsed on a worker: the bytes of every other session keep moving meanwhile.
TEST_F(Resilience, AHugeFrameDelaysNobodyElse) {
  std::string params = "[";
  for (int i = 0; i < 600'000; ++i) params += "\"insert into TTABELA values (1, 'texto')\",";
  params += "\"x\"]";
  const std::string frame = Frame(R"({"id":1,"class":"DSAdmin","method":"GetPlatformName","params":)" + params + "}");
  auto big = Client("big");
  std::atomic<bool> answered{false};
  json::value answer;
  std::thread reader([&] {
    big->SendRaw(frame);
    answer = big->ReadJson(30s);
    answered = true;
  });
  Clock::duration worst{};
  int calls = 0;
  while (!answered && calls < 100000) {
    worst = std::max(worst, ConsoleRoundTrip());
    ++calls;
  }
  reader.join();
  EXPECT_EQ(answer.at("error"), "DSAdmin.GetPlatformName takes 0 parameters; 600001 were sent");
  EXPECT_LT(worst, 300ms) << calls << " calls";
}

// Password guessing from one address slows down after a few failures in a minute and never
// reaches the database; everybody else goes on at full speed.
TEST_F(Resilience, AWrongPasswordFloodIsSlowedDownAndTouchesNothing) {
  for (int i = 0; i < 3; ++i) {
    WireClient guess(Tcp());
    EXPECT_EQ(guess.Login("maria", "guess" + std::to_string(i), "maria"), Refused("Authentication failed"));
  }
  WireClient next(Tcp());  // the address's next slot is now
  EXPECT_EQ(next.Login("maria", "guess", "maria"), Refused("Authentication failed"));
  WireClient slowed(Tcp());  // the one after waits 20 s, past the 2 s allowed for a login
  const auto start = Clock::now();
  EXPECT_EQ(slowed.Login("maria", "guess", "maria"), Refused("Login timeout"));
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_LT(ConsoleRoundTrip(), 1s);
}

// Sixty-four calls wait on a row another attachment holds: the console, a new login and the
// status snapshot are not held up by them.
TEST_F(Resilience, CallsBlockedOnALockedRowDelayNobodyElse) {
  const int empresa = 700000 + ::getpid() % 90000;
  auto admin = OpenFixtureDatabase();
  const std::vector<db::Value> emp = {std::int64_t{empresa}};
  admin->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values (?, 'Travada')", emp);
  auto held = admin->StartTransaction();
  held.Execute("update TEMPRESAS set BDNOMEMP = 'held' where BDCODEMP = ?", emp);
  const std::string update = "update TEMPRESAS set BDNOMEMP = 'waited' where BDCODEMP = " + std::to_string(empresa);
  std::vector<std::unique_ptr<WireClient>> blocked;
  for (int i = 0; i < 64; ++i) {
    blocked.push_back(Client("b" + std::to_string(i)));
    blocked.back()->Send(json::serialize(json::object{
        {"id", i}, {"class", "TRHMetodos"}, {"method", "GravarCalculo"}, {"params", json::array{empresa, 0, json::array{update}}}}));
  }
  ASSERT_TRUE(Eventually([&] { return Server().BusyWorkers() >= 64; })) << Server().BusyWorkers();
  std::vector<Clock::duration> times;
  for (int i = 0; i < 5; ++i) times.push_back(ConsoleRoundTrip());
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[2], 100ms);
  EXPECT_LT(times.back(), 1s);
  const auto start = Clock::now();
  auto late = Client("late");
  EXPECT_LT(Clock::now() - start, 2s);
  held.Rollback();
  for (auto& c : blocked) EXPECT_EQ(c->ReadJson(30s).at("result"), json::array{0});
  admin->Execute("delete from TEMPRESAS where BDCODEMP = ?", emp);
}

// The login's statement under the main lock waits at most LOCK_TIMEOUT_SECONDS for a row another
// attachment holds: that login fails with the database's text, nobody else waits on it.
TEST_F(Resilience, ALockedInstallationRowFailsOnlyTheLoginThatNeedsIt) {
  auto admin = OpenFixtureDatabase();
  admin->Execute("execute block as begin if (not exists(select 1 from TPERSONALIZACAO)) then "
                 "insert into TPERSONALIZACAO (BDCODIGO) values (1); end");
  const std::vector<db::Value> aviso = {remote::AvisoCopiaSombra()};
  admin->Execute("update TPERSONALIZACAO set bdmotivocorrupcao = ?", aviso);
  auto held = admin->StartTransaction();
  held.Execute("update TPERSONALIZACAO set bdmotivocorrupcao = ?", aviso);
  json::value answer;
  const auto start = Clock::now();
  std::thread login([&] {
    WireClient c(Tcp());
    answer = c.Login("maria", kSenhaCliente, "maria");
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(ConsoleRoundTrip(), 3s);
  login.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(answer.as_object().contains("error")) << answer;
  EXPECT_NE(std::string(answer.at("error").as_string()).find("lock"), std::string::npos) << answer;
  held.Rollback();
  admin->Execute("update TPERSONALIZACAO set bdmotivocorrupcao = null");
  Client("maria");  // and the next one goes through
}

// The server's own attachment ended by an administrator: the next login reopens it.
TEST_F(Resilience, ALostGlobalConnectionIsReopenedByTheNextLogin) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(host::MutexServidor);
    id = AttachmentOf(*host::ConexaoGlobal);
  }
  EndAttachment(id);
  auto maria = Client("maria");
  EXPECT_TRUE(maria->Call(1, "TQORMetodos", "GetCodigoTerceiro", {1}).as_object().contains("result"));
  std::lock_guard lock(host::MutexServidor);
  EXPECT_NE(AttachmentOf(*host::ConexaoGlobal), id);
}

// A slot connection that died fails the call that met it; the session's next call reopens it. A
// session whose first bind was refused keeps nothing and binds on a later call.
TEST_F(Resilience, ADeadSlotConnectionIsReopenedByTheSessionsNextCall) {
  auto maria = Client("maria");
  const json::array fetch{"dspEmpresas", -1, "select BDCODEMP from TEMPRESAS", json::array{}};
  ASSERT_TRUE(maria->Call(1, "TQOR", "AS_GetRecords", fetch).as_object().contains("result"));
  std::int64_t id = 0;
  {
    std::lock_guard lock(host::MutexServidor);
    id = AttachmentOf(*host::ConexoesSessao.at("2").wConn);
  }
  EndAttachment(id);
  EXPECT_TRUE(maria->Call(2, "TQOR", "AS_GetRecords", fetch).as_object().contains("error"));
  EXPECT_TRUE(maria->Call(3, "TQOR", "AS_GetRecords", fetch).as_object().contains("result"));

  host::TUtilitarioServidorQOR::LatchFalha().Set(host::FailureLatch::Clock::now());  // a connect just failed
  auto joao = Client("joao");
  EXPECT_EQ(joao->Call(4, "TQOR", "AS_GetRecords", fetch).at("error"), host::ErroBancoIndisponivel());
  {
    std::lock_guard lock(host::MutexServidor);
    EXPECT_FALSE(host::ConexoesSessao.contains("3"));  // nothing kept for its slot
  }
  std::this_thread::sleep_for(2100ms);  // DB_RETRY_SECONDS
  EXPECT_TRUE(joao->Call(5, "TQOR", "AS_GetRecords", fetch).as_object().contains("result"));
}

// Sessions that never bind a module give their slots back, over TCP and over REST: the slots stay
// as many as the most sessions connected at once.
TEST_F(Resilience, SlotsStayAsManyAsTheMostSessionsAtOnce) {
  for (int round = 0; round < 12; ++round) {
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(Client("r" + std::to_string(i)));
      EXPECT_TRUE(clients.back()->Call(1, "DSAdmin", "GetPlatformName").as_object().contains("result"));
    }
    for (auto& c : clients) c->Close();
    ASSERT_TRUE(Eventually([&] { return Server().Sessions().size() == 1; }));
  }
  EXPECT_EQ(Slots().size(), 4u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(HttpRequest(Http(), http::verb::get, "/datasnap/rest/DSAdmin/GetPlatformName",
                          BasicAuth("maria", kSenhaCliente)).status, 200);
  ASSERT_TRUE(Eventually([&] { return Server().Sessions().size() == 1; }));  // unclaimed: gone in a second
  EXPECT_LE(Slots().size(), 11u);
}

// A REST session whose token comes back keeps the long timeout; one never claimed ends soon.
TEST_F(Resilience, UnclaimedRestSessionsEndSoonClaimedOnesStay) {
  const std::string target = "/datasnap/rest/DSAdmin/GetPlatformName";
  HttpAnswer first = HttpRequest(Http(), http::verb::get, target, BasicAuth("maria", kSenhaCliente));
  const std::string token = first.pragma.substr(10, first.pragma.find(',') - 10);
  EXPECT_EQ(HttpRequest(Http(), http::verb::get, target, "", "dssession=" + token).status, 200);
  for (int i = 0; i < 5; ++i) HttpRequest(Http(), http::verb::get, target, BasicAuth("maria", kSenhaCliente));
  EXPECT_EQ(Server().Sessions().size(), 7u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Server().Sessions().size(), 2u);
  EXPECT_EQ(HttpRequest(Http(), http::verb::get, target, "", "dssession=" + token).status, 200);
}

// A client that sends calls without reading their answers stops the server's work at
// MAX_QUEUED_BYTES owed; every answer still arrives, in order, once it reads.
TEST_F(Resilience, UnreadAnswersStopTheWorkThatWouldMakeMore) {
  auto c = Client("reader");
  const std::string sql = "select first 40000 a.rdb$field_name, b.rdb$field_name from rdb$fields a, rdb$fields b";
  const std::string dsp(c->Call(1, "TQOR", "GetProviderName", {"TEMPRESAS", ""}).at("result").at(0).as_string());
  for (int i = 0; i < 12; ++i)
    c->Send(json::serialize(json::object{
        {"id", 10 + i}, {"class", "TQOR"}, {"method", "AS_GetRecords"}, {"params", json::array{dsp, -1, sql, json::array{}}}}));
  std::int64_t last = -1;
  ASSERT_TRUE(Eventually([&] {
    const std::int64_t now = Server().QueuedBytes();
    const bool settled = now > 0 && now == last;
    last = now;
    std::this_thread::sleep_for(200ms);
    return settled;
  }));
  const std::int64_t owed = Server().QueuedBytes();
  for (int i = 0; i < 12; ++i) {
    const json::value answer = c->ReadJson(30s);
    ASSERT_EQ(answer.at("id"), 10 + i);
    EXPECT_GT(answer.at("result").at(0).as_string().size(), 1u << 20);  // each answer is megabytes
  }
  EXPECT_LT(owed, 4 * (1 << 20) + 8 * (1 << 20)) << "the limit and at most one answer more";
}

// Only a session that logged in as the manager, with the manager's password, counts as the console.
TEST_F(Resilience, AClientPosingAsTheConsoleIsNoConsole) {
  auto impostor = std::make_unique<WireClient>(Tcp());
  ASSERT_TRUE(impostor->Login("maria", kSenhaCliente, "GerenciadorQOR").as_object().contains("session"));
  console_->Close();
  ASSERT_TRUE(Eventually([&] { return host::Servico().ConexoesAtivas() == 1; }));
  WireClient joao(Tcp());
  EXPECT_EQ(joao.Login("joao", kSenhaCliente, "joao"), Refused("Authentication failed"));
  WireClient real(Tcp());
  EXPECT_TRUE(real.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
}

// Accepted sockets send at once (no wait for the peer's delayed ACK) and close on exec.
TEST_F(Resilience, AcceptedSocketsSendAtOnceAndCloseOnExec) {
  auto maria = Client("maria");
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != Tcp()) continue;
    const bool listening = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    if (listening) continue;
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0) << fd;
    ++checked;
  }
  EXPECT_EQ(checked, 2);  // the console's and maria's
}

// What no client sends is refused with its own message, and the answers stay valid.
TEST_F(Resilience, MalformedRequestsGetTheirOwnAnswers) {
  WireClient nonText(Tcp());
  nonText.Send(R"({"login":{"user":{"name":"GerenciadorQOR"},"password":"x"}})");
  EXPECT_EQ(nonText.ReadJson(), Refused("The login's user and password must be texts"));
  EXPECT_TRUE(nonText.ClosedByPeer());

  WireClient raw(Http());
  raw.SendRaw("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(raw.ReadSome(12), "HTTP/1.1 400");
  // The credentials are looked at before the body is read: a refused request is answered at once.
  WireClient unread(Http());
  unread.SendRaw("POST /datasnap/rest/DSAdmin/GetPlatformName HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                 BasicAuth("maria", "wrong") + "\r\nContent-Length: 30000000\r\n\r\n[");
  EXPECT_EQ(unread.ReadSome(12, 5s), "HTTP/1.1 401");
  const HttpAnswer badUtf8 = HttpRequest(Http(), http::verb::get, "/datasnap/rest/%FF%FE/M", BasicAuth("maria", kSenhaCliente));
  EXPECT_EQ(badUtf8.status, 400);
  EXPECT_EQ(badUtf8.Json(), Refused("The URL is not valid UTF-8"));
}

class FewConnections : public RemoteServer {
 protected:
  std::string ExtraProgram() override { return "MAX_CONNECTIONS=2\n"; }
};

// Past MAX_CONNECTIONS a connection is told so and closed; a freed place serves the next one.
TEST_F(FewConnections, ConnectionsPastTheLimitAreRefusedPolitely) {
  auto first = std::make_unique<WireClient>(Tcp());
  ASSERT_TRUE(first->Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  WireClient second(Tcp());
  WireClient third(Tcp());
  EXPECT_EQ(third.ReadJson(), Refused("Too many connections"));
  EXPECT_TRUE(third.ClosedByPeer());
  WireClient http(Http());
  http.SendRaw("GET /datasnap/rest/DSAdmin/GetPlatformName HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto reply = http.ReadSome(12);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "HTTP/1.1 503");
  first->Close();
  ASSERT_TRUE(Eventually([&] {
    WireClient again(Tcp());
    return again.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session");
  }));
}

}  // namespace
}  // namespace qor::test
