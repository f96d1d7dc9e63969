// Online account configuration: a client changes one field of one row of tconf_contas_online
// (the accounts and history codes an online plan posts a classification with). The change is
// checked against the entries already posted (tol_update_conta); when the row's branch was posted
// with a title classification's configuration, that configuration and its linked rows are copied
// to the row first; all statements then run in one script transaction. A process-wide list keeps
// two terminals from changing the same row at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::methods {

class TQORMetodos;

struct AlteracaoContaOnline {
  std::int64_t prPlano = 0;
  std::int64_t prChave = 0;               // key of the edited row
  std::string prCampo;                    // the edited column: one of the row's integer columns
  std::int64_t prValorNovo = 0;           // 0 or less clears the field
  std::string prClassiNatPrazo;           // prefix of the classifications whose PGTO follows PROV
  std::vector<std::string> prListaClassficacoes;  // the row's classification, then its titles
};

// "" when the change was written, else the message for the user. Database errors while reading
// are raised; an unknown or non-integer column is raised before anything is read further.
std::string Executa_UpdateContaLine(TQORMetodos& self, const AlteracaoContaOnline& alteracao);

}  // namespace qor::methods
