// What every remote-method class shares: entering the main server lock with a liveness probe of
// the global connection before its first use, the company check, and the lookup of the calling
// session's connection.
#pragma once

#include <cstdint>

namespace qor::db {
class Connection;
}
namespace qor::host {
struct TConsulta;
}

namespace qor::methods {

class TQOR_Util {
 public:
  // Takes MutexServidor (re-entrant for its owner). Returns 0. The liveness probe of
  // ConexaoGlobal that goes with entering runs when the section first uses the connection, through
  // ConsultaVerificada(): a section that never touches the database (a key answered from the
  // cache) pays no database round trip under the main lock.
  static int IniciaTransacaoQOR_PID();
  // Releases MutexServidor once; the argument is not used.
  static void FinalizaTransacaoQOR_PID(int prPID);
  // Whether the company is in TEMPRESAS, asked on the query's connection (MutexServidor held).
  static bool EmpresaCadastrada(host::TConsulta& prQuery, std::int64_t prEmpresa);
};

// ConsultaGlobal for the calling locked section, with ConexaoGlobal made ready first
// (host::ConexaoGlobalVerificada): checked at its first use in the section, reopened when it does
// not answer; errors of the reopening propagate.
host::TConsulta& ConsultaVerificada();

// The protected block of every key method: the lock is left on every exit path.
class TTravaServidor {
 public:
  TTravaServidor() { TQOR_Util::IniciaTransacaoQOR_PID(); }
  ~TTravaServidor() { TQOR_Util::FinalizaTransacaoQOR_PID(-1); }
  TTravaServidor(const TTravaServidor&) = delete;
  TTravaServidor& operator=(const TTravaServidor&) = delete;
};

// The connection bound to the calling session's slot, made ready (host::PreparaConexao), or null
// when the session has no slot or the slot no connection yet.
db::Connection* ConexaoDaSessaoAtual();

// For a method that works on its session's connection as a data module does: when nothing of the
// calling session holds its slot's connection yet (a new slot has none; one kept from an earlier
// session is held by nobody), binds it as a module's creation would (TControla_Provider::
// AnexaSessao, counted) and returns the session id that the caller unbinds at its end. 0 when
// nothing was bound: no session, no slot, or a module of the session holds the connection already.
// Throws when the connection cannot be opened, as a module's creation would.
std::int64_t VinculaSessaoAtualSemVinculo();

}  // namespace qor::methods
