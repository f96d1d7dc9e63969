#include "methods/TQOR_Util.h"

#include <mutex>
#include <string>

#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/SecaoServidor.h"
#include "host/TControlaProvider.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Session.h"

namespace qor::methods {

int TQOR_Util::IniciaTransacaoQOR_PID() {
  host::EntraSecaoServidor();
  return 0;
}

void TQOR_Util::FinalizaTransacaoQOR_PID(int /*prPID*/) { host::SaiSecaoServidor(); }

host::TConsulta& ConsultaVerificada() {
  host::ConexaoGlobalVerificada();
  return host::ConsultaGlobal;
}

bool TQOR_Util::EmpresaCadastrada(host::TConsulta& prQuery, std::int64_t prEmpresa) {
  auto tr = prQuery.Conexao->StartTransaction();
  auto q = tr.Query("select bdcodemp from tempresas where bdcodemp = " + std::to_string(prEmpresa));
  const bool existe = q.Next();
  q.Close();
  tr.Commit();
  return existe;
}

db::Connection* ConexaoDaSessaoAtual() {
  const rpc::Session* sessao = rpc::CurrentSession();
  if (!sessao) return nullptr;
  db::Connection* conexao = nullptr;
  {
    std::lock_guard lock(host::MutexServidor);
    const host::TEntradaSessao* entrada = host::EntradaDaSessao(sessao->Id());
    if (!entrada) return nullptr;
    auto it = host::ConexoesSessao.find(std::to_string(entrada->Numero.IdSessaoSequencial));
    if (it == host::ConexoesSessao.end()) return nullptr;
    conexao = it->second.wConn.get();
  }
  // The slot is this session's: its connection is made ready outside the main lock, and one the
  // database dropped is opened again before the call's first statement.
  if (conexao) host::PreparaConexao(*conexao);
  return conexao;
}

std::int64_t VinculaSessaoAtualSemVinculo() {
  const rpc::Session* sessao = rpc::CurrentSession();
  if (!sessao) return 0;
  // Checked and bound under one hold of the lock (re-entrant): the slot cannot change between.
  std::lock_guard lock(host::MutexServidor);
  const host::TEntradaSessao* entrada = host::EntradaDaSessao(sessao->Id());
  if (!entrada) return 0;
  // The count is the session's own: the end of a session sets it back to 0.
  auto it = host::ConexoesSessao.find(std::to_string(entrada->Numero.IdSessaoSequencial));
  if (it != host::ConexoesSessao.end() && it->second.wDSCount > 0) return 0;
  return host::TControla_Provider::AnexaSessao(true, sessao->Id()) ? sessao->Id() : 0;
}

}  // namespace qor::methods
