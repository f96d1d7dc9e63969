// What a step of the task worker's pass works with: the pass's connection and its one
// transaction, the requests, the pass's clock, the worker's stop request and its log. Used by one
// thread at a time (the worker, or a test driving a pass).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tasks/PedidosTarefas.h"

namespace qor::db {
class Connection;
class Transaction;
}  // namespace qor::db

namespace qor::tasks {

using Relogio = std::chrono::system_clock;

struct TPassoTarefas {
  db::Connection& FConnection;
  db::Transaction& FTransaction;
  TPedidosTarefas& Pedidos;
  Relogio::time_point Agora;               // the moment the pass started
  std::function<bool()> Terminated;        // the worker was asked to stop
  std::function<void(std::string_view)> Log;  // the event log: type 1, category 0, id 0
  // The event log with a type (4 information, 2 warning); unset: everything goes to Log.
  std::function<void(std::string_view, std::uint32_t)> LogTipo = {};

  void Informa(std::string_view m) const { LogTipo ? LogTipo(m, 4) : Log(m); }
  void Avisa(std::string_view m) const { LogTipo ? LogTipo(m, 2) : Log(m); }
};

// "Prefix:" + two carriage returns + the error's message: how every step logs its failure.
std::string MensagemErro(std::string_view prefixo, std::string_view mensagem);

// The steps, each run only when its request is pending; each clears its request and logs its own
// errors.
void TarefasAutomaticas(TPassoTarefas& passo);
void BaixaTarefas(TPassoTarefas& passo);
void CalculaTotais(TPassoTarefas& passo);
void TarefasWeb(TPassoTarefas& passo);

}  // namespace qor::tasks
