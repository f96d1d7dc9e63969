// The pending requests of the task worker: written by the sessions' calls (TControlesMetodos),
// read and cleared by the task worker. Every field is atomic, so any thread may touch it without
// a lock; a request that arrives while its step runs stays set for the next pass.
#pragma once

#include <atomic>
#include <cstdint>

namespace qor::tasks {

struct TPedidosTarefas {
  std::atomic<bool> Tarefas{false};             // generation
  std::atomic<std::int32_t> CodEmp{0};          // generation for this company; 0 all
  std::atomic<bool> Baixa{false};               // closing without a taxable event
  std::atomic<bool> Emails{false};              // notification e-mails
  std::atomic<bool> Web{false};                 // import of "tarefas.web"
  std::atomic<bool> Totais{false};              // totals
  std::atomic<std::int32_t> EmpresaTotais{0};   // totals of this company; 0 all

  // Not a request: the company whose failing generation request was already logged, so that its
  // retries (one a second) stay quiet until it succeeds or another request comes.
  std::atomic<std::int32_t> CodEmpFalhaRegistrada{0};
};

// The process's requests.
TPedidosTarefas& PedidosTarefas();

// What the remote methods post. The company is stored before the flag, so a later company
// request replaces an earlier one not yet taken.
void ExecuteThreadTarefas(std::int32_t CodEmp, TPedidosTarefas& p = PedidosTarefas());
void ExecuteThreadTarefas_all(TPedidosTarefas& p = PedidosTarefas());
void ExecutaThreadTarefas_Baixa(TPedidosTarefas& p = PedidosTarefas());
void ExecuteThreadTarefas_eMail(TPedidosTarefas& p = PedidosTarefas());
void ExecuteThreadTarefas_Web(TPedidosTarefas& p = PedidosTarefas());
void ExecuteThreadTarefas_Totais(std::int32_t Empresa, TPedidosTarefas& p = PedidosTarefas());

}  // namespace qor::tasks
