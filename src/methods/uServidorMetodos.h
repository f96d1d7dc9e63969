// The seven remote-method classes on their common base TMetodosPadrao: one instance per session
// and class, used on that session's strand only. Each Definicao* gives the class as the server
// registers it, with its methods.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/Classes.h"

namespace qor::db {
class Connection;
class Transaction;
}

namespace qor::methods {

class TMetodosPadrao : public rpc::ServerObject {
 public:
  explicit TMetodosPadrao(std::string nome) : FNome(std::move(nome)) {}
  std::string_view ClassName() const override { return FNome; }

 private:
  std::string FNome;
};

class TQORMetodos : public TMetodosPadrao {
 public:
  TQORMetodos();
  // A client-held transaction still open when the session ends is rolled back; then the binding
  // of the session's connection made by this instance, if any, is released, as a data module's.
  ~TQORMetodos() override;

  // The session's connection for the script methods (Executa_Script, Executa_Confirmando,
  // ExecutaScriptTrans_StartTransaction): when no data module of the session has bound it yet, this
  // instance binds it once, counted as a module's binding, so a session that opened no module can
  // run scripts. Null when the session has no slot.
  db::Connection* ConexaoParaScripts();
  // The session whose slot this instance bound (0: none), unbound at destruction.
  std::int64_t FIdSessaoVinculada = 0;

  // Per-session counters of three key methods.
  std::int32_t FCodigoComplementoHistVinc = 0;
  std::int32_t FChave_ReqLivros = 0;
  std::int32_t FOrdem_ReqLivrosItens = 0;

  // The client-held transaction: the session's connection, borrowed, and the open transaction
  // (null when none is open).
  db::Connection* FConn = nullptr;
  std::unique_ptr<db::Transaction> FDBXTransaction;

  // The transaction a script runs in on `conexao`: the client-held one when it is open there,
  // else a new one left in `propria` for the caller to commit (rolled back if it is dropped).
  db::Transaction& TransacaoDoScript(db::Connection& conexao, std::unique_ptr<db::Transaction>& propria);

  // Tables already emptied by the current (or last) cascade delete of the session.
  std::vector<std::string> FListaTabelasOk;
};

rpc::ClassDef DefinicaoTQORMetodos();
rpc::ClassDef DefinicaoTContabilidadeMetodos();
rpc::ClassDef DefinicaoTRHMetodos();
rpc::ClassDef DefinicaoTControlesMetodos();
rpc::ClassDef DefinicaoTEFMetodos();
// A method class whose methods arrive with their subsystem: for now it has its name only.
rpc::ClassDef DefinicaoClasseMetodos(const std::string& nome);

// The ledger difference of a period: PRDIFERENCA of SP_RETORNA_DIFERENCAS_VSUC_TLAN, 0 without a
// row. Runs on a connection of its own under MutexDiferenca.
double GetDiferenca(std::int64_t prCodEmp, const std::string& prDataInicial, const std::string& prDataFinal,
                    std::int64_t prContabilizacao);

}  // namespace qor::methods
