/*
 * Checks how TUtilitarioServidorQOR opens the database from the settings in ServidorQOR.ini: the
 * FailureLatch on its own, NomeBanco joining host and path, and ConnectDB against the test server.
 * The ConnectDB fixture points the program folder at a fresh temporary directory, so each test
 * writes the INI it needs. It also clears the process-wide latch from LatchFalha before and after
 * each test, since one failed connect would otherwise refuse the next test's attempt. ConnectDB
 * either returns true with the connection open, returns false while the latch holds, or throws
 * db::DbError when the attempt itself fails.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "host/Configuracao.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "platform/db/Error.h"

namespace qor::host {
namespace {

using namespace std::chrono_literals;

// IsSet is true only while now is before the set time plus the period: with t0 and 30s, t0+29s is
// still refused and t0+30s is let through, so the boundary itself is open.
TEST(FailureLatch, RefusesForThePeriodThenLetsThrough) {
  FailureLatch latch;
  const auto t0 = FailureLatch::Clock::now();
  EXPECT_FALSE(latch.IsSet(t0, 30s));
  latch.Set(t0);
  EXPECT_TRUE(latch.IsSet(t0, 30s));
  EXPECT_TRUE(latch.IsSet(t0 + 29s, 30s));
  EXPECT_FALSE(latch.IsSet(t0 + 30s, 30s));
  EXPECT_FALSE(latch.IsSet(t0, 0s));  // a period of 0 disables the latch
  latch.Clear();
  EXPECT_FALSE(latch.IsSet(t0, 30s));
}

// The colon is left out only when the host is empty and the path is not; two empty strings still
// give ":", which the absent-INI test below expects.
TEST(NomeBanco, JoinsHostAndPath) {
  struct Case {
    const char* ip;
    const char* db;
    const char* name;
  } cases[] = {
      {"srv", "d:\\dados\\base.fdb", "srv:d:\\dados\\base.fdb"},
      {"", "", ":"},
      {"", "/var/lib/qor/base.fdb", "/var/lib/qor/base.fdb"},  // embedded engine
      {"srv", "", "srv:"},
      {"localhost/3051", "/data/x.fdb", "localhost/3051:/data/x.fdb"},
  };
  for (const auto& c : cases) EXPECT_EQ(TUtilitarioServidorQOR::NomeBanco(c.ip, c.db), c.name);
}

class ConnectDB : public ::testing::Test {
 protected:
  // Redirecting the program folder makes the ServidorQOR.ini written by WriteIni the one ConnectDB
  // reads.
  void SetUp() override {
    DefinePastaPrograma(dir_.Path());
    TUtilitarioServidorQOR::LatchFalha().Clear();
  }
  void TearDown() override { TUtilitarioServidorQOR::LatchFalha().Clear(); }
  void WriteIni(const std::string& text) { std::ofstream(dir_.Path() / "ServidorQOR.ini") << text; }
  // FixtureDatabase is host:path, split at the first colon into IP_DNS and DATABASE, so a path
  // that itself has a colon stays whole; DB_RETRY_SECONDS sets how long the latch refuses after a
  // failure.
  void WriteGoodIni(int retrySeconds) {
    const std::string db = test::FixtureDatabase();
    const auto colon = db.find(':');
    WriteIni("[SERVER]\nIP_DNS=" + db.substr(0, colon) + "\nDATABASE=" + db.substr(colon + 1) +
             "\nDB_PASSWORD=" + test::FbPassword() + "\nDB_RETRY_SECONDS=" + std::to_string(retrySeconds) + "\n");
  }
  test::TempDir dir_;
};

// The session must be SYSDBA with role QOR+ and character set WIN1252, on a 3.x engine over TCP,
// all read from the monitoring row of the current attachment.
TEST_F(ConnectDB, OpensWithTheSuiteLoginRoleAndCharacterSet) {
  WriteGoodIni(30);
  db::Connection conn;
  ASSERT_TRUE(TUtilitarioServidorQOR::ConnectDB(conn));
  auto tr = conn.StartTransaction();
  auto c = tr.Query(
      "select current_user, current_role, trim(c.rdb$character_set_name), "
      "rdb$get_context('SYSTEM', 'ENGINE_VERSION'), a.mon$remote_protocol from mon$attachments a "
      "join rdb$character_sets c on c.rdb$character_set_id = a.mon$character_set_id "
      "where a.mon$attachment_id = current_connection");
  ASSERT_TRUE(c.Next());
  EXPECT_EQ(c.GetString(0), "SYSDBA");
  EXPECT_EQ(c.GetString(1), "QOR+");
  EXPECT_EQ(c.GetString(2), "WIN1252");
  EXPECT_EQ(c.GetString(3).substr(0, 2), "3.");
  EXPECT_EQ(c.GetString(4).substr(0, 4), "TCPv");
  c.Close();
  tr.Commit();
  // A second ConnectDB on the same object closes it first and opens it again.
  EXPECT_TRUE(TUtilitarioServidorQOR::ConnectDB(conn));
  EXPECT_TRUE(conn.IsOpen());
}

// With no INI both host and path are empty, so the name is ":" and the open throws, leaving the
// connection closed.
TEST_F(ConnectDB, AbsentIniGivesColonAndFails) {
  EXPECT_EQ(TUtilitarioServidorQOR::ParametrosConexao().database, ":");
  EXPECT_EQ(TUtilitarioServidorQOR::ParametrosConexao().password, "quillrope");
  db::Connection conn;
  EXPECT_THROW(TUtilitarioServidorQOR::ConnectDB(conn), db::DbError);
  EXPECT_FALSE(conn.IsOpen());
}

// The first failure sets the latch for one second; the next call returns false without contacting
// the server although the INI is now good, and after the wait the same object connects.
TEST_F(ConnectDB, AFailureRefusesAtOnceThenRecoversAfterThePeriod) {
  WriteIni("[SERVER]\nIP_DNS=" + test::FbHost() + "\nDATABASE=/nonexistent/base.fdb\nDB_PASSWORD=" +
           test::FbPassword() + "\nDB_RETRY_SECONDS=1\n");
  db::Connection first;
  EXPECT_THROW(TUtilitarioServidorQOR::ConnectDB(first), db::DbError);
  WriteGoodIni(1);  // the database is back, but the latch holds for a second
  db::Connection second;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(TUtilitarioServidorQOR::ConnectDB(second));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);  // refused without trying
  EXPECT_FALSE(second.IsOpen());
  // 1100 ms leaves 100 ms of slack past the one-second boundary where IsSet turns false.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(TUtilitarioServidorQOR::ConnectDB(second));
  EXPECT_TRUE(second.IsOpen());
}

TEST_F(ConnectDB, WrongPasswordSettingFailsWithTheServersText) {
  const std::string db = test::FixtureDatabase();
  const auto colon = db.find(':');
  WriteIni("[SERVER]\nIP_DNS=" + db.substr(0, colon) + "\nDATABASE=" + db.substr(colon + 1) +
           "\nDB_PASSWORD=not-the-password\n");
  db::Connection conn;
  try {
    TUtilitarioServidorQOR::ConnectDB(conn);
    // Reached only if ConnectDB returned instead of throwing, whether it gave true or false.
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("Your user name and password are not defined"), std::string::npos);
  }
}

// The database is created with no host, and the QOR+ role is made because ConnectDB logs in with
// that role; the inner scope ends creator's lifetime before ConnectDB opens the same file.
TEST_F(ConnectDB, EmptyHostOpensThePathWithTheEmbeddedEngine) {
  const std::string path = (dir_.Path() / "demo.fdb").string();
  {
    db::ConnectParams p;
    p.database = path;
    p.user = "SYSDBA";
    db::Connection creator;
    creator.Create(p);
    creator.Execute("create role \"QOR+\"");
  }
  WriteIni("[SERVER]\nIP_DNS=\nDATABASE=" + path + "\n");
  db::Connection conn;
  ASSERT_TRUE(TUtilitarioServidorQOR::ConnectDB(conn));
  // The bare path, showing no host prefix was added for the embedded engine.
  EXPECT_EQ(conn.DatabaseName(), path);
  conn.Drop();
}

}  // namespace
}  // namespace qor::host
