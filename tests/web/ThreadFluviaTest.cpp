// The invoice-notice worker against real peers on loopback (the notice service played by
// https_peer.py, tinyproxy, a database of its own on the test server): the lines it keeps, the
// request it sends, failures that leave the list empty without a log line, the two-hour timer and
// the immediate refresh on the test's clock, and a database that cannot be read at creation.
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fixtures/HttpPeer.h"
#include "host/Configuracao.h"
#include "platform/db/DbFixture.h"
#include "web/uThreadFluvia.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The worker asks for this path with the client code added as the clienteId query parameter, so
// the peer's script is keyed on the bare path.
constexpr const char* kCaminho = "/avisoNovasNotas.php";
// Inserted as BDCODIGO in every SetUp; it should come back in the query string and from
// CodPersonalizacao.
constexpr std::int64_t kCliente = 4321;

// Builds a one-entry JSON array for HttpPeer that answers kCaminho with the given status, a
// text/plain header and `corpo` as the body.
std::string Roteiro(const std::string& corpo, int status = 200) {
  json::object r{{"path", kCaminho},
                 {"status", status},
                 {"headers", json::object{{"Content-Type", "text/plain; charset=utf-8"}}},
                 {"body", corpo}};
  return json::serialize(json::array{r});
}

std::size_t Ocorrencias(const std::string& texto, const std::string& trecho) {
  std::size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (auto at = texto.find(trecho); at != std::string::npos; at = texto.find(trecho, at + 1)) ++n;
  return n;
}

// A database of the suite's own holding the two tables the worker reads, so the client code and
// the proxy can be set freely while other tests use the shared fixture database.
class ThreadFluvia : public DbFixture {
 protected:
  // The base suite setup runs first because the connection is opened with params_; both tables are
  // created once for the whole suite.
  static void SetUpTestSuite() {
    DbFixture::SetUpTestSuite();
    db::Connection c;
    c.Open(params_);
    c.Execute("create table TPERSONALIZACAO (BDCODIGO integer, BDPERSONALIZACAO varchar(1000))");
    c.Execute("create table TPROXY (BDUSAPROXY varchar(5), BDHOST varchar(100), BDPORTA integer, "
              "BDUSERNAME varchar(100), BDPASSWORD varchar(100))");
  }

  // Points the program folder at home_, so ServidorQOR.ini and logerr.xml both live there. Each
  // test then starts with no proxy row and one personalization row holding only kCliente.
  void SetUp() override {
    DbFixture::SetUp();
    host::DefinePastaPrograma(home_.Path());
    conn_.Execute("delete from TPROXY");
    conn_.Execute("delete from TPERSONALIZACAO");
    const std::vector<db::Value> codigo = {kCliente};
    conn_.Execute("insert into TPERSONALIZACAO (BDCODIGO) values (?)", codigo);
  }

  // TPERSONALIZACAO is left as it is because SetUp empties it again before the next test.
  void TearDown() override {
    conn_.Execute("delete from TPROXY");
    DbFixture::TearDown();
  }

  // ServidorQOR.ini with the database of the suite (or `ipDns` instead of its host) and the
  // service's settings.
  void Configura(const std::string& url, const std::string& caFile = "", const std::string& ipDns = "") {
    const std::string& banco = params_.database;
    // The database string is split at its first colon into host and path, for example
    // "host:/db/q.fdb" into IP_DNS=host and DATABASE=/db/q.fdb.
    const auto doisPontos = banco.find(':');
    home_.Write("ServidorQOR.ini", "[SERVER]\nIP_DNS=" + (ipDns.empty() ? banco.substr(0, doisPontos) : ipDns) +
                                       "\nDATABASE=" + banco.substr(doisPontos + 1) + "\nDB_PASSWORD=" +
                                       FbPassword() + "\nDB_RETRY_SECONDS=0\n[VENDOR]\nFLUVIA_URL=" + url +
                                       "\nFLUVIA_CA_FILE=" + caFile + "\n");
  }

