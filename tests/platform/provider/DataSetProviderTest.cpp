/*
 * Runs a DataSetProvider against a real database. The fixture makes the tables PT and SEMCHAVE
 * once per suite and empties them before each test. GetRecords reads rows into a packet::Table. A
 * delta table, with rows marked Inserted, Deleted, or Original followed by Modified, is written as
 * XML and handed to ApplyUpdates. Each test then checks the stored rows with another fetch, along
 * with the error count and the error packet, whose rows carry an ERROR_MESSAGE column. The last
 * argument of ApplyUpdates is an error limit: with 0 one failure undoes the whole delta, and with
 * -1 the good rows still go in.
 */
#include <gtest/gtest.h>

#include "../db/DbFixture.h"
#include "platform/db/Connection.h"
#include "platform/packet/DataPacket.h"
#include "platform/provider/DataSetProvider.h"

namespace qor::test {
namespace {

using packet::RowState;
using packet::Value;

// PT has a primary key and one column of each type the provider maps; SEMCHAVE has no key, so
// identical rows can exist in it.
class Provider : public DbFixture {
 protected:
  // Static, so it cannot use the per-test conn_ and opens a connection of its own; the tables are
  // created once and outlive every test.
  static void SetUpTestSuite() {
    DbFixture::SetUpTestSuite();
    db::Connection c;
    c.Open(params_);
    c.Execute(
        "create table PT (ID integer not null primary key, NOME varchar(40), VALOR numeric(15,2), "
        "QUANDO timestamp, DIA date, HORA time, VREAL double precision, ATIVO boolean, OBS blob sub_type text, "
        "BIN blob sub_type binary, GRANDE bigint, PEQ smallint, COD char(3))");
    c.Execute("create table SEMCHAVE (A integer, B varchar(10))");
  }
  // Only rows are removed, so each test starts from empty tables without recreating them.
  void SetUp() override {
    DbFixture::SetUp();
    conn_.Execute("delete from PT");
    conn_.Execute("delete from SEMCHAVE");
  }
  // With sql empty the rows come from the provider's own command, and a count of -1 fetches every
  // row, as the tests below rely on.
  packet::Table Fetch(provider::DataSetProvider& p, const std::string& sql = "", int count = -1) {
    return packet::ReadXml(p.GetRecords(conn_, count, sql, {}));
  }
  // Writes a table as the XML delta that ApplyUpdates reads.
  static std::string Delta(const packet::Table& t) { return packet::WriteXml(t, true); }
};

TEST_F(Provider, FetchesEveryTypeAndRoundTripsAnEditOfEachColumn) {
  conn_.Execute(
      "insert into PT values (1, 'Ação', 12.5, '2016-12-11 12:34:56.789', '2024-02-29', '23:59:58', 0.25, true, "
      "'texto longo ç', x'00FF10', 9000000000, -3, 'ab')");
  provider::DataSetProvider p("dspPT", "select * from PT", -1);
  packet::Table t = Fetch(p);
  ASSERT_EQ(t.RowCount(), 1u);
  // numeric(15,2) is declared as Bcd of size 18, the varchar and char columns keep their declared
  // widths, and the rest have size 0.
  struct Expect {
    const char* name;
    packet::FieldType type;
    int size;
  } expected[] = {{"ID", packet::FieldType::Integer, 0},   {"NOME", packet::FieldType::String, 40},
                  {"VALOR", packet::FieldType::Bcd, 18},    {"QUANDO", packet::FieldType::SqlTimestamp, 0},
                  {"DIA", packet::FieldType::Date, 0},      {"HORA", packet::FieldType::Time, 0},
                  {"VREAL", packet::FieldType::Float, 0},    {"ATIVO", packet::FieldType::Boolean, 0},
                  {"OBS", packet::FieldType::Memo, 0},      {"BIN", packet::FieldType::Blob, 0},
                  {"GRANDE", packet::FieldType::LargeInt, 0}, {"PEQ", packet::FieldType::SmallInt, 0},
                  {"COD", packet::FieldType::String, 3}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(t.Fields()[i].name, expected[i].name);
    EXPECT_EQ(t.Fields()[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(t.Fields()[i].size, expected[i].size) << expected[i].name;
  }
  // ID is declared not null, so its field is marked required.
  EXPECT_TRUE(t.Fields()[0].required);
  EXPECT_EQ(t.Get(0, 1), Value(std::string("Ação")));
  // Decimal holds an unscaled integer and a scale: 12.5 in numeric(15,2) is 1250 with scale 2, and
  // the timestamp below keeps its 789 milliseconds.
  EXPECT_EQ(t.Get(0, 2), Value(packet::Decimal{1250, 2}));
  EXPECT_EQ(t.Get(0, 3), Value(packet::DateTime{2016, 12, 11, 12, 34, 56, 789}));
  EXPECT_EQ(t.Get(0, 8), Value(std::string("texto longo ç")));
  // The binary blob's bytes, the zero byte included, come back as a three-byte string.
  EXPECT_EQ(t.Get(0, 9), Value(std::string("\x00\xFF\x10", 3)));
  // A char(3) holding 'ab' comes back padded with a space to its width.
  EXPECT_EQ(t.Get(0, 12), Value(std::string("ab ")));

  // Change every column but the key, one update.
  packet::Table delta(t.Fields());
  // An update is an Original row with the values as fetched, followed by its Modified row with the
  // new ones.
  const auto o = delta.Append(RowState::Original);
  const auto m = delta.Append(RowState::Modified);
  // One new value per column in field order; ID stays 1 so the same row is updated, and the date
  // and time columns take DateTime values that must read back unchanged.
  const Value now[] = {std::int64_t{1}, std::string("São João"), packet::Decimal{-1, 2},
                       packet::DateTime{2000, 1, 2, 3, 4, 5, 6}, packet::DateTime{1999, 12, 31},
                       packet::DateTime{1899, 12, 30, 1, 2, 3, 0}, 1.5, false, std::string("outro ã"),
                       std::string("\x01\x02", 2), std::int64_t{-9000000000}, std::int64_t{7}, std::string("xyz")};
  for (std::size_t i = 0; i < t.Fields().size(); ++i) {
    delta.Set(o, i, t.Get(0, i));
    delta.Set(m, i, now[i]);
  }
  // With 0 as the error limit, any failure here would undo the whole update.
  const auto r = p.ApplyUpdates(conn_, Delta(delta), 0);
  EXPECT_EQ(r.errorCount, 0) << r.errorPacket;
  const packet::Table back = Fetch(p);
  for (std::size_t i = 0; i < t.Fields().size(); ++i) EXPECT_EQ(back.Get(0, i), now[i]) << t.Fields()[i].name;
}

TEST_F(Provider, InsertsDeletesAndReportsRowsItCannotApply) {
  conn_.Execute("insert into PT (ID, NOME) values (1, 'um')");
  conn_.Execute("insert into PT (ID, NOME) values (2, 'dois')");
  provider::DataSetProvider p("dspPT", "select ID, NOME from PT", 1);
  packet::Table t = Fetch(p);
  packet::Table delta(t.Fields());
  // Appends one delta row; a null nome leaves NOME unset.
  auto row = [&](RowState s, std::int64_t id, const char* nome) {
    const auto r = delta.Append(s);
    delta.Set(r, 0, id);
    if (nome) delta.Set(r, 1, std::string(nome));
  };
  row(RowState::Inserted, 3, "três");
  row(RowState::Deleted, 2, "dois");
  row(RowState::Inserted, 1, "duplicado");   // breaks the key
  row(RowState::Deleted, 9, "não existe");   // matches nothing
  // -1 sets no error limit, so the two failing rows are reported and the other two still apply.
  const auto r = p.ApplyUpdates(conn_, Delta(delta), -1);
  EXPECT_EQ(r.errorCount, 2);
  const packet::Table errors = packet::ReadXml(r.errorPacket);
  ASSERT_EQ(errors.RowCount(), 2u);
  // Error rows follow the delta's order: the duplicate insert of ID 1 comes first, then the delete
  // of ID 9.
  EXPECT_EQ(errors.Get(0, 0), Value(std::int64_t{1}));
  EXPECT_NE(std::get<std::string>(errors.Get(0, errors.Field("ERROR_MESSAGE"))).find("violation of PRIMARY or UNIQUE KEY"),
            std::string::npos);
  EXPECT_EQ(errors.Get(1, errors.Field("ERROR_MESSAGE")), Value(std::string("Record not found or changed by another user")));
  // ID 2 is gone and ID 3 was added, leaving IDs 1 and 3 in key order.
  const packet::Table after = Fetch(p, "select ID, NOME from PT order by ID");
  ASSERT_EQ(after.RowCount(), 2u);  // the good rows were applied (no error limit)
  EXPECT_EQ(after.Get(1, 1), Value(std::string("três")));
}

// Inserting 1, then 2, then 1 again: the third insert breaks the key, and with an error limit of 0
// that one error undoes the first two.
TEST_F(Provider, TooManyErrorsRollTheWholeDeltaBack) {
  provider::DataSetProvider p("dspPT", "select ID, NOME from PT", 1);
  packet::Table delta(Fetch(p).Fields());
  for (std::int64_t id : {1, 2, 1}) {
    const auto r = delta.Append(RowState::Inserted);
    delta.Set(r, 0, id);
  }
  const auto r = p.ApplyUpdates(conn_, Delta(delta), 0);
  EXPECT_EQ(r.errorCount, 1);
  EXPECT_EQ(Fetch(p).RowCount(), 0u);  // rows 1 and 2 rolled back with the failed third
}

// Inside a transaction the caller holds, too many errors undo the delta alone (back to its
// savepoint): the caller's own earlier work stays, and nothing is committed.
TEST_F(Provider, InAHeldTransactionTooManyErrorsUndoOnlyTheDelta) {
  provider::DataSetProvider p("dspPT", "select ID, NOME from PT", 1);
  packet::Table delta(Fetch(p).Fields());
  for (std::int64_t id : {5, 6, 5}) {
    const auto r = delta.Append(RowState::Inserted);
    delta.Set(r, 0, id);
  }
  // The held transaction is passed to ApplyUpdates and GetRecords; reads through it see its own
  // uncommitted rows.
  auto held = conn_.StartTransaction();
  held.Execute("insert into PT (ID, NOME) values (1, 'held')");
  EXPECT_EQ(p.ApplyUpdates(conn_, Delta(delta), 0, &held).errorCount, 1);
  EXPECT_EQ(packet::ReadXml(p.GetRecords(conn_, -1, "select ID from PT", {}, packet::PacketForm::Xml, &held)).RowCount(),
            1u);  // 5 and 6 undone, the held row kept
  delta = packet::Table(delta.Fields());
  delta.Set(delta.Append(RowState::Inserted), 0, std::int64_t{7});
  EXPECT_EQ(p.ApplyUpdates(conn_, Delta(delta), 0, &held).errorCount, 0);
  // Fetch reads outside the held transaction, so neither row 1 nor row 7 shows until Commit.
  EXPECT_EQ(Fetch(p).RowCount(), 0u);  // nothing committed on its own
  held.Commit();
  EXPECT_EQ(Fetch(p).RowCount(), 2u);
}

// A text longer than its column is refused by the database, whatever width the delta declares:
// nothing is stored cut short.
TEST_F(Provider, ATextLongerThanItsColumnIsRefusedNotCut) {
  provider::DataSetProvider p("dspPT", "select ID, NOME from PT", 1);
  // The delta declares NOME 5 wide while the column holds 40, and the value has 50 characters,
  // more than either width.
  packet::Table delta({{"ID", packet::FieldType::Integer}, {"NOME", packet::FieldType::String, 5}});
  const auto r = delta.Append(RowState::Inserted);
  delta.Set(r, 0, std::int64_t{1});
  delta.Set(r, 1, std::string(50, 'x'), /*cutText=*/false);
  const auto result = p.ApplyUpdates(conn_, Delta(delta), -1);
  EXPECT_EQ(result.errorCount, 1);
  const packet::Table errors = packet::ReadXml(result.errorPacket);
  ASSERT_EQ(errors.RowCount(), 1u);
  EXPECT_NE(std::get<std::string>(errors.Get(0, errors.Field("ERROR_MESSAGE"))).find("truncation"), std::string::npos);
  EXPECT_EQ(Fetch(p, "select ID from PT").RowCount(), 0u);
}

// Both where modes on one stale update: by default the Original row must match every column, so a
// changed VALOR fails it, while matching on the key alone lets it through.
TEST_F(Provider, AChangeUnderneathFailsByAllColumnsAndPassesByKey) {
  conn_.Execute("insert into PT (ID, NOME, VALOR) values (1, 'antes', 1)");
  provider::DataSetProvider p("dspPT", "select * from PT", 1);
  const packet::Table t = Fetch(p);
  // VALOR becomes 2 after the fetch, so the Original row no longer matches the stored one.
  conn_.Execute("update PT set VALOR = 2 where ID = 1");  // another session's change
  packet::Table delta(t.Fields());
  const auto o = delta.Append(RowState::Original);
  const auto m = delta.Append(RowState::Modified);
  for (std::size_t i = 0; i < t.Fields().size(); ++i) {
    delta.Set(o, i, t.Get(0, i));
    delta.Set(m, i, t.Get(0, i));
  }
  // Only NOME differs between the Original and Modified rows.
  delta.Set(m, 1, std::string("depois"));
  auto r = p.ApplyUpdates(conn_, Delta(delta), 0);
  EXPECT_EQ(r.errorCount, 1);
  // The hook set here changes the plan of each later ApplyUpdates so that rows are matched by ID
  // only.
  p.OnUpdateData = [](const provider::DataSetProvider&, const packet::Table&, provider::UpdatePlan& plan) {
    plan.whereMode = provider::WhereMode::KeyOnly;
    plan.keyFields = {"ID"};
  };
  r = p.ApplyUpdates(conn_, Delta(delta), 0);
  EXPECT_EQ(r.errorCount, 0) << r.errorPacket;
  const packet::Table after = Fetch(p);
  EXPECT_EQ(after.Get(0, 1), Value(std::string("depois")));
  // The Modified row still holds VALOR 1, yet 2.00 stays: only NOME, the column that changed, was
  // written.
  EXPECT_EQ(after.Get(0, 2), Value(packet::Decimal{200, 2}));  // the other change stays
}

// SEMCHAVE has no key, so rows are matched by all their columns. Both twins match, so the delete
// and the update of the twin each fail, while the single row 2 is deleted.
TEST_F(Provider, ARowWithATwinIsNotChangedByAllColumns) {
  conn_.Execute("insert into SEMCHAVE values (1, 'gêmeo')");
  conn_.Execute("insert into SEMCHAVE values (1, 'gêmeo')");
  conn_.Execute("insert into SEMCHAVE values (2, 'só')");
  provider::DataSetProvider p("dspX", "select * from SEMCHAVE", 1);
  const packet::Table t = Fetch(p, "select * from SEMCHAVE order by A");
  packet::Table delta(t.Fields());
  auto row = [&](RowState s, std::int64_t a, const char* b) {
    const auto r = delta.Append(s);
    delta.Set(r, 0, a);
    delta.Set(r, 1, std::string(b));
  };
  row(RowState::Deleted, 1, "gêmeo");
  row(RowState::Original, 1, "gêmeo");
  row(RowState::Modified, 1, "mudado");
  row(RowState::Deleted, 2, "só");
  const auto r = p.ApplyUpdates(conn_, Delta(delta), -1);
  EXPECT_EQ(r.errorCount, 2);
  const packet::Table errors = packet::ReadXml(r.errorPacket);
  EXPECT_EQ(errors.Get(0, errors.Field("ERROR_MESSAGE")), Value(std::string("More than one record matches the row")));
  EXPECT_EQ(Fetch(p, "select * from SEMCHAVE").RowCount(), 2u);  // the twins stay, the single row went
}

// A column name outside the table is refused before any row is written, with a message naming it;
// a provider with an empty command names no table and throws as well.
TEST_F(Provider, DeltasNamingUnknownColumnsOrNoTableAreRefusedWhole) {
  provider::DataSetProvider p("dspPT", "select ID, NOME from PT", 1);
  packet::Table delta({{"ID", packet::FieldType::Integer}, {"NOME; drop table PT", packet::FieldType::String, 10}});
  const auto r = delta.Append(RowState::Inserted);
  delta.Set(r, 0, std::int64_t{5});
  try {
    p.ApplyUpdates(conn_, Delta(delta), -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot apply updates: \"NOME; drop table PT\" is not a column of PT");
  }
  provider::DataSetProvider noTable("dspX", "", 1);
  EXPECT_THROW(noTable.ApplyUpdates(conn_, Delta(delta), -1), std::runtime_error);
  // Neither refused delta stored ID 5.
  EXPECT_EQ(Fetch(p).RowCount(), 0u);
  // Values travel as parameters: text that looks like SQL is stored as text.
  packet::Table good({{"ID", packet::FieldType::Integer}, {"NOME", packet::FieldType::String, 40}});
  const auto g = good.Append(RowState::Inserted);
  good.Set(g, 0, std::int64_t{6});
  // The stored NOME must equal this string exactly, quotes and semicolons included.
  good.Set(g, 1, std::string("x'); delete from PT; --"));
  EXPECT_EQ(p.ApplyUpdates(conn_, Delta(good), 0).errorCount, 0);
  EXPECT_EQ(Fetch(p).Get(0, 1), Value(std::string("x'); delete from PT; --")));
}

TEST_F(Provider, CountsBlobLimitsAndTheTableOfACommand) {
  for (int i = 1; i <= 5; ++i) conn_.Execute("insert into PT (ID, OBS) values (" + std::to_string(i) + ", 'blob')");
  // With 1 as the provider's last argument, OBS comes back empty; the provider made with -1 below
  // returns its text.
  provider::DataSetProvider limited("dspPT", "select ID, OBS from PT order by ID", 1);
  packet::Table t = Fetch(limited, "", 3);
  EXPECT_EQ(t.RowCount(), 3u);
  EXPECT_EQ(t.Get(0, 1), Value{});  // blobs left out
  // A count of 0 still returns both fields, with no rows.
  EXPECT_EQ(Fetch(limited, "", 0).RowCount(), 0u);
  EXPECT_EQ(Fetch(limited, "", 0).Fields().size(), 2u);
  provider::DataSetProvider whole("dspPT", "select ID, OBS from PT order by ID", -1);
  EXPECT_EQ(Fetch(whole).Get(4, 1), Value(std::string("blob")));
  // TableOfCommand takes the name after FROM as written: case and quotes are kept, an alias is
  // dropped, and the result is empty when the command has no FROM.
  struct Case {
    const char* sql;
    const char* table;
  } cases[] = {{"select * from PT", "PT"},          {"SELECT FIRST 0 * FROM pt where x=1", "pt"},
               {"select a from\nTAB\nwhere", "TAB"}, {"select 1 from rdb$database", "rdb$database"},
               {"execute procedure X", ""},          {"select * from \"Mixed\" m", "\"Mixed\""}};
  for (const auto& c : cases) EXPECT_EQ(provider::TableOfCommand(c.sql), c.table) << c.sql;
}

// Past the first block the rest of a result is fetched ahead on another thread: every row still
// arrives once and in order, a count stops it exactly, wide rows and read blobs go a few at a
// time, and an error of the database halfway through reaches the caller.
TEST_F(Provider, ResultsOfManyBlocksArriveWholeInOrderAndStopAtTheCount) {
  // 2600 rows: NOME is null on every multiple of 7, VALOR is ID times 1.25, and OBS holds a short
  // text.
  conn_.Execute(
      "execute block as declare i integer = 1; begin while (i <= 2600) do begin "
      "insert into PT (ID, NOME, VALOR, OBS) values (:i, iif(mod(:i, 7) = 0, null, 'Açaí ' || :i), :i * 1.25, "
      "'nota ' || :i); i = i + 1; end end");
  provider::DataSetProvider p("dspPT", "select ID, NOME, VALOR from PT order by ID", 0);
  for (int count : {-1, 0, 1, 1023, 1024, 1025, 2048, 2049, 2599, 2600, 5000}) {
    const packet::Table t = Fetch(p, "", count);
    // A negative count means all rows; any other is capped by the rows there are, so 5000 gives
    // 2600.
    const int expected = count < 0 ? 2600 : std::min(count, 2600);
    ASSERT_EQ(t.RowCount(), static_cast<std::size_t>(expected)) << count;
    for (int r = 0; r < expected; ++r) {
      const int id = r + 1;
      ASSERT_EQ(t.Get(r, 0), Value(std::int64_t{id})) << count;
      ASSERT_EQ(t.Get(r, 1), id % 7 == 0 ? Value{} : Value("Açaí " + std::to_string(id))) << count;
      // numeric(15,2) stores ID times 1.25 exactly: ID 3 is 3.75, which is Decimal 375 with scale
      // 2.
      ASSERT_EQ(t.Get(r, 2), Value(packet::Decimal{id * 125LL, 2})) << count;
    }
  }
  provider::DataSetProvider withBlobs("dspPT", "select ID, OBS from PT order by ID", -1);
  const packet::Table b = Fetch(withBlobs);
  ASSERT_EQ(b.RowCount(), 2600u);
  EXPECT_EQ(b.Get(2599, 1), Value(std::string("nota 2600")));
  // Rows of about 120 KB each: a block holds two of them.
  provider::DataSetProvider wide(
      "dspPT", "select ID, cast(NOME as varchar(30000)) A, cast(NOME as varchar(30000)) B from PT order by ID", 0);
  // Row index 19 is ID 20, and column B repeats its NOME.
  const packet::Table w = Fetch(wide, "", 21);
  ASSERT_EQ(w.RowCount(), 21u);
  EXPECT_EQ(w.Get(19, 2), Value(std::string("Açaí 20")));
  // 1 / (ID - 2100) divides by zero only at ID 2100, far past the first rows, so the error arises
  // while later rows are being fetched.
  provider::DataSetProvider failing("dspPT", "select ID, 1 / (ID - 2100) from PT order by ID", 0);
  try {
    Fetch(failing);
    ADD_FAILURE() << "a division by zero at row 2100 was not reported";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("divide by zero"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Fetch(p, "", 3).RowCount(), 3u);  // the connection is still good
}

}  // namespace
}  // namespace qor::test
