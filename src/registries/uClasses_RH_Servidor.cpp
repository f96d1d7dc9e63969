/*
 * Tracks which companies hold a payroll calculation claim, with one set for each of the 17
 * calculation types in a static array.
 */
#include "registries/uClasses_RH_Servidor.h"

#include <array>
#include <stdexcept>
#include <string>

namespace qor::registries {

bool TCalculoFolha::AddEmpresa(std::int64_t empresa) {
  if (empresa < 1) throw std::runtime_error("Empresa " + std::to_string(empresa) + " inválida!");
  // insert returns false as its second member for a company already in the set, so a second claim
  // fails and leaves the set unchanged.
  return FEmpresas.insert(empresa).second;
}

void TCalculoFolha::RemoveEmpresa(std::int64_t empresa) { FEmpresas.erase(empresa); }

TCalculoFolha* CalculoFolha(std::int64_t tipo) {
  static std::array<TCalculoFolha, kTiposCalculo> instancias;
  if (tipo < 0 || tipo >= kTiposCalculo) return nullptr;
  return &instancias[static_cast<std::size_t>(tipo)];
}

}  // namespace qor::registries
