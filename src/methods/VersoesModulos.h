// The versions the suite's desktop modules report (slots 1 to 8), written by a remote method and
// read by the vendor link. Thread-safe.
#pragma once

#include <array>
#include <string>

namespace qor::methods {

inline constexpr int kModulosVersao = 8;

// Stores the version in slot prSistema (1 to 8); any other number changes nothing.
void DefineVersaoModulo(int prSistema, const std::string& prVersao);
std::array<std::string, kModulosVersao> VersoesModulos();

}  // namespace qor::methods
