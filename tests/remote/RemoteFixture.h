// The whole service started in the test process on a temporary program folder, against the test
// Firebird server, with fast password hashes: tests then talk to it over real sockets and look at
// its registries directly.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "host/Configuracao.h"
#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/uMain.h"
#include "platform/db/Connection.h"
#include "platform/os/PasswordHash.h"
#include "platform/rpc/Server.h"
#include "remote/uServidorContainer.h"

namespace qor::test {

inline constexpr const char* kSenhaGerente = "gerente-secreto";
inline constexpr const char* kSenhaCliente = "cliente-secreto";

class RemoteServer : public ::testing::Test {
 protected:
  // Settings added to [SERVER] of each file before the start; tests override Configure.
  virtual std::string ExtraServer() { return ""; }
  virtual std::string ExtraProgram() { return ""; }
  virtual std::string Auth() {
    return "MANAGER_PASSWORD=" + os::HashPassword(kSenhaGerente, 1000) +
           "\nCLIENT_PASSWORD=" + os::HashPassword(kSenhaCliente, 1000) + "\n";
  }
  virtual int PortSetting() { return tcpPort_; }

  void SetUp() override {
    tcpPort_ = FreePort();
    do httpPort_ = FreePort();
    while (httpPort_ == tcpPort_);
    host::DefinePastaPrograma(home_.Path());
    std::filesystem::create_directory(home_.Path() / "bdcli");
    std::ofstream(home_.Path() / "bdcli" / "fb3.qor");
    const std::string db = FixtureDatabase();
    const auto colon = db.find(':');
    std::ofstream(home_.Path() / "ServidorQOR.ini")
        << "[SERVER]\nIP_DNS=" << db.substr(0, colon) << "\nDATABASE=" << db.substr(colon + 1)
        << "\nDB_PASSWORD=" << FbPassword() << "\nBDCLI_FOLDER=" << (home_.Path() / "bdcli").string() << "\n"
        << ExtraServer() << "[AUTH]\n" << Auth();
    std::ofstream(home_.Path() / "servidorqor.ini") << "[SERVER]\nPORT=" << PortSetting() << "\nHTTP_PORT="
                                                    << httpPort_ << "\nBIND_ADDRESS=127.0.0.1\n" << ExtraProgram();
    host::Servico().DefineIniciarServidor(remote::IniciarContainer);
    ASSERT_EQ(host::Servico().ServiceStart(), StartSucceeds()) << host::Servico().MotivoFalha();
  }
  // A fixture whose start is meant to fail says so.
  virtual bool StartSucceeds() { return true; }

  void TearDown() override {
    if (auto* c = remote::ContainerAtual(); c && c->Servidor()) c->Servidor()->Stop();
    host::Servico().ParaTimer();
    std::lock_guard lock(host::MutexServidor);
    host::RegistroSessoes.clear();
    host::ConexoesSessao.clear();
  }

  rpc::Server& Server() { return *remote::ContainerAtual()->Servidor(); }
  unsigned short Tcp() { return Server().TcpPort(); }
  unsigned short Http() { return Server().HttpPort(); }

  // Polls a condition every 20 ms for at most 10 s.
  static bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  // RegistroSessoes as "text:number" entries.
  static std::vector<std::string> Slots() {
    std::lock_guard lock(host::MutexServidor);
    std::vector<std::string> out;
    for (const auto& e : host::RegistroSessoes)
      out.push_back(e.Texto + ":" + std::to_string(e.Numero.IdSessaoSequencial));
    return out;
  }

  std::string Logged() {
    const auto file = home_.Path() / "logerr.xml";
    if (!std::filesystem::exists(file)) return "";
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  TempDir home_;
  unsigned short tcpPort_ = 0, httpPort_ = 0;
};

}  // namespace qor::test
