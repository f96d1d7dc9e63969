// The connection factory: every database connection of the server is configured and opened here,
// from the settings of ServidorQOR.ini. Callable from any thread at once.
#pragma once

#include <string>

#include "host/FailureLatch.h"

namespace qor::db {
class Connection;
struct ConnectParams;
}  // namespace qor::db

namespace qor::host {

inline constexpr const char* kDbPasswordPadrao = "quillrope";
inline constexpr int kDbRetrySecondsPadrao = 30;

class TUtilitarioServidorQOR {
 public:
  // Closes the caller's connection, configures it from the settings and opens it. True when open.
  // Raises the database's error when opening fails, and then refuses (returns false without
  // touching the connection) for "DB_RETRY_SECONDS" seconds, so an outage costs each caller
  // nothing but a quick refusal.
  static bool ConnectDB(db::Connection& conn);

  // The connect parameters as the settings give them now: "IP_DNS" + ":" + "DATABASE", or the path
  // alone (embedded engine) when "IP_DNS" is empty and "DATABASE" is not.
  static db::ConnectParams ParametrosConexao();
  static std::string NomeBanco(const std::string& ipDns, const std::string& database);

  // The Windows server copied 32-bit client libraries into its folder before each connect. On
  // Linux the client library comes from the distribution and is linked at build time, so there
  // is nothing to copy; kept so the connect sequence reads as it always has.
  static void CopiaBibliotecas() {}

  static FailureLatch& LatchFalha();

  // Starters of the background workers, called in this order when a session creates its main
  // module. Each starts its worker only the first time; a second call does nothing.
  static void Iniciar_ThreadPlexa();
  static void Iniciar_ThreadTarefas();
  static void Iniciar_ThreadKaleo();
  static void Iniciar_ThreadFluvia();
  static void Iniciar_ThreadQCESocial();
  static void Iniciar_ThreadQCKaleo();

  // Where the search export writes its files ("EXPORT_FOLDER"), with a trailing "/".
  static std::string PastaExportacao();
  // Deletes the search-export leftovers ("DAOSearch*.tmp") of an earlier run.
  static void ApagaSobrasExportacao();
};

}  // namespace qor::host
