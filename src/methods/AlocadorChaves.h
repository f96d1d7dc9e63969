// The key-allocating remote methods, driven by the descriptor table ChavesMetodos.tsv built into
// the program: one generic allocator for each cache kind instead of one body per method. The
// process-wide caches are touched only under MutexServidor (every method enters it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/Classes.h"

namespace qor::methods {

struct TDescritorChave {
  std::string classe;
  std::string metodo;
  std::string tipo;  // A, B, C, D, E, TWIN, PROPOSED, FORGET, LIST
  std::vector<std::string> args;
  std::string consulta;
  std::string coluna;
  std::string primeiro;
  std::string proximo;
  std::string chaveCache;
  std::string solicitada;
  std::string bloco;
  std::string empresaDesconhecida;
  std::string notas;
};

// Every row of the table, in its order.
const std::vector<TDescritorChave>& DescritoresChaves();

// The class's allocating methods that this build serves (kinds A, B, D and their twins).
std::vector<rpc::Method> MetodosDeChaves(std::string_view classe);

// The unit-of-measure counter (GetCodigo_UnidadeMedida), shared with the per-abbreviation codes.
std::int64_t ProximaUnidadeMedida(std::int64_t prCodigo);

// The numbers the generic registries keep now, for tests and the status of the server.
std::size_t ItensDosRegistros();

// Empties every process-wide key cache, the registries and the calculation claims (a new
// database, tests).
void EsqueceChaves();

}  // namespace qor::methods
