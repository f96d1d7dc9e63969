#include "host/LogRecente.h"

#include <deque>
#include <mutex>

#include "host/EstadoTrabalhadores.h"

namespace qor::host {
namespace {

struct Recentes {
  std::mutex mutex;
  std::deque<TEntradaRecente> entradas;
  std::uint64_t numero = 0;
};

// Long texts (a client's whole failing statement, say) are cut, on a character boundary.
std::string_view Corta(std::string_view texto) {
  if (texto.size() <= kCaracteresEntrada) return texto;
  std::size_t fim = kCaracteresEntrada;
  while (fim > 0 && (static_cast<unsigned char>(texto[fim]) & 0xC0) == 0x80) --fim;
  return texto.substr(0, fim);
}

Recentes& Instancia() {
  static auto* r = new Recentes;  // logged into until the very end of the process
  return *r;
}

}  // namespace

void GuardaEntradaRecente(std::uint32_t tipo, std::string_view texto) noexcept {
  try {
    const auto agora = std::chrono::system_clock::now();
    {
      auto& r = Instancia();
      std::lock_guard lock(r.mutex);
      if (r.entradas.size() >= kEntradasRecentes) r.entradas.pop_front();
      r.entradas.push_back({++r.numero, agora, tipo, std::string(Corta(texto))});
    }
    AnotaMensagemTrabalhador(texto, agora);
  } catch (...) {
    // Out of memory: the console misses a line; syslog and "logerr.xml" still have it.
  }
}

std::vector<TEntradaRecente> EntradasRecentes(std::size_t maximo) {
  auto& r = Instancia();
  std::lock_guard lock(r.mutex);
  const std::size_t n = std::min(maximo, r.entradas.size());
  return {r.entradas.end() - static_cast<std::ptrdiff_t>(n), r.entradas.end()};
}

}  // namespace qor::host
