#include "remote/uServidorContainer.h"

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/uMain.h"
#include "platform/rpc/Server.h"
#include "remote/Autenticacao.h"
#include "remote/ClassesServidas.h"
#include "remote/Sessoes.h"

namespace qor::remote {
namespace {

std::unique_ptr<TServerContainerQOR> g_container;  // replaced only at start, under MutexServidor

}  // namespace

rpc::ServerConfig LeConfiguracaoServidor() {
  const host::TLeIni ini = host::LeIniPrograma();
  rpc::ServerConfig c;
  const int porta = host::Porta();
  c.tcpPort = static_cast<std::uint16_t>(porta < 1 || porta > 65535 ? 211 : porta);
  const int http = ini.LeInteiro("SERVER", "HTTP_PORT", 8080);
  c.httpPort = static_cast<std::uint16_t>(http < 1 || http > 65535 ? 8080 : http);
  c.bindAddress = ini.LeTexto("SERVER", "BIND_ADDRESS", "0.0.0.0");
  c.tlsCertificate = ini.LeTexto("SERVER", "TLS_CERTIFICATE", "");
  c.tlsKey = ini.LeTexto("SERVER", "TLS_KEY", "");
  auto positivo = [&](const char* chave, int padrao) {
    const int v = ini.LeInteiro("SERVER", chave, padrao);
    return v > 0 ? v : padrao;
  };
  c.maxFrameBytes = static_cast<std::size_t>(positivo("MAX_FRAME_BYTES", 64 << 20));
  c.loginTimeout = std::chrono::seconds(positivo("LOGIN_TIMEOUT_SECONDS", 10));
  c.httpSessionTimeout = std::chrono::seconds(positivo("HTTP_SESSION_TIMEOUT_SECONDS", 1200));
  c.ioThreads = static_cast<unsigned>(positivo("IO_THREADS", 1));
  c.workerThreads = static_cast<unsigned>(positivo("WORKER_THREADS", 16));
  return c;
}

TServerContainerQOR::TServerContainerQOR() = default;
TServerContainerQOR::~TServerContainerQOR() = default;

int TServerContainerQOR::Porta() const { return host::Porta(); }

bool TServerContainerQOR::StartServer() {
  if (FServidor && FServidor->Running()) return true;
  try {
    rpc::ServerHooks hooks;
    hooks.authenticate = [](const rpc::LoginRequest& login) { return UserAuthenticate(login); };
    hooks.connect = [this](rpc::Session& s) { DSServidorQORConnect(*this, s); };
    hooks.disconnect = [](rpc::Session& s) { DSServidorQORDisconnect(s); };
    hooks.channelClosed = [this](std::int32_t canal) {
      std::lock_guard lock(host::MutexServidor);
      ActiveUser(canal, true);
    };
    hooks.log = [](std::string_view texto) { host::MeuLogMessage(texto); };
    auto servidor = std::make_unique<rpc::Server>(LeConfiguracaoServidor(), ClassesServidas(), std::move(hooks));
    servidor->Start();
    FServidor = std::move(servidor);
    return true;
  } catch (const std::exception& e) {
    host::MeuLogMessage(std::string("Não foi possível iniciar o servidor: ") + e.what());
    return false;
  }
}

bool TServerContainerQOR::StartedServer() const { return FServidor && FServidor->Running(); }

void TServerContainerQOR::ActiveUser(std::int32_t id, bool excluir) {
  try {
    if (excluir) host::Servico().RemoveConexaoAtiva(id);
    else host::Servico().AdicionaConexaoAtiva(ConnectID, ConnectCurrentUser, ConnectComputer, ConnectIP);
  } catch (const std::exception&) {
    // A client that cannot be listed still gets served; the table only informs the console.
  }
}

void IniciarContainer() {
  TServerContainerQOR* container = nullptr;
  {
    std::lock_guard lock(host::MutexServidor);
    g_container = std::make_unique<TServerContainerQOR>();
    container = g_container.get();
  }
  container->StartServer();
}

TServerContainerQOR* ContainerAtual() { return g_container.get(); }

}  // namespace qor::remote
