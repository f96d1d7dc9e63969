// Asynchronous queries: ids, results served through a provider named by the id, cancellation on
// the database server, and executions that belong to one session only; what a finished execution
// gives back, commits and lets the client write back; executions whose thread cannot start or
// whose statement the database server cannot stop.
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>

#include <condition_variable>
#include <fstream>

#include "async/TDMClientDatasetAsync.h"
#include "ConsoleFixture.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using packet::RowState;

constexpr const char* kClasse = "TClientDatasetAsyncSrv";
// Runs for minutes unless cancelled.
constexpr const char* kLonga =
    "select count(*) from rdb$types a, rdb$types b, rdb$types c, rdb$types d, rdb$types e";

class Async : public ConsoleServer {
 protected:
  void SetUp() override {
    ConsoleServer::SetUp();
    admin_ = OpenFixtureDatabase();
  }
  std::string NovoId(client::Client& c) { return std::string(c.Call(kClasse, "GetUniqueid").at(0).as_string()); }
  void Executa(client::Client& c, const std::string& id, const std::string& sql) {
    c.Call(kClasse, "ExecutaSQL", {id, sql});
  }
  bool Terminado(client::Client& c, const std::string& id) {
    return c.Call(kClasse, "SQLTerminado", {id}).at(0).as_bool();
  }
  // Statements of the long query running on the database server under that id.
  std::int64_t Rodando(const std::string& id) {
    auto tr = admin_->StartTransaction();
    const std::vector<db::Value> p = {"--" + id + "\r\n" + kLonga};
    auto q = tr.Query("select count(*) from mon$statements where mon$state = 1 and mon$sql_text = ?", p);
    q.Next();
    return q.GetInt64(0);
  }

  std::int64_t Conta(const std::string& sql, const std::vector<db::Value>& p = {}) {
    auto tr = admin_->StartTransaction();
    auto q = tr.Query(sql, p);
    q.Next();
    return q.GetInt64(0);
  }
  // Polls a condition every 20 ms for at most `limite`, for waits longer than Eventually's.
  static bool Durante(std::chrono::seconds limite, const std::function<bool()>& condition) {
    for (auto i = limite / 20ms; i > 0; --i) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }
  // Names of this process's own database objects.
  static std::string Nome(const std::string& prefixo) { return prefixo + std::to_string(::getpid()); }

  std::unique_ptr<db::Connection> admin_;
};

// Kilobytes of address space the process holds.
long EspacoEnderecos() {
  std::ifstream status("/proc/self/status");
  for (std::string linha; std::getline(status, linha);)
    if (linha.rfind("VmSize:", 0) == 0) return std::stol(linha.substr(7));
  return -1;
}

// The stack a new thread gets, in bytes.
std::size_t PilhaPadrao() {
  pthread_attr_t a;
  std::size_t tamanho = 0;
  pthread_getattr_default_np(&a);
  pthread_attr_getstacksize(&a, &tamanho);
  pthread_attr_destroy(&a);
  return tamanho;
}

// Threads of the test's own, alive until released, that take the freed stacks the process keeps
// for reuse: the next thread started anywhere in the process then needs new address space.
class Bloqueadores {
 public:
  Bloqueadores() {
    for (int i = 0; i < 64; ++i) {
      const long antes = EspacoEnderecos();
      threads_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        solto_.wait_for(lock, 120s, [this] { return solto; });
      });
      if ((EspacoEnderecos() - antes) * 1024 >= static_cast<long>(PilhaPadrao() / 2)) return;  // a new stack
    }
  }
  ~Bloqueadores() { Solta(); }
  void Solta() {
    {
      std::lock_guard lock(mutex_);
      solto = true;
    }
    solto_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable solto_;
  bool solto = false;
  std::vector<std::thread> threads_;
};

// A loopback port that takes connections and never answers them: a data source on which the
// database server waits without end, and which no cancel interrupts, until the port closes.
class PortaMuda {
 public:
  PortaMuda() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("PortaMuda: no loopback port");
    porta_ = ntohs(a.sin_port);
  }
  ~PortaMuda() { Fecha(); }
  unsigned short Porta() const { return porta_; }
  // Takes a connection that is waiting; true when there was one.
  bool Aceita() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    aceitas_.push_back(c);
    return true;
  }
  void Fecha() {
    for (int c : aceitas_) close(c);
    aceitas_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  unsigned short porta_ = 0;
  std::vector<int> aceitas_;
};

