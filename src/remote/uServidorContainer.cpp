#include "remote/uServidorContainer.h"

#include <memory>

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/uMain.h"

namespace qor::remote {
namespace {

std::unique_ptr<TServerContainerQOR> g_container;  // replaced only at start, under MutexServidor

}  // namespace

int TServerContainerQOR::Porta() const {
  const int porta = host::Porta();
  return porta < 1 ? 211 : porta;
}

void TServerContainerQOR::StartServer() {}

void TServerContainerQOR::ActiveUser(std::int32_t id, bool excluir) {
  try {
    if (excluir) host::Servico().RemoveConexaoAtiva(id);
    else host::Servico().AdicionaConexaoAtiva(ConnectID, ConnectCurrentUser, ConnectComputer, ConnectIP);
  } catch (const std::exception&) {
    // A client that cannot be listed still gets served; the table only informs the console.
  }
}

void IniciarContainer() {
  {
    std::lock_guard lock(host::MutexServidor);
    g_container = std::make_unique<TServerContainerQOR>();
  }
  g_container->StartServer();
}

TServerContainerQOR* ContainerAtual() { return g_container.get(); }

}  // namespace qor::remote
