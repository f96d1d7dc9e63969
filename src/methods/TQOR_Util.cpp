#include "methods/TQOR_Util.h"

#include <mutex>
#include <string>

#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Session.h"

namespace qor::methods {

namespace {

// The calling thread's nesting of locked sections, and whether its outermost section has yet to
// probe ConexaoGlobal.
thread_local int tSecoes = 0;
thread_local bool tSondaPendente = false;

}  // namespace

int TQOR_Util::IniciaTransacaoQOR_PID() {
  host::MutexServidor.lock();
  if (tSecoes++ == 0) tSondaPendente = true;
  return 0;
}

void TQOR_Util::FinalizaTransacaoQOR_PID(int /*prPID*/) {
  if (tSecoes > 0 && --tSecoes == 0) tSondaPendente = false;
  host::MutexServidor.unlock();
}

host::TConsulta& ConsultaVerificada() {
  if (tSondaPendente) {
    try {
      auto tr = host::ConexaoGlobal->StartTransaction();
      auto probe = tr.Query("select * from TVERSAOFDB");
      probe.Close();
      tr.Commit();
    } catch (const std::exception&) {
      // A connection the database server dropped is repaired by the next caller that needs it.
      host::TUtilitarioServidorQOR::ConnectDB(*host::ConexaoGlobal);
    }
    tSondaPendente = false;
  }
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
  std::lock_guard lock(host::MutexServidor);
  const host::TEntradaSessao* entrada = host::EntradaDaSessao(sessao->Id());
  if (!entrada) return nullptr;
  auto it = host::ConexoesSessao.find(std::to_string(entrada->Numero.IdSessaoSequencial));
  return it == host::ConexoesSessao.end() ? nullptr : it->second.wConn.get();
}

}  // namespace qor::methods
