#include "host/TControlaProvider.h"

#include <mutex>

#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"

namespace qor::host {

db::Connection* TControla_Provider::AnexaSessao(bool vincula, std::int64_t idSessao) {
  if (idSessao == 0) return nullptr;
  std::lock_guard lock(MutexServidor);
  TEntradaSessao* entrada = EntradaDaSessao(idSessao);
  if (!entrada) return nullptr;
  const std::string chave = std::to_string(entrada->Numero.IdSessaoSequencial);
  auto it = ConexoesSessao.find(chave);
  if (vincula) {
    if (it == ConexoesSessao.end()) {
      TBindConn bind;
      bind.wConn = std::make_unique<db::Connection>();
      bind.wDSCount = 1;
      db::Connection* conexao = bind.wConn.get();
      // Stored before opening: with the connect latch set the slot keeps a closed connection,
      // and the module's work fails when it first uses it.
      it = ConexoesSessao.emplace(chave, std::move(bind)).first;
      TUtilitarioServidorQOR::ConnectDB(*conexao);
      return conexao;
    }
    ++it->second.wDSCount;
    return it->second.wConn.get();
  }
  if (it != ConexoesSessao.end() && --it->second.wDSCount < 1) entrada->Texto = "0";
  return nullptr;
}

}  // namespace qor::host
