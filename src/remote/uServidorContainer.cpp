#include "remote/uServidorContainer.h"

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/uMain.h"
#include "host/RegistroSessoes.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Server.h"
#include "remote/Autenticacao.h"
#include "remote/ClassesServidas.h"
#include "remote/PaginasServidor.h"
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

// A refused login for the administrator's tools (fail2ban and the like): the socket's address
// first, where a user name cannot reach, then the user quoted; never the password.
void LogaLoginRecusado(const rpc::LoginRequest& login, bool senhaErrada, std::string_view motivo) {
  std::string usuario;
  for (char c : login.user.substr(0, 100)) {
    if (c == '"' || c == '\\') usuario += '\\';
    usuario += c;
  }
  host::LogSistema(fmt::format("Login {} from {} ({}) for user \"{}\": {}", senhaErrada ? "failed" : "refused",
                               login.peerAddress.empty() ? "unknown address" : login.peerAddress,
                               login.transport == rpc::Transport::Tcp ? "tcp" : "http", usuario, motivo),
                   2);
}

}  // namespace

rpc::ServerConfig LeConfiguracaoServidor() {
  const host::TLeIni ini = host::LeIniPrograma();
  rpc::ServerConfig c;
  // The settings' ranges are applied as they are read (a value out of range gets the default and is
  // logged), so what comes back fits.
  c.tcpPort = static_cast<std::uint16_t>(host::Porta());
  c.httpPort = static_cast<std::uint16_t>(ini.LeInteiro("SERVER", "HTTP_PORT", 8080));
  c.bindAddress = ini.LeTexto("SERVER", "BIND_ADDRESS", "0.0.0.0");
  c.tlsCertificate = ini.LeTexto("SERVER", "TLS_CERTIFICATE", "");
  c.tlsKey = ini.LeTexto("SERVER", "TLS_KEY", "");
  auto le = [&](const char* chave, int padrao) { return ini.LeInteiro("SERVER", chave, padrao); };
  c.maxFrameBytes = static_cast<std::size_t>(le("MAX_FRAME_BYTES", 64 << 20));
  c.loginMaxFrameBytes = static_cast<std::size_t>(le("LOGIN_MAX_FRAME_BYTES", 64 << 10));
  c.loginTimeout = std::chrono::seconds(le("LOGIN_TIMEOUT_SECONDS", 10));
  c.httpSessionTimeout = std::chrono::seconds(le("HTTP_SESSION_TIMEOUT_SECONDS", 1200));
  c.httpUnclaimedSessionTimeout = std::chrono::seconds(le("HTTP_UNCLAIMED_SESSION_SECONDS", 60));
  c.ioThreads = static_cast<unsigned>(le("IO_THREADS", 0));
  c.maxWorkerThreads = static_cast<std::size_t>(le("MAX_WORKER_THREADS", 1024));
  c.loginFailuresPerMinute = ini.LeInteiro("SERVER", "LOGIN_FAILURES_PER_MINUTE", 10);
  c.maxQueuedBytes = static_cast<std::size_t>(le("MAX_QUEUED_BYTES", 64 << 20));
  c.maxConnections = static_cast<std::size_t>(le("MAX_CONNECTIONS", 4096));
  c.compressionMinBytes = static_cast<std::size_t>(le("COMPRESSION_MIN_BYTES", 8192));
  c.compressionLevel = le("COMPRESSION_LEVEL", 1);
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
    hooks.callFailed = [](rpc::Session& s, std::string_view classe, std::string_view metodo, const std::exception& e) {
      if (db::IsConnectionLost(e)) MarcaConexaoPerdida(s);
      // At debug level, for the status console: a client's failure is the client's to report,
      // and "logerr.xml" keeps its entries for the server's own.
      host::LogDepuracao(fmt::format("A chamada {}.{} da sessão {} ({}) falhou: {}", classe, metodo, s.Id(),
                                     s.Property("client_currentuser"), e.what()));
    };
    hooks.log = [](std::string_view texto) { host::MeuLogMessage(texto); };
    hooks.loginRefused = LogaLoginRecusado;
    // The administrator's pages; they learn their server once it exists.
    auto alvo = std::make_shared<std::atomic<rpc::Server*>>(nullptr);
    hooks.pages = PaginasServidor(alvo);
    hooks.checkPageLogin = [](const rpc::LoginRequest& login) { return SenhaPaginaConfere(login); };
    auto servidor = std::make_unique<rpc::Server>(LeConfiguracaoServidor(), ClassesServidas(), std::move(hooks));
    alvo->store(servidor.get());
    servidor->Start();
    FServidor = std::move(servidor);
    FErroInicio.clear();
    return true;
  } catch (const std::exception& e) {
    FErroInicio = e.what();
    host::MeuLogMessageSemExcecao(std::string("Não foi possível iniciar o servidor: ") + e.what());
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

bool IniciarContainer(std::string& motivo) {
  TServerContainerQOR* container = nullptr;
  {
    std::lock_guard lock(host::MutexServidor);
    g_container = std::make_unique<TServerContainerQOR>();
    container = g_container.get();
  }
  if (!container->StartServer()) {
    motivo = container->ErroInicio();
    return false;
  }
  // The snapshot shows the port the server took, not what the settings say now.
  std::lock_guard lock(host::MutexServidor);
  host::FontesStatus().PortaTcp = [porta = int{container->Servidor()->TcpPort()}] { return porta; };
  return true;
}

TServerContainerQOR* ContainerAtual() { return g_container.get(); }

}  // namespace qor::remote
