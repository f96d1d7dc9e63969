/*
 * Tests how the server executable starts, refuses to start and stops, mostly by running a copy of
 * it as a child process from the ServerCopy fixture. ServiceStart points each run's notification
 * socket and /dev folder at a DatagramSink and a SyslogSink, so a test can check the READY=1 and
 * STOPPING=1 notifications and the syslog level of each message, beside standard error and
 * Logged(). Each test writes the ini files first, starts the process, waits for it to exit or for
 * a condition, and then compares the exit status, the messages and the files left in the program
 * folder. One test calls the Firebird check function directly, with no process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ServerCopy.h"
#include "ServerProcess.h"
#include "ServiceSinks.h"
#include "TestEnv.h"
#include "platform/db/DbFixture.h"
#include "host/uMain.h"
#include "platform/db/Connection.h"
#include "platform/os/PasswordHash.h"
#include "platform/packet/DataPacket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qor::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each case pairs an environment for MensagemVerificacaoFirebird with the message it must return;
// an empty message lets the start go on. The cases fix the order of the checks: {"3.0.11", true,
// false, true, true} expects the Classic message and not the Guardian one, so that check comes
// first, and {"3.0.11", true, true, true, true} expects no message at all.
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
  // The streamed fields name the failing case, since the loop reports no index of its own.
  for (const auto& c : cases)
    EXPECT_EQ(host::MensagemVerificacaoFirebird(c.ambiente), c.mensagem)
        << c.ambiente.versao << " " << c.ambiente.pastaClienteExiste << c.ambiente.marcadorFb3Existe
        << c.ambiente.servidorNaoClassic << c.ambiente.guardian;
}

// A listening socket on loopback that tells whether anyone connected to it.
class Listener {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back. The
  // socket is non-blocking, so SomeoneConnected never waits.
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
  // accept on the non-blocking socket returns at once. A pending connection from the server is
  // taken and closed, and -1 means nobody has connected so far. A later call only sees connections
  // made after it.
  bool SomeoneConnected() const {
    const int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Adds the two sinks to ServerCopy as members built from dir_, so both exist in the test's
// temporary folder before any test body starts a server.
class ServiceStart : public ServerCopy {
 protected:
  // Runs the server as systemd would see it: its notifications and its syslog go to the test.
  ServerProcess Start(bool asNobody = false, std::vector<std::string> args = {}) {
    // Passes the sinks' paths in ServerOptions. Tests that build a ServerProcess themselves skip
    // this and check standard error and Logged() instead.
    return ServerProcess(binary_, home_, ServerOptions{asNobody, std::move(args), notify_.Path().string(), syslog_.Folder().string()});
  }
  // Searches every datagram received so far, because the sink keeps earlier datagrams across
  // calls; a notification sent at any point in the run counts.
  bool Notified(const std::string& text) {
    for (const std::string& d : notify_.Received())
      if (d.find(text) != std::string::npos) return true;
    return false;
  }
  // Asks the fixture database which engine it runs, so the expected wrong-version message matches
  // whatever Firebird the test environment has.
  std::string EngineVersion() {
    auto c = OpenFixtureDatabase();
    auto tr = c->StartTransaction();
    auto q = tr.Query("select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from rdb$database");
    q.Next();
    return q.GetString(0);
  }
  DatagramSink notify_{dir_.Path() / "notify"};
  SyslogSink syslog_{dir_.Path() / "dev"};
};

// The program folder gets no write permission for others and the server runs as nobody, so its
// write test fails. The ini points the database at a Listener, which proves the server stops
// before trying any connection. Status 1, one copy of the message on standard error, and no
// logerr.xml are expected.
TEST_F(ServiceStart, AnUnwritableFolderLogsOnceAndConnectsNowhere) {
  Listener database;
  std::ofstream(home_ / "ServidorQOR.ini") << "[SERVER]\nIP_DNS=127.0.0.1/" << database.Port()
                                           << "\nDATABASE=/x.fdb\n";
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  ServerProcess server(binary_, home_, /*asNobody=*/true);
  EXPECT_EQ(server.Wait(20s), 1) << server.Stderr();
  // The expected text joins the folder with a trailing slash and the path of writetest.tmp, the
  // file the write test tries to create.
  const std::string expected = "A pasta '" + home_.string() + "/' está sem permissão de gravação: Cannot create file \"" +
                               (home_ / "writetest.tmp").string() + "\". Permission denied";
  EXPECT_EQ(CountOf(server.Stderr(), expected), 1u) << server.Stderr();
  // Counting the shorter fragment as well catches a second, differently worded report of the same
  // failure.
  EXPECT_EQ(CountOf(server.Stderr(), "está sem permissão"), 1u) << server.Stderr();
  EXPECT_FALSE(database.SomeoneConnected());
  EXPECT_FALSE(std::filesystem::exists(home_ / "logerr.xml"));
}

