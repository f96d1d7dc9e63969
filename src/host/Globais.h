// Process-wide locks, the global connection and the counters the status snapshot shows. Created by
// ServiceStart (or, for the counters, at program start) and alive until the process ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace qor::db {
class Connection;
}

namespace qor::host {

// Every closing of a database connection; taken inside MutexServidor, never the other way round.
extern std::mutex MutexConexao;
// The ledger-difference query of the accounting methods.
extern std::mutex MutexDiferenca;
// The main server lock: ConexaoGlobal, ConsultaGlobal, the session registries, the status tables.
// Re-entrant for the thread that holds it.
extern std::recursive_mutex MutexServidor;

// The process-wide connection, opened by ServiceStart; used only while holding MutexServidor.
extern std::unique_ptr<db::Connection> ConexaoGlobal;

// A query bound to a connection: which connection the global query runs on.
struct TConsulta {
  db::Connection* Conexao = nullptr;
};
extern TConsulta ConsultaGlobal;  // bound to ConexaoGlobal; used only under MutexServidor

// Providers alive now and their peak since start.
extern std::atomic<int> ContadorProviders;
extern std::atomic<int> PicoProviders;

// Counters kept by other subsystems, read by the monitor timer under MutexServidor. Each subsystem
// sets its reader at program start; an unset reader counts zero.
struct TContagemAsync {
  int Agora = 0;       // statements running now
  int Pico = 0;        // the most ever running at once
  int Canceladas = 0;  // statements cancelled since start
};
struct TFontesStatus {
  std::function<TContagemAsync()> ContagemAsync;
  // The TCP port the server listens on; unset or 0 while it listens on none ("PORT" is shown then).
  std::function<int()> PortaTcp;
};
TFontesStatus& FontesStatus();

}  // namespace qor::host
