// The invoice-notice methods of TEFMetodos through the in-process server: the list is empty while
// no worker runs; once the first main module has started the worker, the list comes from the
// notice service (https_peer.py on loopback) and a refresh request asks the service again.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "ConsoleFixture.h"
#include "fixtures/HttpPeer.h"
#include "platform/db/DbFixture.h"
#include "web/uThreadFluvia.h"

namespace qor::test {
namespace {

namespace json = boost::json;

std::string RoteiroFluvia() {
  json::object r{{"path", "/avisoNovasNotas.php"}, {"status", 200}, {"body", "1234,3\r\n1250,0\r\n"}};
  return json::serialize(json::array{r});
}

class FluviaMetodos : public ConsoleServer {
 protected:
  std::string ExtraServer() override { return "[VENDOR]\nFLUVIA_URL=" + peer_.Url("") + "\n"; }

  json::array Chama(const char* metodo) { return console_.Call("TEFMetodos", metodo); }

  HttpPeer peer_{{.script = RoteiroFluvia()}};
};

TEST_F(FluviaMetodos, TheListAndTheRefreshGoThroughTheWorkerTheFirstMainModuleStarted) {
  ASSERT_EQ(web::ThreadFluvia(), nullptr) << "another test of this process started the worker";
  EXPECT_EQ(Chama("GetListaEmpresasFluvia"), json::array{""});
  EXPECT_EQ(Chama("SetExecutarGetListaEmpresasFluvia"), json::array{});

  // The worker asks for the client code of TPERSONALIZACAO's single row.
  auto admin = OpenFixtureDatabase();
  const bool inserida = admin->Execute(
      "insert into TPERSONALIZACAO (BDCODIGO) select 1 from rdb$database "
      "where not exists (select 1 from TPERSONALIZACAO)") == 1;
  std::int64_t codigo = 0;
  {
    auto tr = admin->StartTransaction();
    auto q = tr.Query("select first 1 BDCODIGO from TPERSONALIZACAO");
    ASSERT_TRUE(q.Next());
    codigo = q.GetInt64(0);
  }
  ASSERT_GT(codigo, 0) << "the fixture's client code must be positive for the worker to ask";

  web::RegistraThreadFluvia();
  console_.Call("TQOR", "AS_GetProviderNames");
  auto* fluvia = web::ThreadFluvia();
  ASSERT_NE(fluvia, nullptr);
  EXPECT_TRUE(Eventually([&] { return Chama("GetListaEmpresasFluvia") == json::array{"[1234,3]"}; }));
  ASSERT_EQ(peer_.RequestCount(), 1);
  EXPECT_EQ(json::parse(peer_.Request(1)).at("path"),
            json::value("/avisoNovasNotas.php?clienteId=" + std::to_string(codigo)));

  EXPECT_EQ(Chama("SetExecutarGetListaEmpresasFluvia"), json::array{});
  EXPECT_TRUE(Eventually([&] { return fluvia->FimExecute(); }));
  EXPECT_EQ(peer_.RequestCount(), 2);
  EXPECT_EQ(Chama("GetListaEmpresasFluvia"), json::array{"[1234,3]"});

  // The registry keeps the worker for the process; its thread ends with the test.
  fluvia->Para();
  if (inserida) admin->Execute("delete from TPERSONALIZACAO");
}

}  // namespace
}  // namespace qor::test
