/*
 * Defines the process-wide locks, the shared database connection and query, provider counters and
 * the status sources used across threads.
 */
#include "host/Globais.h"

#include "platform/db/Connection.h"

namespace qor::host {

std::mutex MutexConexao;
std::mutex MutexDiferenca;
std::recursive_mutex MutexServidor;
std::unique_ptr<db::Connection> ConexaoGlobal;
TConsulta ConsultaGlobal;
std::atomic<int> ContadorProviders{0};
std::atomic<int> PicoProviders{0};

TFontesStatus& FontesStatus() {
  // Built on first call.
  static TFontesStatus fontes;
  return fontes;
}

}  // namespace qor::host
