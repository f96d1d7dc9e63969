/*
 * Hands out movement keys, item orders and product orders for companies kept in nested maps, and
 * instalment payment codes kept in four vectors, one per type. A caller gets a company with
 * GetItem, then a movement with GetNovaChave or GetMovimento, then items and products of that
 * movement. The references returned point into std::map nodes, which stay valid while other
 * entries are added.
 */
#include "registries/uClassesonLine_Empresa.h"

#include <stdexcept>
#include <string>

namespace qor::registries {

TEmpresa_Dados& TEmpresa::GetItem(std::int64_t empresa) {
  if (empresa < 1) throw std::runtime_error("Empresa " + std::to_string(empresa) + " inválida!");
  auto [it, nova] = FEmpresas.try_emplace(empresa);
  if (nova) it->second.FEmpresa = empresa;
  return it->second;
}

std::int64_t TEmpresa::GetNovaChave(TEmpresa_Dados& empresa, int tipo, std::int64_t total, const Consulta& consulta) {
  // at() throws std::out_of_range for a type outside 0 to 2.
  std::int64_t& ultima = empresa.FChaves.at(static_cast<std::size_t>(tipo));
  // For example, with a last key of 10, total 0 gives 11 and total 5 gives 15. While the last key
  // is 0 the query runs.
  ultima = Dentro32(ultima != 0 ? ultima + (total == 0 ? 1 : total) : consulta());
  TNF& nf = empresa.FMovimentos[static_cast<std::size_t>(tipo)][ultima];
  nf = TNF{ultima, 0, tipo, {}};  // a movement already there is replaced
  return ultima;
}

TNF& TEmpresa::GetMovimento(TEmpresa_Dados& empresa, int tipo, std::int64_t chave) {
  auto [it, novo] = empresa.FMovimentos.at(static_cast<std::size_t>(tipo)).try_emplace(chave);
  if (novo) it->second = TNF{chave, 0, tipo, {}};
  return it->second;
}

std::int64_t TEmpresa::GetNovoItem(TNF& nf, const Consulta& consulta) {
  // Only FOrdem is consulted, never FItens. A movement just made by GetNovaChave has FOrdem 0, so
  // its first item runs the query.
  nf.FOrdem = Dentro32(nf.FOrdem != 0 ? nf.FOrdem + 1 : consulta());
  nf.FItens[nf.FOrdem] = TItem{nf.FOrdem, 0};
  return nf.FOrdem;
}

TItem& TEmpresa::GetItemDoMovimento(TNF& nf, std::int64_t ordem, const std::function<bool()>& existe) {
  auto it = nf.FItens.find(ordem);
  if (it != nf.FItens.end()) return it->second;
  // existe runs only for an order that is not in memory.
  if (!existe()) throw std::runtime_error("Ordem não cadastrada para este lançamento!");
  return nf.FItens[ordem] = TItem{ordem, 0};
}

std::int64_t TEmpresa::GetNovoProduto(TNF& nf, TItem& item, const Consulta& consulta) {
  // An item that is already numbered keeps counting even in a service movement. The type check
  // below only stops the first query.
  if (item.FOrdemProduto != 0) return item.FOrdemProduto = Dentro32(item.FOrdemProduto + 1);
  if (nf.FTipoLancamento == 2) throw std::runtime_error("Não existe produto no lançamento de serviço!");
  item.FOrdemProduto = Dentro32(consulta());
  return item.FOrdemProduto;
}

std::int64_t TParcelamentoPgto::GetNovoCodigoPagamento(std::int64_t tipo, std::int64_t empresa, std::int64_t chave,
                                                       std::int64_t ordemParcela, const Consulta& consulta) {
  if (tipo < 0 || tipo > 3)
    throw std::runtime_error("Erro no módulo remoro GetNovoCodigoPagamento. Tipo de lançamento inválido(" +
                             std::to_string(tipo) + ")");
  auto& dados = FParcelamentoDados[static_cast<std::size_t>(tipo)];
  // Records are searched from the newest, and the company, key and instalment must all match.
  for (auto it = dados.rbegin(); it != dados.rend(); ++it)
    if (it->FEmpresa == empresa && it->FChave == chave && it->FOrdemParcela == ordemParcela)
      return it->FCodigoPagamento = Dentro32(it->FCodigoPagamento + 1);
  // Dentro32 runs before push_back, so a failing query or an out-of-range value adds no record.
  dados.push_back({empresa, chave, ordemParcela, Dentro32(consulta())});
  return dados.back().FCodigoPagamento;
}

TEmpresa& Empresas() {
  static TEmpresa registro;
  return registro;
}

TParcelamentoPgto& ParcelamentoPgto() {
  static TParcelamentoPgto registro;
  return registro;
}

}  // namespace qor::registries
