/*
 * Keeps the last account of each chart of accounts and the tax payment form records. Each request
 * becomes the last number plus 1, or the caller's query when nothing is held. TDarfPadrao keeps
 * all records in one vector. Records whose imposto, periodo, referencia and quota are all 0 hold a
 * company's DARF and payment keys. The other records hold orders and payment codes. Every lookup
 * scans from the newest record back. Each accessor function returns its own function-local static
 * instance.
 */
#include "registries/uClasses_QOR_Servidor.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace qor::registries {

// Only the range is checked and the value stays 64-bit: 2147483648 throws, while 2147483647
// passes.
std::int64_t Dentro32(std::int64_t valor) {
  if (valor > INT32_MAX || valor < INT32_MIN) throw std::runtime_error("Integer overflow");
  return valor;
}

std::int64_t TPlanoContas::GetNovaConta(std::int64_t plano, const std::function<bool()>& existe,
                                        const Consulta& maxConta) {
  if (plano < 1) throw std::runtime_error("Plano de contas " + std::to_string(plano) + " inválido!");
  auto it = FPlanos.find(plano);
  if (it == FPlanos.end()) {
    if (!existe()) throw std::runtime_error("Plano de contas " + std::to_string(plano) + " não cadastrado!");
    // The new counter starts at 0, so the next step asks maxConta. For example, if the chart's
    // largest account is 150, the first call gives 151 and the next gives 152.
    it = FPlanos.emplace(plano, 0).first;
  }
  // A failing query leaves the chart's counter as it was.
  it->second = Dentro32(it->second == 0 ? maxConta() + 1 : it->second + 1);
  return it->second;
}

std::int64_t TDarfPadrao::ChaveDaEmpresa(std::int64_t empresa, std::int64_t TDarfPadrao_Dados::*campo,
                                         const Consulta& consulta) {
  // A record with none of the form fields set is the company's key record.
  auto semForma = [empresa](const TDarfPadrao_Dados& d) {
    return d.FEmpresa == empresa && d.FImposto == 0 && d.FPeriodo == 0 && d.FReferencia == 0 && d.FQuota == 0;
  };
  // This first pass only bumps a key record whose field is already set. A zero field means that
  // key was never handed out, so the record is left for the second pass instead of going from 0 to
  // 1.
  for (auto it = FDarfPadrao.rbegin(); it != FDarfPadrao.rend(); ++it)
    if (semForma(*it) && (*it).*campo != 0) return (*it).*campo = Dentro32((*it).*campo + 1);
  // The query runs only when no key record of the company has this field. For example,
  // GetChaveDarf after GetChavePgtoDarf finds that record with FChaveDarf still 0, runs the query
  // and fills that field.
  const std::int64_t valor = Dentro32(consulta());
  for (auto it = FDarfPadrao.rbegin(); it != FDarfPadrao.rend(); ++it)
    if (semForma(*it)) return (*it).*campo = valor;
  // There is no key record at all, so a new one is made with only this field and the company set.
  TDarfPadrao_Dados novo;
  novo.FEmpresa = empresa;
  novo.*campo = valor;
  FDarfPadrao.push_back(novo);
  return valor;
}

std::int64_t TDarfPadrao::GetChaveDarf(std::int64_t empresa, const Consulta& consulta) {
  return ChaveDaEmpresa(empresa, &TDarfPadrao_Dados::FChaveDarf, consulta);
}

std::int64_t TDarfPadrao::GetChavePgtoDarf(std::int64_t empresa, const Consulta& consulta) {
  return ChaveDaEmpresa(empresa, &TDarfPadrao_Dados::FChavePgtoDarf, consulta);
}

std::int64_t TDarfPadrao::GetNovaOrdem(std::int64_t empresa, std::int64_t imposto, std::int64_t periodo,
                                       std::int64_t referencia, std::int64_t quota, const Consulta& consulta) {
  // The newest record with these five fields wins, whatever its FOrdem, and its order is raised in
  // place.
  for (auto it = FDarfPadrao.rbegin(); it != FDarfPadrao.rend(); ++it)
    if (it->FEmpresa == empresa && it->FImposto == imposto && it->FPeriodo == periodo &&
        it->FReferencia == referencia && it->FQuota == quota)
      return ++it->FOrdem;
  // The brace order follows the struct (FChaveDarf, FChavePgtoDarf, FOrdem, FCodigoPagamento, then
  // FEmpresa and the form fields). The query's value therefore lands in FOrdem, and the payment
  // code starts at 0.
  TDarfPadrao_Dados novo{0, 0, consulta(), 0, empresa, imposto, periodo, referencia, quota};
  FDarfPadrao.push_back(novo);
  return novo.FOrdem;
}

std::int64_t TDarfPadrao::GetNovoCodigoPagamento(std::int64_t empresa, std::int64_t imposto, std::int64_t periodo,
                                                 std::int64_t ordem, std::int64_t referencia, std::int64_t quota,
                                                 const Consulta& consulta) {
  // A record made by GetNovaOrdem for the same form and order is found here: its payment codes
  // then start at 1 without a query.
  for (auto it = FDarfPadrao.rbegin(); it != FDarfPadrao.rend(); ++it)
    if (it->FEmpresa == empresa && it->FImposto == imposto && it->FOrdem == ordem && it->FPeriodo == periodo &&
        it->FReferencia == referencia && it->FQuota == quota)
      return ++it->FCodigoPagamento;
  // Here the query's value lands in FCodigoPagamento, and FOrdem is the caller's order. A later
  // GetNovaOrdem with the same five fields finds this record.
  TDarfPadrao_Dados novo{0, 0, ordem, consulta(), empresa, imposto, periodo, referencia, quota};
  FDarfPadrao.push_back(novo);
  return novo.FCodigoPagamento;
}

TPlanoContas& PlanoContas() {
  static TPlanoContas registro;
  return registro;
}

TDarfPadrao& DarfPadrao() {
  static TDarfPadrao registro;
  return registro;
}

}  // namespace qor::registries