  // A worker without a thread, on the test's clock, as the settings give it.
  std::unique_ptr<web::TThreadFluvia> Cria() {
    // The clock hook returns agora_, and the sleep hook only advances agora_, so Ciclo never
    // blocks. The lambdas capture this, so the worker must not outlive the fixture.
    auto opcoes = web::OpcoesFluviaConfiguradas();
    opcoes.tempo = {[this] { return agora_; }, [this](std::chrono::milliseconds d) { agora_ += d; }};
    opcoes.iniciaThread = false;
    return std::make_unique<web::TThreadFluvia>(std::move(opcoes));
  }

  // The list after the first refresh of a worker asking `peer`.
  std::string ListaDe(const HttpPeer& peer) {
    Configura(peer.Url(""));
    auto w = Cria();
    // One Ciclo is enough because a refresh is due at start.
    w->Ciclo();
    // Checked here, so a refresh that never finishes is reported even though a list is still
    // returned.
    EXPECT_TRUE(w->FimExecute());
    return w->ListaEmpresas();
  }

  std::string Log() const {
    const auto arquivo = home_.Path() / "logerr.xml";
    // A missing log file reads as empty, so the no-log checks compare with "".
    return std::filesystem::exists(arquivo) ? ReadWholeFile(arquivo) : std::string();
  }

  os::test::TempFolder home_;
  // Starts at real time, then moves only through the tests or the sleep hook.
  web::Relogio::time_point agora_ = web::Relogio::now();
};

TEST_F(ThreadFluvia, KeepsTheLinesWithNewNoticesAndAsksForTheClientsCode) {
  // The second field is the notice count: "10,0" is left out, and each kept line is bracketed,
  // with kept lines joined by commas.
  HttpPeer peer({.script = Roteiro("10,0\n11,2\n")});
  EXPECT_EQ(ListaDe(peer), "[11,2]");
  ASSERT_EQ(peer.RequestCount(), 1);
  const auto pedido = json::parse(peer.Request(1)).as_object();
  EXPECT_EQ(pedido.at("method"), "GET");
  EXPECT_EQ(pedido.at("path"), "/avisoNovasNotas.php?clienteId=4321");
  EXPECT_EQ(Log(), "");
}

TEST_F(ThreadFluvia, ALineWithOneFieldIsDroppedAndTheOthersKeepTheirOrder) {
  // The one-field line and the blank line are dropped, CRLF endings are stripped, and a third
  // field is kept.
  HttpPeer peer({.script = Roteiro("77\r\n1234,3\r\n\r\n1250,1,Filial\r\n")});
  EXPECT_EQ(ListaDe(peer), "[1234,3],[1250,1,Filial]");
}

TEST_F(ThreadFluvia, AQuotedFieldMayHoldACommaAndTheLineIsKeptAsItStands) {
  // Quoted fields and doubled quotes come back verbatim. "\"4\"" still counts as 4, and the line
  // with 0 is dropped.
  HttpPeer peer({.script = Roteiro("\"a,b\",3\n\"c\"\"d\",\"4\"\n\"e,f\",0\n")});
  EXPECT_EQ(ListaDe(peer), "[\"a,b\",3],[\"c\"\"d\",\"4\"]");
}

TEST_F(ThreadFluvia, TextThatIsNotANumberCountsAsZero) {
  // Only the count with a leading space survives. Trailing letters, a minus sign, an empty field
  // and a value too large all leave their line out.
  HttpPeer peer({.script = Roteiro("12,x\n13,2x\n14,-3\n15,\n16,99999999999\n17, 5\n")});
  EXPECT_EQ(ListaDe(peer), "[17, 5]");
}

TEST_F(ThreadFluvia, AnAnswerThatCannotBeReadKeepsNothing) {
  // The unterminated quote rejects the whole answer, including the good first line, and nothing is
  // logged.
  HttpPeer peer({.script = Roteiro("10,2\n\"sem fim,3\n")});
  EXPECT_EQ(ListaDe(peer), "");
  EXPECT_EQ(Log(), "");
}

TEST_F(ThreadFluvia, AnHttpErrorGivesAnEmptyListAndNothingLogged) {
  // The body would parse, but a 500 status discards it; exactly one request is made, with no retry
  // in the cycle.
  HttpPeer peer({.script = Roteiro("10,2\n", 500)});
  EXPECT_EQ(ListaDe(peer), "");
  EXPECT_EQ(peer.RequestCount(), 1);
  EXPECT_EQ(Log(), "");
}

