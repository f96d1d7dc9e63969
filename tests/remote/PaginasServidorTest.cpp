// The administrator's pages of the HTTP port against the in-process server and the test database:
// who may open /console/ and /metrics, /health following the database, the console's data, and
// the metrics read by Prometheus' own parser moving by exactly the calls made.
#include <unistd.h>

#include <map>
#include <tuple>

#include <gmock/gmock.h>

#include "ConsoleFixture.h"
#include "TrabalhadorDeTeste.h"
#include "WireClient.h"
#include "fixtures/ChildProcess.h"
#include "host/EstadoTrabalhadores.h"
#include "host/EventLog.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/DbFixture.h"
#include "platform/packet/DataPacket.h"
#include "tasks/uThreadTarefas.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using packet::RowState;

// Starts the whole service for each test through ConsoleServer, with login throttling off and a
// 60-second database retry, then drives its HTTP port and a TCP client against it. SetUp creates a
// table named with the process id before the server starts. TearDown clears the failure latch,
// stops the server, closes the admin connection and only then drops that table. The tests check
// who may open the console pages and /metrics, and that /health follows the database through the
// failure latch. They also check that /metrics, read by an external parser script, moves by
// exactly the calls made, and what the console's estado.json reports. A last plain test checks the
// per-worker run state kept by TExecucaoTrabalhador.
class ServerPages : public ConsoleServer {
 protected:
  // Wrong passwords here are on purpose: no slowing down of the address. A failed connect is
  // refused for a minute, so the health probe sees the database gone until the latch is cleared.
  std::string ExtraProgram() override { return "LOGIN_FAILURES_PER_MINUTE=0\n"; }
  std::string ExtraServer() override { return "DB_RETRY_SECONDS=60\n"; }

  void SetUp() override {
    // The process id keeps this table apart from other test processes on the same database; it is
    // created before ConsoleServer::SetUp so the server starts with it present.
    suffix_ = std::to_string(::getpid());
    Admin().Execute("create table METRICAS_" + suffix_ + " (ID integer not null primary key, NOME varchar(20))");
    ConsoleServer::SetUp();
  }
  void TearDown() override {
    // Cleared first, so a test that set the process-wide latch leaves no refused attachments
    // behind for the next test.
    host::TUtilitarioServidorQOR::LatchFalha().Clear();
    ConsoleServer::TearDown();
    // The server is stopped first so its attachments no longer use the table; Admin() below then
    // opens a fresh connection for the drop.
    admin_.reset();
    Admin().Execute("drop table METRICAS_" + suffix_);
  }
  db::Connection& Admin() {
    // Opened lazily: SetUp uses it before the server starts, and TearDown reopens it after the
    // reset.
    if (!admin_) admin_ = OpenFixtureDatabase();
    return *admin_;
  }
  // An empty authorization is the no-credentials case the refusal checks rely on.
  HttpAnswer Get(const std::string& path, const std::string& authorization = "") {
    return HttpRequest(Http(), http::verb::get, path, authorization);
  }
  // The manager user with the manager's password; in these tests it is the only header that opens
  // the console and /metrics.
  std::string Manager() { return BasicAuth("GerenciadorQOR", kSenhaGerente); }

  // An ordinary client session over TCP.
  client::Client Client(const std::string& user) {
    client::Client c;
    c.Connect("127.0.0.1", Tcp());
    // The machine name is "PC-" plus the user, which the console test looks for among the
    // connections.
    client::ConnectProperties p{user, "PC-" + user, "10.9.9.9"};
    c.Login(user, kSenhaCliente, p);
    return c;
  }

  // The process id as text, appended to the table name METRICAS_.
  std::string suffix_;
  // Administrative connection to the fixture database, separate from the server's own connections.
  std::unique_ptr<db::Connection> admin_;
};

