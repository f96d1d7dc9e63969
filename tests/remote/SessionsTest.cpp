#include "RemoteFixture.h"
#include "platform/db/DbFixture.h"
#include "WireClient.h"
#include "platform/db/Connection.h"
#include "platform/packet/DataPacket.h"

namespace qor::test {
namespace {

namespace json = boost::json;

class Sessions : public RemoteServer {
 protected:
  void SetUp() override {
    RemoteServer::SetUp();
    console_ = std::make_unique<WireClient>(Tcp());
    ASSERT_TRUE(console_->Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  }
  std::unique_ptr<WireClient> Client(const std::string& name) {
    auto c = std::make_unique<WireClient>(Tcp());
    EXPECT_TRUE(c->Login(name, kSenhaCliente, name).as_object().contains("session"));
    return c;
  }
  // A call to a data module binds the session to its slot's connection.
  static void UseModule(WireClient& c) {
    const json::value answer = c.Call(9, "TRH", "AS_GetProviderNames");
    EXPECT_TRUE(answer.as_object().contains("result")) << answer;
  }
  static int BoundModules(const std::string& slot) {
    std::lock_guard lock(host::MutexServidor);
    auto it = host::ConexoesSessao.find(slot);
    return it == host::ConexoesSessao.end() ? -1 : it->second.wDSCount;
  }
  std::unique_ptr<WireClient> console_;
};

TEST_F(Sessions, AFreeMiddleSlotIsReusedWithItsNumberAndANewOneGetsTheNext) {
  auto b = Client("b");
  auto c = Client("c");
  EXPECT_EQ(Slots(), (std::vector<std::string>{"1:1", "2:2", "3:3"}));
  UseModule(*b);
  EXPECT_EQ(BoundModules("2"), 1);
  b->Close();  // its last module unbinds: the slot is free, its connection kept
  ASSERT_TRUE(Eventually([] { return Slots()[1] == "0:2"; })) << Slots()[1];
  EXPECT_EQ(BoundModules("2"), 0);
  auto d = Client("d");
  EXPECT_EQ(Slots(), (std::vector<std::string>{"1:1", "4:2", "3:3"}));
  auto e = Client("e");
  EXPECT_EQ(Slots(), (std::vector<std::string>{"1:1", "4:2", "3:3", "5:4"}));
  // A session that never used a module gives its slot back too, as the console does.
  c->Close();
  ASSERT_TRUE(Eventually([] { return Slots()[2] == "0:3"; })) << Slots()[2];
  console_->Close();
  ASSERT_TRUE(Eventually([] { return Slots()[0] == "0:1"; }));
}

TEST_F(Sessions, AReusedSlotWhoseConnectionDiedIsReopenedAndCleaned) {
  auto b = Client("b");
  UseModule(*b);
  std::int64_t before = 0;
  {
    std::lock_guard lock(host::MutexServidor);
    db::Connection& slot = *host::ConexoesSessao.at("2").wConn;
    auto tr = slot.StartTransaction();
    tr.Execute("insert into TMP_EMPRESAS_SELECIONADAS (BDCODEMP) values (1)");
    auto q = tr.Query("select current_connection from rdb$database");
    q.Next();
    before = q.GetInt64(0);
    q.Close();
    tr.Commit();
  }
  b->Close();
  ASSERT_TRUE(Eventually([] { return Slots()[1] == "0:2"; }));
  {  // the server side drops the slot's attachment
    const std::vector<db::Value> id = {before};
    OpenFixtureDatabase()->Execute("delete from mon$attachments where mon$attachment_id = ?", id);
  }
  auto d = Client("d");  // takes slot 2: the probe fails, the connection is opened again
  UseModule(*d);
  std::lock_guard lock(host::MutexServidor);
  db::Connection& slot = *host::ConexoesSessao.at("2").wConn;
  auto tr = slot.StartTransaction();
  auto q = tr.Query("select current_connection, (select count(*) from TMP_EMPRESAS_SELECIONADAS) from rdb$database");
  ASSERT_TRUE(q.Next());
  EXPECT_NE(q.GetInt64(0), before);
  EXPECT_EQ(q.GetInt64(1), 0);
}

TEST_F(Sessions, AReusedLiveSlotHasItsTemporaryTablesCleared) {
  auto b = Client("b");
  UseModule(*b);
  {
    std::lock_guard lock(host::MutexServidor);
    host::ConexoesSessao.at("2").wConn->Execute("insert into TMP_EMPRESAS_SELECIONADAS (BDCODEMP) values (7)");
  }
  b->Close();
  ASSERT_TRUE(Eventually([] { return Slots()[1] == "0:2"; }));
  auto d = Client("d");
  std::lock_guard lock(host::MutexServidor);
  auto tr = host::ConexoesSessao.at("2").wConn->StartTransaction();
  auto q = tr.Query("select count(*) from TMP_EMPRESAS_SELECIONADAS");
  q.Next();
  EXPECT_EQ(q.GetInt64(0), 0);
}

TEST_F(Sessions, AConsoleThatUsedAModuleLeavesItsSlotFreeAndUncounted) {
  UseModule(*console_);
  EXPECT_EQ(BoundModules("1"), 1);
  console_->Close();
  ASSERT_TRUE(Eventually([] { return Slots()[0] == "0:1"; }));
  ASSERT_TRUE(Eventually([] { return BoundModules("1") == 0; }));
  WireClient again(Tcp());  // a new console takes slot 1 again, with the kept connection
  ASSERT_TRUE(again.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session"));
  EXPECT_EQ(Slots()[0], "2:1");
  UseModule(again);
  EXPECT_EQ(BoundModules("1"), 1);
}

TEST_F(Sessions, ConnectedClientsAreListedAndRemovedByChannel) {
  auto b = Client("maria");
  const auto file = home_.Path() / "cdsactive.xml";
  packet::Table t = packet::LoadFromFile(file);
  ASSERT_EQ(t.RowCount(), 2u);
  EXPECT_EQ(t.Get(0, 1), packet::Value{std::string("GerenciadorQOR")});
  EXPECT_EQ(t.Get(1, 1), packet::Value{std::string("maria")});
  EXPECT_EQ(t.Get(1, 2), packet::Value{std::string("PC-maria")});
  EXPECT_EQ(t.Get(1, 3), packet::Value{std::string("10.1.1.1")});
  const auto channel = std::get<std::int64_t>(t.Get(1, 0));
  EXPECT_NE(channel, std::get<std::int64_t>(t.Get(0, 0)));
  b->Close();
  ASSERT_TRUE(Eventually([&] { return packet::LoadFromFile(file).RowCount() == 1; }));
  EXPECT_FALSE(packet::LoadFromFile(file).Locate(0, channel));
}

// Statements of other attachments that run now and whose text holds `trecho`, as the database's
// monitoring tables show them.
std::int64_t Rodando(const std::string& trecho) {
  auto c = OpenFixtureDatabase();
  auto tr = c->StartTransaction();
  const std::vector<db::Value> v = {trecho};
  auto q = tr.Query("select count(*) from MON$STATEMENTS where MON$STATE = 1 and MON$ATTACHMENT_ID <> "
                    "CURRENT_CONNECTION and MON$SQL_TEXT containing ?",
                    v);
  q.Next();
  return q.GetInt64(0);
}

// A client whose connection drops while its call runs leaves the connected list at once, not when
// the call ends (a dropped console would lock the next one out for that long); its write still
// runs to its end and commits.
TEST_F(Sessions, AClosedChannelLeavesTheListAtOnceWhileItsWriteRunsToItsEnd) {
  auto db = OpenFixtureDatabase();
  db->Execute("delete from TEMPRESAS where BDCODEMP = 9501");
  db->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values (9501, 'antes')");
  auto trava = db->StartTransaction();
  trava.Execute("update TEMPRESAS set BDNOMEMP = 'teste' where BDCODEMP = 9501");  // holds the row

  auto maria = Client("maria");
  maria->Send(json::serialize(json::object{
      {"id", 1},
      {"class", "TQORMetodos"},
      {"method", "Executa_Script"},
      {"params", json::array{json::array{"update TEMPRESAS set BDNOMEMP = 'cliente' where BDCODEMP = 9501"}}}}));
  ASSERT_TRUE(Eventually([] { return Rodando("'cliente'") == 1; }));
  const auto file = home_.Path() / "cdsactive.xml";
  ASSERT_EQ(packet::LoadFromFile(file).RowCount(), 2u);
  maria->Close();
  ASSERT_TRUE(Eventually([&] { return packet::LoadFromFile(file).RowCount() == 1; }));
  EXPECT_EQ(Rodando("'cliente'"), 1);  // the write still waits for the row

  trava.Rollback();
  const auto nome = [&] {
    auto t = db->StartTransaction();
    auto q = t.Query("select BDNOMEMP from TEMPRESAS where BDCODEMP = 9501");
    q.Next();
    return q.GetString(0);
  };
  EXPECT_TRUE(Eventually([&] { return nome() == "cliente"; }));
  db->Execute("delete from TEMPRESAS where BDCODEMP = 9501");
}

// A fetch whose client is gone is cancelled on the database instead of running to its end.
TEST_F(Sessions, AFetchNoOneWillReceiveIsCancelledOnTheDatabase) {
  auto maria = Client("maria");
  // Long enough to run for minutes: four copies of the fields catalogue joined.
  const std::string longa =
      "select count(*) from RDB$FIELDS a, RDB$FIELDS b, RDB$FIELDS c, RDB$FIELDS d where a.RDB$FIELD_NAME <> 'longa'";
  maria->Send(json::serialize(json::object{{"id", 1},
                                           {"class", "TQOR"},
                                           {"method", "AS_GetRecords"},
                                           {"params", json::array{"dspEmpresas", -1, longa, json::array{}}}}));
  ASSERT_TRUE(Eventually([] { return Rodando("'longa'") == 1; }));
  maria->Close();
  EXPECT_TRUE(Eventually([] { return Rodando("'longa'") == 0; }));
  // The session ends and its slot is free again.
  EXPECT_TRUE(Eventually([this] { return Server().Sessions().size() == 1; }));
}

TEST_F(Sessions, ASessionsInstancesAreFreedWhenItEnds) {
  auto b = Client("b");
  UseModule(*b);
  // A missing method is refused before its class is made: nothing more is bound.
  EXPECT_EQ(b->Call(2, "TQOR", "Nope").at("error"), "Server method \"TQOR.Nope\" not found");
  EXPECT_EQ(BoundModules("2"), 1);
  EXPECT_TRUE(b->Call(3, "TQOR", "AS_GetProviderNames").as_object().contains("result"));
  EXPECT_EQ(BoundModules("2"), 2);
  std::size_t instances = 0;
  for (auto& s : Server().Sessions())
    if (s->User() == "b") instances = s->InstanceCount();
  EXPECT_EQ(instances, 2u);
  b->Close();
  ASSERT_TRUE(Eventually([] { return BoundModules("2") == 0; }));
  EXPECT_EQ(Server().Sessions().size(), 1u);
}

}  // namespace
}  // namespace qor::test
