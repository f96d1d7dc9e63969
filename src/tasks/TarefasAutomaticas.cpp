// Generation of the month's tasks: the database's procedure VCT_TAREFAS_AUTOMATICAS creates them,
// for one company or all, in the pass's transaction; the step logs its counts and asks for the
// totals.
#include <fmt/format.h>

#include "platform/db/Connection.h"
#include "tasks/PassoTarefas.h"

namespace qor::tasks {
namespace {

std::int64_t InteiroOuZero(const db::Cursor& q, const char* coluna) {
  const std::size_t i = q.IndexOf(coluna);
  return q.IsNull(i) ? 0 : q.GetInt64(i);
}

}  // namespace

void TarefasAutomaticas(TPassoTarefas& passo) {
  TPedidosTarefas& p = passo.Pedidos;
  if (!p.Tarefas && p.CodEmp == 0) return;
  std::int32_t empresa = 0;
  // A failing company request stays pending and is tried again on every poll: only the first
  // failure of such a streak is logged, with its start message.
  bool calado = false;
  try {
    p.Tarefas = false;
    p.Totais = true;
    empresa = p.CodEmp;
    calado = empresa != 0 && p.CodEmpFalhaRegistrada == empresa;
    if (!calado)
      passo.Informa(empresa != 0 ? fmt::format("Executando tarefas automáticas, apenas para a empresa {}.", empresa)
                                 : std::string("Executando tarefas automáticas."));
    auto q = passo.FTransaction.Query(
        fmt::format("select TOTAL, IMPOSTOS, OBRIGACOES, SERVICOS from VCT_TAREFAS_AUTOMATICAS({});", empresa));
    // Taken once the query is open, its first row fetched (the procedure runs then); a request
    // for another company that came meanwhile stays.
    const bool linha = q.Next();
    p.CodEmp.compare_exchange_strong(empresa, 0);
    p.CodEmpFalhaRegistrada = 0;
    const std::int64_t impostos = linha ? InteiroOuZero(q, "IMPOSTOS") : 0;
    const std::int64_t obrigacoes = linha ? InteiroOuZero(q, "OBRIGACOES") : 0;
    const std::int64_t servicos = linha ? InteiroOuZero(q, "SERVICOS") : 0;
    if (impostos > 0 || obrigacoes > 0 || servicos > 0)
      passo.Informa(fmt::format("O processo de tarefas automáticas gerou {} impostos, {} obrigações e {} serviços .",
                                impostos, obrigacoes, servicos));
    else
      passo.Informa("O processo de tarefas automáticas finalizou e não houve tarefas para gerar.");
  } catch (const std::exception& e) {
    if (calado) return;
    if (empresa != 0) p.CodEmpFalhaRegistrada = empresa;
    passo.Log(MensagemErro("Erro nas tarefas automáticas:", e.what()));
  }
}

}  // namespace qor::tasks
