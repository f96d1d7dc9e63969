// The task worker's cycle driven one poll at a time with a clock of the test's choosing: the
// first pass and its order, requests posted by the remote methods' functions, the change of date,
// the deadline, a pass that fails and is tried again, generation messages and totals.
#include <fstream>
#include <mutex>
#include <thread>

#include "PassoFixture.h"
#include "tasks/uThreadTarefas.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;
using tasks::Relogio;

// Noon of a fixed day, so that a pass never straddles midnight.
Relogio::time_point Meiodia(int dia = 10) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = dia;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return Relogio::from_time_t(std::mktime(&tm));
}

class ThreadTarefas : public PassoFixture {
 protected:
  void SetUp() override {
    PassoFixture::SetUp();
    tasks::DefineEnviaEmails([this](tasks::TPassoTarefas& p) {
      if (!p.Pedidos.Emails.exchange(false)) return;
      log_.emplace_back("(e-mails)");
      if (emailFalha_) throw std::runtime_error("o envio falhou");
    });
  }
  void TearDown() override {
    tasks::DefineEnviaEmails(nullptr);
    db_->Execute("delete from VCT_CONFIG_DATAS");
    PassoFixture::TearDown();
  }

  // A worker polled by the test; its passes connect to `banco_`.
  std::unique_ptr<tasks::TThreadTarefas> Trabalhador(Relogio::time_point criacao) {
    tasks::TThreadTarefas::Opcoes o;
    o.pedidos = &pedidos_;
    o.agora = [criacao] { return criacao; };
    o.log = [this](std::string_view m) { log_.emplace_back(m); };
    o.conecta = [this](db::Connection& c) {
      c.SetLockTimeout(1);  // a row another attachment holds fails the statement soon
      c.Open(TestParams(banco_));
    };
    o.esperaNovaTentativa = 60s;
    o.iniciaThread = false;
    return std::make_unique<tasks::TThreadTarefas>(std::move(o));
  }

  // A company whose configuration calls for `impostos` taxes, `obrigacoes` obligations and
  // `servicos` services each month.
  std::int64_t EmpresaConfigurada(int impostos, int obrigacoes, int servicos) {
    const std::int64_t e = Empresa();
    int codigo = 0;
    for (auto [tipo, n] : {std::pair{0, impostos}, std::pair{1, obrigacoes}, std::pair{2, servicos}})
      for (int i = 0; i < n; ++i)
        db_->Execute("insert into VCT_EMPRESA_TAREFAS_CONFIG (BDCODEMP, BDTIPOSOLICITACAO, BDCODIGO, BDDIAVENC) "
                     "values (?, ?, ?, 10)",
                     std::vector<db::Value>{e, std::int64_t{tipo}, std::int64_t{++codigo}});
    return e;
  }
  // A task of `empresa`, open, under the given status of its last history row (none for 0).
  void Tarefa(std::int64_t empresa, std::int64_t codigo, int status = 0, std::optional<std::int64_t> responsavel = {}) {
    db_->Execute("insert into VCT_EMPRESA_TSOLICITATAREFA (BDCODEMP, BDCODST, BDTIPOSOLICITACAO, BDCODSERVICO, BDCODUSU) "
                 "values (?, ?, 2, 1, 7)",
                 std::vector<db::Value>{empresa, codigo});
    if (status != 0 || responsavel)
      db_->Execute("insert into VCT_EMPRESA_THISTORICOTAREFA (BDCODEMP, BDCODST, BDSTATUS, BDCODUSURESPONSAVEL) "
                   "values (?, ?, ?, ?)",
                   std::vector<db::Value>{empresa, codigo, std::int64_t{status},
                                          responsavel ? db::Value(*responsavel) : db::Value()});
  }
  // The totals of a company: "status/user=total" joined by ";".
  std::string Totais(std::int64_t empresa) {
    return Valor("select list(t, ';') from (select coalesce(BDCODIGO, -1) || '/' || coalesce(BDCODUSU, -1) || '=' || "
                 "BDTOTAL as t from VCT_BASE_TAREFASTOTAIS where BDCODEMP = ? order by BDCODIGO, BDCODUSU)",
                 {empresa});
  }
  std::string Tarefas(std::int64_t empresa) {
    return Valor("select count(*) from VCT_EMPRESA_TSOLICITATAREFA where BDCODEMP = ?", {empresa});
  }

  std::string banco_ = FixtureDatabase();
  bool emailFalha_ = false;
};

