// The task worker in the real server: a session that creates the main module starts it, and a
// totals request posted through TControlesMetodos is carried out within seconds.
#include <unistd.h>

#include <gtest/gtest.h>

#include "ServerCopy.h"
#include "ServerProcess.h"
#include "ServiceSinks.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "platform/os/PasswordHash.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

// Starts a server copy against the fixture database, with one company of its own whose code comes
// from the process id. The test checks that the task worker stays silent after login and starts
// once the session calls ProviderNames on TQOR. It then checks that the worker writes the totals
// for a pending request, and that a later request posted through TControlesMetodos is also carried
// out. SetUp, TearDown and Limpa clear the same three tables, so rows left by an earlier run with
// the same code don't change the sum.
constexpr const char* kSenhaGerente = "gerente-secreto";

class TarefasProcesso : public ServerCopy {
 protected:
  void SetUp() override {
    ServerCopy::SetUp();
    db_ = OpenFixtureDatabase();
    // Limpa runs before the insert because a crashed run with the same process id may have left
    // this company and its rows behind.
    empresa_ = 950000 + ::getpid() % 10000;
    Limpa();
    db_->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values (?, 'Empresa do processo')",
                 std::vector<db::Value>{empresa_});
  }
  void TearDown() override { Limpa(); }
  void Limpa() {
    const std::vector<db::Value> p{empresa_};
    for (const char* t : {"VCT_BASE_TAREFASTOTAIS", "VCT_EMPRESA_TSOLICITATAREFA", "TEMPRESAS"})
      db_->Execute(std::string("delete from ") + t + " where BDCODEMP = ?", p);
  }
  // Adds one pending request for this company, with type 2 and service 1 fixed; the test expects
  // the summed total to follow the count, "1" after the first and "2" after the second.
  void Tarefa(int codigo) {
    db_->Execute("insert into VCT_EMPRESA_TSOLICITATAREFA (BDCODEMP, BDCODST, BDTIPOSOLICITACAO, BDCODSERVICO) "
                 "values (?, ?, 2, 1)",
                 std::vector<db::Value>{empresa_, std::int64_t{codigo}});
  }
  // A fresh transaction on each call lets WaitFor poll repeatedly until the server's committed
  // total matches.
  std::string Total() {
    auto tr = db_->StartTransaction();
    auto q = tr.Query("select sum(BDTOTAL) from VCT_BASE_TAREFASTOTAIS where BDCODEMP = ?",
                      std::vector<db::Value>{empresa_});
    return q.Next() ? db::ToText(q.GetValue(0)) : "";
  }

  std::unique_ptr<db::Connection> db_;
  std::int64_t empresa_ = 0;
};

TEST_F(TarefasProcesso, TheMainModuleStartsTheWorkerAndATotalsRequestIsCarriedOut) {
  WriteIni(ClientFolder() + "[AUTH]\nMANAGER_PASSWORD=" + os::HashPassword(kSenhaGerente, 1000) + "\n");
  const unsigned short porta = WritePorts("servidorqor");
  Tarefa(1);
  SyslogSink syslog(dir_.Path() / "dev");
  ServerProcess server(binary_, home_, ServerOptions{false, {}, {}, syslog.Folder().string()});
  ASSERT_TRUE(server.WaitFor([&] { return server.Stderr().find("started; TCP") != std::string::npos; }, 20s))
      << server.Stderr();
  client::Client c;
  c.Connect("127.0.0.1", porta);
  c.Login(std::string(client::kManagerUser), kSenhaGerente, {"GerenciadorQOR", "pc", "127.0.0.1"});
  // Nothing runs before a session creates the main module.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Logged().find("tarefas automáticas"), std::string::npos) << Logged();
  c.ProviderNames("TQOR");
  // The first pass counts every company and generates.
  ASSERT_TRUE(server.WaitFor([&] { return Logged().find("tarefas automáticas finalizou") != std::string::npos; }, 20s))
      << Logged();
  ASSERT_TRUE(server.WaitFor([&] { return Total() == "1"; }, 5s)) << Total();
  // What went well is information in syslog, not an error.
  for (const char* linha : {"Executando tarefas automáticas.", "O processo de tarefas automáticas"})
    EXPECT_EQ(syslog.LevelOf(linha), kSyslogInfo) << linha << "\n" << syslog.All();
  Tarefa(2);
  // The company code is passed as the call's argument; the second request only counts once the
  // total reaches "2".
  c.Call("TControlesMetodos", "ExecuteThreadTarefas_Totais", {empresa_});
  EXPECT_TRUE(server.WaitFor([&] { return Total() == "2"; }, 10s)) << Total();
  c.Close();
}

}  // namespace
}  // namespace qor::test
