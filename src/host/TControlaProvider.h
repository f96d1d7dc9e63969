// What every data server module shares: binding to its session's slot connection when it is
// created and unbinding when it is freed. Runs on the session's thread; takes MutexServidor.
#pragma once

#include <cstdint>

namespace qor::db {
class Connection;
}

namespace qor::host {

class TControla_Provider {
 public:
  // Bind (vincula true): counts the module on its slot's connection, creating and opening the
  // connection for the slot's first module; returns the connection. Unbind: uncounts it and frees
  // the slot when its last module leaves (the connection stays for the slot's next session);
  // returns null. A session id of 0, or a session without a slot, does nothing and returns null.
  static db::Connection* AnexaSessao(bool vincula, std::int64_t idSessao);
};

}  // namespace qor::host
