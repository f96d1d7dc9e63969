// The import tool's methods: the session that runs an import, its temporary tables, its insert
// scripts that go on past broken foreign keys, and the clean-up of those tables when it ends.
#pragma once

#include <string>
#include <vector>

namespace qor::methods {

class TQORMetodos;

void SetImportacaoSistemasVisuais();
void SetDropTablesImport(const std::string& Values);
std::string Executa_Script_ImportacaoConcorrentes(TQORMetodos& self, const std::vector<std::string>& prInserts);

// The registered temporary tables (upper case, each once).
std::vector<std::string> TabelasImportacao();

// Starts the thread that drops the registered tables that still exist, pass after pass, until
// none is left (or it gives up). Called when the import session's connection has been closed.
void IniciaTThreadDropTablesImport();

// Splits a column or value list at ",", keeping a "," inside a double-quoted item.
std::vector<std::string> SeparaPorVirgula(const std::string& lista);

}  // namespace qor::methods
