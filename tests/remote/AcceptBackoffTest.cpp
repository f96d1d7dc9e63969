// The server run as its own process with few descriptors: when accepting fails for want of them,
// it backs off instead of spinning, logs the streak once, and serves again once they come back.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RemoteFixture.h"
#include "WireClient.h"
#include "host/ServerCopy.h"
#include "host/ServerProcess.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

// User and system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return ticks;
}

class AcceptBackoff : public ServerCopy {};

TEST_F(AcceptBackoff, OutOfDescriptorsTheServerWaitsLogsOnceAndRecovers) {
  WriteIni(ClientFolder() + "[AUTH]\nMANAGER_PASSWORD=" + os::HashPassword(kSenhaGerente, 1000) + "\n");
  const unsigned short port = WritePorts("servidorqor");
  // Soft and hard limit both low, so the server cannot raise its own.
  const auto wrapper = dir_.Path() / "few-descriptors.sh";
  std::ofstream(wrapper) << "#!/bin/sh\nulimit -n 48\nexec " << binary_.string() << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ServerProcess server(wrapper, home_);
  ASSERT_TRUE(server.WaitFor([&] { return server.Stderr().find("started;") != std::string::npos; }, 20s))
      << server.Stderr();

  std::vector<std::unique_ptr<WireClient>> crowd;  // more connections than descriptors left
  for (int i = 0; i < 60; ++i) crowd.push_back(std::make_unique<WireClient>(port));
  // Without descriptors "logerr.xml" cannot be written either: the entry is on standard error.
  ASSERT_TRUE(server.WaitFor([&] { return CountOf(server.Stderr(), "rpc tcp: accept:") == 1; }, 10s))
      << server.Stderr();
  const long before = CpuTicks(server.Pid());
  server.WaitFor([] { return false; }, 1500ms);
  EXPECT_LT(CpuTicks(server.Pid()) - before, 30) << "backing off, not spinning";
  EXPECT_EQ(CountOf(server.Stderr(), "rpc tcp: accept:"), 1u) << server.Stderr();

  crowd.clear();
  ASSERT_TRUE(server.WaitFor(
      [&] {
        WireClient console(port);
        return console.Login("GerenciadorQOR", kSenhaGerente, "GerenciadorQOR").as_object().contains("session");
      },
      30s));
  EXPECT_TRUE(server.WaitFor([&] { return CountOf(server.Stderr(), "accepting connections again") == 1; }, 5s))
      << server.Stderr();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
}

}  // namespace
}  // namespace qor::test
