// scripts/create-db.sh against the test server: an existing database is kept unless --force.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"

namespace qor::test {
namespace {

struct ScriptRun {
  int status = -1;
  std::string output;
};

// Runs the script with the test server's login; standard error is kept with standard output.
ScriptRun CreateDb(const std::string& args) {
  // The password is single-quoted for the shell, and 2>&1 puts the script's errors into the
  // captured output so failing assertions can print them.
  const std::string cmd = "ISC_USER=SYSDBA ISC_PASSWORD='" + FbPassword() + "' " + SourceDir() + "/scripts/create-db.sh " +
                          args + " 2>&1";
  ScriptRun r;
  std::FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  // Reads until fread returns 0 at the end of the pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int status = pclose(p);
  // A script ended by a signal reports -1, which matches none of the expected codes 0, 1 or 2.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The TEMPRESAS row count tells the cases apart: 1 means the inserted row survived, 0 that the
// database was created anew.
std::int64_t Empresas(const std::string& database) {
  db::Connection c;
  c.Open(TestParams(database));
  auto tr = c.StartTransaction();
  auto q = tr.Query("select count(*) from TEMPRESAS");
  q.Next();
  return q.GetInt64(0);
}

TEST(CreateDbScript, KeepsAnExistingDatabaseUnlessForced) {
  const std::string database = PrivateDatabase("createdb");
  ScriptRun first = CreateDb(database);
  ASSERT_EQ(first.status, 0) << first.output;
  {
    db::Connection c;
    c.Open(TestParams(database));
    auto tr = c.StartTransaction();
    tr.Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP) values (1, 'Dados que valem')");
    tr.Commit();
  }
  ScriptRun again = CreateDb(database);
  // Exit code 1 means the database was found and left untouched.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("exists; it is kept (--force drops it and creates it anew)"), std::string::npos)
      << again.output;
  EXPECT_EQ(Empresas(database), 1) << "the data survives";

  ScriptRun forced = CreateDb(database + " --force");
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_EQ(Empresas(database), 0) << "created anew";
  // Exit code 2 covers bad usage: no database argument, or an unknown option.
  EXPECT_EQ(CreateDb("").status, 2);
  EXPECT_EQ(CreateDb(database + " --nope").status, 2);

  // The database is opened once more only to drop it, so it does not remain on the server.
  db::Connection dropper;
  dropper.Open(TestParams(database));
  dropper.Drop();
}

}  // namespace
}  // namespace qor::test