// BDCLI_FOLDER names a folder that does not exist, and the fixture's engine version triggers the
// version message. This end is a clean exit with status 0, but without READY=1.
TEST_F(ServiceStart, AWrongVersionWithoutTheClientFolderEndsTheProcess) {
  const std::string pasta = (home_ / "no-such-folder").string();
  WriteIni("BDCLI_FOLDER=" + pasta + "\n");
  ServerProcess server = Start();
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
  // The message as it always was, then how to mark a Firebird 3 installation.
  const std::string versao = "Você está com a versão " + EngineVersion() +
                             " do Firebird instalada. Para que o tirel funcione você deve ter a versão 2.5.1 do Firebird.";
  // The hint names the folder twice, once as the folder and once in the marker path ending in
  // fb3.qor, and then names the ini file that holds both keys.
  const std::string dica = "Para usar uma instalação do Firebird 3 preparada para o tirel, crie a pasta '" + pasta +
                           "' (BDCLI_FOLDER) e o arquivo marcador '" + pasta + "/fb3.qor' (FB3_MARKER), chaves da seção " +
                           "[SERVER] de " + (home_ / "ServidorQOR.ini").string() + ".";
  EXPECT_EQ(Logged(), versao + "\n" + dica + "\n");
  // The version message is an error in syslog, while the hint is only information.
  EXPECT_EQ(syslog_.LevelOf(versao), kSyslogErr) << syslog_.All();
  EXPECT_EQ(syslog_.LevelOf(dica), kSyslogInfo) << syslog_.All();
  EXPECT_FALSE(Notified("READY=1"));
  // writetest.tmp exists because the write test passed before the version check. No infos.xml
  // means no snapshot was written.
  EXPECT_TRUE(std::filesystem::exists(home_ / "writetest.tmp"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "infos.xml"));
}

// A copy of /bin/sleep named FakeFbProc runs for 30 seconds, so the process list holds a name the
// settings can match. The ini lists it as a server process in one case and as a Guardian process
// in the other.
TEST_F(ServiceStart, ServerAndGuardianProcessesWithoutTheMarkerEndTheProcess) {
  // A process with a name of our choosing stands for the Firebird server or the Guardian.
  const auto fake = dir_.Path() / "FakeFbProc";
  std::filesystem::copy_file("/bin/sleep", fake);
  const pid_t sleeper = fork();
  // In the child, execl replaces the process with the copy. _exit(1) runs only if execl returns,
  // and it skips the test framework's exit handlers.
  if (sleeper == 0) {
    execl(fake.c_str(), fake.c_str(), "30", static_cast<char*>(nullptr));
    _exit(1);
  }
  // The client folder exists but holds no fb3.qor marker, so the process checks decide the
  // outcome.
  std::filesystem::create_directory(home_ / "bdcli");
  // The settings match names without regard to case: both 'fakefbproc' and 'FAKEFBPROC' find
  // FakeFbProc, and a semicolon separates entries in a list.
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
    // logerr.xml is removed before each run, so the log compared afterwards holds only this run's
    // message.
    std::filesystem::remove(home_ / "logerr.xml");
    WriteIni("BDCLI_FOLDER=" + (home_ / "bdcli").string() + "\n" + c.settings);
    ServerProcess server(binary_, home_);
    EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
    EXPECT_EQ(Logged(), c.message);
  }
  // The sleeper is killed and reaped, so no stray or zombie process outlives the test.
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