TEST_F(ThreadTarefas, TheFirstPassRunsEveryProcessInOrderAndThenOnlyWhatIsAsked) {
  const std::int64_t e = EmpresaConfigurada(2, 0, 1);
  std::ofstream(home_.Path() / "tarefas.web") << "10|x|" << 700000 + e << "|00.000.000/0000-00|2026-11-10|1|2026-11-10|10:00:00\r\n";
  const auto t0 = Meiodia();
  auto w = Trabalhador(t0);
  ASSERT_TRUE(w->Ciclo(t0 + 1s));
  // Closing finds no start date (nothing logged), then generation, totals, web import, e-mails.
  EXPECT_EQ(log_, (std::vector<std::string>{"Executando tarefas automáticas.",
                                            "O processo de tarefas automáticas gerou 2 impostos, 0 obrigações e 1 serviços .",
                                            "O servidor baixou as tarefas da web.", "(e-mails)"}));
  // The totals ran again after generation: the new tasks are counted.
  EXPECT_EQ(Totais(e), "0/-1=3");
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "tarefas.web"));
  db_->Execute("delete from VCT_EMPRESA_TAREFASWEB where BDCHAVE = ?", std::vector<db::Value>{700000 + e});

  // Nothing pending, same day, deadline ahead: no pass.
  log_.clear();
  EXPECT_FALSE(w->Ciclo(t0 + 2s));
  // A generation request for one company: its own messages, and the totals follow.
  tasks::ExecuteThreadTarefas(static_cast<std::int32_t>(e), pedidos_);
  ASSERT_TRUE(w->Ciclo(t0 + 3s));
  EXPECT_EQ(log_, (std::vector<std::string>{"Executando tarefas automáticas, apenas para a empresa " + std::to_string(e) + ".",
                                            "O processo de tarefas automáticas finalizou e não houve tarefas para gerar."}));
  EXPECT_FALSE(pedidos_.Tarefas || pedidos_.Totais || pedidos_.CodEmp != 0);
}

