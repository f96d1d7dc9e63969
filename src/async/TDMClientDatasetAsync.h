// Long queries without blocking: a client hands a statement to this module, polls until it has
// finished and then reads the rows through a provider named after the execution's id. Each
// execution runs on a thread and a connection of its own; a running one is cancelled on the
// database server by deleting its statement from the monitoring table.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/Globais.h"
#include "platform/provider/DataSetProvider.h"
#include "platform/rpc/Classes.h"

namespace qor::db {
class Connection;
}

namespace qor::async {

struct TThreadSql;

class TDMClientDatasetAsync : public rpc::ServerObject {
 public:
  TDMClientDatasetAsync();
  // Cancels and discards every execution of the module.
  ~TDMClientDatasetAsync() override;
  TDMClientDatasetAsync(const TDMClientDatasetAsync&) = delete;
  TDMClientDatasetAsync& operator=(const TDMClientDatasetAsync&) = delete;

  std::string_view ClassName() const override { return "TDMClientDatasetAsync"; }

  static std::string GetUniqueid();
  void ExecutaSQL(const std::string& id, const std::string& prSQL);
  bool SQLTerminado(const std::string& id);

  // The providers: one per execution, named by its id, serving the result once attached.
  std::vector<std::string> ProviderNames() const;
  std::string GetRecords(const std::string& provider, int count) const;
  // A delta on the rows of a finished execution, written to the table named after the first FROM
  // of its statement, on a connection of its own.
  provider::ApplyResult ApplyUpdates(const std::string& provider, const std::string& delta, int maxErrors) const;

 private:
  // Cancels the executions and waits, together, at most kEsperaCancelamento for them to finish.
  void CancelaExecucoes(const std::vector<std::shared_ptr<TThreadSql>>& execucoes);

  std::mutex mutexDel_;                              // one cancelling delete at a time
  std::unique_ptr<db::Connection> SQLConnectionDel;  // issues the cancelling deletes; under mutexDel_
};

// How long a cancel waits for its workers. The database server ends a cancelled statement within
// moments; one it cannot interrupt (a connection attempt or an outside data source that does not
// answer) is given up on after this, and its worker, which owns itself, ends on its own later.
inline constexpr std::chrono::seconds kEsperaCancelamento{10};

// The registration "TClientDatasetAsyncSrv" served by this module.
rpc::ClassDef DefinicaoTDMClientDatasetAsync(const std::string& nomeRegistro);

// Running now, the peak, and the cancellations since start; for the status snapshot.
host::TContagemAsync ContagemAsync();

}  // namespace qor::async
