// Base of the 26 data server modules: the providers of the module's catalogue entry, providers
// made on demand, and the binding to the session's slot connection (made when the session first
// uses the module, undone when the session frees it). Used on its session's strand only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/TControlaProvider.h"
#include "platform/rpc/Classes.h"

namespace qor::db {
class Connection;
}
namespace qor::provider {
class DataSetProvider;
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
  // The slot's connection the module's providers run on, made ready (opened again after it was
  // lost); throws outside a session or when the database cannot be reached.
  db::Connection& Conexao() const;

  std::string GetProviderName(const std::string& prTableName, const std::string& prNomeProvider);
  void FreeProviderName(const std::string& prTableName, const std::string& prNomeProvider);
  // The catalogue's providers in order, then the ones made on demand.
  std::vector<std::string> ProviderNames() const;
  // A provider by name (letter case aside); throws "Provider not exported: X".
  provider::DataSetProvider& Provider(const std::string& nome);

 private:
  std::string FNomeClasse;
  std::int64_t FIdSessao;
  db::Connection* FConexao;
  std::map<std::string, std::unique_ptr<provider::DataSetProvider>> FProjetados;  // made on first use
  host::ProvidersSobDemanda FSobDemanda;
};

// GetProviderName, FreeProviderName and the AS_* provider calls every data module answers.
std::vector<rpc::Method> MetodosDoModulo();

}  // namespace qor::remote
