// Product and unit-of-measure registration for clients that import invoices: products are found
// or registered once per process under MutexProduto (taken before MutexServidor, never after);
// unit codes come per abbreviation from the unit counter of the key allocation.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qor::methods {

extern std::recursive_mutex MutexProduto;

struct TProdutoRequisitado {
  std::int64_t prCODGEN = 0, prCODSER = 0, prCODTIPOSER = 0, prCODCOMBANP = 0, prCODTIPO = 0;
  std::string prAPELIDOUNICO, prDESCRICAOUNICA, prCODIGOEAN, prCODSAIDA;
};

std::int64_t GetChaveProduto(const TProdutoRequisitado& produto);
std::int64_t GetChaveProdutoCadastro();
// One pair per abbreviation (trimmed, upper-cased), in order and repeats kept, as JSON text.
std::string GetCodigo_UnidadeMedida_Integracao(const std::vector<std::string>& prApelidos);

// Empties the product and unit caches (a new database, tests).
void EsqueceProdutos();

}  // namespace qor::methods
