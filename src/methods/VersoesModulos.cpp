/*
 * Keeps one version text per module slot behind a single mutex: slot numbers 1 to 8 map to indices
 * 0 to 7, and readers get a copy of all eight.
 */
#include "methods/VersoesModulos.h"

#include <mutex>

namespace qor::methods {
namespace {

std::mutex g_mutex;
std::array<std::string, kModulosVersao> g_versoes;

}  // namespace

void DefineVersaoModulo(int prSistema, const std::string& prVersao) {
  if (prSistema < 1 || prSistema > kModulosVersao) return;
  std::lock_guard lock(g_mutex);
  g_versoes[static_cast<std::size_t>(prSistema - 1)] = prVersao;
}

std::array<std::string, kModulosVersao> VersoesModulos() {
  std::lock_guard lock(g_mutex);
  return g_versoes;
}

}  // namespace qor::methods
