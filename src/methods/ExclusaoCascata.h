// Executa_Delete: deletes rows of a table and, where the database's own cascade cannot, the rows
// that depend on them over cascading foreign keys first; everything or nothing.
#pragma once

#include <string>
#include <vector>

namespace qor::methods {

class TQORMetodos;

// `tabela` is an identifier, `condicao` an SQL condition on it under the alias x1. Returns the
// tables that block the delete (nothing deleted then); empty when all went.
std::vector<std::string> Executa_Delete(TQORMetodos& self, const std::string& tabela, const std::string& condicao);

}  // namespace qor::methods
