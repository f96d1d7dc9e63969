// Failed logins reach syslog (so the journal, where fail2ban-like tools read) with the address and
// the user, at warning level, never with the password; the console's "logerr.xml" stays free of them.
#include <gtest/gtest.h>

#include "RemoteFixture.h"
#include "WireClient.h"
#include "host/ServerCopy.h"
#include "host/ServerProcess.h"
#include "host/ServiceSinks.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

class LoginLog : public ServerCopy {};

TEST_F(LoginLog, FailedLoginsAreLoggedWithUserAndAddressNeverThePassword) {
  WriteIni(ClientFolder() + "[AUTH]\nMANAGER_PASSWORD=" + os::HashPassword(kSenhaGerente, 1000) +
           "\nCLIENT_PASSWORD=" + os::HashPassword(kSenhaCliente, 1000) + "\n");
  const unsigned short tcp = WritePorts("servidorqor");
  SyslogSink syslog(dir_.Path() / "dev");
  ServerProcess server(binary_, home_, ServerOptions{false, {}, {}, syslog.Folder().string()});
  ASSERT_TRUE(server.WaitFor([&] { return server.Stderr().find("started;") != std::string::npos; }, 20s))
      << server.Stderr();
  const auto http = static_cast<unsigned short>(std::stoi(server.Stderr().substr(server.Stderr().find("HTTP on port ") + 13)));

  const std::string senha = "palavra-secreta-errada";
  {
    WireClient c(tcp);
    EXPECT_EQ(c.Login("GerenciadorQOR", senha, "GerenciadorQOR"), (boost::json::object{{"error", "Authentication failed"}}));
  }
  {
    // A user name cannot pose as another address: it comes after it, quoted.
    WireClient c(tcp);
    EXPECT_EQ(c.Login("x\" from 10.9.8.7", senha, "x"), (boost::json::object{{"error", "Authentication failed"}}));
  }
  EXPECT_EQ(HttpRequest(http, http::verb::get, "/datasnap/rest/DSAdmin/GetPlatformName", BasicAuth("maria", senha)).status,
            401);
  const std::string esperadas[] = {
      "Login failed from 127.0.0.1 (tcp) for user \"GerenciadorQOR\": wrong password",
      "Login failed from 127.0.0.1 (tcp) for user \"x\\\" from 10.9.8.7\": wrong password",
      "Login failed from 127.0.0.1 (http) for user \"maria\": wrong password",
  };
  for (const std::string& linha : esperadas)
    EXPECT_TRUE(server.WaitFor([&] { return syslog.LevelOf(linha) == kSyslogWarning; }, 5s)) << linha << "\n"
                                                                                            << syslog.All();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
  EXPECT_EQ(syslog.All().find(senha), std::string::npos);
  EXPECT_EQ(server.Stderr().find(senha), std::string::npos);
  EXPECT_EQ(Logged().find("Login"), std::string::npos) << Logged();
}

}  // namespace
}  // namespace qor::test
