// The service stop under load: SIGTERM while sessions keep calling methods that attach to the
// database must end the process with exit code 0, promptly, every time, after ending the sessions.
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerCopy.h"
#include "ServerProcess.h"
#include "platform/os/PasswordHash.h"
#include "qorclient/Client.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSenhaGerente = "gerente-secreto";
constexpr const char* kSenhaCliente = "cliente-secreto";

class ServiceStop : public ServerCopy {
 protected:
  client::ConnectOptions Options() const {
    client::ConnectOptions o;
    o.timeout = 10s;
    o.callTimeout = 10s;
    return o;
  }
  // Logs in (the console as GerenciadorQOR, anyone else with the client password).
  client::Client Login(unsigned short port, const std::string& user) {
    client::Client c;
    c.Connect("127.0.0.1", port, Options());
    const bool console = user == client::kManagerUser;
    // Each session's row in "cdsactive.xml" carries its user name, so a row left behind tells whose.
    c.Login(user, console ? kSenhaGerente : kSenhaCliente, {user, "pc", "127.0.0.1"});
    return c;
  }
};

// Calls that open attachments of their own: each GetDiferenca opens and closes one, and each
// asynchronous execution runs on a thread of its own with its own attachment. With a few sessions
// making them in a loop, attachments are being opened when the stop comes.
void Chama(client::Client& c, int sessao, int n) {
  c.Call("TClientDatasetAsyncSrv", "ExecutaSQL",
         {"S" + std::to_string(sessao) + "_" + std::to_string(n), "select 1 from rdb$database"});
  if (n % 4 == 0) c.Call("TContabilidadeMetodos", "GetDiferenca", {1, "2024-03-01", "2024-03-31", 0});
}

TEST_F(ServiceStop, SigtermEndsTheServerWhileSessionsKeepAttaching) {
  WriteIni(ClientFolder() + "[AUTH]\nMANAGER_PASSWORD=" + os::HashPassword(kSenhaGerente, 1000) +
           "\nCLIENT_PASSWORD=" + os::HashPassword(kSenhaCliente, 1000) + "\n");
  constexpr int kRodadas = 6, kSessoes = 6;
  for (int rodada = 0; rodada < kRodadas; ++rodada) {
    const unsigned short porta = WritePorts("servidorqor");
    ServerProcess server(binary_, home_);
    ASSERT_TRUE(server.WaitFor([&] { return server.Stderr().find("started; TCP") != std::string::npos; }, 20s))
        << server.Stderr();
    client::Client console = Login(porta, std::string(client::kManagerUser));
    std::atomic<bool> parar = false;
    std::atomic<int> chamadas = 0;
    std::vector<std::thread> sessoes;
    for (int s = 0; s < kSessoes; ++s)
      sessoes.emplace_back([&, s] {
        try {
          if (s == 0) {
            // This one logs in again and again ("usuario0"): logins while the server stops.
            for (int n = 0; !parar; ++n) {
              client::Client c = Login(porta, "usuario0");
              Chama(c, s, n);
              ++chamadas;
            }
          } else {
            client::Client c = Login(porta, "usuario" + std::to_string(s));
            for (int n = 0; !parar; ++n) {
              Chama(c, s, n);
              ++chamadas;
            }
          }
        } catch (const client::ClientError&) {
          // The server closed the connection or refused the login: it is stopping.
        }
      });
    for (int i = 0; i < 500 && chamadas < 100; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(chamadas.load(), 100) << server.Stderr();
    server.Signal(SIGTERM);
    const int codigo = server.Wait(20s);
    if (codigo < 0) server.Signal(SIGKILL);  // hung: the connections drop and the sessions end
    parar = true;
    for (auto& t : sessoes) t.join();
    ASSERT_EQ(codigo, 0) << "round " << rodada << "\n" << server.Stderr();
    EXPECT_NE(server.Stderr().find("SIGTERM received, stopping"), std::string::npos);
    // The sessions were ended, not cut off: the console finds no client left connected.
    const packet::Table conectados = packet::LoadFromFile(home_ / "cdsactive.xml");
    std::string restantes;
    for (std::size_t r = 0; r < conectados.RowCount(); ++r)
      restantes += std::get<std::string>(conectados.Get(r, 1)) + " ";
    EXPECT_EQ(conectados.RowCount(), 0u) << "round " << rodada << ": " << restantes;
  }
}

}  // namespace
}  // namespace qor::test
