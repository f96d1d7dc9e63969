/*
 * Hands out Z-reduction keys, document orders and item orders from a process-wide deque of
 * per-company items. The caller's query runs only when memory holds no number yet. Each number
 * passes through Dentro32, which throws before that number is stored.
 */
#include "registries/uClassesOnLine.h"

#include <stdexcept>
#include <string>

namespace qor::registries {

// Items are scanned in insertion order, so the earliest item of the company wins. For example, key
// 40 with total 3 gives 43, which is written back into the item.
std::int64_t TRedZCollection::GetChave(std::int64_t empresa, std::int64_t total, const Consulta& consulta) {
  // The first item of the company, whichever way it was made (a document call makes one too).
  for (auto& item : FItens)
    if (item.FEmpresa == empresa) return item.FChave = Dentro32(item.FChave + total);
  TRedZItens novo;
  novo.FEmpresa = empresa;
  // A new item takes the query's value as it is; total is not added to it.
  novo.FChave = Dentro32(consulta());
  FItens.push_back(novo);
  return novo.FChave;
}

TRedZItens& TRedZCollection::GetItemRedZ(std::int64_t empresa, std::int64_t chave) {
  for (auto& item : FItens)
    if (item.FEmpresa == empresa && item.FChave == chave) return item;
  TRedZItens novo;
  novo.FEmpresa = empresa;
  novo.FChave = chave;
  return FItens.emplace_back(novo);
}

std::int64_t TRedZCollection::GetNovoDocECF(TRedZItens& item, std::int64_t total, const Consulta& consulta) {
  // For example, with a last order of 7, total 0 gives 8 and total 2 gives 9. While FOrdemDocECF
  // is 0 the query runs. An order of 0 or below is still kept as the last order, but no document
  // is made for it.
  const std::int64_t ordem =
      Dentro32(item.FOrdemDocECF == 0 ? consulta() : item.FOrdemDocECF + total + (total == 0 ? 1 : 0));
  if (ordem > 0) item.FDocsECF[ordem] = TDocECF{ordem, {}};  // a document already there is replaced
  item.FOrdemDocECF = ordem;
  return ordem;
}

std::int64_t TRedZCollection::GetNovaOrdemItemDocECF(TRedZItens& item, std::int64_t ordem, const Consulta& consulta) {
  if (ordem < 1) throw std::runtime_error("Documento ECF " + std::to_string(ordem) + " inválido!");
  // try_emplace keeps an existing document and its item orders; only a missing document is made.
  TDocECF& doc = item.FDocsECF.try_emplace(ordem, TDocECF{ordem, {}}).first->second;
  // The item order comes from the query every time, never from FItensDocECF, so a repeated value
  // only sets the same entry again.
  const std::int64_t itemOrdem = Dentro32(consulta());
  doc.FItensDocECF[itemOrdem] = true;
  return itemOrdem;
}

TRedZCollection& RedZ() {
  static TRedZCollection registro;
  return registro;
}

}  // namespace qor::registries
