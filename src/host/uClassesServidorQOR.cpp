#include "host/uClassesServidorQOR.h"

#include <algorithm>

#include "host/Configuracao.h"
#include "host/Globais.h"
#include "platform/db/Connection.h"

namespace qor::host {

FailureLatch& TUtilitarioServidorQOR::LatchFalha() {
  static FailureLatch latch;
  return latch;
}

std::string TUtilitarioServidorQOR::NomeBanco(const std::string& ipDns, const std::string& database) {
  if (ipDns.empty() && !database.empty()) return database;
  return ipDns + ":" + database;
}

db::ConnectParams TUtilitarioServidorQOR::ParametrosConexao() {
  const TLeIni ini = LeIniServidor();
  db::ConnectParams p;
  p.database = NomeBanco(ini.LeTexto("SERVER", "IP_DNS", ""), ini.LeTexto("SERVER", "DATABASE", ""));
  p.user = "SYSDBA";
  p.password = ini.LeTexto("SERVER", "DB_PASSWORD", kDbPasswordPadrao);
  p.role = "QOR+";
  p.charset = "WIN1252";
  p.dialect = 3;
  // Connects happen under the main lock too: a database host that does not answer must not hold
  // it for the client library's three minutes.
  p.connectTimeoutSeconds = std::max(1, ini.LeInteiro("SERVER", "DB_CONNECT_TIMEOUT_SECONDS", 10));
  return p;
}

bool TUtilitarioServidorQOR::ConnectDB(db::Connection& conn) {
  const auto now = FailureLatch::Clock::now();
  const int retry = LeIniServidor().LeInteiro("SERVER", "DB_RETRY_SECONDS", kDbRetrySecondsPadrao);
  if (LatchFalha().IsSet(now, std::chrono::seconds(retry < 0 ? 0 : retry))) return false;
  try {
    {
      std::lock_guard lock(MutexConexao);
      conn.Close();
    }
    const db::ConnectParams params = ParametrosConexao();
    CopiaBibliotecas();
    // A client library of the wrong word size cannot be loaded on Linux at all (the program
    // would not start), so the Windows "wrong version," repair-and-retry has nothing to repair.
    conn.Open(params);
    LatchFalha().Clear();
    return true;
  } catch (...) {
    LatchFalha().Set(FailureLatch::Clock::now());
    throw;
  }
}

}  // namespace qor::host
