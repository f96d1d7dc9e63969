// Payroll calculation claims: one claim per company and calculation type (0 to 16) at a time, so
// two clients never calculate the same company's payroll at once. Process-wide; used only under
// MutexServidor.
#pragma once

#include <cstdint>
#include <set>

namespace qor::registries {

inline constexpr int kTiposCalculo = 17;

class TCalculoFolha {
 public:
  // True when the claim was free and is now the caller's; false when it is held already. A
  // company below 1 is refused.
  bool AddEmpresa(std::int64_t empresa);
  void RemoveEmpresa(std::int64_t empresa);

 private:
  std::set<std::int64_t> FEmpresas;
};

// The instance of a calculation type, or null outside 0 to 16.
TCalculoFolha* CalculoFolha(std::int64_t tipo);

}  // namespace qor::registries