TEST_F(ThreadTarefas, TotalsOfOneCompanyOrOfAll) {
  const std::int64_t a = Empresa(), b = Empresa();
  Tarefa(a, 1);
  Tarefa(a, 2, 4, 3);  // a responsible user counts under the task's user
  Tarefa(a, 3, 4);     // no responsible user: a null user
  Tarefa(b, 1);
  const auto t0 = Meiodia();
  auto w = Trabalhador(t0);
  pedidos_.Tarefas = pedidos_.Baixa = pedidos_.Emails = pedidos_.Web = false;
  ASSERT_TRUE(w->Ciclo(t0 + 1s));  // the first pass counts every company
  EXPECT_EQ(Totais(a), "0/-1=1;4/-1=1;4/7=1");
  EXPECT_EQ(Totais(b), "0/-1=1");

  Tarefa(a, 4);
  Tarefa(b, 2);
  tasks::ExecuteThreadTarefas_Totais(static_cast<std::int32_t>(a), pedidos_);
  ASSERT_TRUE(w->Ciclo(t0 + 2s));
  EXPECT_EQ(Totais(a), "0/-1=2;4/-1=1;4/7=1");
  EXPECT_EQ(Totais(b), "0/-1=1");  // another company's rows stay
  EXPECT_EQ(pedidos_.EmpresaTotais.load(), 0);

  tasks::ExecuteThreadTarefas_Totais(0, pedidos_);
  ASSERT_TRUE(w->Ciclo(t0 + 3s));
  EXPECT_EQ(Totais(b), "0/-1=2");
  EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(ThreadTarefas, AllPostsClosingGenerationWebAndEmailsButNotTotals) {
  tasks::ExecuteThreadTarefas_all(pedidos_);
  EXPECT_TRUE(pedidos_.Tarefas && pedidos_.Web && pedidos_.Emails && pedidos_.Baixa);
  EXPECT_EQ(pedidos_.CodEmp.load(), 0);
  EXPECT_FALSE(pedidos_.Totais);
  // A later company request replaces an earlier one not yet taken.
  tasks::ExecuteThreadTarefas(15, pedidos_);
  tasks::ExecuteThreadTarefas(16, pedidos_);
  EXPECT_EQ(pedidos_.CodEmp.load(), 16);
}

TEST_F(ThreadTarefas, ARequestPostedWhileItsStepRunsStaysForTheNextPass) {
  const std::int64_t a = EmpresaConfigurada(1, 0, 0);
  const std::int64_t b = EmpresaConfigurada(0, 0, 1);
  tasks::ExecuteThreadTarefas(static_cast<std::int32_t>(a), pedidos_);
  // A session posts company b the moment the step announces company a (its log line comes before
  // the procedure runs).
  bool postado = false;
  auto tr = db_->StartTransaction();
  tasks::TPassoTarefas p{*db_, tr, pedidos_, Relogio::now(), [] { return false; }, [&](std::string_view m) {
                           log_.emplace_back(m);
                           if (!postado) tasks::ExecuteThreadTarefas(static_cast<std::int32_t>(b), pedidos_);
                           postado = true;
                         }};
  tasks::TarefasAutomaticas(p);
  EXPECT_TRUE(pedidos_.Tarefas);
  EXPECT_EQ(pedidos_.CodEmp.load(), b);  // not taken with a's
  tasks::TarefasAutomaticas(p);
  tr.Commit();
  EXPECT_EQ(Tarefas(a), "1");
  EXPECT_EQ(Tarefas(b), "1");
  EXPECT_FALSE(pedidos_.Tarefas);
  EXPECT_EQ(pedidos_.CodEmp.load(), 0);
}

TEST_F(ThreadTarefas, AChangeOfDateAloneClosesNothingAndTheDeadlineClearsTheTotalsCompany) {
  // A task that the closing would close at once, were closing asked for.
  const std::int64_t e = Empresa();
  db_->Execute("insert into VCT_CONFIG_DATAS (BDDATATAREFA) values ('2020-01-01')");
  db_->Execute("insert into TOBRIGACAO (BDCODOBRIGACAO, BDCLASSOBRIGACAO) values (?, '01.01.01.01.0006')",
               std::vector<db::Value>{e});
  db_->Execute("insert into VCT_EMPRESA_TSOLICITATAREFA (BDCODEMP, BDCODST, BDTIPOSOLICITACAO, BDCODOBRIGACAO, "
               "BDREFSOL, BDVENCIMENTO) values (?, 1, 1, ?, 202610, '2026-11-01')",
               std::vector<db::Value>{e, e});
  const auto t0 = Meiodia();
  auto w = Trabalhador(t0);
  pedidos_.Tarefas = pedidos_.Baixa = pedidos_.Emails = pedidos_.Web = false;
  ASSERT_TRUE(w->Ciclo(t0 + 1s));
  log_.clear();
  // Next day, nothing pending: a pass, which closes nothing.
  ASSERT_TRUE(w->Ciclo(Meiodia(11)));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(Valor("select BDDATAFIM from VCT_EMPRESA_TSOLICITATAREFA where BDCODEMP = ?", {e}), "NULL");
  // The deadline: 240 minutes after the last pass that did not leave totals pending.
  pedidos_.EmpresaTotais = 9;
  EXPECT_FALSE(w->Ciclo(Meiodia(11) + 239min));
  EXPECT_EQ(pedidos_.EmpresaTotais.load(), 9);
  EXPECT_TRUE(w->Ciclo(Meiodia(11) + 240min));
  EXPECT_EQ(pedidos_.EmpresaTotais.load(), 0);
  EXPECT_TRUE(log_.empty());
  db_->Execute("delete from TOBRIGACAO where BDCODOBRIGACAO = ?", std::vector<db::Value>{e});
}

TEST_F(ThreadTarefas, AFailedPassIsLoggedRolledBackAndTriedAgainLater) {
  const std::int64_t e = EmpresaConfigurada(2, 0, 0);
  // The database cannot be reached: port 1 of loopback.
  banco_ = "127.0.0.1/1:/naoexiste.fdb";
  const auto t0 = Meiodia();
  auto w = Trabalhador(t0);
  ASSERT_TRUE(w->Ciclo(t0 + 1s));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("Erro nos processos de tarefas:\r\r", 0), 0u) << log_[0];
  EXPECT_NE(log_[0].find("127.0.0.1"), std::string::npos) << log_[0];
  // The database answers again; the worker waits out its pause first.
  banco_ = FixtureDatabase();
  log_.clear();
  EXPECT_FALSE(w->Ciclo(t0 + 30s));
  ASSERT_TRUE(w->Ciclo(t0 + 62s));
  EXPECT_EQ(log_.at(1), "O processo de tarefas automáticas gerou 2 impostos, 0 obrigações e 0 serviços .");
  EXPECT_EQ(Tarefas(e), "2");

  // A failure after the generation has written: the whole pass is rolled back, and its requests
  // are pending again for the next try.
  db_->Execute("delete from VCT_EMPRESA_TSOLICITATAREFA where BDCODEMP = ?", std::vector<db::Value>{e});
  log_.clear();
  emailFalha_ = true;
  tasks::ExecuteThreadTarefas(static_cast<std::int32_t>(e), pedidos_);
  tasks::ExecuteThreadTarefas_eMail(pedidos_);
  ASSERT_TRUE(w->Ciclo(t0 + 70s));
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_EQ(log_[3], "Erro nos processos de tarefas:\r\ro envio falhou");
  EXPECT_EQ(Tarefas(e), "0");
  EXPECT_TRUE(pedidos_.Tarefas && pedidos_.Emails);
  EXPECT_EQ(pedidos_.CodEmp.load(), e);
  emailFalha_ = false;
  EXPECT_FALSE(w->Ciclo(t0 + 100s));
  ASSERT_TRUE(w->Ciclo(t0 + 131s));
  EXPECT_EQ(Tarefas(e), "2");
}

