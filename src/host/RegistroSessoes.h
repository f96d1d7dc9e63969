// The session slots: RegistroSessoes gives each client session a slot with a fixed sequential
// number, and ConexoesSessao keeps one database connection per slot that outlives the sessions.
// Process-wide, created empty at start; every access holds MutexServidor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qor::db {
class Connection;
}

namespace qor::host {

struct TObjNumeroLargeInt {
  std::int64_t IdSessaoSequencial = 0;
};

struct TEntradaSessao {
  std::string Texto;  // the decimal id of the session holding the slot, or "0" when free
  TObjNumeroLargeInt Numero;
};

struct TBindConn {
  std::unique_ptr<db::Connection> wConn;
  int wDSCount = 0;  // server modules bound to the connection
};

extern std::vector<TEntradaSessao> RegistroSessoes;
// Keyed by IdSessaoSequencial in decimal, sorted as text.
extern std::map<std::string, TBindConn> ConexoesSessao;

// The entry held by a session, or null.
TEntradaSessao* EntradaDaSessao(std::int64_t idSessao);

}  // namespace qor::host
