/*
 * Posts requests by storing to the process-wide atomics; a company number is written before its
 * flag, so a worker that sees the flag also finds the number.
 */
#include "tasks/PedidosTarefas.h"

namespace qor::tasks {

TPedidosTarefas& PedidosTarefas() {
  static TPedidosTarefas pedidos;  // trivially destructible in effect: atomics only
  return pedidos;
}

void ExecuteThreadTarefas(std::int32_t CodEmp, TPedidosTarefas& p) {
  p.CodEmp = CodEmp;
  p.Tarefas = true;
}

// Generation for all companies, with 0 replacing any pending company, plus import, e-mails and
// closing.
void ExecuteThreadTarefas_all(TPedidosTarefas& p) {
  ExecuteThreadTarefas(0, p);
  ExecuteThreadTarefas_Web(p);
  ExecuteThreadTarefas_eMail(p);
  ExecutaThreadTarefas_Baixa(p);
}

void ExecutaThreadTarefas_Baixa(TPedidosTarefas& p) { p.Baixa = true; }
void ExecuteThreadTarefas_eMail(TPedidosTarefas& p) { p.Emails = true; }
void ExecuteThreadTarefas_Web(TPedidosTarefas& p) { p.Web = true; }

void ExecuteThreadTarefas_Totais(std::int32_t Empresa, TPedidosTarefas& p) {
  p.EmpresaTotais = Empresa;
  p.Totais = true;
}

}  // namespace qor::tasks
