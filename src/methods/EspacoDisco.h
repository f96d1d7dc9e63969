// Disk facts only the server machine knows: the free space where the database file lies, the
// file's size, and whether the free space is below three times that size. Figures in MiB. The file
// is known only when the database is on this machine (the embedded engine, or a local server
// named by a path); a remote host, an alias or a Windows path reports no file and no free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qor::methods {

// The local path of the database named `database` ("host:path", "host/port:path" or a bare path),
// or nullopt when it is not a file of this machine.
std::optional<std::filesystem::path> CaminhoLocalDoBanco(std::string_view database);

// Three times the file size in MiB when `livre` bytes are fewer than that, else 0.
std::int64_t NaoEntraMB(std::uintmax_t tamanho, std::uintmax_t livre);

std::int64_t getEspacoHD();
std::int64_t getTamanhoBanco();
std::int64_t GetNaoEntraTirelHDSemEspacoMB();

}  // namespace qor::methods