TEST_F(Async, IdsCountUpAndAnUnknownIdIsNotFinished) {
  const std::string a = NovoId(console_), b = NovoId(console_);
  ASSERT_EQ(a.rfind("P_", 0), 0u);
  ASSERT_EQ(a.substr(a.size() - 4), "_EOF");
  EXPECT_EQ(std::stoll(b.substr(2)), std::stoll(a.substr(2)) + 1);
  EXPECT_FALSE(Terminado(console_, "P_999999_EOF"));
  for (const char* ruim : {"P_1\r\n_EOF", "a\nb", ""}) EXPECT_THROW(Executa(console_, ruim, "select 1 from rdb$database"), client::ClientError);
}

TEST_F(Async, AFinishedQueryServesItsRowsThroughItsProvider) {
  const std::string id = NovoId(console_);
  Executa(console_, id,
          "select cast('null' as varchar(10)) T, 'texto' U, cast('2024-03-05 13:45:10' as timestamp) D, "
          "cast(5000000000 as bigint) G, cast(null as integer) N, cast(null as boolean) B from rdb$database");
  ASSERT_TRUE(Eventually([&] { return Terminado(console_, id); }));
  EXPECT_EQ(console_.Call(kClasse, "AS_GetProviderNames").at(0), (json::array{json::value(id)}));
  for (int vez = 0; vez < 2; ++vez) {  // a second SQLTerminado leaves the same result attached
    EXPECT_TRUE(Terminado(console_, id));
    const packet::Table t = console_.GetRecords(kClasse, id, -1);
    ASSERT_EQ(t.RowCount(), 1u);
    EXPECT_EQ(t.Get(0, t.Field("T")), packet::Value{});  // the text "null" is no value
    EXPECT_EQ(t.Get(0, t.Field("U")), packet::Value{std::string("texto")});
    EXPECT_EQ(t.Get(0, t.Field("D")), packet::Value{(packet::DateTime{2024, 3, 5})});  // midnight
    EXPECT_EQ(t.Get(0, t.Field("G")), packet::Value{std::int64_t{5000000000}});
    EXPECT_EQ(t.Get(0, t.Field("N")), packet::Value{});
    EXPECT_EQ(t.Get(0, t.Field("B")), packet::Value{false});
  }
  // A statement that fails finishes without a result.
  const std::string falha = NovoId(console_);
  Executa(console_, falha, "select * from TABELA_QUE_NAO_EXISTE");
  ASSERT_TRUE(Eventually([&] { return Terminado(console_, falha); }));
  EXPECT_THROW(console_.GetRecords(kClasse, falha, -1), client::ClientError);
}

TEST_F(Async, ARunningQueryIsCancelledOnTheServerByItsOwnSessionOnly) {
  const std::string id = NovoId(console_);
  Executa(console_, id, kLonga);
  ASSERT_TRUE(Eventually([&] { return Rodando(id) == 1; }));
  EXPECT_FALSE(Terminado(console_, id));

  // Another session does not see it, and the same id there is an execution of its own.
  client::Client outra;
  outra.Connect("127.0.0.1", Tcp());
  outra.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
  EXPECT_FALSE(Terminado(outra, id));
  EXPECT_THROW(outra.GetRecords(kClasse, id, -1), client::ClientError);
  Executa(outra, id, "select 1 from rdb$database");
  ASSERT_TRUE(Eventually([&] { return Terminado(outra, id); }));
  EXPECT_EQ(Rodando(id), 1);

  // The same id again cancels the running statement and starts the new one.
  const int antes = async::ContagemAsync().Canceladas;
  Executa(console_, id, "select 7 X from rdb$database");
  EXPECT_EQ(async::ContagemAsync().Canceladas, antes + 1);
  EXPECT_TRUE(Eventually([&] { return Rodando(id) == 0; }));
  ASSERT_TRUE(Eventually([&] { return Terminado(console_, id); }));
  EXPECT_EQ(console_.GetRecords(kClasse, id, -1).Get(0, 0), packet::Value{std::int64_t{7}});
  // A finished execution replaced is no cancellation.
  Executa(console_, id, "select 8 X from rdb$database");
  EXPECT_EQ(async::ContagemAsync().Canceladas, antes + 1);

  // A session that ends with an execution running cancels it.
  const std::string deOutra = NovoId(outra);
  Executa(outra, deOutra, kLonga);
  ASSERT_TRUE(Eventually([&] { return Rodando(deOutra) == 1; }));
  outra.Close();
  EXPECT_TRUE(Eventually([&] { return Rodando(deOutra) == 0; }));
  EXPECT_TRUE(Eventually([&] { return async::ContagemAsync().Canceladas == antes + 2; }));
}

