/*
 * Runs logins over TCP against the in-process server to check the manager-console rule. Ordinary
 * clients are refused until a console is logged in, only one console may be in at a time, and once
 * it leaves clients are refused again. Every refusal is the same object, kRefused, whatever its
 * cause. Further tests cover wrong passwords, a missing client hash in the configuration, and the
 * clearing of the shadow-copy warning kept in TPERSONALIZACAO.
 */
#include "RemoteFixture.h"
#include "platform/db/DbFixture.h"
#include "WireClient.h"
#include "platform/db/Connection.h"
#include "remote/Autenticacao.h"

namespace qor::test {
namespace {

namespace json = boost::json;
// This one answer covers every refused login, so a client cannot tell a wrong password from a
// missing console or an unconfigured kind.
const json::value kRefused = json::object{{"error", "Authentication failed"}};

using Authentication = RemoteServer;

TEST_F(Authentication, TheManagerConsoleRuleInAllItsCases) {
  WireClient early(Tcp());
  EXPECT_EQ(early.Login("maria", kSenhaCliente, "maria"), kRefused);  // no console yet
  // A refused login also closes its connection.
  EXPECT_TRUE(early.ClosedByPeer());

  WireClient console(Tcp());
  const json::value first = console.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR");
  ASSERT_TRUE(first.as_object().contains("session")) << json::serialize(first);

  WireClient second(Tcp());
  EXPECT_EQ(second.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR"), kRefused);  // one at a time

  WireClient client(Tcp());
  EXPECT_TRUE(client.Login("maria", kSenhaCliente, "maria").as_object().contains("session"));
  // An admitted client's call is answered with its id and the result wrapped in an array.
  EXPECT_EQ(client.Call(1, "DSAdmin", "GetPlatformName"), (json::object{{"id", 1}, {"result", json::array{"Linux"}}}));

  console.Close();
  // The server learns of the close only later, so the test waits until no GerenciadorQOR
  // connection remains before expecting clients to be refused.
  ASSERT_TRUE(Eventually([] { return !host::Servico().ExisteConexaoDoUsuario("GerenciadorQOR"); }));
  WireClient late(Tcp());
  EXPECT_EQ(late.Login("joao", kSenhaCliente, "joao"), kRefused);  // the console left
  WireClient again(Tcp());
  EXPECT_TRUE(again.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
}

TEST_F(Authentication, TwoConsolesLoggingInAtOnceAdmitOnlyOne) {
  // Five rounds give the race between two simultaneous console logins more chances to show. Each
  // round waits for the admitted console to be gone before the next one starts.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<WireClient>> consoles;
    for (int i = 0; i < 2; ++i) consoles.push_back(std::make_unique<WireClient>(Tcp()));
    const std::string login = R"({"login":{"user":"GerenciadorQOR","password":")" + std::string(kSenhaGerente) +
                              R"(","properties":{"client_currentuser":"GerenciadorQOR"}}})";
    // The frame is written with Send, so that both logins are in flight before either answer is
    // read.
    for (auto& c : consoles) c->Send(login);  // both in flight before either is answered
    int admitted = 0;
    for (auto& c : consoles) admitted += c->ReadJson().as_object().contains("session") ? 1 : 0;
    EXPECT_EQ(admitted, 1) << "round " << round;
    consoles.clear();
    ASSERT_TRUE(Eventually([] { return !host::Servico().ExisteConexaoDoUsuario("GerenciadorQOR"); }));
  }
}

TEST_F(Authentication, WrongPasswordsAreRefusedForBothKinds) {
  WireClient console(Tcp());
  // The client password does not admit the console user, because each kind is checked against its
  // own configured password.
  EXPECT_EQ(console.Login("GerenciadorQOR", kSenhaCliente, "GerenciadorQOR"), kRefused);
  WireClient ok(Tcp());
  ASSERT_TRUE(ok.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  WireClient client(Tcp());
  EXPECT_EQ(client.Login("maria", kSenhaGerente, "maria"), kRefused);
  WireClient empty(Tcp());
  EXPECT_EQ(empty.Login("maria", "", "maria"), kRefused);
  // The manager password was sent both wrongly and rightly above, yet it must not appear in
  // anything logged.
  EXPECT_EQ(Logged().find(kSenhaGerente), std::string::npos);  // passwords never reach the log
}

TEST_F(Authentication, ShadowCopyWarningIsWithdrawnOnOrdinaryLogins) {
  auto fixture = OpenFixtureDatabase();
  db::Connection& c = *fixture;
  // The installation row: demo databases have it, the bare fixture may not.
  c.Execute("execute block as begin if (not exists(select 1 from TPERSONALIZACAO)) then "
            "insert into TPERSONALIZACAO (BDCODIGO) values (1); end");
  // Storing exactly the warning text lets the test tell the warning apart from any other reason
  // held in the same column.
  const std::vector<db::Value> aviso = {remote::AvisoCopiaSombra()};
  c.Execute("update TPERSONALIZACAO set bdmotivocorrupcao = ?", aviso);
  // Reads the column from the first row in a new transaction on each call.
  auto stored = [&] {
    auto tr = c.StartTransaction();
    auto q = tr.Query("select bdmotivocorrupcao from TPERSONALIZACAO");
    q.Next();
    return q.GetValue(0);
  };
  WireClient console(Tcp());
  ASSERT_TRUE(console.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  EXPECT_EQ(stored(), db::Value(remote::AvisoCopiaSombra()));  // the console's login checks nothing
  WireClient wrong(Tcp());
  EXPECT_EQ(wrong.Login("maria", "wrong", "maria"), kRefused);  // a wrong password touches nothing
  EXPECT_EQ(stored(), db::Value(remote::AvisoCopiaSombra()));
  WireClient admitted(Tcp());
  ASSERT_TRUE(admitted.Login("maria", kSenhaCliente, "maria").as_object().contains("session"));
  // A successful ordinary login sets the column to NULL.
  EXPECT_TRUE(db::IsNull(stored()));
  // Another text is not the warning and stays.
  c.Execute("update TPERSONALIZACAO set bdmotivocorrupcao = 'outro motivo'");
  WireClient client(Tcp());
  ASSERT_TRUE(client.Login("maria", kSenhaCliente, "maria").as_object().contains("session"));
  EXPECT_EQ(stored(), db::Value(std::string("outro motivo")));
  // Resets the column so that later tests start without a reason stored.
  c.Execute("update TPERSONALIZACAO set bdmotivocorrupcao = null");
}

class AuthenticationWithoutClientHash : public RemoteServer {
 protected:
  // The auth section holds only the manager hash, so the client kind has no password configured at
  // all.
  std::string Auth() override { return "MANAGER_PASSWORD=" + os::HashPassword(kSenhaGerente, 1000) + "\n"; }
};

TEST_F(AuthenticationWithoutClientHash, AKindWithoutAHashAdmitsNobodyAndTheLogSaysWhy) {
  WireClient console(Tcp());
  ASSERT_TRUE(console.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  WireClient client(Tcp());
  EXPECT_EQ(client.Login("maria", "", "maria"), kRefused);
  // The logged text is HTML-escaped, so the quotes around the user name appear as &quot;.
  EXPECT_NE(Logged().find("Login de &quot;maria&quot; recusado: a senha CLIENT_PASSWORD não está configurada"),
            std::string::npos)
      << Logged();
}

}  // namespace
}  // namespace qor::test
