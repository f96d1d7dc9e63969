// Sections of work under MutexServidor, and the connections they use made ready first:
// ConexaoGlobal is checked at its first use in each section (a section that never touches the
// database pays no round trip), and any connection that is closed, or that met an error saying the
// attachment was gone, is checked or opened again before use. MutexServidor guards ConexaoGlobal;
// the section bookkeeping is per thread.
#pragma once

namespace qor::db {
class Connection;
}

namespace qor::host {

// Takes MutexServidor (re-entrant for its owner); the outermost entry starts a section.
void EntraSecaoServidor();
void SaiSecaoServidor();

class TSecaoServidor {
 public:
  TSecaoServidor() { EntraSecaoServidor(); }
  ~TSecaoServidor() { SaiSecaoServidor(); }
  TSecaoServidor(const TSecaoServidor&) = delete;
  TSecaoServidor& operator=(const TSecaoServidor&) = delete;
};

// ConexaoGlobal, ready for use; MutexServidor must be held. Its first use in a section (every use
// outside one) makes sure it answers ("select * from TVERSAOFDB") and opens it again when it does
// not; errors of the reopening propagate.
db::Connection& ConexaoGlobalVerificada();

// Makes `conexao` ready: opens it when it is closed, and when it was marked suspect checks that it
// answers and opens it again if not. Throws the database's error, or ErroBancoIndisponivel() while
// the connection factory refuses after a failure.
void PreparaConexao(db::Connection& conexao);
// The same check, whether or not the connection was marked.
void VerificaConexao(db::Connection& conexao);

// The text of a call that finds the database unreachable while the factory waits to retry.
const char* ErroBancoIndisponivel();

}  // namespace qor::host
