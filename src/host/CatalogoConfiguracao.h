// The settings the server knows, as data: file, section, key, kind, documented default, the range
// an integer must lie in and whether the value is a secret. The INI readers take the ranges from
// here; `servidorqor --check-config` prints and checks every entry. Constant; any thread.
#pragma once

#include <climits>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string_view>

#include "host/Configuracao.h"

namespace qor::host {

enum class TArquivoConfiguracao { Servidor, Programa };  // "ServidorQOR.ini", "<program>.ini"

struct TDefinicaoConfiguracao {
  TArquivoConfiguracao arquivo;
  std::string_view secao;
  std::string_view chave;
  TipoIni tipo;
  std::string_view padrao;  // as the documentation gives it; derived defaults are described
  long long minimo = INT_MIN;  // integers only: a value outside gets the default
  long long maximo = INT_MAX;
  bool secreta = false;  // never printed nor logged
};

std::span<const TDefinicaoConfiguracao> CatalogoConfiguracao();

// The entry of a key of `arquivo` (matched by its file name: "ServidorQOR.ini" or the program's
// own), names compared without letter case; null when the catalogue has none.
const TDefinicaoConfiguracao* DefinicaoConfiguracao(const std::filesystem::path& arquivo, std::string_view secao,
                                                    std::string_view chave);

// `servidorqor --check-config`: prints to `saida` the settings in effect in the program folder's
// two files (defaults included, secrets masked), the keys this version does not know, and every
// problem (a file that cannot be read, a line that is not understood, a value that is not valid or
// out of range, a missing database, an incomplete TLS pair). Returns the number of problems.
int VerificaConfiguracao(std::ostream& saida);

}  // namespace qor::host