TEST_F(ThreadFluvia, AnUnreachableHostGivesAnEmptyListAndNothingLogged) {
  // Nothing listens on the free loopback port, so the connection is refused.
  Configura("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
  auto w = Cria();
  w->Ciclo();
  EXPECT_TRUE(w->FimExecute());
  EXPECT_EQ(w->ListaEmpresas(), "");
  EXPECT_FALSE(w->Terminated()) << "the worker goes on to the next refresh";
  EXPECT_EQ(Log(), "");
}

TEST_F(ThreadFluvia, ClientCodeZeroEndsTheThreadAtOnceWithTheListEmpty) {
  HttpPeer peer({.script = Roteiro("11,2\n")});
  conn_.Execute("delete from TPERSONALIZACAO");
  Configura(peer.Url(""));
  // Polls for up to 250 × 20 ms = 5 s on the real clock.
  web::TThreadFluvia w(web::OpcoesFluviaConfiguradas());  // its own thread, on the real clock
  for (int i = 0; i < 250 && !w.Finished(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(w.Finished());
  EXPECT_EQ(w.CodPersonalizacao(), 0);
  EXPECT_EQ(w.ListaEmpresas(), "");
  // No refresh ever completed, and the peer was never asked.
  EXPECT_FALSE(w.FimExecute());
  EXPECT_EQ(peer.RequestCount(), 0);
}

TEST_F(ThreadFluvia, ItsThreadRefreshesAtStartAndStopsPromptly) {
  HttpPeer peer({.script = Roteiro("11,2\n")});
  Configura(peer.Url(""));
  web::TThreadFluvia w(web::OpcoesFluviaConfiguradas());
  for (int i = 0; i < 250 && !w.FimExecute(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.ListaEmpresas(), "[11,2]");
  const auto inicio = std::chrono::steady_clock::now();
  w.Para();  // wakes the thread in its one-second sleep
  // Stopping must take well under a second, so Para cannot be waiting out the thread's sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 900ms);
  EXPECT_TRUE(w.Finished());
  EXPECT_EQ(peer.RequestCount(), 1);
}

TEST_F(ThreadFluvia, RefreshesEveryTwoHoursOnItsClock) {
  HttpPeer peer({.script = Roteiro("11,2\n")});
  Configura(peer.Url(""));
  auto w = Cria();
  const auto inicio = agora_;
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), 1) << "due at start";
  // One second before two hours no request is made; at exactly 120 minutes one is, so the boundary
  // counts as due.
  agora_ = inicio + 120min - 1s;
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), 1);
  agora_ = inicio + 120min;
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), 2);
  agora_ += 1s;
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), 2);
  EXPECT_EQ(w->ListaEmpresas(), "[11,2]");
}

TEST_F(ThreadFluvia, ExecutarAgoraTwiceWithinASecondGivesOneRefresh) {
  HttpPeer peer({.script = Roteiro("11,2\n")});
  Configura(peer.Url(""));
  auto w = Cria();
  w->Ciclo();
  ASSERT_EQ(peer.RequestCount(), 1);
  agora_ += 10min;
  // ExecutarAgora empties the list and clears FimExecute at once. The second call 500 ms later
  // adds no extra refresh, and the next Ciclo performs just one.
  w->ExecutarAgora();
  agora_ += 500ms;
  w->ExecutarAgora();
  EXPECT_FALSE(w->FimExecute());
  EXPECT_EQ(w->ListaEmpresas(), "") << "emptied until the refresh completes";
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), 2);
  EXPECT_TRUE(w->FimExecute());
  EXPECT_EQ(w->ListaEmpresas(), "[11,2]");
  agora_ += 1s;
  // The refresh restarted the timer, so one second later nothing is due.
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), 2);

  // Clears the list and the completion flag without asking the peer.
  w->ResetarVariaveis();
  EXPECT_FALSE(w->FimExecute());
  EXPECT_EQ(w->ListaEmpresas(), "");
}

