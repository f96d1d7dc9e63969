// Extraction of a downloaded ZIP package into one folder, refusing the whole package when any
// entry could land outside it. Stateless; callable from any thread.
#pragma once

#include <filesystem>

namespace qor::helpers {

// Extracts every entry of `arquivo` into `destino` (which must exist), replacing files of the same
// name. Before anything is written, every entry is checked: an absolute path, a ".." component, a
// symbolic link or any other special file refuses the whole archive. Throws std::runtime_error
// naming the archive and the reason when it is refused or unreadable.
void ExtraiZip(const std::filesystem::path& arquivo, const std::filesystem::path& destino);

}  // namespace qor::helpers