TEST_F(ThreadTarefas, AFailingCompanyRequestIsRetriedButLoggedOnce) {
  const std::int64_t e = EmpresaConfigurada(1, 0, 0);
  const auto t0 = Meiodia();
  auto w = Trabalhador(t0);
  pedidos_.Tarefas = pedidos_.Baixa = pedidos_.Emails = pedidos_.Web = false;
  ASSERT_TRUE(w->Ciclo(t0 + 1s));
  // The procedure fails while another attachment holds the company's task numbering.
  auto dono = OpenFixtureDatabase();
  auto trava = dono->StartTransaction();
  trava.Execute("insert into VCT_EMPRESA_TSOLICITATAREFA (BDCODEMP, BDCODST, BDTIPOSOLICITACAO, BDCODSERVICO) "
                "values (?, 1, 2, 99)",
                std::vector<db::Value>{e});
  tasks::ExecuteThreadTarefas(static_cast<std::int32_t>(e), pedidos_);
  for (int i = 2; i < 4; ++i) ASSERT_TRUE(w->Ciclo(t0 + std::chrono::seconds(i))) << ::testing::PrintToString(log_);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "Executando tarefas automáticas, apenas para a empresa " + std::to_string(e) + ".");
  EXPECT_EQ(log_[1].rfind("Erro nas tarefas automáticas:\r\r", 0), 0u) << log_[1];
  EXPECT_EQ(pedidos_.CodEmp.load(), e);  // still pending
  trava.Rollback();
  ASSERT_TRUE(w->Ciclo(t0 + 4s));
  EXPECT_EQ(log_.back(), "O processo de tarefas automáticas gerou 1 impostos, 0 obrigações e 0 serviços .");
  EXPECT_EQ(pedidos_.CodEmp.load(), 0);
}

TEST_F(ThreadTarefas, AStopWaitsABoundedTimeAndCancelsTheRunningStatement) {
  const std::int64_t e = EmpresaConfigurada(1, 0, 0);
  // The generation will wait, without a limit, for a task number another attachment holds.
  auto dono = OpenFixtureDatabase();
  auto trava = dono->StartTransaction();
  trava.Execute("insert into VCT_EMPRESA_TSOLICITATAREFA (BDCODEMP, BDCODST, BDTIPOSOLICITACAO, BDCODSERVICO) "
                "values (?, 1, 2, 99)",
                std::vector<db::Value>{e});
  std::mutex mutex;
  std::vector<std::string> log;
  tasks::TThreadTarefas::Opcoes o;
  o.pedidos = &pedidos_;
  o.log = [&](std::string_view m) {
    std::lock_guard lock(mutex);
    log.emplace_back(m);
  };
  o.conecta = [](db::Connection& c) { c.Open(TestParams(FixtureDatabase())); };
  o.esperaParada = 1s;
  tasks::TThreadTarefas w(std::move(o));  // the real thread: its first pass starts within a second
  bool esperando = false;
  for (int i = 0; i < 200 && !esperando; ++i) {
    std::this_thread::sleep_for(50ms);
    esperando = Valor("select count(*) from MON$STATEMENTS where MON$STATE = 1 and MON$SQL_TEXT containing ?",
                      {std::string("from VCT_TAREFAS_AUTOMATICAS(0)")}) != "0";
  }
  ASSERT_TRUE(esperando);
  const auto inicio = std::chrono::steady_clock::now();
  w.Terminate();
  w.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 6s);
  EXPECT_TRUE(w.Finished());  // the cancelled statement let the pass end
  trava.Rollback();
  std::lock_guard lock(mutex);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1].rfind("Erro nas tarefas automáticas:\r\r", 0), 0u) << log[1];
  EXPECT_NE(log[1].find("cancel"), std::string::npos) << log[1];
}

}  // namespace
}  // namespace qor::test
