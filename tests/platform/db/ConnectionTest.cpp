/*
 * Runs db::Connection against a Firebird server. DbTypes creates ALLTYPES, one column of each
 * supported type, once per suite; its tests read column descriptions and round-trip values, NULLs,
 * text parameters, large blobs and WIN1252 storage through it. DbStatements creates T and a CHILD
 * table with a foreign key to it, and clears both before each test. Its tests cover transactions,
 * error contents, execute blocks, prepared statements, misuse and cancelling from another thread.
 * DbConnect tests use no fixture: they cover failing opens and an embedded database made in a
 * temporary folder.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <ibase.h>

#include "DbFixture.h"
#include "platform/db/Connection.h"
#include "platform/db/Error.h"

namespace qor::test {
namespace {

using db::ColumnType;
using db::Value;

class DbTypes : public DbFixture {
 protected:
  // Runs once for the suite on a connection of its own, so ALLTYPES exists before any test uses
  // conn_; each test deletes the rows it needs gone.
  static void SetUpTestSuite() {
    DbFixture::SetUpTestSuite();
    db::Connection c;
    c.Open(params_);
    c.Execute(
        "create table ALLTYPES ("
        " ID integer not null primary key,"
        " C_SMALL smallint, C_INT integer, C_BIG bigint,"
        " C_NUM152 numeric(15,2), C_NUM184 numeric(18,4), C_DEC93 decimal(9,3), C_NUM41 numeric(4,1),"
        " C_DOUBLE double precision, C_FLOAT float,"
        " C_DATE date, C_TIME time, C_TS timestamp,"
        " C_CHAR char(10), C_VARCHAR varchar(100),"
        " C_TEXTBLOB blob sub_type text, C_BINBLOB blob sub_type binary,"
        " C_BOOL boolean, C_OCTETS varchar(8) character set octets)");
  }
};

TEST_F(DbTypes, DescribesEveryColumnType) {
  auto tr = conn_.StartTransaction();
  auto cursor = tr.Query("select * from ALLTYPES");
  struct Expect {
    const char* name;
    ColumnType type;
    int scale;
  } expected[] = {
      {"ID", ColumnType::Integer, 0},       {"C_SMALL", ColumnType::SmallInt, 0},
      {"C_INT", ColumnType::Integer, 0},    {"C_BIG", ColumnType::BigInt, 0},
      {"C_NUM152", ColumnType::Numeric, 2}, {"C_NUM184", ColumnType::Numeric, 4},
      {"C_DEC93", ColumnType::Numeric, 3},  {"C_NUM41", ColumnType::Numeric, 1},
      {"C_DOUBLE", ColumnType::Double, 0},  {"C_FLOAT", ColumnType::Float, 0},
      {"C_DATE", ColumnType::Date, 0},      {"C_TIME", ColumnType::Time, 0},
      {"C_TS", ColumnType::Timestamp, 0},   {"C_CHAR", ColumnType::Char, 0},
      {"C_VARCHAR", ColumnType::VarChar, 0}, {"C_TEXTBLOB", ColumnType::TextBlob, 0},
      {"C_BINBLOB", ColumnType::BinaryBlob, 0}, {"C_BOOL", ColumnType::Boolean, 0},
      {"C_OCTETS", ColumnType::VarChar, 0},
  };
  // Columns are compared by position, so their order must follow the order of the create table:
  // index 13 is C_CHAR, 14 C_VARCHAR, 15 to 18 the two blobs, the boolean and the octets column.
  ASSERT_EQ(cursor.ColumnCount(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& c = cursor.Columns()[i];
    EXPECT_EQ(c.name, expected[i].name);
    EXPECT_EQ(c.type, expected[i].type) << c.name;
    EXPECT_EQ(c.scale, expected[i].scale) << c.name;
    EXPECT_EQ(c.relation, "ALLTYPES");
  }
  // charLength is the declared length in characters: 10 for char(10), 100 for varchar(100).
  EXPECT_EQ(cursor.Columns()[13].charLength, 10u);
  EXPECT_EQ(cursor.Columns()[14].charLength, 100u);
  EXPECT_FALSE(cursor.Columns()[0].nullable);
  EXPECT_TRUE(cursor.Columns()[1].nullable);
  // C_OCTETS is described as VarChar but still counts as binary, as the binary blob does; the text
  // blob does not.
  EXPECT_TRUE(cursor.Columns()[18].IsBinary());
  EXPECT_TRUE(cursor.Columns()[16].IsBinary());
  EXPECT_FALSE(cursor.Columns()[15].IsBinary());
}

TEST_F(DbTypes, EveryTypeRoundTripsThroughParametersAndNulls) {
  // One value per column in table order; every integer column takes an int64.
  // Decimal{-123456789012345, 2} is -1234567890123.45.
  const std::vector<Value> row = {
      std::int64_t{1},
      std::int64_t{-32768},
      std::int64_t{2147483647},
      std::int64_t{-9223372036854775807LL},
      db::Decimal{-123456789012345, 2},
      db::Decimal{99999999999999LL, 4},
      db::Decimal{123456789, 3},
      db::Decimal{-9999, 1},
      3.141592653589793,
      1.5,
      db::Date{2016, 12, 11},
      db::Time{12, 34, 56, 1234},
      db::Timestamp{{1999, 2, 28}, {23, 59, 59, 9999}},
      std::string("Ação"),
      std::string("São João d'Él-Rei €"),
      std::string("texto longo ç"),
      db::Bytes{std::string("\x00\x01\xFF\xFE", 4)},
      true,
      db::Bytes{std::string("\x00\x80\xFF", 3)},
  };
  {
    auto tr = conn_.StartTransaction();
    tr.Execute("delete from ALLTYPES");
    tr.Execute("insert into ALLTYPES values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", row);
    // Default-built Values are NULL, as the IsNull checks on the second row show; only ID gets a
    // value, 2.
    std::vector<Value> nulls(row.size());
    nulls[0] = std::int64_t{2};
    tr.Execute("insert into ALLTYPES values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", nulls);
    tr.Commit();
  }
  auto tr = conn_.StartTransaction();
  auto cursor = tr.Query("select * from ALLTYPES order by ID");
  ASSERT_TRUE(cursor.Next());
  for (std::size_t i = 0; i < row.size(); ++i) {
    Value v = cursor.GetValue(i);
    // C_CHAR is char(10), so the 4 characters of "Ação" come back followed by 6 spaces.
    if (i == 13) {  // CHAR keeps its padding
      EXPECT_EQ(std::get<std::string>(v), "Ação      ");
      continue;
    }
    EXPECT_EQ(v, row[i]) << cursor.Columns()[i].name << " = " << db::ToText(v);
  }
  EXPECT_EQ(cursor.GetInt64(4), -1234567890123);  // rounded half away from zero: -...0123.45
  EXPECT_DOUBLE_EQ(cursor.GetDouble(4), -1234567890123.45);
  EXPECT_EQ(cursor.GetString(4), "-1234567890123.45");
  // A date read as a string comes back as year-month-day.
  EXPECT_EQ(cursor.GetString(10), "2016-12-11");
  ASSERT_TRUE(cursor.Next());
  EXPECT_EQ(cursor.GetInt64(0), 2);
  for (std::size_t i = 1; i < row.size(); ++i) {
    EXPECT_TRUE(cursor.IsNull(i)) << cursor.Columns()[i].name;
    EXPECT_TRUE(db::IsNull(cursor.GetValue(i)));
  }
  EXPECT_THROW(cursor.GetInt64(1), db::DbError);  // a NULL has no number
  EXPECT_FALSE(cursor.Next());
}

TEST_F(DbTypes, TextParametersConvertToTheDeclaredType) {
  auto tr = conn_.StartTransaction();
  tr.Execute("delete from ALLTYPES");
  // Text goes to an integer, a numeric and a date column, and an int64 goes to a varchar: "12.5"
  // becomes Decimal{1250, 2}, and 42 reads back as "42".
  const std::vector<Value> row = {std::string("7"), std::string("12.5"), std::string("2024-02-29"),
                                  std::int64_t{42}};
  tr.Execute("insert into ALLTYPES (ID, C_NUM152, C_DATE, C_VARCHAR) values (?,?,?,?)", row);
  auto cursor = tr.Query("select ID, C_NUM152, C_DATE, C_VARCHAR from ALLTYPES");
  ASSERT_TRUE(cursor.Next());
  EXPECT_EQ(cursor.GetInt64(0), 7);
  EXPECT_EQ(cursor.GetDecimal(1), (db::Decimal{1250, 2}));
  EXPECT_EQ(cursor.GetDate(2), (db::Date{2024, 2, 29}));
  EXPECT_EQ(cursor.GetString(3), "42");
}

TEST_F(DbTypes, BlobsLargerThanOneSegmentRoundTrip) {
  std::string text;
  while (text.size() < 200 * 1024) text += "Linha com acentuação: ação, pão, €uro. ";
  std::string binary;
  for (int i = 0; i < 150 * 1024; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
  auto tr = conn_.StartTransaction();
  tr.Execute("delete from ALLTYPES");
  const std::vector<Value> params = {std::int64_t{1}, text, db::Bytes{binary}};
  tr.Execute("insert into ALLTYPES (ID, C_TEXTBLOB, C_BINBLOB) values (?,?,?)", params);
  auto cursor = tr.Query("select C_TEXTBLOB, C_BINBLOB, octet_length(C_TEXTBLOB) from ALLTYPES");
  ASSERT_TRUE(cursor.Next());
  EXPECT_EQ(cursor.GetString(0), text);
  EXPECT_EQ(cursor.GetBytes(1), binary);
  // Stored as WIN1252: one byte for each accented letter and for the euro sign.
  std::size_t win1252 = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++win1252;
  EXPECT_EQ(cursor.GetInt64(2), static_cast<std::int64_t>(win1252));
}

TEST_F(DbTypes, AccentedTextIsStoredAsWin1252) {
  auto tr = conn_.StartTransaction();
  tr.Execute("delete from ALLTYPES");
  const std::vector<Value> params = {std::string("Ação €")};
  tr.Execute("insert into ALLTYPES (ID, C_VARCHAR) values (1, ?)", params);
  tr.Execute("insert into ALLTYPES (ID, C_VARCHAR) values (2, 'Ação €')");  // literal in SQL text
  auto cursor = tr.Query(
      "select C_VARCHAR, cast(C_VARCHAR as varchar(100) character set octets) from ALLTYPES order by ID");
  for (int row = 0; row < 2; ++row) {
    ASSERT_TRUE(cursor.Next());
    EXPECT_EQ(cursor.GetString(0), "Ação €");
    // Six characters are stored as six bytes: each accented letter and the euro sign take one
    // byte.
    EXPECT_EQ(cursor.GetBytes(1), "A\xE7\xE3o \x80");
  }
}

class DbStatements : public DbFixture {
 protected:
  static void SetUpTestSuite() {
    DbFixture::SetUpTestSuite();
    db::Connection c;
    c.Open(params_);
    c.Execute("create table T (ID integer not null constraint PK_T primary key, NOME varchar(40))");
    c.Execute("create table CHILD (ID integer not null primary key, "
              "T_ID integer constraint FK_CHILD_T references T(ID))");
  }
  // CHILD is cleared before T, because FK_CHILD_T rejects deleting a T row that CHILD still
  // references.
  void SetUp() override {
    DbFixture::SetUp();
    conn_.Execute("delete from CHILD");
    conn_.Execute("delete from T");
  }
  // A fresh transaction for each count; it is dropped on return without a commit, which changes
  // nothing for a read.
  std::int64_t Count() {
    auto tr = conn_.StartTransaction();
    auto c = tr.Query("select count(*) from T");
    c.Next();
    return c.GetInt64(0);
  }
};

TEST_F(DbStatements, TransactionsCommitRollBackAndRollBackWhenDropped) {
  // Execute returns the number of rows it changed.
  EXPECT_EQ(conn_.Execute("insert into T values (1, 'a')"), 1u);
  {
    auto tr = conn_.StartTransaction();
    tr.Execute("insert into T values (2, 'b')");
    tr.Rollback();
    EXPECT_FALSE(tr.IsActive());
  }
  {
    auto tr = conn_.StartTransaction();
    tr.Execute("insert into T values (3, 'c')");
  }  // dropped without commit
  {
    auto tr = conn_.StartTransaction();
    tr.Execute("insert into T values (4, 'd')");
    // Commits row 4 but keeps tr open, so row 5 can go in the same object.
    tr.CommitRetaining();
    tr.Execute("insert into T values (5, 'e')");
    tr.Commit();
  }
  // Rows 1, 4 and 5 remain: 2 was rolled back and 3 went when its transaction was dropped.
  EXPECT_EQ(Count(), 3);
  // Only IDs 4 and 5 match, so 2 rows change.
  EXPECT_EQ(conn_.Execute("update T set NOME = 'x' where ID >= 4"), 2u);
}

TEST_F(DbStatements, ErrorsCarryEveryLineAndTheCodes) {
  conn_.Execute("insert into T values (1, 'a')");
  try {
    conn_.Execute("insert into T values (1, 'again')");
    FAIL() << "duplicate key accepted";
  } catch (const db::DbError& e) {
    // Lines holds each line of the server's error in order, and what() is those lines joined by
    // '\n', as built below.
    ASSERT_GE(e.Lines().size(), 2u);
    EXPECT_EQ(e.Lines()[0], "violation of PRIMARY or UNIQUE KEY constraint \"PK_T\" on table \"T\"");
    EXPECT_EQ(e.Lines()[1], "Problematic key value is (\"ID\" = 1)");
    std::string joined;
    for (const auto& l : e.Lines()) joined += (joined.empty() ? "" : "\n") + l;
    EXPECT_EQ(std::string(e.what()), joined);
    EXPECT_TRUE(e.HasCode(isc_unique_key_violation));
    // For a unique key violation the server gives SQLCODE -803 and SQLSTATE 23000.
    EXPECT_EQ(e.SqlCode(), -803);
    EXPECT_EQ(e.SqlState(), "23000");
  }
  try {
    conn_.Execute("insert into CHILD values (1, 99)");
    FAIL() << "broken foreign key accepted";
  } catch (const db::DbError& e) {
    ASSERT_GE(e.Lines().size(), 2u);
    EXPECT_EQ(e.Lines()[0], "violation of FOREIGN KEY constraint \"FK_CHILD_T\" on table \"CHILD\"");
    EXPECT_EQ(e.Lines()[1], "Foreign key reference target does not exist");
    EXPECT_TRUE(e.HasCode(isc_foreign_key));
  }
  try {
    conn_.Execute("select * from NO_SUCH_TABLE");
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.SqlCode(), -204);
    // Because the lines are joined by '\n', the table name comes on its own line after "Table
    // unknown".
    EXPECT_NE(std::string(e.what()).find("Table unknown\nNO_SUCH_TABLE"), std::string::npos) << e.what();
  }
  // The connection stays usable after errors.
  EXPECT_EQ(Count(), 1);
}

TEST_F(DbStatements, AccentedDataInAnErrorMessageReadsAsUtf8) {
  // The server holds the message as WIN1252; the test reads it through what() to check it comes
  // back as UTF-8.
  conn_.Execute("create exception E_ACENTO 'Operação não permitida'");
  try {
    conn_.Execute("execute block as begin exception E_ACENTO; end");
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("Operação não permitida"), std::string::npos) << e.what();
  }
}

TEST_F(DbStatements, ExecuteBlockAndProcedureOutputs) {
  auto tr = conn_.StartTransaction();
  const std::vector<Value> params = {std::int64_t{3}, std::string("n")};
  // The block's inputs are bound by position, N = 3 and P = 'n', so it inserts IDs 1 to 3 named
  // n1, n2 and n3.
  tr.Execute(
      "execute block (N integer = ?, P varchar(10) = ?) as declare i integer = 0; begin "
      "while (i < N) do begin i = i + 1; insert into T values (:i, :P || :i); end end",
      params);
  auto cursor = tr.Query(
      "execute block returns (TOTAL integer, NOMES varchar(100)) as begin "
      "select count(*), list(NOME, ',') from (select NOME from T order by ID) into TOTAL, NOMES; suspend; end");
  ASSERT_TRUE(cursor.Next());
  // "total" finds the column TOTAL, so IndexOf ignores case.
  EXPECT_EQ(cursor.GetInt64(cursor.IndexOf("total")), 3);
  EXPECT_EQ(cursor.GetString(cursor.IndexOf("NOMES")), "n1,n2,n3");
  cursor.Close();
  auto returning = tr.Prepare("insert into T values (?, ?) returning ID * 10, NOME");
  const std::vector<Value> row = {std::int64_t{9}, std::string("nove")};
  // With a returning clause, Execute gives back the output row: 9 * 10 = 90 and the name.
  auto out = returning.Execute(tr, row);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Value(std::int64_t{90}));
  EXPECT_EQ(out[1], Value(std::string("nove")));
  auto singleton = tr.Prepare("select NOME from T where ID = ?");
  const std::vector<Value> key = {std::int64_t{2}};
  // A select that gives one row returns that row's values from Execute.
  EXPECT_EQ(singleton.Execute(tr, key), std::vector<Value>{std::string("n2")});
}

TEST_F(DbStatements, PreparedStatementsRunManyTimesWithChangingValues) {
  auto tr = conn_.StartTransaction();
  auto insert = tr.Prepare("insert into T values (?, ?)");
  EXPECT_EQ(insert.ParamCount(), 2u);
  const std::string longName(40, 'z');
  for (int i = 1; i <= 50; ++i) {
    const std::vector<Value> row = {std::int64_t{i},
                                    i % 3 == 0 ? Value{} : Value{i % 2 ? longName : std::string("c")}};
    insert.Execute(tr, row);
    EXPECT_EQ(insert.AffectedRows(), 1u);
  }
  auto cursor = tr.Query("select count(*), count(NOME), max(char_length(NOME)) from T");
  ASSERT_TRUE(cursor.Next());
  EXPECT_EQ(cursor.GetInt64(0), 50);
  EXPECT_EQ(cursor.GetInt64(1), 34);
  EXPECT_EQ(cursor.GetInt64(2), 40);
}

TEST_F(DbStatements, MisuseIsReportedClearly) {
  auto tr = conn_.StartTransaction();
  const std::vector<Value> one = {std::int64_t{1}};
  try {
    // Two placeholders but one value: the error gives both counts.
    tr.Execute("insert into T values (?, ?)", one);
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_STREQ(e.what(), "the statement has 2 parameters; 1 were given");
  }
  const std::vector<Value> tooLong = {std::int64_t{1}, std::string(40000, 'x')};
  // 40000 characters do not fit varchar(40).
  EXPECT_THROW(tr.Execute("insert into T values (?, ?)", tooLong), db::DbError);
  auto cursor = tr.Query("select ID from T");
  EXPECT_THROW(cursor.GetInt64(0), db::DbError);  // before the first Next
  // SetUp emptied T, so the first Next finds no row.
  EXPECT_FALSE(cursor.Next());
  EXPECT_THROW(cursor.IndexOf("NOPE"), db::DbError);
}

TEST_F(DbStatements, CancelStopsARunningStatementFromAnotherThread) {
  std::atomic<bool> finished{false};
  std::string failure;
  std::intptr_t code = 0;
  // The worker runs a long block on conn_ while this thread calls Cancel on the same connection.
  std::thread worker([&] {
    try {
      // Counts for minutes unless cancelled.
      conn_.Execute("execute block as declare i bigint = 0; begin "
                    "while (i < 5000000000) do i = i + 1; end");
    } catch (const db::DbError& e) {
      failure = e.what();
      code = e.GdsCode();
    }
    finished = true;
  });
  // The statement may not have reached the server yet: cancel until it ends, for at most 30 s.
  for (int i = 0; i < 300 && !finished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn_.Cancel();
  }
  worker.join();
  // A cancelled statement raises DbError with code isc_cancelled and the server's text.
  EXPECT_EQ(code, isc_cancelled) << failure;
  EXPECT_EQ(failure, "operation was cancelled");
  EXPECT_EQ(Count(), 0);  // and the connection still answers
  conn_.Cancel();         // nothing running: no error
}

TEST(DbConnect, WrongPasswordAndMissingDatabaseFailWithTheServersText) {
  db::Connection c;
  // Correct fixture parameters with only the password changed, so the failure can come only from
  // the login.
  auto p = TestParams(FixtureDatabase());
  p.password = "wrong";
  try {
    c.Open(p);
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("Your user name and password are not defined"), std::string::npos)
        << e.what();
  }
  // A failed Open leaves the connection closed, so the same object is opened again below.
  EXPECT_FALSE(c.IsOpen());
  // A database path on the fixture server where no file exists; the server reports an I/O error.
  p = TestParams(FbHost() + ":" + FbDataDir() + "/missing.fdb");
  try {
    c.Open(p);
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("I/O error"), std::string::npos) << e.what();
  }
  p.charset = "LATIN2";
  EXPECT_THROW(c.Open(p), db::DbError);
}

TEST(DbConnect, EmbeddedEngineOpensABarePath) {
  TempDir dir;
  db::ConnectParams p;
  // A path with no host prefix, unlike the FbHost() form above, is opened by the embedded engine;
  // Create makes the file in the temporary folder.
  p.database = (dir.Path() / "embedded.fdb").string();
  p.user = "SYSDBA";
  db::Connection c;
  c.Create(p);
  c.Execute("create table E (X varchar(10))");
  const std::vector<Value> v = {std::string("pé")};
  c.Execute("insert into E values (?)", v);
  // Closing and opening again shows the row and its accented text were kept in the file.
  c.Close();
  c.Open(p);
  auto tr = c.StartTransaction();
  auto cursor = tr.Query("select X, mon$remote_protocol from E cross join mon$attachments "
                         "where mon$attachment_id = current_connection");
  ASSERT_TRUE(cursor.Next());
  EXPECT_EQ(cursor.GetString(0), "pé");
  EXPECT_TRUE(cursor.IsNull(1));  // no network protocol: in-process
  cursor.Close();
  tr.Commit();
  // Drop removes the database file before TempDir goes.
  c.Drop();
}

}  // namespace
}  // namespace qor::test
