#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ServerCopy.h"
#include "ServerProcess.h"
#include "TestEnv.h"
#include "platform/db/DbFixture.h"
#include "host/uMain.h"
#include "platform/db/Connection.h"
#include "platform/packet/DataPacket.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

TEST(VerificacaoFirebird, EachBranchGivesItsMessage) {
  const std::string versao = "Você está com a versão 3.0.11 do Firebird instalada. Para que o tirel funcione "
                             "você deve ter a versão 2.5.1 do Firebird.";
  const std::string classic =
      "O Firebird não está instalado em modo Classic. Apenas o modo Classic é compatível com o Tirel.";
  const std::string guardian = "O Firebird Guardian está instalado e rodando. Provavelmente há outra "
                               "instalação do Firebird ativa! Remova versões anteriores do Firebird.";
  struct Case {
    host::TAmbienteFirebird ambiente;
    std::string mensagem;
  } cases[] = {
      {{"2.5.1", false, false, false, false}, ""},
      {{"2.5.1", true, false, false, false}, ""},
      {{"3.0.11", false, true, false, false}, versao},
      {{"3.0.11", true, true, false, false}, ""},
      {{"3.0.11", true, false, true, false}, classic},
      {{"3.0.11", true, false, false, true}, guardian},
      {{"3.0.11", true, false, true, true}, classic},  // the first condition ends the start
      {{"3.0.11", true, true, true, true}, ""},       // with the marker, processes don't matter
      {{"2.5.1", false, false, true, false}, classic},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::MensagemVerificacaoFirebird(c.ambiente), c.mensagem)
        << c.ambiente.versao << " " << c.ambiente.pastaClienteExiste << c.ambiente.marcadorFb3Existe
        << c.ambiente.servidorNaoClassic << c.ambiente.guardian;
}

