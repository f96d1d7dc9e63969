// The HR-portal run methods through the real in-process server, before any worker was started.
#include "ConsoleFixture.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

TEST_F(ConsoleServer, TheHrPortalMethodsSayWhenNoWorkerRuns) {
  for (const char* metodo : {"ExecuteKaleo", "ExecuteBaixarKaleo", "ExecuteEnviarKaleo", "ExecuteBloqueioKaleo"}) {
    SCOPED_TRACE(metodo);
    try {
      console_.Call("TRHMetodos", metodo);
      ADD_FAILURE() << "no error";
    } catch (const client::ClientError& e) {
      EXPECT_STREQ(e.what(), "A sincronização com o Kaleo Social não foi iniciada.");
      EXPECT_TRUE(e.FromServer());
    }
  }
}

}  // namespace
}  // namespace qor::test
