#include "remote/Sessoes.h"

#include <algorithm>
#include <mutex>

#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/SecaoServidor.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "platform/rpc/Session.h"
#include "remote/Autenticacao.h"
#include "remote/uServidorContainer.h"

namespace qor::remote {
namespace {

// A pooled connection is reused only after it answers; one that died is opened again.
void PreparaConexaoReutilizada(db::Connection& conexao) {
  host::VerificaConexao(conexao);
  try {
    conexao.Execute("execute procedure CLEARALLGLOBALTEMPORARYTABLE");
  } catch (const std::exception&) {
    // Leftover temporary rows are only clutter; the session can work without the clean-up.
  }
}

// Lists the connection and gives the session the first free slot (a new one when none is free);
// returns the slot's pooled connection, if it has one. Under MutexServidor.
db::Connection* RegistraSessao(TServerContainerQOR& container, rpc::Session& sessao, bool console) {
  std::lock_guard lock(host::MutexServidor);
  container.ConnectID = 0;
  if (sessao.ChannelId() != 0) {
    container.ConnectID = sessao.ChannelId();
    container.ConnectCurrentUser = sessao.Property("client_currentuser");
    container.ConnectComputer = sessao.Property("client_computer");
    container.ConnectIP = sessao.Property("client_ip");
    container.ActiveUser(0, false);
    if (console) RegistraCanalConsole(sessao.ChannelId());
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
  return it == host::ConexoesSessao.end() ? nullptr : it->second.wConn.get();
}

}  // namespace

void DSServidorQORConnect(TServerContainerQOR& container, rpc::Session& sessao) {
  struct Listada {
    bool console;
    ~Listada() {
      if (console) ConsoleListada();
    }
  } listada{sessao.User() == kUsuarioGerenciador};
  // The slot is this session's once registered: its connection is checked outside the main lock,
  // so a slow or dead database stalls this login only.
  if (db::Connection* reutilizada = RegistraSessao(container, sessao, listada.console))
    PreparaConexaoReutilizada(*reutilizada);
}

void DSServidorQORDisconnect(rpc::Session& sessao) {
  // Every session gives its slot back when it ends, whether or not a module ever bound it (its
  // modules, freed before this, have all unbound): the slots stay as many as the most sessions
  // ever connected at once.
  std::lock_guard lock(host::MutexServidor);
  host::TEntradaSessao* e = host::EntradaDaSessao(sessao.Id());
  if (!e) return;
  e->Texto = "0";
  auto it = host::ConexoesSessao.find(std::to_string(e->Numero.IdSessaoSequencial));
  if (it != host::ConexoesSessao.end()) it->second.wDSCount = 0;
}

}  // namespace qor::remote