// A listening socket on loopback that tells whether anyone connected to it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int Port() const { return port_; }
  bool SomeoneConnected() const {
    const int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ServiceStart : public ServerCopy {
 protected:
  std::string EngineVersion() {
    auto c = OpenFixtureDatabase();
    auto tr = c->StartTransaction();
    auto q = tr.Query("select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from rdb$database");
    q.Next();
    return q.GetString(0);
  }
};

TEST_F(ServiceStart, AnUnwritableFolderLogsOnceAndConnectsNowhere) {
  Listener database;
  std::ofstream(home_ / "ServidorQOR.ini") << "[SERVER]\nIP_DNS=127.0.0.1/" << database.Port()
                                           << "\nDATABASE=/x.fdb\n";
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  ServerProcess server(binary_, home_, /*asNobody=*/true);
  EXPECT_EQ(server.Wait(20s), 1) << server.Stderr();
  const std::string expected = "A pasta '" + home_.string() + "/' está sem permissão de gravação: Cannot create file \"" +
                               (home_ / "writetest.tmp").string() + "\". Permission denied";
  EXPECT_EQ(CountOf(server.Stderr(), expected), 1u) << server.Stderr();
  EXPECT_EQ(CountOf(server.Stderr(), "está sem permissão"), 1u) << server.Stderr();
  EXPECT_FALSE(database.SomeoneConnected());
  EXPECT_FALSE(std::filesystem::exists(home_ / "logerr.xml"));
}

TEST_F(ServiceStart, AWrongVersionWithoutTheClientFolderEndsTheProcess) {
  WriteIni("BDCLI_FOLDER=" + (home_ / "no-such-folder").string() + "\n");
  ServerProcess server(binary_, home_);
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
  const std::string expected = "Você está com a versão " + EngineVersion() +
                               " do Firebird instalada. Para que o tirel funcione você deve ter a versão 2.5.1 do Firebird.\n";
  EXPECT_EQ(Logged(), expected);
  EXPECT_TRUE(std::filesystem::exists(home_ / "writetest.tmp"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "infos.xml"));
}

TEST_F(ServiceStart, ServerAndGuardianProcessesWithoutTheMarkerEndTheProcess) {
  // A process with a name of our choosing stands for the Firebird server or the Guardian.
  const auto fake = dir_.Path() / "FakeFbProc";
  std::filesystem::copy_file("/bin/sleep", fake);
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    execl(fake.c_str(), fake.c_str(), "30", static_cast<char*>(nullptr));
    _exit(1);
  }
  std::filesystem::create_directory(home_ / "bdcli");
  struct Case {
    const char* settings;
    const char* message;
  } cases[] = {
      {"FB_SERVER_PROCESSES=nothing-like-this;fakefbproc\nFB_GUARDIAN_PROCESSES=none\n",
       "O Firebird não está instalado em modo Classic. Apenas o modo Classic é compatível com o Tirel.\n"},
      {"FB_SERVER_PROCESSES=none\nFB_GUARDIAN_PROCESSES=FAKEFBPROC\n",
       "O Firebird Guardian está instalado e rodando. Provavelmente há outra instalação do Firebird ativa! "
       "Remova versões anteriores do Firebird.\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_ / "logerr.xml");
    WriteIni("BDCLI_FOLDER=" + (home_ / "bdcli").string() + "\n" + c.settings);
    ServerProcess server(binary_, home_);
    EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
    EXPECT_EQ(Logged(), c.message);
  }
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

TEST_F(ServiceStart, StartsWritesTheSnapshotEverySecondAndStopsOnSigterm) {
  WriteIni(ClientFolder());
  ServerProcess server(binary_, home_);
  const auto infos = home_ / "infos.xml";
  ASSERT_TRUE(server.WaitFor([&] { return std::filesystem::exists(infos); }, 15s)) << server.Stderr();
  EXPECT_TRUE(std::filesystem::exists(home_ / "writetest.tmp"));
  const auto first = std::filesystem::last_write_time(infos);
  EXPECT_TRUE(server.WaitFor([&] { return std::filesystem::last_write_time(infos) != first; }, 5s));
  EXPECT_EQ(packet::LoadFromFile(infos).RowCount(), 1u);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
  EXPECT_NE(server.Stderr().find("SIGTERM received, stopping"), std::string::npos);
  EXPECT_EQ(Logged(), "");
}

TEST_F(ServiceStart, ACopyReadsTheIniFileOfItsOwnName) {
  WriteIni(ClientFolder());
  // A renamed copy, and a symbolic link to it: the link runs the copy, whose folder and name the
  // server takes (as for its program folder), not the link's.
  std::filesystem::copy_file(binary_, dir_.Path() / "outroservidor");
  std::filesystem::create_symlink(dir_.Path() / "outroservidor", dir_.Path() / "atalho");
  const unsigned short portaOriginal = WritePorts("servidorqor");
  const unsigned short portaCopia = WritePorts("outroservidor");
  WritePorts("atalho");
  struct Case {
    std::filesystem::path binary;
    unsigned short port;
  } cases[] = {{binary_, portaOriginal}, {dir_.Path() / "outroservidor", portaCopia}, {dir_.Path() / "atalho", portaCopia}};
  for (const auto& c : cases) {
    ServerProcess server(c.binary, home_);
    EXPECT_TRUE(server.WaitFor([&] { return server.Stderr().find("started") != std::string::npos; }, 20s))
        << server.Stderr();
    EXPECT_NE(server.Stderr().find("started; TCP on port " + std::to_string(c.port) + ","), std::string::npos)
        << c.binary << "\n" << server.Stderr();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
  }
}

TEST_F(ServiceStart, AnUnreachableDatabaseReportsNotStartedWithoutALogEntry) {
  std::ofstream(home_ / "ServidorQOR.ini") << "[SERVER]\nIP_DNS=" << FbHost()
                                           << "\nDATABASE=/nonexistent/base.fdb\nDB_PASSWORD=" << FbPassword() << "\n";
  ServerProcess server(binary_, home_);
  EXPECT_EQ(server.Wait(20s), 1);
  EXPECT_NE(server.Stderr().find("not started: I/O error"), std::string::npos) << server.Stderr();
  EXPECT_EQ(Logged(), "");
}

}  // namespace
}  // namespace qor::test
