#include "remote/Sessoes.h"

#include <algorithm>
#include <mutex>

#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Session.h"
#include "remote/Autenticacao.h"
#include "remote/uServidorContainer.h"

namespace qor::remote {
namespace {

// A pooled connection is reused only after it answers; one that died is opened again.
void PreparaConexaoReutilizada(db::Connection& conexao) {
  try {
    auto tr = conexao.StartTransaction();
    auto consulta = tr.Query("select * from TVERSAOFDB");
    consulta.Close();
    tr.Commit();
  } catch (const std::exception&) {
    {
      std::lock_guard lock(host::MutexConexao);
      conexao.Close();
    }
    host::TUtilitarioServidorQOR::ConnectDB(conexao);
  }
  try {
    conexao.Execute("execute procedure CLEARALLGLOBALTEMPORARYTABLE");
  } catch (const std::exception&) {
    // Leftover temporary rows are only clutter; the session can work without the clean-up.
  }
}

}  // namespace

void DSServidorQORConnect(TServerContainerQOR& container, rpc::Session& sessao) {
  struct Listada {
    bool console;
    ~Listada() {
      if (console) ConsoleListada();
    }
  } listada{sessao.User() == kUsuarioGerenciador};
  std::lock_guard lock(host::MutexServidor);
  container.ConnectID = 0;
  if (sessao.ChannelId() != 0) {
    container.ConnectID = sessao.ChannelId();
    container.ConnectCurrentUser = sessao.Property("client_currentuser");
    container.ConnectComputer = sessao.Property("client_computer");
    container.ConnectIP = sessao.Property("client_ip");
    container.ActiveUser(0, false);
  }
  host::TEntradaSessao* slot = nullptr;
  for (auto& e : host::RegistroSessoes)
    if (e.Texto == "0") {
      slot = &e;
      break;
    }
  if (!slot) {
    // One more than the highest number: after an import dropped its slot, the count alone could
    // repeat a number still in use.
    std::int64_t numero = 1;
    for (const auto& e : host::RegistroSessoes) numero = std::max(numero, e.Numero.IdSessaoSequencial + 1);
    slot = &host::RegistroSessoes.emplace_back(host::TEntradaSessao{"0", {numero}});
  }
  slot->Texto = std::to_string(sessao.Id());
  auto it = host::ConexoesSessao.find(std::to_string(slot->Numero.IdSessaoSequencial));
  if (it != host::ConexoesSessao.end() && it->second.wConn) PreparaConexaoReutilizada(*it->second.wConn);
}

void DSServidorQORDisconnect(rpc::Session& sessao) {
  if (sessao.Property("client_currentuser") != kUsuarioGerenciador) return;
  std::lock_guard lock(host::MutexServidor);
  if (host::TEntradaSessao* e = host::EntradaDaSessao(sessao.Id())) e->Texto = "0";
}

}  // namespace qor::remote
