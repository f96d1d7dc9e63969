// Reading "tarefas.web", the file through which tasks reach the office from the web: its bytes
// as UTF-8 lines and the fields of a line. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::tasks {

// Field n (counted from 1) of a line. A field may be enclosed in double quotes: separators inside
// a skipped quoted field do not separate, and the quotes of the field read are removed (the field
// read still ends at its first separator, quoted or not). Throws std::runtime_error when the field
// is empty or lies past the end of the line.
std::string ExtraiCampo(std::string_view linha, int n, char separador);

// The lines of the file's bytes in UTF-8. The byte-order mark chooses the encoding (UTF-8,
// UTF-16LE or UTF-16BE); without one the bytes are Windows-1252. Lines end with CR LF, LF or CR.
std::vector<std::string> LinhasTarefasWeb(std::string_view bytes);

}  // namespace qor::tasks
