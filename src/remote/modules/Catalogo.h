// The providers of the 26 data server modules, read once from the catalogue table built into the
// program (Catalogo.tsv). Read-only after the first use; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::remote {

struct TEntradaCatalogo {
  std::string provider;
  std::string comando;  // design-time command text; may be empty
  int maxBlob = -1;     // 1: blobs are left out of the packets; -1: whole
};

// The module's providers in catalogue order; empty for a class that is not a data module.
const std::vector<TEntradaCatalogo>& ProvidersDoModulo(std::string_view modulo);
// Whether GetProviderName creates providers for this module (every module but TControlesEmpresa
// and its query variant, which have no designated data set).
bool TemConjuntoDesignado(std::string_view modulo);

}  // namespace qor::remote
