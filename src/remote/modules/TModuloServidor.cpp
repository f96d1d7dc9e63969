#include "remote/modules/TModuloServidor.h"

#include "host/EventLog.h"
#include "host/TControlaProvider.h"
#include "platform/rpc/Session.h"

namespace qor::remote {

TModuloServidor::TModuloServidor(std::string nomeClasse, rpc::Session& sessao)
    : FNomeClasse(std::move(nomeClasse)),
      FIdSessao(sessao.Id()),
      FConexao(host::TControla_Provider::AnexaSessao(true, sessao.Id())) {}

TModuloServidor::~TModuloServidor() {
  try {
    host::TControla_Provider::AnexaSessao(false, FIdSessao);
  } catch (const std::exception& e) {
    // A destructor must not throw; the slot stays held, which the log tells.
    host::MeuLogMessage("Erro ao liberar o módulo " + FNomeClasse + ": " + e.what());
  }
}

}  // namespace qor::remote