TEST_F(ThreadFluvia, GoesThroughTheProxyInForce) {
  HttpPeer peer({.script = Roteiro("11,2\n")});
  Tinyproxy proxy({.user = "usuario.proxy", .password = "senha.proxy"});
  // The host has spaces around and inside it yet still reaches the proxy, so the worker must
  // remove them.
  const std::vector<db::Value> linha = {std::string(" 127.0. 0.1 "), std::int64_t{proxy.Port()}};
  // 'True' in BDUSAPROXY switches the proxy on, with the credentials the tinyproxy instance
  // demands.
  conn_.Execute("insert into TPROXY (BDUSAPROXY, BDHOST, BDPORTA, BDUSERNAME, BDPASSWORD) "
                "values ('True', ?, ?, 'usuario.proxy', 'senha.proxy')", linha);
  EXPECT_EQ(ListaDe(peer), "[11,2]");
  ASSERT_EQ(peer.RequestCount(), 1);
  // The peer sees a request that names tinyproxy, and the proxy's log names the peer's port, so
  // the request went through the proxy.
  EXPECT_NE(peer.Request(1).find("tinyproxy"), std::string::npos) << peer.Request(1);
  EXPECT_NE(proxy.LogText().find(std::to_string(peer.Port())), std::string::npos) << proxy.LogText();
}

TEST_F(ThreadFluvia, AnHttpsServiceIsVerified) {
  // The peer's certificate comes from the test's own PKI. Without FLUVIA_CA_FILE the handshake
  // fails before any request reaches the script.
  HttpPeer peer({.tls = true, .script = Roteiro("11,2\n")});
  Configura(peer.Url(""));
  {
    auto w = Cria();
    w->Ciclo();
    EXPECT_EQ(w->ListaEmpresas(), "") << "a certificate outside the system's bundle is refused";
    EXPECT_EQ(peer.RequestCount(), 0);
  }
  // The second ini names the test CA, so verification succeeds.
  Configura(peer.Url("/"), peer.Pki().CaFile().string());
  auto w = Cria();
  w->Ciclo();
  EXPECT_EQ(w->ListaEmpresas(), "[11,2]");
  // Covers both workers, so the refused handshake logged nothing either.
  EXPECT_EQ(Log(), "");
}

TEST_F(ThreadFluvia, WithoutTheServicesAddressItLogsOnceAndKeepsAnEmptyList) {
  Configura("");
  auto w = Cria();
  // Both the start refresh and the one two hours later lack the address, but the log names
  // FLUVIA_URL only once; FimExecute is still set.
  w->Ciclo();
  agora_ += 120min;
  w->Ciclo();
  EXPECT_TRUE(w->FimExecute());
  EXPECT_EQ(w->ListaEmpresas(), "");
  EXPECT_EQ(Ocorrencias(Log(), "FLUVIA_URL"), 1u) << Log();
}

TEST_F(ThreadFluvia, ADatabaseThatCannotBeReadAtCreationIsLoggedAndReadAgainLater) {
  HttpPeer peer({.script = Roteiro("11,2\n")});
  // This IP_DNS sends the database connection where it cannot be read, while the notice peer stays
  // reachable.
  Configura(peer.Url(""), "", "127.0.0.1/1");
  std::unique_ptr<web::TThreadFluvia> w;
  ASSERT_NO_THROW(w = Cria());
  // Creation does not throw; -1 marks a client code that has not been read.
  EXPECT_EQ(w->CodPersonalizacao(), -1);
  EXPECT_EQ(Ocorrencias(Log(), "ao ler o código do cliente e o proxy"), 1u) << Log();
  w->Ciclo();
  agora_ += 1min;
  w->Ciclo();  // read again, and still failing: one line per outage
  // No request is sent while the client code is unknown.
  EXPECT_EQ(peer.RequestCount(), 0);
  EXPECT_FALSE(w->Terminated());
  EXPECT_EQ(Ocorrencias(Log(), "ao ler o código do cliente e o proxy"), 1u);

  Configura(peer.Url(""));
  agora_ += 30s;
  w->Ciclo();
  // The last read attempt was at one minute, so 30 s later is too soon. The full minute reached on
  // the next Ciclo re-reads the code and refreshes in the same cycle.
  EXPECT_EQ(w->CodPersonalizacao(), -1) << "not before a minute has passed";
  agora_ += 30s;
  w->Ciclo();
  EXPECT_EQ(w->CodPersonalizacao(), kCliente);
  EXPECT_EQ(peer.RequestCount(), 1);
  EXPECT_EQ(w->ListaEmpresas(), "[11,2]");
}

}  // namespace
}  // namespace qor::test
