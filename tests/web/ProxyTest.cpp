// The proxy in force read from TPROXY in the fixture database.
#include <gtest/gtest.h>

#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "web/Proxy.h"

namespace qor::test {
namespace {

// The table is emptied before and after so other rows cannot decide the result; a row with
// BDUSAPROXY 'False' is skipped, and the host loses every blank, inner ones included.
TEST(Proxy, TheFirstRowInForceWithItsHostWithoutBlanks) {
  auto db = OpenFixtureDatabase();
  db->Execute("delete from TPROXY");
  // Each lookup runs in its own transaction, so it sees the rows inserted before it.
  const auto proxy = [&] {
    auto tr = db->StartTransaction();
    return web::ProxyEmVigor(tr);
  };
  db->Execute("insert into TPROXY (BDUSAPROXY, BDHOST, BDPORTA, BDUSERNAME, BDPASSWORD) values ('False', 'x', 1, 'u', 'p')");
  EXPECT_FALSE(proxy()) << "a row not in force: connect directly";
  db->Execute("insert into TPROXY (BDUSAPROXY, BDHOST, BDPORTA, BDUSERNAME, BDPASSWORD) "
              "values ('true', ' proxy. escritorio.local ', 3128, 'usuario.proxy', 'senha.proxy')");
  const auto p = proxy();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "proxy.escritorio.local");
  EXPECT_EQ(p->port, 3128);
  EXPECT_EQ(p->user, "usuario.proxy");
  EXPECT_EQ(p->password, "senha.proxy");
  db->Execute("delete from TPROXY");
}

}  // namespace
}  // namespace qor::test
