// Asynchronous queries: ids, results served through a provider named by the id, cancellation on
// the database server, and executions that belong to one session only.
#include "async/TDMClientDatasetAsync.h"
#include "ConsoleFixture.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

namespace json = boost::json;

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

  std::unique_ptr<db::Connection> admin_;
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

}  // namespace
}  // namespace qor::test
