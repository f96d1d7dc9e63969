// The status console in a real browser: the in-process server with a manager console connected and
// a worker that ran, and tests/remote/console_browser.py driving Debian's headless Chromium against
// it (log in, the snapshot, a second session and a failed call's log line each by the next refresh,
// nothing loaded from elsewhere, a phone's width). QOR_CONSOLE_SCREENSHOT names a PNG to save the
// page to (docs/console.png is made so).
#include <cstdlib>

#include "ConsoleFixture.h"
#include "TrabalhadorDeTeste.h"
#include "fixtures/ChildProcess.h"

namespace qor::test {
namespace {

using ConsoleBrowser = ConsoleServer;

TEST_F(ConsoleBrowser, LogInSeeTheSnapshotASecondSessionAndAFailedCallsLogLine) {
  {
    TrabalhadorDeTeste trabalhador("TesteNavegador");
    ASSERT_TRUE(Eventually([&] { return trabalhador.Finished(); }));
  }
  std::vector<std::string> argv = {kSystemPython,
                                   SourceDir() + "/tests/remote/console_browser.py",
                                   "--http-port=" + std::to_string(Http()),
                                   "--tcp-port=" + std::to_string(Tcp()),
                                   "--manager-password=" + std::string(kSenhaGerente),
                                   "--client-password=" + std::string(kSenhaCliente),
                                   "--worker=TesteNavegador"};
  if (const char* png = std::getenv("QOR_CONSOLE_SCREENSHOT"); png && *png) argv.push_back(std::string("--screenshot=") + png);
  const ProgramOutput browser = RunCapturing(argv, /*mergeStderr=*/true, std::chrono::seconds(100));
  EXPECT_EQ(browser.exitCode, 0) << browser.output;
  EXPECT_NE(browser.output.find("ok: the second session appears at refresh"), std::string::npos) << browser.output;
}

}  // namespace
}  // namespace qor::test
