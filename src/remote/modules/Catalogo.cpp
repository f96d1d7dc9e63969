/*
 * Parses the built-in tab-separated catalogue once into a map from module name to its provider
 * entries, kept in file order, and answers provider lookups and the designated-data-set question
 * from it.
 */
#include "remote/modules/Catalogo.h"

#include <map>
#include <stdexcept>

#include "host/Rotinas.h"

namespace qor::remote {

std::string_view TextoCatalogo();  // generated from Catalogo.tsv at build time

namespace {

using Catalogo = std::map<std::string, std::vector<TEntradaCatalogo>, std::less<>>;

Catalogo Carrega() {
  Catalogo catalogo;
  std::string_view texto = TextoCatalogo();
  std::size_t numero = 0;
  while (!texto.empty()) {
    const auto fim = texto.find('\n');
    const std::string_view linha = texto.substr(0, fim);
    // The last line may lack a newline; npos empties the text so the loop ends after it.
    texto = fim == std::string_view::npos ? std::string_view() : texto.substr(fim + 1);
    // Counted before blanks and comments are skipped, so an error names the line's place in the
    // whole text.
    ++numero;
    if (linha.empty() || linha.front() == '#') continue;
    const auto campos = host::Divide(linha, "\t");
    if (campos.size() != 4 || (campos[3] != "1" && campos[3] != "-1"))
      throw std::logic_error("provider catalogue line " + std::to_string(numero) + " is malformed");
    catalogo[std::string(campos[0])].push_back(
        {std::string(campos[1]), std::string(campos[2]), campos[3] == "1" ? 1 : -1});
  }
  return catalogo;
}

}  // namespace

const std::vector<TEntradaCatalogo>& ProvidersDoModulo(std::string_view modulo) {
  // Built on the first call; a malformed catalogue throws logic_error to that caller, and a later
  // call tries the load again.
  static const Catalogo catalogo = Carrega();
  static const std::vector<TEntradaCatalogo> nenhum;
  auto it = catalogo.find(modulo);
  return it == catalogo.end() ? nenhum : it->second;
}

bool TemConjuntoDesignado(std::string_view modulo) {
  return modulo != "TControlesEmpresa" && modulo != "TControlesEmpresaConsulta";
}

}  // namespace qor::remote
