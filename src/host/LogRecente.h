// The last entries of the event log kept in memory for the status console: every line that goes to
// syslog (errors, warnings, notices and the debug-level progress lines), with its moment and level,
// newest last. "logerr.xml" is not read back for this: it is cut at 100 entries and carries no debug
// lines. Thread-safe (a small lock of its own); never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::host {

inline constexpr std::size_t kEntradasRecentes = 200;  // kept; older ones are dropped
inline constexpr std::size_t kCaracteresEntrada = 2000;  // bytes of text kept per entry

struct TEntradaRecente {
  std::uint64_t Numero = 0;  // 1 for the first entry of the process, then one more each
  std::chrono::system_clock::time_point Quando;
  std::uint32_t Tipo = 1;    // the event type: 0 debug, 1 error, 2 warning, 4 information
  std::string Texto;
};

// Called by the event log for each line it reports (already valid UTF-8). Also notes the line as
// the last message of the worker run going on in this thread, if any.
void GuardaEntradaRecente(std::uint32_t tipo, std::string_view texto) noexcept;

// The last `maximo` entries (at most kEntradasRecentes), oldest first.
std::vector<TEntradaRecente> EntradasRecentes(std::size_t maximo = kEntradasRecentes);

}  // namespace qor::host
