// Providers over the wire: the catalogue of every module, providers made on demand, the row
// location rule, and edits applied back, against the real database.
#include <unistd.h>

#include "ConsoleFixture.h"
#include "platform/db/DbFixture.h"
#include "host/TControlaProvider.h"
#include "platform/db/Connection.h"
#include "platform/packet/DataPacket.h"
#include "qorclient/Client.h"
#include "remote/modules/Catalogo.h"

namespace qor::test {
namespace {

namespace json = boost::json;
using packet::RowState;
using packet::Value;

// Starts the whole service through ConsoleServer and checks providers through the console client.
// It covers the catalogue of each module, design-time commands and blob handling, on-demand
// provider names and their counters, how a row is located when edits are applied, and provider
// work inside a transaction held by the client. SetUp creates two tables named with the process id
// before the server starts: PK_ with a primary key and NK_ without one. TearDown drops them only
// after the server and the admin connection are closed. ApplyAfterAChangeUnderneath is the shared
// probe of row location: it updates NOME on a fetched row after another connection changed VALOR,
// so an update located by all columns finds no row and reports one error.
class Providers : public ConsoleServer {
 protected:
  void SetUp() override {
    // Tables of this process, made before the first module loads the primary-key registry.
    suffix_ = std::to_string(::getpid());
    Admin().Execute("create table PK_" + suffix_ + " (ID integer not null primary key, NOME varchar(30), VALOR numeric(15,2))");
    Admin().Execute("create table NK_" + suffix_ + " (ID integer, NOME varchar(30))");
    ConsoleServer::SetUp();
  }
  void TearDown() override {
    ConsoleServer::TearDown();
    admin_.reset();  // the server's connections are closed: the tables can go
    Admin().Execute("drop table PK_" + suffix_);
    Admin().Execute("drop table NK_" + suffix_);
  }
  db::Connection& Admin() {
    if (!admin_) admin_ = OpenFixtureDatabase();
    return *admin_;
  }
  // The first element of a call's answer as a string, used for GetProviderName's reply.
  std::string Name(const json::array& r) { return std::string(r.at(0).as_string()); }
  std::string Pk() const { return "PK_" + suffix_; }
  std::string Nk() const { return "NK_" + suffix_; }

  // An update of NOME on the fetched row, with another session changing VALOR underneath.
  int ApplyAfterAChangeUnderneath(const std::string& provider, const std::string& sql) {
    // Resets PK_ to the single row (1, 'antes', 1) before each case.
    Admin().Execute("delete from " + Pk());
    Admin().Execute("insert into " + Pk() + " values (1, 'antes', 1)");
    // The fetch sets the provider's command text; the row is the one inserted above ("first 0"
    // fetches none).
    const packet::Table t = console_.GetRecords("TQOR", provider, -1, sql);
    // Another connection changes VALOR to 2 under the fetched row: a key-only match still finds
    // the row, an all-columns match does not.
    Admin().Execute("update " + Pk() + " set VALOR = 2");
    packet::Table delta(t.Fields());
    // An Original row followed by a Modified row forms one update in the delta.
    const auto o = delta.Append(RowState::Original), m = delta.Append(RowState::Modified);
    // Decimal{100, 2} is 1.00, the VALOR inserted above.
    const Value antes[] = {std::int64_t{1}, std::string("antes"), packet::Decimal{100, 2}};
    for (std::size_t i = 0; i < 3; ++i) {
      delta.Set(o, i, antes[i]);
      delta.Set(m, i, antes[i]);
    }
    // Only NOME differs between the two rows.
    delta.Set(m, delta.Field("NOME"), std::string("depois"));
    // With 0 errors allowed, the count of failed rows (0 or 1) is what the cases compare.
    return console_.ApplyUpdates("TQOR", provider, delta, 0).errorCount;
  }