TEST_F(ServerPages, OnlyTheManagersPasswordOpensThem) {
  struct Caso {
    std::string path, contentType, content;
  };
  // Each page with the Content-Type it must carry and a fragment its body must contain once
  // authorized.
  const std::vector<Caso> paginas = {
      {"/console/", "text/html; charset=utf-8", "<title>Servidor QOR"},
      {"/console/index.html", "text/html; charset=utf-8", "console.js"},
      {"/console/console.js", "text/javascript; charset=utf-8", "estado.json"},
      {"/console/console.css", "text/css; charset=utf-8", "@media"},
      {"/console/estado.json", "application/json; charset=utf-8", "\"instantaneo\""},
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "servidorqor_uptime_seconds"},
  };
  // The client password opens REST (see below) but must not open these pages, not even for the
  // manager's user name.
  const std::vector<std::pair<std::string, std::string>> recusadas = {
      {"none", ""},
      {"manager, wrong password", BasicAuth("GerenciadorQOR", "errada")},
      {"manager, the clients' password", BasicAuth("GerenciadorQOR", kSenhaCliente)},
      {"a client with its own password", BasicAuth("maria", kSenhaCliente)},
      {"not Basic", "Bearer " + std::string(kSenhaGerente)},
  };
  // Every page is tried with all five refused headers before the manager's: 6 pages × 5 = 30
  // refusals.
  for (const auto& p : paginas) {
    for (const auto& [quem, authorization] : recusadas) {
      const HttpAnswer a = Get(p.path, authorization);
      EXPECT_EQ(a.status, 401) << p.path << " with " << quem;
      EXPECT_EQ(a.body, "Authentication required\n") << p.path << " with " << quem;
      // The challenge is checked on every refusal, so a browser asks for Basic credentials in
      // UTF-8.
      EXPECT_EQ(a.Header("WWW-Authenticate"), "Basic realm=\"servidorqor console\", charset=\"UTF-8\"");
    }
    const HttpAnswer a = Get(p.path, Manager());
    EXPECT_EQ(a.status, 200) << p.path;
    EXPECT_EQ(a.Header("Content-Type"), p.contentType) << p.path;
    EXPECT_NE(a.body.find(p.content), std::string::npos) << p.path << ": " << a.body.substr(0, 300);
    // no-store and nosniff are required on every page, including the JSON and the metrics.
    EXPECT_EQ(a.Header("Cache-Control"), "no-store") << p.path;
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << p.path;
  }
  // The console's files allow nothing from elsewhere and nothing inline.
  EXPECT_EQ(Get("/console/", Manager()).Header("Content-Security-Policy").rfind("default-src 'none'; script-src 'self';", 0),
            0u);

  // Without the trailing slash the manager is redirected, but an anonymous request gets 401 before
  // any redirect.
  const HttpAnswer semBarra = Get("/console", Manager());
  EXPECT_EQ(semBarra.status, 301);
  EXPECT_EQ(semBarra.Header("Location"), "/console/");
  EXPECT_EQ(Get("/console", "").status, 401);
  EXPECT_EQ(Get("/console/nada.txt", Manager()).status, 404);
  EXPECT_EQ(Get("/console/nada.txt", "").status, 401);  // nothing is told before the login
  // With valid credentials the POST is still refused, by method, and Allow lists only GET.
  const HttpAnswer post = HttpRequest(Http(), http::verb::post, "/metrics", Manager(), "", "[]");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET");
  // A query is not part of the path; REST and other paths are as before.
  EXPECT_EQ(Get("/metrics?x=1", Manager()).status, 200);
  // The client's Basic credentials still open a REST path.
  EXPECT_EQ(Get("/datasnap/rest/DSAdmin/GetPlatformName", BasicAuth("maria", kSenhaCliente)).status, 200);
  // The match is on the whole path: /metricsx is not /metrics.
  EXPECT_EQ(Get("/metricsx", Manager()).status, 404);
  // The console lives only at the root, not under /datasnap.
  EXPECT_EQ(Get("/datasnap/console/", Manager()).status, 404);
}

TEST_F(ServerPages, HealthFollowsTheDatabaseWithoutCredentialsOrDetail) {
  // No credentials and a client user with any password get the same answer: /health ignores
  // authorization.
  for (const std::string& authorization : {std::string(), BasicAuth("maria", "qualquer")}) {
    const HttpAnswer ok = Get("/health", authorization);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "ok\n");
  }
  // Every attachment of this process ends (the probe's too) and the factory refuses to attach
  // again, as after a failed connect: the database does not answer.
  const std::vector<db::Value> pid = {std::int64_t{::getpid()}};
  // Deleting rows of Firebird's mon$attachments ends those attachments; the remote pid limits this
  // to the process hosting the server, and current_connection spares the admin's own.
  Admin().Execute("delete from mon$attachments where mon$remote_pid = ? and mon$attachment_id <> current_connection",
                  pid);
  // Stamped with the current time, the latch outlasts the test under the 60-second retry, until it
  // is cleared below.
  host::TUtilitarioServidorQOR::LatchFalha().Set(host::FailureLatch::Clock::now());
  HttpAnswer fora;
  // Polled, since the change is not seen at once; the last answer stays in fora for the checks
  // after.
  EXPECT_TRUE(Eventually([&] { return (fora = Get("/health")).status == 503; }));
  EXPECT_EQ(fora.body, "unavailable\n");
  // No challenge comes with 503: /health never asks for credentials.
  EXPECT_EQ(fora.Header("WWW-Authenticate"), "");
  // The console still answers meanwhile: it needs no database.
  EXPECT_EQ(Get("/console/estado.json", Manager()).status, 200);
  // Clearing the latch lets the probe attach again, and /health returns to 200 without a restart.
  host::TUtilitarioServidorQOR::LatchFalha().Clear();
  EXPECT_TRUE(Eventually([&] { return Get("/health").status == 200; }));
}