TEST_F(Async, FinishedExecutionsGiveTheirThreadsStacksBack) {
  auto executa = [&](int vezes) {
    for (int i = 0; i < vezes; ++i) {
      const std::string id = NovoId(console_);
      Executa(console_, id, "select 1 X from rdb$database");
      ASSERT_TRUE(Eventually([&] { return Terminado(console_, id); })) << id;
    }
  };
  executa(20);  // the allocator's arenas and the client library's own state are made first
  const long antes = EspacoEnderecos();
  executa(100);
  // A finished thread that is never joined keeps its whole stack mapped (and out of the list of
  // the process's threads): 100 of them would add 100 stacks. A new allocator arena now and then
  // takes 64 MB.
  EXPECT_LT((EspacoEnderecos() - antes) * 1024, static_cast<long>(100 * PilhaPadrao() / 2))
      << "kB before: " << antes;
}

TEST_F(Async, AnExecutionWhoseThreadCannotStartIsRefusedAndNotKept) {
  const std::string id = NovoId(console_);  // also leaves a call thread of the server idle for the next call
  std::string erro;
  {
    Bloqueadores bloqueadores;
    rlimit antes{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &antes), 0);
    // Room for the call, not for one more thread's stack.
    rlimit apertado = antes;
    apertado.rlim_cur = static_cast<rlim_t>(EspacoEnderecos()) * 1024 + PilhaPadrao() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &apertado), 0);
    try {
      Executa(console_, id, "select 1 X from rdb$database");
    } catch (const client::ClientError& e) {
      erro = e.what();
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &antes), 0);
  }
  EXPECT_NE(erro.find("Não foi possível iniciar a execução " + id + ": "), std::string::npos) << erro;
  ASSERT_EQ(console_.Call(kClasse, "AS_GetProviderNames").at(0), json::array{});
  EXPECT_FALSE(Terminado(console_, id));
  // The id serves again once threads can start, and the session's end has nothing to wait for.
  Executa(console_, id, "select 5 X from rdb$database");
  ASSERT_TRUE(Eventually([&] { return Terminado(console_, id); }));
  EXPECT_EQ(console_.GetRecords(kClasse, id, -1).Get(0, 0), packet::Value{std::int64_t{5}});
}

TEST_F(Async, ACancelTheDatabaseCannotCarryOutHoldsNeitherTheCallNorTheSessionsEnd) {
  PortaMuda muda;
  const std::string presa =
      "execute block returns (X integer) as begin execute statement 'select 1 from rdb$database' on external "
      "'inet://127.0.0.1:" + std::to_string(muda.Porta()) + "//nada.fdb' as user 'SYSDBA' password 'x' into :X; "
      "suspend; end";
  auto presas = [&] {
    const std::vector<db::Value> p = {"inet://127.0.0.1:" + std::to_string(muda.Porta()) + "//"};
    return Conta("select count(*) from mon$statements where mon$state = 1 and mon$sql_text containing ?", p);
  };
  // Calls may wait well beyond the server's cancel bound, not for ever.
  client::ConnectOptions opcoes;
  opcoes.callTimeout = 45s;
  client::Client a;
  a.Connect("127.0.0.1", Tcp(), opcoes);
  a.Login("maria", kSenhaCliente, {"maria", "pc2", "127.0.0.2"});
  const std::string id = NovoId(a);
  Executa(a, id, presa);
  ASSERT_TRUE(Eventually([&] { return muda.Aceita(); }));
  ASSERT_EQ(presas(), 1);

  // The same id again: the cancel cannot stop the statement, and the call stops waiting for it.
  EXPECT_NO_THROW(Executa(a, id, "select 7 X from rdb$database"));
  EXPECT_EQ(presas(), 1);  // the answer came while the statement was still held
  ASSERT_TRUE(Eventually([&] { return Terminado(a, id); }));
  EXPECT_EQ(a.GetRecords(kClasse, id, -1).Get(0, 0), packet::Value{std::int64_t{7}});

  // A session that ends with such an execution ends all the same: its slot is given back.
  client::Client b;
  b.Connect("127.0.0.1", Tcp(), opcoes);
  const std::string sessaoB = b.Login("joana", kSenhaCliente, {"joana", "pc3", "127.0.0.3"});
  auto temSlot = [&] {
    const auto slots = Slots();
    return std::any_of(slots.begin(), slots.end(), [&](const std::string& s) { return s.rfind(sessaoB + ":", 0) == 0; });
  };
  ASSERT_TRUE(temSlot());
  const std::string deB = NovoId(b);
  Executa(b, deB, presa);
  ASSERT_TRUE(Eventually([&] { return muda.Aceita(); }));
  b.Close();
  EXPECT_TRUE(Durante(45s, [&] { return !temSlot(); }));
  EXPECT_EQ(presas(), 2);

  // Once the data source goes away, the workers given up on end by themselves.
  muda.Fecha();
  EXPECT_TRUE(Eventually([&] { return presas() == 0; }));
}