// Runs the full life cycle: start, READY=1, a snapshot rewritten on a timer, SIGHUP taken with
// only a log line, and SIGTERM ending with status 0.
TEST_F(ServiceStart, StartsWritesTheSnapshotEverySecondAndStopsOnSigterm) {
  WriteIni(ClientFolder());
  const unsigned short porta = WritePorts("servidorqor");
  ServerProcess server = Start();
  const auto infos = home_ / "infos.xml";
  // The appearance of infos.xml shows the server got through its start. writetest.tmp is left over
  // from the write test.
  ASSERT_TRUE(server.WaitFor([&] { return std::filesystem::exists(infos); }, 15s)) << server.Stderr();
  EXPECT_TRUE(std::filesystem::exists(home_ / "writetest.tmp"));
  EXPECT_TRUE(server.WaitFor([&] { return Notified("READY=1"); }, 5s));
  const auto first = std::filesystem::last_write_time(infos);
  // A modification time that changes within 5 seconds shows the snapshot is rewritten repeatedly,
  // not only once.
  EXPECT_TRUE(server.WaitFor([&] { return std::filesystem::last_write_time(infos) != first; }, 5s));
  const packet::Table snapshot = packet::LoadFromFile(infos);
  ASSERT_EQ(snapshot.RowCount(), 1u);
  // Column 2 of the single row is bdPORTATCP, which carries the port WritePorts wrote.
  EXPECT_EQ(snapshot.Get(0, 2), packet::Value{std::int64_t{porta}});
  // A changed setting is not what the server listens on: the snapshot keeps the port it took.
  std::ofstream(home_ / "servidorqor.ini") << "[SERVER]\nPORT=4999\n";
  // The next rewrite after the ini changed must still carry the original port. The snapshot
  // reports the port in use; it does not reread the setting.
  const auto second = std::filesystem::last_write_time(infos);
  EXPECT_TRUE(server.WaitFor([&] { return std::filesystem::last_write_time(infos) != second; }, 5s));
  EXPECT_EQ(packet::LoadFromFile(infos).Get(0, 2), packet::Value{std::int64_t{porta}});

  // A reload request is taken and logged, not a silent end.
  server.Signal(SIGHUP);
  // Waits on the syslog line instead of sleeping. The 500 ms Wait that follows then returns -1,
  // which shows the process is still alive after SIGHUP.
  EXPECT_TRUE(server.WaitFor([&] { return syslog_.LevelOf("SIGHUP received") == kSyslogInfo; }, 5s)) << syslog_.All();
  EXPECT_EQ(server.Wait(500ms), -1) << "still running";
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
  EXPECT_NE(server.Stderr().find("SIGTERM received, stopping"), std::string::npos);
  // Start and stop are in syslog (so the journal) as information, and not in the console's log.
  for (const char* line : {"starting; program folder", "started; TCP on 127.0.0.1 port", "SIGTERM received, stopping",
                           "stopped"})
    EXPECT_EQ(syslog_.LevelOf(line), kSyslogInfo) << line << "\n" << syslog_.All();
  // STOPPING=1 must be among the notifications, and the console's log stays empty across the whole
  // run.
  EXPECT_TRUE(Notified("STOPPING=1"));
  EXPECT_EQ(Logged(), "");
}

