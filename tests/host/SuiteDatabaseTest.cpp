// What the server requires of the suite database, checked on the fixture schema that the tests and
// the demo use.
#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/db/Connection.h"

namespace qor::test {
namespace {

using db::Value;

// Each test opens its own connection to the fixture database as SYSDBA under the role QOR+, works
// inside one transaction and rolls it back, so the inserted rows never reach the shared fixture.
class SuiteDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    db::ConnectParams p;
    p.database = FixtureDatabase();
    p.user = "SYSDBA";
    p.password = FbPassword();
    p.role = "QOR+";
    conn_.Open(p);
  }
  // Prepares the statement and runs it once, returning the values of the row it yields; the tests
  // compare the whole vector, so a one-column result is a one-element vector.
  std::vector<Value> Row(db::Transaction& tr, const std::string& sql, const std::vector<Value>& params = {}) {
    auto st = tr.Prepare(sql);
    return st.Execute(tr, params);
  }
  db::Connection conn_;
};

// With a filter, maxqor returns the greatest BDCODEMP of the matching rows, and 0 when no row
// matches: the range 9000..9005 holds only 9001, and nothing passes 999999.
TEST_F(SuiteDatabase, MaxqorGivesTheGreatestKeyUnderTheFilterOrZero) {
  auto tr = conn_.StartTransaction();
  tr.Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values (9001, 'Teste Máx')");
  tr.Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values (9007, 'Teste Máx 2')");
  struct Case {
    const char* filter;
    std::int64_t expected;
  } cases[] = {
      {"BDCODEMP between 9000 and 9010", 9007},
      {"BDCODEMP between 9000 and 9005", 9001},
      {"BDCODEMP > 999999", 0},
  };
  for (const auto& c : cases) {
    auto row = Row(tr, "select bdresult from maxqor(?, ?, ?, ?)",
                   {std::string("BDCODEMP"), std::string("BDCODEMP"), std::string(c.filter), std::string("TEMPRESAS")});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], Value(c.expected)) << c.filter;
  }
  // Here the second and third arguments are empty and the whole table counts; the two rows
  // inserted above are seen inside the same transaction, so the result is at least 9007.
  auto all = Row(tr, "select bdresult from maxqor('BDCODEMP', '', '', 'TEMPRESAS')");
  EXPECT_GE(std::get<std::int64_t>(all[0]), 9007);
  tr.Rollback();
}

TEST_F(SuiteDatabase, TemporaryTablesAreClearedAndTheContextAnswers) {
  auto tr = conn_.StartTransaction();
  tr.Execute("insert into TMP_EMPRESAS_SELECIONADAS (BDCODEMP) values (1)");
  // The procedure empties the temporary table inside the still-open transaction, so the count
  // right after it must be 0.
  tr.Execute("execute procedure CLEARALLGLOBALTEMPORARYTABLE");
  EXPECT_EQ(Row(tr, "select count(*) from TMP_EMPRESAS_SELECIONADAS"), std::vector<Value>{std::int64_t{0}});
  auto version = Row(tr, "select RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') as VERSAO_FIREBIRD from rdb$database");
  // The suite needs engine major version 3; for example "3.0.10" gives "3.".
  EXPECT_EQ(std::get<std::string>(version[0]).substr(0, 2), "3.");
  EXPECT_EQ(Row(tr, "select current_role from rdb$database"), std::vector<Value>{std::string("QOR+")});
  EXPECT_EQ(Row(tr, "select BDRETORNO from RETIRA_ACENTO('Ação São João')"),
            std::vector<Value>{std::string("Acao Sao Joao")});
  tr.Rollback();
}

}  // namespace
}  // namespace qor::test