  std::string suffix_;
  std::unique_ptr<db::Connection> admin_;
};

TEST_F(Providers, EveryModuleOffersItsCatalogue) {
  // Exact provider counts per module; a Consulta module can differ from its base, e.g. TQOR 344
  // against TQORConsulta 347.
  const std::pair<const char*, std::size_t> counts[] = {
      {"TQOR", 344}, {"TQORConsulta", 347}, {"TContabilidade", 22}, {"TContabilidadeConsulta", 22},
      {"TContabilidadeEmpresa", 26}, {"TContabilidadeEmpresaConsulta", 26}, {"TLalur", 10}, {"TLalurConsulta", 10},
      {"TLalurEmpresa", 4}, {"TLalurEmpresaConsulta", 4}, {"TControles", 11}, {"TControlesConsulta", 11},
      {"TControlesEmpresa", 15}, {"TControlesEmpresaConsulta", 15}, {"TRH", 131}, {"TRHConsulta", 133},
      {"TRHEmpresa", 137}, {"TRHEmpresaConsulta", 145}, {"TRHFolhaPagamento", 32}, {"TRHFolhaPagamentoConsulta", 32},
      {"TRHFolhaPagamentoEmpresa", 105}, {"TRHFolhaPagamentoEmpresaConsulta", 108}, {"TEF", 176}, {"TEFConsulta", 175},
      {"TEFEmpresa", 313}, {"TEFEmpresaConsulta", 313}};
  for (const auto& [module, count] : counts) EXPECT_EQ(console_.ProviderNames(module).size(), count) << module;
  auto has = [&](const char* module, const char* provider) {
    const auto names = console_.ProviderNames(module);
    return std::find(names.begin(), names.end(), provider) != names.end();
  };
  // The same provider is spelled dps in TLalur and dsp in TLalurConsulta; each check catches the
  // other spelling in the wrong module.
  EXPECT_TRUE(has("TLalur", "dpsTLalurApuracao"));
  EXPECT_FALSE(has("TLalur", "dspTLalurApuracao"));
  EXPECT_TRUE(has("TLalurConsulta", "dspTLalurApuracao"));
  EXPECT_FALSE(has("TLalurConsulta", "dpsTLalurApuracao"));
  // Read directly from the server's catalogue, not over the wire.
  const auto& tqor = remote::ProvidersDoModulo("TQOR");
  // Gives "?" for a provider missing from TQOR, so it cannot be confused with the empty command of
  // dspSystemTables.
  auto command = [&](const char* provider) {
    for (const auto& e : tqor)
      if (e.provider == provider) return e.comando;
    return std::string("?");
  };
  EXPECT_EQ(command("dspCentros"), "select * from TCENTROS");
  EXPECT_EQ(command("dspComboBoxLoockup"), "select * from TEMPRESAS where BDCODEMP is not null");
  EXPECT_EQ(command("dspSystemTables"), "");
}

TEST_F(Providers, DesignTimeCommandsAndBlobLimits) {
  // update or insert ... matching makes the fixture row the same on every run.
  Admin().Execute("update or insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDOBSERVACAO) values (4242, 'Blob Ltda', 'nota longa') matching (BDCODEMP)");
  const json::array params = {4242};
  // Both modules fetch the same row, with 4242 as the parameter.
  const packet::Table base = console_.GetRecords("TQOR", "dspEmpresas", -1, "select * from TEMPRESAS where BDCODEMP = ?", params);
  const packet::Table consulta =
      console_.GetRecords("TQORConsulta", "dspEmpresas", -1, "select * from TEMPRESAS where BDCODEMP = ?", params);
  ASSERT_EQ(base.RowCount(), 1u);
  EXPECT_EQ(base.Get(0, base.Field("BDOBSERVACAO")), Value{});  // TQOR leaves blobs out
  EXPECT_EQ(consulta.Get(0, consulta.Field("BDOBSERVACAO")), Value(std::string("nota longa")));
  // An empty command text runs the design-time one.
  EXPECT_GE(console_.GetRecords("TQOR", "dspComboBoxLoockup", -1).RowCount(), 1u);
  // Names match with letter case aside; a command text stays the provider's until the next one.
  EXPECT_EQ(console_.GetRecords("TQOR", "dspempresas", 0, "select * from TEMPRESAS").RowCount(), 0u);
  // No command text: the SQL set on the line above through "dspempresas" is reused, since both
  // names reach the same provider.
  EXPECT_GE(console_.GetRecords("TQOR", "dspEmpresas", 5).RowCount(), 1u);
  try {
    // An unknown provider raises ClientError with this exact message.
    console_.GetRecords("TQOR", "dspNope", -1);
    FAIL();
  } catch (const client::ClientError& e) {
    EXPECT_STREQ(e.what(), "Provider not exported: dspNope");
  }
  Admin().Execute("delete from TEMPRESAS where BDCODEMP = 4242");
}

TEST_F(Providers, OnDemandNamesCountersAndFreeing) {
  // A table name and an empty second argument give a new dspN name.
  auto get = [&](const char* table) { return Name(console_.Call("TQOR", "GetProviderName", {table, ""})); };
  // Names are numbered from 1 in order, and ContadorProviders counts the live ones.
  EXPECT_EQ(get("TEMPRESAS"), "dsp1");
  EXPECT_EQ(get("TVERSAOFDB"), "dsp2");
  EXPECT_EQ(host::ContadorProviders.load(), 2);
  console_.Call("TQOR", "FreeProviderName", {"", "DSP1"});  // letter case aside
  EXPECT_EQ(host::ContadorProviders.load(), 1);
  // The lowest free number is reused: dsp1 again, then dsp3, since 2 is still taken.
  EXPECT_EQ(get("TEMPRESAS"), "dsp1");  // the freed name comes back
  EXPECT_EQ(get("TEMPRESAS"), "dsp3");
  // PicoProviders keeps the highest live count reached, 3.
  EXPECT_EQ(host::PicoProviders.load(), 3);
  EXPECT_EQ(console_.GetRecords("TQOR", "dsp3", -1, "select * from TVERSAOFDB").Fields()[0].name, "BDVERSAO");
  // An unknown name is ignored, so the count stays 3.
  console_.Call("TQOR", "FreeProviderName", {"", "nothing-like-it"});  // no such name: nothing
  EXPECT_EQ(host::ContadorProviders.load(), 3);
  // An empty name frees them all: the count drops to 0 and the peak stays 3.
  console_.Call("TQOR", "FreeProviderName", {"", ""});
  EXPECT_EQ(host::ContadorProviders.load(), 0);
  EXPECT_EQ(host::PicoProviders.load(), 3);
  // A table name that cannot name a data set fails, and its entry stays taken until freed.
  try {
    get("not valid");
    FAIL();
  } catch (const client::ClientError& e) {
    // The name tried is the table name with the counter appended, and it is refused as a component
    // name.
    EXPECT_STREQ(e.what(), "'not valid1' is not a valid component name");
  }
  // Number 1 stays held by the failed entry, so the next name is dsp2 while the live count is 1.
  EXPECT_EQ(get("TEMPRESAS"), "dsp2");
  EXPECT_EQ(host::ContadorProviders.load(), 1);
  // Freeing dsp1 releases the failed entry but changes no count.
  console_.Call("TQOR", "FreeProviderName", {"", "dsp1"});  // the failed one was never counted
  EXPECT_EQ(host::ContadorProviders.load(), 1);
  // TControlesEmpresa makes no on-demand provider: the name is empty and the catalogue stays at
  // 15.
  EXPECT_EQ(Name(console_.Call("TControlesEmpresa", "GetProviderName", {"TEMPRESAS", ""})), "");
  EXPECT_EQ(console_.ProviderNames("TControlesEmpresa").size(), 15u);
}

TEST_F(Providers, KeyOnlyOrAllColumnsByTheCommandText) {
  const std::string dsp = Name(console_.Call("TQOR", "GetProviderName", {Pk(), ""}));
  struct Case {
    std::string sql;
    int errors;  // 0: located by key (applied); 1: by all columns (the change underneath blocks it)
  } cases[] = {
      {"select * from " + Pk(), 0},
      {"SELECT FIRST 0 * FROM " + Pk(), 0},
      {"Select * From " + Pk() + " where ID > 0", 0},
      {"select ID, NOME, VALOR from " + Pk(), 1},  // named columns: all columns
  };
  // select * is located by key whatever the letter case, with FIRST 0 or with a WHERE; naming the
  // columns switches to all columns.
  for (const auto& c : cases) EXPECT_EQ(ApplyAfterAChangeUnderneath(dsp, c.sql), c.errors) << c.sql;
  // The key must be in the delta for key-only location.
  Admin().Execute("delete from " + Pk());
  Admin().Execute("insert into " + Pk() + " values (1, 'a', 1)");
  console_.GetRecords("TQOR", dsp, -1, "select * from " + Pk());
  // ID is left out, so location falls back to all columns; with nothing changed underneath, the
  // all-columns match still succeeds.
  packet::Table delta({{"NOME", packet::FieldType::String, 30}, {"VALOR", packet::FieldType::Bcd, 18, 2}});
  const auto o = delta.Append(RowState::Original), m = delta.Append(RowState::Modified);
  delta.Set(o, 0, std::string("a"));
  // 1.00, the VALOR inserted above.
  delta.Set(o, 1, packet::Decimal{100, 2});
  delta.Set(m, 0, std::string("b"));
  delta.Set(m, 1, packet::Decimal{100, 2});
  EXPECT_EQ(console_.ApplyUpdates("TQOR", dsp, delta, 0).errorCount, 0);  // all columns, no change underneath
}

TEST_F(Providers, ATableWithoutAKeyIsLocatedByAllColumns) {
  Admin().Execute("insert into " + Nk() + " values (1, 'x')");
  const std::string dsp = Name(console_.Call("TQOR", "GetProviderName", {Nk(), ""}));
  const packet::Table t = console_.GetRecords("TQOR", dsp, -1, "select * from " + Nk());
  // Without a key the row is located by all columns, and the Original (1, 'x') no longer matches
  // once NOME is 'y'.
  Admin().Execute("update " + Nk() + " set NOME = 'y'");
  packet::Table delta(t.Fields());
  const auto o = delta.Append(RowState::Original), m = delta.Append(RowState::Modified);
  delta.Set(o, 0, std::int64_t{1});
  delta.Set(o, 1, std::string("x"));
  delta.Set(m, 0, std::int64_t{2});
  delta.Set(m, 1, std::string("x"));
  const auto r = console_.ApplyUpdates("TQOR", dsp, delta, 0);
  EXPECT_EQ(r.errorCount, 1);
  // The error packet carries this message for the failed row.
  EXPECT_EQ(r.errors.Get(0, r.errors.Field("ERROR_MESSAGE")), Value(std::string("Record not found or changed by another user")));
}

TEST_F(Providers, EditsOfADesignTimeProviderRoundTrip) {
  const std::string dsp = Name(console_.Call("TQOR", "GetProviderName", {Pk(), ""}));
  Admin().Execute("delete from " + Pk());
  packet::Table t = console_.GetRecords("TQOR", dsp, -1, "select * from " + Pk());
  packet::Table delta(t.Fields());
  for (int id = 1; id <= 3; ++id) {
    const auto r = delta.Append(RowState::Inserted);
    delta.Set(r, 0, std::int64_t{id});
    // Non-ASCII text checks that NOME round-trips through the packet and the database.
    delta.Set(r, 1, std::string("Ação ") + std::to_string(id));
    // Decimal{id * 125, 2} gives 1.25, 2.50 and 3.75 for ids 1 to 3.
    delta.Set(r, 2, packet::Decimal{id * 125, 2});
  }
  EXPECT_EQ(console_.ApplyUpdates("TQOR", dsp, delta, 0).errorCount, 0);
  t = console_.GetRecords("TQOR", dsp, -1, "select * from " + Pk() + " order by ID");
  ASSERT_EQ(t.RowCount(), 3u);
  EXPECT_EQ(t.Get(2, 1), Value(std::string("Ação 3")));
  // The third row by ID (ID 3) reads back as 3.75.
  EXPECT_EQ(t.Get(2, 2), Value(packet::Decimal{375, 2}));
  packet::Table removal(t.Fields());
  const auto d = removal.Append(RowState::Deleted);
  // A Deleted row carrying every field of the second row (ID 2).
  for (std::size_t i = 0; i < t.Fields().size(); ++i) removal.Set(d, i, t.Get(1, i));
  EXPECT_EQ(console_.ApplyUpdates("TQOR", dsp, removal, 0).errorCount, 0);
  EXPECT_EQ(console_.GetRecords("TQOR", dsp, -1, "select * from " + Pk()).RowCount(), 2u);
}

// Between ExecutaScriptTrans_StartTransaction and its end the session's provider work runs in the
// held transaction: it sees the held rows, changes a row the transaction holds without waiting on
// itself, and is undone by the client's rollback.
TEST_F(Providers, ProviderWorkRunsInTheClientHeldTransaction) {
  Admin().Execute("delete from " + Pk());
  Admin().Execute("insert into " + Pk() + " values (1, 'um', 1)");
  const std::string dsp = Name(console_.Call("TQOR", "GetProviderName", {Pk(), ""}));
  const std::string sql = "select * from " + Pk() + " order by ID";
  EXPECT_EQ(console_.GetRecords("TQOR", dsp, -1, sql).RowCount(), 1u);
  console_.Call("TQORMetodos", "ExecutaScriptTrans_StartTransaction");
  EXPECT_EQ(console_.Call("TQORMetodos", "ExecutaScriptTrans",
                          {json::array{"insert into " + Pk() + " values (2, 'dois', 2)",
                                       "update " + Pk() + " set NOME = 'held' where ID = 1"}}),
            json::array{""});

  // The held transaction's insert and update are visible: 2 rows, with row 1 named "held".
  const packet::Table seen = console_.GetRecords("TQOR", dsp, -1, sql);
  ASSERT_EQ(seen.RowCount(), 2u);
  EXPECT_EQ(seen.Get(0, seen.Field("NOME")), Value(std::string("held")));

  packet::Table update(seen.Fields());
  const auto o = update.Append(RowState::Original), m = update.Append(RowState::Modified);
  for (std::size_t i = 0; i < seen.Fields().size(); ++i) {
    update.Set(o, i, seen.Get(0, i));
    update.Set(m, i, seen.Get(0, i));
  }
  update.Set(m, update.Field("NOME"), std::string("applied"));
  // Timed: an apply that waited on a lock held by the session's own transaction would not finish
  // within 5 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(console_.ApplyUpdates("TQOR", dsp, update, 0).errorCount, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  packet::Table insert(seen.Fields());
  const auto n = insert.Append(RowState::Inserted);
  // VALOR is left unset in the insert.
  insert.Set(n, insert.Field("ID"), std::int64_t{3});
  insert.Set(n, insert.Field("NOME"), std::string("tres"));
  EXPECT_EQ(console_.ApplyUpdates("TQOR", dsp, insert, 0).errorCount, 0);
  EXPECT_EQ(console_.GetRecords("TQOR", dsp, -1, sql).RowCount(), 3u);

  // The rollback takes back the script's rows and both applies.
  console_.Call("TQORMetodos", "ExecutaScriptTrans_Rollback");
  // A separate transaction on the admin connection sees only (1, 'um').
  auto tr = Admin().StartTransaction();
  auto q = tr.Query("select ID, NOME from " + Pk() + " order by ID");
  ASSERT_TRUE(q.Next());
  EXPECT_EQ(q.GetInt64(0), 1);
  EXPECT_EQ(q.GetString(1), "um");
  EXPECT_FALSE(q.Next());  // the applied insert went with the rollback
}

}  // namespace
}  // namespace qor::test