// A server that cannot listen serves nobody: the start fails (status 1, no READY=1, so systemd's
// Restart=on-failure tries again), and the log names the address, the port or the file.
TEST_F(ServiceStart, AServerThatCannotListenIsAFailedStart) {
  // An acceptor on port 0 holds a loopback port for the whole test, so binding to it fails with
  // Address already in use. livre comes from FreePort and stays unbound.
  asio::io_context io;
  tcp::acceptor blocker(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int ocupada = blocker.local_endpoint().port();
  const int livre = FreePort();
  // There are four causes: the busy port for TCP, the busy port for HTTP, port 211 as nobody, and
  // TLS files that do not exist. Each case expects the same reason text in the console's log, in
  // syslog as an error, and on standard error.
  struct Case {
    std::string settings;
    bool asNobody;
    std::string reason;
  } cases[] = {
      {"PORT=" + std::to_string(ocupada) + "\nHTTP_PORT=" + std::to_string(livre), false,
       "cannot listen on 127.0.0.1 port " + std::to_string(ocupada) + " (tcp): Address already in use"},
      {"PORT=" + std::to_string(livre) + "\nHTTP_PORT=" + std::to_string(ocupada), false,
       "cannot listen on 127.0.0.1 port " + std::to_string(ocupada) + " (http): Address already in use"},
      {"PORT=211\nHTTP_PORT=" + std::to_string(livre), true,
       "cannot listen on 127.0.0.1 port 211 (tcp): Permission denied; a port below 1024 needs the capability "
       "CAP_NET_BIND_SERVICE"},
      {"PORT=" + std::to_string(livre) + "\nTLS_CERTIFICATE=" + (home_ / "missing.pem").string() +
           "\nTLS_KEY=" + (home_ / "missing.key").string(),
       false, "TLS certificate \"" + (home_ / "missing.pem").string() + "\": No such file or directory"},
  };
  WriteIni(ClientFolder());
  // "nobody" writes the program folder too.
  std::filesystem::permissions(home_, std::filesystem::perms::all);
  for (const auto& c : cases) {
    std::filesystem::remove(home_ / "logerr.xml");
    // The whole servidorqor.ini is rewritten for each case, with BIND_ADDRESS fixed, so every
    // reason names 127.0.0.1.
    std::ofstream(home_ / "servidorqor.ini") << "[SERVER]\nBIND_ADDRESS=127.0.0.1\n" << c.settings << "\n";
    ServerProcess server = Start(c.asNobody);
    // Status 1 and no READY=1 set this failure apart from the wrong-version end, which exits with
    // 0.
    EXPECT_EQ(server.Wait(20s), 1) << c.reason << "\n" << server.Stderr();
    EXPECT_EQ(Logged(), "Não foi possível iniciar o servidor: " + c.reason + "\n");
    EXPECT_EQ(syslog_.LevelOf("not started: the server cannot listen: " + c.reason), kSyslogErr) << syslog_.All();
    EXPECT_NE(server.Stderr().find("not started: the server cannot listen: " + c.reason), std::string::npos)
        << server.Stderr();
    EXPECT_FALSE(Notified("READY=1"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "infos.xml"));
  }
}

// Runs the original, a renamed copy and a symbolic link to the copy, each beside an ini named
// after it. The port in the started line shows which ini was read.
TEST_F(ServiceStart, ACopyReadsTheIniFileOfItsOwnName) {
  WriteIni(ClientFolder());
  // A renamed copy, and a symbolic link to it: the link runs the copy, whose folder and name the
  // server takes (as for its program folder), not the link's.
  std::filesystem::copy_file(binary_, dir_.Path() / "outroservidor");
  std::filesystem::create_symlink(dir_.Path() / "outroservidor", dir_.Path() / "atalho");
  // atalho also gets an ini of its own, whose port no case expects; the link must start on
  // portaCopia.
  const unsigned short portaOriginal = WritePorts("servidorqor");
  const unsigned short portaCopia = WritePorts("outroservidor");
  WritePorts("atalho");
  struct Case {
    std::filesystem::path binary;
    unsigned short port;
  } cases[] = {{binary_, portaOriginal}, {dir_.Path() / "outroservidor", portaCopia}, {dir_.Path() / "atalho", portaCopia}};
  for (const auto& c : cases) {
    ServerProcess server(c.binary, home_);
    // Waits for "started" on standard error, then checks the full line with the port and the
    // trailing comma, so that, for example, port 4211 cannot match a line for 42110.
    EXPECT_TRUE(server.WaitFor([&] { return server.Stderr().find("started") != std::string::npos; }, 20s))
        << server.Stderr();
    EXPECT_NE(server.Stderr().find("started; TCP on 127.0.0.1 port " + std::to_string(c.port) + ","), std::string::npos)
        << c.binary << "\n" << server.Stderr();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
  }
}

// The console's log stays as it was (nothing); syslog and standard error name the database and the
// file it came from, never the password.
TEST_F(ServiceStart, AnUnreachableDatabaseIsNamedWithTheFileOfItsSetting) {
  // The first case names a database path that does not exist on the test's Firebird host. The
  // second has no ServidorQOR.ini at all, so host and database are empty and the name prints as
  // ":".
  struct Case {
    bool writeIni;
    std::string reason;
  } cases[] = {
      {true, "not started: cannot open the database \"" + FbHost() + ":/nonexistent/base.fdb\" (IP_DNS and DATABASE of "
                 "section [SERVER] in " + (home_ / "ServidorQOR.ini").string() + "): I/O error"},
      {false, "not started: cannot open the database \":\" (" + (home_ / "ServidorQOR.ini").string() +
                  " does not exist, so IP_DNS and DATABASE are empty): "},
  };
  for (const auto& c : cases) {
    // The ini is removed before each case, so the second case really runs without it.
    std::filesystem::remove(home_ / "ServidorQOR.ini");
    if (c.writeIni)
      std::ofstream(home_ / "ServidorQOR.ini") << "[SERVER]\nIP_DNS=" << FbHost()
                                               << "\nDATABASE=/nonexistent/base.fdb\nDB_PASSWORD=" << FbPassword() << "\n";
    ServerProcess server = Start();
    EXPECT_EQ(server.Wait(20s), 1);
    EXPECT_NE(server.Stderr().find(c.reason), std::string::npos) << server.Stderr();
    EXPECT_EQ(syslog_.LevelOf(c.reason), kSyslogErr) << syslog_.All();
    // The password written into the ini must appear nowhere in syslog, including the error line
    // that names the database.
    EXPECT_EQ(syslog_.All().find(FbPassword()), std::string::npos);
    EXPECT_FALSE(Notified("READY=1"));
    EXPECT_EQ(Logged(), "");
  }
}

// Settings that are not valid are logged, naming the file, section, key and value, and the
// default applies.
TEST_F(ServiceStart, SettingsThatAreNotValidAreLoggedAndGetTheirDefault) {
  // Two bad values go into ServidorQOR.ini and two into servidorqor.ini, so each message must name
  // the right one of the two files.
  WriteIni(ClientFolder() + "LOCK_TIMEOUT_SECONDS=-5\nDB_RETRY_SECONDS=abc\n");
  const unsigned short porta = WritePorts("servidorqor");
  const std::string programa = (home_ / "servidorqor.ini").string(), servidor = (home_ / "ServidorQOR.ini").string();
  std::ofstream(programa, std::ios::app) << "MAX_CONNECTIONS=0\nIO_THREADS=x\n";
  ServerProcess server = Start();
  ASSERT_TRUE(server.WaitFor([&] { return Notified("READY=1"); }, 20s)) << server.Stderr();
  // The server still starts and listens on the port from WritePorts, so bad values elsewhere do
  // not stop it.
  EXPECT_NE(server.Stderr().find("port " + std::to_string(porta) + ","), std::string::npos) << server.Stderr();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
  const std::string logged = Logged();
  for (const std::string& line :
       {"Configuração inválida em " + servidor + ", seção [SERVER], chave LOCK_TIMEOUT_SECONDS: \"-5\" está fora do "
        "intervalo de 0 a 32767; vale o padrão 10.",
        "Configuração inválida em " + servidor + ", seção [SERVER], chave DB_RETRY_SECONDS: \"abc\" não é um número "
        "inteiro de 32 bits; vale o padrão 30.",
        "Configuração inválida em " + programa + ", seção [SERVER], chave MAX_CONNECTIONS: \"0\" é menor que 1; vale o "
        "padrão 4096.",
        "Configuração inválida em " + programa + ", seção [SERVER], chave IO_THREADS: \"x\" não é um número inteiro de "
        "32 bits; vale o padrão 0."}) {
    // The defaults are worked as follows: -5 falls outside 0 to 32767 and gets 10, abc is not a
    // 32-bit integer and gets 30, 0 is below 1 and gets 4096, and x gets 0. Counting the line plus
    // its newline requires each message exactly once, as a whole line, and each must also be a
    // syslog warning.
    EXPECT_EQ(CountOf(logged, line + "\n"), 1u) << line << "\n" << logged;
    EXPECT_EQ(syslog_.LevelOf(line), kSyslogWarning) << syslog_.All();
  }
}

// The command line: a mistake gets the usage and status 2; --check-config prints the settings in
// effect with secrets masked and fails on any problem.
TEST_F(ServiceStart, TheCommandLine) {
  {
    // An unknown option ends with status 2 and the usage text on standard error, naming the bad
    // option. No notify socket or dev folder is given here.
    ServerProcess server(binary_, home_, ServerOptions{false, {"--bogus"}, {}, {}});
    EXPECT_EQ(server.Wait(10s), 2);
    EXPECT_NE(server.Stderr().find("--bogus"), std::string::npos) << server.Stderr();
    EXPECT_NE(server.Stderr().find("Usage: servidorqor"), std::string::npos) << server.Stderr();
    EXPECT_NE(server.Stderr().find("--check-config"), std::string::npos) << server.Stderr();
  }
  // --home names the program folder explicitly. The check prints to standard output and exits with
  // 0 when nothing is wrong.
  const std::vector<std::string> check{"--home", home_.string(), "--check-config"};
  // MANAGER_PASSWORD holds a hash from HashPassword, another secret the check output has to mask.
  WriteIni(ClientFolder() + "[AUTH]\nMANAGER_PASSWORD=" + os::HashPassword("x", 1000) + "\n");
  WritePorts("servidorqor");
  {
    ServerProcess server(binary_, home_, ServerOptions{false, check, {}, {}});
    EXPECT_EQ(server.Wait(10s), 0) << server.Stdout();
    EXPECT_NE(server.Stdout().find("[SERVER] DB_PASSWORD = ********\n"), std::string::npos) << server.Stdout();
    EXPECT_NE(server.Stdout().find("[SERVER] HTTP_PORT = "), std::string::npos) << server.Stdout();
    EXPECT_NE(server.Stdout().find("No problems found."), std::string::npos) << server.Stdout();
    // The plain database password must not appear anywhere in the output.
    EXPECT_EQ(server.Stdout().find(FbPassword()), std::string::npos) << "a secret was printed";
  }
  // PORT=abc is the one counted problem. The misspelled DB_PASWORD is reported as not a setting
  // and masked, but not counted, so the summary reads "1 problem." and the status is 1.
  std::ofstream(home_ / "servidorqor.ini") << "[SERVER]\nPORT=abc\nBIND_ADDRESS=127.0.0.1\n";
  std::ofstream(home_ / "ServidorQOR.ini", std::ios::app) << "[SERVER]\nDB_PASWORD=typo\n";
  {
    ServerProcess server(binary_, home_, ServerOptions{false, check, {}, {}});
    EXPECT_EQ(server.Wait(10s), 1) << server.Stdout();
    EXPECT_NE(server.Stdout().find((home_ / "servidorqor.ini").string() +
                                   " [SERVER] PORT = \"abc\": not a 32-bit integer; the default 211 applies"),
              std::string::npos)
        << server.Stdout();
    EXPECT_NE(server.Stdout().find("[SERVER] DB_PASWORD = ******** (not a setting of this version: no effect)"),
              std::string::npos)
        << server.Stdout();
    EXPECT_NE(server.Stdout().find("1 problem."), std::string::npos) << server.Stdout();
    // --check-config writes no logerr.xml, even when it finds a problem.
    EXPECT_FALSE(std::filesystem::exists(home_ / "logerr.xml")) << "checking logs nothing";
  }
}

}  // namespace
}  // namespace qor::test
