#include "remote/uServidorContainer.h"

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/uMain.h"
#include "host/RegistroSessoes.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Server.h"
#include "remote/Autenticacao.h"
#include "remote/ClassesServidas.h"
#include "remote/Sessoes.h"

namespace qor::remote {
namespace {

std::unique_ptr<TServerContainerQOR> g_container;  // replaced only at start, under MutexServidor

// A call met an error saying the database attachment is gone: the session's slot connection (the
// likely one) is checked before its next use and opened again if dead. The global connection is
// checked at the start of each section anyway.
void MarcaConexaoPerdida(const rpc::Session& sessao) {
  std::lock_guard lock(host::MutexServidor);
  const host::TEntradaSessao* entrada = host::EntradaDaSessao(sessao.Id());
  if (!entrada) return;
  auto it = host::ConexoesSessao.find(std::to_string(entrada->Numero.IdSessaoSequencial));
  if (it != host::ConexoesSessao.end() && it->second.wConn) it->second.wConn->MarkSuspect();
}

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
  c.loginMaxFrameBytes = static_cast<std::size_t>(positivo("LOGIN_MAX_FRAME_BYTES", 64 << 10));
  c.loginTimeout = std::chrono::seconds(positivo("LOGIN_TIMEOUT_SECONDS", 10));
  c.httpSessionTimeout = std::chrono::seconds(positivo("HTTP_SESSION_TIMEOUT_SECONDS", 1200));
  c.httpUnclaimedSessionTimeout = std::chrono::seconds(positivo("HTTP_UNCLAIMED_SESSION_SECONDS", 60));
  c.ioThreads = static_cast<unsigned>(positivo("IO_THREADS", 1));
  c.maxWorkerThreads = static_cast<std::size_t>(positivo("MAX_WORKER_THREADS", 1024));
  const int falhas = ini.LeInteiro("SERVER", "LOGIN_FAILURES_PER_MINUTE", 10);
  c.loginFailuresPerMinute = falhas < 0 ? 10 : falhas;
  c.maxQueuedBytes = static_cast<std::size_t>(positivo("MAX_QUEUED_BYTES", 64 << 20));
  c.maxConnections = static_cast<std::size_t>(positivo("MAX_CONNECTIONS", 4096));
  return c;
}

TServerContainerQOR::TServerContainerQOR() = default;
TServerContainerQOR::~TServerContainerQOR() = default;

int TServerContainerQOR::Porta() const { return host::Porta(); }

bool TServerContainerQOR::StartServer() {
  if (FServidor && FServidor->Running()) return true;
  try {
    rpc::ServerHooks hooks;
    hooks.checkPassword = [](const rpc::LoginRequest& login) { return SenhaConfere(login); };
    hooks.authenticate = [](const rpc::LoginRequest& login) { return UserAuthenticate(login); };
    hooks.connect = [this](rpc::Session& s) { DSServidorQORConnect(*this, s); };
    hooks.disconnect = [](rpc::Session& s) { DSServidorQORDisconnect(s); };
    hooks.channelClosed = [this](std::int32_t canal) {
      std::lock_guard lock(host::MutexServidor);
      ActiveUser(canal, true);
      RemoveCanalConsole(canal);
    };
    hooks.callFailed = [](rpc::Session& s, const std::exception& e) {
      if (db::IsConnectionLost(e)) MarcaConexaoPerdida(s);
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
