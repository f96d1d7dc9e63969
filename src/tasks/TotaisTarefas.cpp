// Task totals per company, status and responsible user in vct_base_tarefastotais, which the
// desktop clients read instead of counting tasks themselves: one company's rows, or the whole
// table, deleted and written again in the pass's transaction.
#include <fmt/format.h>

#include <vector>

#include "platform/db/Connection.h"
#include "tasks/PassoTarefas.h"

namespace qor::tasks {
namespace {

// "N," for a number, "null," for a null.
std::string NumeroOuNulo(const db::Cursor& q, std::size_t i, const char* depois) {
  return q.IsNull(i) ? fmt::format("null{}", depois) : fmt::format("{}{}", q.GetInt64(i), depois);
}

}  // namespace

void CalculaTotais(TPassoTarefas& passo) {
  TPedidosTarefas& p = passo.Pedidos;
  if (!p.Totais) return;
  p.Totais = false;
  std::int32_t empresa = p.EmpresaTotais;
  try {
    std::vector<std::string> comandos;
    auto q = passo.FTransaction.Query(
        "SELECT bdcodemp, bdstatus, \n"
        "case when (bdcodusuresponsavel is not null) then bdcodusu end as bdusuario, \n"
        "count(bdstatus) as bdtotal from VW_TAREFAS\n" +
        (empresa != 0 ? fmt::format("where (bdcodemp = {})", empresa) : std::string("where (bdcodemp is not null)")) +
        "\ngroup by bdcodemp, bdstatus, bdusuario");
    comandos.push_back(empresa != 0 ? fmt::format("delete from vct_base_tarefastotais where bdcodemp = {};", empresa)
                                    : std::string("delete from vct_base_tarefastotais;"));
    while (q.Next())
      comandos.push_back(fmt::format(
          "update or insert into vct_base_tarefastotais (bdcodemp, bdcodigo, bdcodusu, bdtotal) values ({},{}{}{}) "
          "matching (BDCODEMP,BDCODIGO,BDCODUSU);",
          q.GetInt64(0), NumeroOuNulo(q, 1, ","), NumeroOuNulo(q, 2, ","), NumeroOuNulo(q, 3, "")));
    q.Close();
    for (const auto& comando : comandos) passo.FTransaction.Execute(comando);
  } catch (const std::exception& e) {
    passo.Log(MensagemErro("Erro no cálculo de tarefas:", e.what()));
  }
  // Done with this company; a request for another one that came meanwhile stays.
  p.EmpresaTotais.compare_exchange_strong(empresa, 0);
}

}  // namespace qor::tasks
