// What every data server module shares: binding to its session's slot connection, providers made
// on demand for any table, and the rule that picks key-only or all-columns row location for a
// delta. Runs on the session's thread; binding takes MutexServidor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qor::db {
class Connection;
}
namespace qor::packet {
class Table;
}
namespace qor::provider {
class DataSetProvider;
struct UpdatePlan;
}

namespace qor::host {

// A provider made on demand. It is registered (reachable by its name) once its data set was
// named; one whose naming failed stays in the array until the module frees its providers.
struct TProviderSobDemanda {
  std::unique_ptr<provider::DataSetProvider> provider;  // null: a free entry, reused first
  bool registrado = false;
};
using ProvidersSobDemanda = std::vector<TProviderSobDemanda>;

class TControla_Provider {
 public:
  // Bind (vincula true): counts the module on its slot's connection, creating and opening the
  // connection for the slot's first module (and opening again one that is closed or was lost),
  // and loads ChavesPrimarias once; returns the connection. When the connection cannot be opened
  // it throws and nothing is kept. Unbind: uncounts it and frees the slot when its last module leaves (the
  // connection stays for the slot's next session, except after an import); returns null. A
  // session id of 0, or a session without a slot, does nothing and returns null.
  static db::Connection* AnexaSessao(bool vincula, std::int64_t idSessao);

  // A provider over a command text the client sends, named "dsp" + (its index + 1).
  static std::string CriaProvider(ProvidersSobDemanda& providers, const std::string& prTableName,
                                   const std::string& prNomeProvider);
  // Frees the provider named prNomeProvider, or every one when both texts are empty.
  static void LiberaProviders(ProvidersSobDemanda& providers, const std::string& prTableName,
                              const std::string& prNomeProvider);

  // The update-data handler of every provider: key-only location when the command reads all
  // columns of one table whose key fields are all in the delta.
  static void DefineModoAtualizacao(const provider::DataSetProvider& provider, const packet::Table& delta,
                                    provider::UpdatePlan& plan);
};

// Primary-key fields by table (trimmed, upper case), loaded once from the system tables.
const std::vector<std::string>* ChavesPrimarias(const std::string& tabela);
bool ChavesPrimariasCarregadas();

// The session number that runs an import of the visual systems (-1: none), and what starts the import
// clean-up when that slot's last module leaves; both set by the import methods.
extern std::int64_t ImportacaoAtiva;  // under MutexServidor
extern std::function<void()> IniciaLimpezaImportacao;
// Ends what the session still holds on the import's connection before it is closed.
extern std::function<void(db::Connection&)> AntesDeFecharImportacao;

}  // namespace qor::host
