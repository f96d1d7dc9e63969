// Base of the data server modules: a module binds to its session's slot connection when the
// session first uses it and unbinds when the session frees it. Used on its session's strand only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rpc/Classes.h"

namespace qor::db {
class Connection;
}
namespace qor::rpc {
class Session;
}

namespace qor::remote {

class TModuloServidor : public rpc::ServerObject {
 public:
  TModuloServidor(std::string nomeClasse, rpc::Session& sessao);
  ~TModuloServidor() override;
  TModuloServidor(const TModuloServidor&) = delete;
  TModuloServidor& operator=(const TModuloServidor&) = delete;

  std::string_view ClassName() const override { return FNomeClasse; }
  std::int64_t IdSessao() const { return FIdSessao; }
  // The slot's connection the module's data sets run on (null outside a session).
  db::Connection* Conexao() const { return FConexao; }

 private:
  std::string FNomeClasse;
  std::int64_t FIdSessao;
  db::Connection* FConexao;
};

}  // namespace qor::remote
