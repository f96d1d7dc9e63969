// Scripts a client sends as JSON arrays of SQL statements, run on the session's connection: in
// one transaction (Executa_Script), in a client-held transaction (ExecutaScriptTrans*), going on
// past failures (Executa_Confirmando), or in the background (Executa_Script_Asyncrono). Runs on
// the session's queue; the background slots are guarded by MutexServidor.
#pragma once

#include <string>
#include <vector>

#include <boost/json/array.hpp>

namespace qor::db {
class Connection;
class Transaction;
}

namespace qor::methods {

class TQORMetodos;

std::string Executa_Script(TQORMetodos& self, std::vector<std::string> prInserts);
void ExecutaScriptTrans_StartTransaction(TQORMetodos& self);
std::string ExecutaScriptTrans(TQORMetodos& self, std::vector<std::string> prInserts);
void ExecutaScriptTrans_Commit(TQORMetodos& self);
void ExecutaScriptTrans_Rollback(TQORMetodos& self);
// The calling session's client-held transaction when one is open on `conexao`, else null: every
// call of the session on that connection (provider reads and deltas too) runs in it.
db::Transaction* TransacaoMantidaDaSessao(db::Connection& conexao);
// Rolls back the calling session's client-held transaction on `conexao`, if there is one: before
// that connection is closed under it (the end of an import session).
void DesfazTransacaoMantidaDaSessao(db::Connection& conexao);
boost::json::array Executa_Confirmando(TQORMetodos& self, const std::vector<std::string>& prSQLs);
std::string Executa_Script_Asyncrono(const std::vector<std::string>& prInserts);

// Background scripts running now (0 to 8); for tests and the status of the server.
int ExecucoesAssincronas();

// The file of a file-mode script: a Windows path of the suite (its folder prefix mapped, "\" read
// as "/") that must name a regular file under the import folder ("IMPORT_FOLDER").
std::string ArquivoDeImportacao(const std::string& caminho);

}  // namespace qor::methods
