// A private database on the test server for one test suite: created in SetUpTestSuite, dropped
// in TearDownTestSuite, so suites running in parallel never share tables.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/db/Connection.h"

namespace qor::test {

inline db::ConnectParams TestParams(const std::string& database) {
  db::ConnectParams p;
  p.database = database;
  p.user = "SYSDBA";
  p.password = FbPassword();
  p.charset = "WIN1252";
  return p;
}

// A connection of the test's own to the shared fixture database (to arrange and inspect data).
inline std::unique_ptr<db::Connection> OpenFixtureDatabase() {
  auto c = std::make_unique<db::Connection>();
  c->Open(TestParams(FixtureDatabase()));
  return c;
}

class DbFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    params_ = TestParams(PrivateDatabase(::testing::UnitTest::GetInstance()->current_test_suite()->name()));
    db::Connection creator;
    creator.Create(params_);
  }
  static void TearDownTestSuite() {
    db::Connection dropper;
    dropper.Open(params_);
    dropper.Drop();
  }
  void SetUp() override { conn_.Open(params_); }
  void TearDown() override { conn_.Close(); }

  static inline db::ConnectParams params_;
  db::Connection conn_;
};

}  // namespace qor::test