TEST_F(Async, TheWritesOfASelectableProcedureStayOnceItsExecutionHasFinished) {
  const std::string tabela = Nome("ASYNC_GRAVA_"), procedimento = Nome("ASYNC_GRAVA_P_");
  admin_->Execute("create table " + tabela + " (ID integer, ORIGEM varchar(20))");
  admin_->Execute("create or alter procedure " + procedimento + " returns (GRAVADAS integer) as begin insert into " +
                  tabela + " values (1, 'procedimento'); GRAVADAS = 1; suspend; end");
  const std::string id = NovoId(console_);
  Executa(console_, id, "select GRAVADAS from " + procedimento);
  ASSERT_TRUE(Eventually([&] { return Terminado(console_, id); }));
  EXPECT_EQ(console_.GetRecords(kClasse, id, -1).Get(0, 0), packet::Value{std::int64_t{1}});
  EXPECT_EQ(Conta("select count(*) from " + tabela + " where ORIGEM = 'procedimento'"), 1);
  admin_->Execute("drop procedure " + procedimento);
  admin_->Execute("drop table " + tabela);
}

TEST_F(Async, TheRowsOfAFinishedExecutionAreWrittenBackToItsTable) {
  const std::string tabela = Nome("ASYNC_DELTA_");
  admin_->Execute("create table " + tabela + " (ID integer not null primary key, NOME varchar(30))");
  admin_->Execute("insert into " + tabela + " values (1, 'um')");
  admin_->Execute("insert into " + tabela + " values (2, 'dois')");
  const std::string id = NovoId(console_);
  Executa(console_, id, "select ID, NOME from " + tabela + " order by ID");
  ASSERT_TRUE(Eventually([&] { return Terminado(console_, id); }));
  const packet::Table linhas = console_.GetRecords(kClasse, id, -1);
  ASSERT_EQ(linhas.RowCount(), 2u);

  packet::Table delta(linhas.Fields());
  auto linha = [&](RowState estado, std::int64_t chave, const std::string& nome) {
    const auto r = delta.Append(estado);
    delta.Set(r, delta.Field("ID"), chave);
    delta.Set(r, delta.Field("NOME"), nome);
  };
  linha(RowState::Original, 1, "um");
  linha(RowState::Modified, 1, "um mudado");
  linha(RowState::Deleted, 2, "dois");
  linha(RowState::Inserted, 3, "tres");
  const client::ApplyResult feito = console_.ApplyUpdates(kClasse, id, delta, -1);
  EXPECT_EQ(feito.errorCount, 0);
  EXPECT_EQ(feito.errors.RowCount(), 0u);
  EXPECT_EQ(Conta("select count(*) from " + tabela + " where (ID = 1 and NOME = 'um mudado') or (ID = 3 and NOME = 'tres')"), 2);
  EXPECT_EQ(Conta("select count(*) from " + tabela), 2);

  // A row that no longer matches comes back as an error row; with no errors allowed nothing stays.
  packet::Table outro(linhas.Fields());
  for (auto [chave, nome] : {std::pair<std::int64_t, const char*>{2, "dois"}, {3, "tres"}}) {
    const auto r = outro.Append(RowState::Deleted);
    outro.Set(r, outro.Field("ID"), chave);
    outro.Set(r, outro.Field("NOME"), std::string(nome));
  }
  const client::ApplyResult falhou = console_.ApplyUpdates(kClasse, id, outro, 0);
  EXPECT_EQ(falhou.errorCount, 1);
  ASSERT_EQ(falhou.errors.RowCount(), 1u);
  EXPECT_EQ(falhou.errors.Get(0, falhou.errors.Field("ERROR_MESSAGE")),
            packet::Value{std::string("Record not found or changed by another user")});
  EXPECT_EQ(Conta("select count(*) from " + tabela + " where ID = 3"), 1);

  // Only the session's finished executions with a result have rows to write back.
  try {
    console_.ApplyUpdates(kClasse, "P_NAO_EXISTE", delta, -1);
    ADD_FAILURE() << "an unknown provider took a delta";
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Provider not exported: P_NAO_EXISTE");
  }
  const std::string falha = NovoId(console_);
  Executa(console_, falha, "select * from TABELA_QUE_NAO_EXISTE");
  ASSERT_TRUE(Eventually([&] { return Terminado(console_, falha); }));
  EXPECT_THROW(console_.ApplyUpdates(kClasse, falha, delta, -1), client::ClientError);
  EXPECT_EQ(Conta("select count(*) from " + tabela), 2);
  admin_->Execute("drop table " + tabela);
}

}  // namespace
}  // namespace qor::test
