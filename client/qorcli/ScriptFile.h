// The statements of a script file for TQORMetodos.Executa_Script: a JSON array of strings as it
// stands, or SQL text split into statements at lines that end with ";".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

// A file that parses as a JSON array of strings gives those strings. Any other text is split: a
// statement ends at a line whose text, spaces aside, ends with ";" (that ";" is dropped); blank
// lines between statements are skipped; a last statement without ";" still counts. A first
// non-blank line that is one of the server's mode markers ("--USAREXECUTEBLOCK;",
// "--flagimportacaoconcorrentes") is kept as the first element. A leading UTF-8 byte-order mark
// is ignored.
std::vector<std::string> ScriptStatements(std::string_view fileText);

}  // namespace qor::cli
