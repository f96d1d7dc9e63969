#include "host/Trabalhadores.h"

#include <array>
#include <mutex>

namespace qor::host {
namespace {

constexpr std::size_t kTipos = 6;

struct Registro {
  std::mutex mutex;
  std::array<FabricaTrabalhador, kTipos> fabricas;
  std::array<std::unique_ptr<TTrabalhador>, kTipos> trabalhadores;
};

Registro& Instancia() {
  // Never destroyed: workers end with the process, and a destructor joining them at exit could
  // wait for ever.
  static auto* registro = new Registro;
  return *registro;
}

std::size_t Indice(TipoTrabalhador tipo) { return static_cast<std::size_t>(tipo); }

}  // namespace

void RegistraFabricaTrabalhador(TipoTrabalhador tipo, FabricaTrabalhador fabrica) {
  auto& r = Instancia();
  std::lock_guard lock(r.mutex);
  r.fabricas[Indice(tipo)] = std::move(fabrica);
}

bool IniciaTrabalhador(TipoTrabalhador tipo) {
  auto& r = Instancia();
  std::lock_guard lock(r.mutex);
  auto& slot = r.trabalhadores[Indice(tipo)];
  const auto& fabrica = r.fabricas[Indice(tipo)];
  if (slot || !fabrica) return false;
  slot = fabrica();
  return slot != nullptr;
}

TTrabalhador* Trabalhador(TipoTrabalhador tipo) {
  auto& r = Instancia();
  std::lock_guard lock(r.mutex);
  return r.trabalhadores[Indice(tipo)].get();
}

void ParaTrabalhadores() {
  std::array<TTrabalhador*, kTipos> iniciados{};
  {
    auto& r = Instancia();
    std::lock_guard lock(r.mutex);
    for (std::size_t i = 0; i < kTipos; ++i) iniciados[i] = r.trabalhadores[i].get();
  }
  // All are asked first so they wind down together; the waits happen outside the lock, since a
  // worker ending may still look another one up.
  for (TTrabalhador* t : iniciados)
    if (t) t->Terminate();
  for (TTrabalhador* t : iniciados)
    if (t && !t->Finished()) t->WaitFor();
}

}  // namespace qor::host
