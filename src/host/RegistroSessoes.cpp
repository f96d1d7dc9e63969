/*
 * Holds the two session tables and finds a session's slot by comparing its decimal id with each
 * slot's text.
 */
#include "host/RegistroSessoes.h"

#include "platform/db/Connection.h"

namespace qor::host {

std::vector<TEntradaSessao> RegistroSessoes;
std::map<std::string, TBindConn> ConexoesSessao;

TEntradaSessao* EntradaDaSessao(std::int64_t idSessao) {
  const std::string texto = std::to_string(idSessao);
  for (auto& e : RegistroSessoes)
    if (e.Texto == texto) return &e;
  return nullptr;
}

}  // namespace qor::host