// With TLS set up for the transports, the pages are served inside it, and only so.
class ServerPagesOverTls : public RemoteServer {
 protected:
  std::string ExtraProgram() override {
    // Makes a self-signed RSA-2048 certificate for localhost, valid one day, in the temporary
    // home; it runs during SetUp, before servidorqor.ini is written.
    const std::string cert = (home_.Path() / "cert.pem").string(), key = (home_.Path() / "key.pem").string();
    const ProgramOutput made = RunCapturing({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                             "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert},
                                            true);
    // A failed openssl run is reported with its output, and SetUp still goes on with these paths.
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return "TLS_CERTIFICATE=" + cert + "\nTLS_KEY=" + key + "\n";
  }
};

TEST_F(ServerPagesOverTls, ThePagesAnswerInsideTheSameTls) {
  const std::string manager = BasicAuth("GerenciadorQOR", kSenhaGerente);
  // The last argument asks HttpRequest to speak TLS on the same HTTP port.
  const HttpAnswer metricas = HttpRequest(Http(), http::verb::get, "/metrics", manager, "", "", /*tls=*/true);
  EXPECT_EQ(metricas.status, 200);
  EXPECT_NE(metricas.body.find("servidorqor_uptime_seconds"), std::string::npos);
  EXPECT_EQ(HttpRequest(Http(), http::verb::get, "/console/estado.json", manager, "", "", true).status, 200);
  // Inside TLS the console still needs the manager's credentials.
  EXPECT_EQ(HttpRequest(Http(), http::verb::get, "/console/", "", "", "", true).status, 401);
  EXPECT_EQ(HttpRequest(Http(), http::verb::get, "/health", "", "", "", true).body, "ok\n");
  // Plain HTTP gets no page: the port speaks TLS only.
  EXPECT_ANY_THROW(HttpRequest(Http(), http::verb::get, "/health"));
  // Credentials make no difference to plain HTTP.
  EXPECT_ANY_THROW(HttpRequest(Http(), http::verb::get, "/metrics", manager));
}

// Every sample of /metrics as Prometheus' parser reads it: "name{label=value,...}" -> value.
std::map<std::string, double> Metricas(unsigned short port, const std::string& authorization) {
  // Fetches /metrics once; a status other than 200 is reported, and the body still goes to the
  // parser.
  const HttpAnswer a = HttpRequest(port, http::verb::get, "/metrics", authorization);
  EXPECT_EQ(a.status, 200);
  // The body goes through a file named by the process id to parse_metrics.py under the system
  // Python, whose output is read as a JSON object of sample name to value.
  const std::filesystem::path arquivo =
      std::filesystem::temp_directory_path() / ("metricas-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(arquivo) << a.body;
  const ProgramOutput parsed =
      RunCapturing({kSystemPython, SourceDir() + "/tests/remote/parse_metrics.py", arquivo.string()}, true);
  // Removed before the exit code is checked, so a refused body leaves no file behind.
  std::filesystem::remove(arquivo);
  std::map<std::string, double> amostras;
  // On a refused body the test fails here and gets an empty map, so later at() lookups throw and
  // delta_ counts every sample as 0.
  if (parsed.exitCode != 0) {
    ADD_FAILURE() << "Prometheus' parser refused /metrics: " << parsed.output << "\n" << a.body;
    return amostras;
  }
  const json::value lidas = json::parse(parsed.output);
  // Keys keep the parser's spelling of labels, e.g. servidorqor_sessions{transport=tcp}, without
  // quotes.
  for (const auto& [nome, valor] : lidas.as_object()) amostras[nome] = valor.to_number<double>();
  return amostras;
}

TEST_F(ServerPages, MetricsMoveByExactlyTheCallsMade) {
  // Taken before any call of this test, so counters are compared as differences; the console
  // fixture's session already counts.
  const auto antes = Metricas(Http(), Manager());
  EXPECT_EQ(antes.count("servidorqor_sessions{transport=tcp}"), 1u);

  client::Client maria = Client("maria");
  // 3 successful DSAdmin.GetPlatformName calls.
  for (int i = 0; i < 3; ++i) maria.Call("DSAdmin", "GetPlatformName");
  for (int i = 0; i < 2; ++i)
    EXPECT_THROW(maria.Call("TQOR", "AS_GetRecords", {"naoexiste", -1, "", json::array{}}), client::ClientError);
  // An unknown class and an unknown method of a known class: 2 unknown calls, counted under no
  // class/method pair.
  EXPECT_THROW(maria.Call("TNada", "Metodo"), client::ClientError);
  EXPECT_THROW(maria.Call("DSAdmin", "NaoExiste"), client::ClientError);
  // 3 rows inserted; then 2 rows of which one fails with no error allowed: all undone; the 3 read.
  const std::string tabela = "METRICAS_" + suffix_;
  // 1 GetProviderName call, making an on-demand provider for the table.
  const std::string dsp = std::string(maria.Call("TQOR", "GetProviderName", {tabela, ""}).at(0).as_string());
  // The 3rd AS_GetRecords call, asking for 0 rows, so it adds nothing to rows fetched.
  const packet::Table vazia = maria.GetRecords("TQOR", dsp, 0, "select * from " + tabela);
  // Builds a delta of inserted rows, with ID and "linha ID", on the fetched fields.
  auto delta = [&](std::vector<int> ids) {
    packet::Table d(vazia.Fields());
    for (int id : ids) {
      const auto r = d.Append(RowState::Inserted);
      d.Set(r, 0, std::int64_t{id});
      d.Set(r, 1, std::string("linha ") + std::to_string(id));
    }
    return d;
  };
  // With -1 errors allowed, all three inserts are applied with no error.
  EXPECT_EQ(maria.ApplyUpdates("TQOR", dsp, delta({1, 2, 3}), -1).errorCount, 0);
  // With 0 errors allowed, ID 1 repeats the key, so the call reports 1 error and the insert of 4
  // is undone too; rows applied stays at 3 over 2 AS_ApplyUpdates calls.
  EXPECT_EQ(maria.ApplyUpdates("TQOR", dsp, delta({4, 1}), 0).errorCount, 1);
  // The 4th AS_GetRecords call returns the 3 rows: rows fetched rises by 0 + 3.
  EXPECT_EQ(maria.GetRecords("TQOR", dsp, -1, "select * from " + tabela).RowCount(), 3u);
  // 2 REST calls with client credentials, each counted under GetServerClasses and as an http
  // session.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Get("/datasnap/rest/DSAdmin/GetServerClasses", BasicAuth("maria", kSenhaCliente)).status, 200);
  {
    // The expectations below take 3 runs and 1 failure for TesteMetricas from this worker's
    // completed work.
    TrabalhadorDeTeste trabalhador("TesteMetricas");
    ASSERT_TRUE(Eventually([&] { return trabalhador.Finished(); }));
  }
  {
    // A task loop with no thread of its own and a connect that throws; one Ciclo gives the worker
    // Tarefas 1 run and 1 failure.
    tasks::TPedidosTarefas pedidos;
    tasks::TThreadTarefas::Opcoes opcoes;
    opcoes.pedidos = &pedidos;
    opcoes.iniciaThread = false;
    opcoes.log = [](std::string_view) {};
    opcoes.conecta = [](db::Connection&) { throw std::runtime_error("banco fora do ar"); };
    tasks::TThreadTarefas tarefas(std::move(opcoes));
    EXPECT_TRUE(tarefas.Ciclo(tasks::Relogio::now()));
  }

  const auto depois = Metricas(Http(), Manager());
  // After minus before, a missing sample counting as 0 on either side; a sample missing afterwards
  // also fails.
  auto delta_ = [&](const std::string& nome) {
    const auto a = antes.find(nome);
    const auto d = depois.find(nome);
    EXPECT_NE(d, depois.end()) << nome;
    return (d == depois.end() ? 0 : d->second) - (a == antes.end() ? 0 : a->second);
  };
  // AS_GetRecords is 2 failed + 1 empty fetch + 1 full fetch = 4 calls, 2 of them errors.
  const std::vector<std::tuple<std::string, std::string, double, double>> chamadas = {
      {"DSAdmin", "GetPlatformName", 3, 0},     {"TQOR", "AS_GetRecords", 2 + 1 + 1, 2},
      {"TQOR", "GetProviderName", 1, 0},        {"TQOR", "AS_ApplyUpdates", 2, 0},
      {"DSAdmin", "GetServerClasses", 2, 0},
  };
  // Sum of the table's calls: 3 + 4 + 1 + 2 + 2 = 12, expected as both the histogram's count and
  // its +Inf bucket, so the 2 unknown calls are not timed.
  double total = 0;
  for (const auto& [classe, metodo, calls, errors] : chamadas) {
    const std::string rotulos = "{class=" + classe + ",method=" + metodo + "}";
    EXPECT_EQ(delta_("servidorqor_calls_total" + rotulos), calls) << rotulos;
    EXPECT_EQ(delta_("servidorqor_call_errors_total" + rotulos), errors) << rotulos;
    total += calls;
  }
  EXPECT_EQ(delta_("servidorqor_unknown_calls_total"), 2);
  EXPECT_EQ(delta_("servidorqor_call_duration_seconds_count"), total);
  EXPECT_EQ(delta_("servidorqor_call_duration_seconds_bucket{le=+Inf}"), total);
  EXPECT_GT(delta_("servidorqor_call_duration_seconds_sum"), 0);
  // Buckets are cumulative: the 0.0001 bucket cannot exceed the 10.0 one.
  EXPECT_LE(depois.at("servidorqor_call_duration_seconds_bucket{le=0.0001}"),
            depois.at("servidorqor_call_duration_seconds_bucket{le=10.0}"));
  EXPECT_EQ(delta_("servidorqor_rows_fetched_total"), 0 + 3);
  EXPECT_EQ(delta_("servidorqor_rows_applied_total"), 3);
  EXPECT_EQ(depois.at("servidorqor_sessions{transport=tcp}"), 2);   // the console and maria
  EXPECT_EQ(depois.at("servidorqor_sessions{transport=http}"), 2);  // each REST login without its token
  EXPECT_EQ(delta_("servidorqor_worker_runs_total{worker=TesteMetricas}"), 3);
  EXPECT_EQ(delta_("servidorqor_worker_failures_total{worker=TesteMetricas}"), 1);
  EXPECT_EQ(delta_("servidorqor_worker_runs_total{worker=Tarefas}"), 1);
  EXPECT_EQ(delta_("servidorqor_worker_failures_total{worker=Tarefas}"), 1);
  EXPECT_GE(depois.at("servidorqor_database_attachments"), 2);  // the global one and maria's slot
  // The opened total counts every attachment ever made, so it cannot be below the number open now.
  EXPECT_GE(depois.at("servidorqor_database_attachments_opened_total"), depois.at("servidorqor_database_attachments"));
  // More than 1 MiB resident.
  EXPECT_GT(depois.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(depois.at("servidorqor_uptime_seconds"), 0);
  // Uptime stays under 600 s, since the server started in this test's SetUp.
  EXPECT_LT(depois.at("servidorqor_uptime_seconds"), 600);
}

TEST_F(ServerPages, TheConsoleShowsSnapshotConnectionsWorkersAndTheFailedCall) {
  client::Client maria = Client("maria");
  EXPECT_THROW(maria.Call("TQOR", "AS_GetRecords", {"naoexiste", -1, "", json::array{}}), client::ClientError);
  { TrabalhadorDeTeste trabalhador("TesteConsole"); ASSERT_TRUE(Eventually([&] { return trabalhador.Finished(); })); }
  // Runs one tick of the service timer by hand before estado.json is read.
  host::Servico().TimerTimer();
  const json::object estado = Get("/console/estado.json", Manager()).Json().as_object();

  // instantaneo is an array; its first row holds the snapshot's fields.
  const json::object& instantaneo = estado.at("instantaneo").as_array().at(0).as_object();
  EXPECT_EQ(instantaneo.at("bdPORTATCP"), json::value(int{Tcp()}));
  // 2 connections, the console fixture's and maria's, with a peak of 2.
  EXPECT_EQ(instantaneo.at("bdNRCONEXOES"), "2 (Pico: 2)");
  EXPECT_TRUE(instantaneo.contains("bdSTARTUP"));
  std::vector<std::string> computadores;
  for (const auto& c : estado.at("conexoes").as_array()) computadores.emplace_back(c.at("Pc_Name").as_string());
  EXPECT_THAT(computadores, ::testing::Contains("PC-maria"));
  // No REST login in this test, so http is 0.
  EXPECT_EQ(estado.at("sessoes"), (json::object{{"tcp", 2}, {"http", 0}}));
  EXPECT_EQ(estado.at("servidor").at("portaHttp"), json::value(int{Http()}));

  const json::object* trabalhador = nullptr;
  for (const auto& t : estado.at("trabalhadores").as_array())
    if (t.at("nome") == "TesteConsole") trabalhador = &t.as_object();
  ASSERT_NE(trabalhador, nullptr);
  EXPECT_EQ(trabalhador->at("execucoes"), 3);
  EXPECT_EQ(trabalhador->at("falhas"), 1);
  EXPECT_EQ(trabalhador->at("falhou"), false);  // the last run went well
  EXPECT_EQ(trabalhador->at("resultado"), "");
  EXPECT_EQ(trabalhador->at("mensagem"), "TesteConsole: último ciclo");

  // The exact log text for maria's failed call, including her session id.
  const std::string falha = "A chamada TQOR.AS_GetRecords da sessão " + maria.SessionId() +
                            " (maria) falhou: Provider not exported: naoexiste";
  bool achou = false;
  // achou ends as whether the last entry with this text has tipo 0.
  for (const auto& e : estado.at("log").as_array())
    if (e.at("texto") == json::value(falha)) achou = e.at("tipo") == 0;
  EXPECT_TRUE(achou) << json::serialize(estado.at("log"));
  // "logerr.xml" keeps what it always kept: a client's failed call is not the server's error.
  EXPECT_EQ(Logged().find("Provider not exported"), std::string::npos);
  // The worker's own message does reach logerr.xml.
  EXPECT_NE(Logged().find("TesteConsole: último ciclo"), std::string::npos);
}

// A run's state: the failed run's error, the line logged during a run kept as the worker's last
// message, nested runs (a worker calling another's step) attributed to the innermost.
TEST(EstadoTrabalhadores, RunsFailuresAndTheLastMessageOfEachWorker) {
  {
    // Each TExecucaoTrabalhador counts one run for its name while it lives, and lines logged
    // meanwhile become that worker's last message.
    host::TExecucaoTrabalhador externa("TesteExterno");
    host::MeuLogMessageSemExcecao("linha do externo");
    {
      // Nested inside externa: lines now go to TesteInterno, the innermost run.
      host::TExecucaoTrabalhador interna("TesteInterno");
      host::LogDepuracao("linha do interno");
      // Marks this run failed, with "quebrou" kept as Resultado.
      interna.Falhou("quebrou");
    }
    // Once interna ends, logging goes back to externa, so this line replaces "linha do externo".
    host::LogDepuracao("de volta ao externo");
  }
  // Logged outside any run: no worker's message changes.
  host::LogDepuracao("fora de qualquer execução");
  std::map<std::string, host::TEstadoTrabalhador> estados;
  // Copied into a map by name; if a name repeats, the last entry is kept.
  for (auto& e : host::EstadoTrabalhadores()) estados[e.Nome] = e;
  ASSERT_EQ(estados.count("TesteExterno"), 1u);
  ASSERT_EQ(estados.count("TesteInterno"), 1u);
  const auto& externo = estados["TesteExterno"];
  const auto& interno = estados["TesteInterno"];
  // externo ran once, never failed and is no longer running.
  EXPECT_EQ(std::tie(externo.Execucoes, externo.Falhas, externo.Falhou, externo.Executando), std::tuple(1u, 0u, false, false));
  EXPECT_EQ(externo.UltimaMensagem, "de volta ao externo");
  EXPECT_EQ(std::tie(interno.Execucoes, interno.Falhas, interno.Falhou), std::tuple(1u, 1u, true));
  EXPECT_EQ(interno.Resultado, "quebrou");
  EXPECT_EQ(interno.UltimaMensagem, "linha do interno");
}

}  // namespace
}  // namespace qor::test
