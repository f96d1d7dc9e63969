// The Z-reduction registry of the tax-bookkeeping keys: one item per company and Z reduction, the
// last document order handed out under it, its documents and their item orders. Process-wide; used
// only under MutexServidor. Queries run through the caller's `consulta` when a number is needed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "registries/uClasses_QOR_Servidor.h"

namespace qor::registries {

struct TDocECF {
  std::int64_t FOrdemDocECF = 0;
  std::map<std::int64_t, bool> FItensDocECF;  // item orders handed out (sparse: orders may be large)
};

struct TRedZItens {
  std::int64_t FEmpresa = 0;
  std::int64_t FChave = 0;
  std::int64_t FOrdemDocECF = 0;          // the last document order handed out
  std::map<std::int64_t, TDocECF> FDocsECF;  // by document order
};

class TRedZCollection {
 public:
  // The company's first item: its key plus the count, or the query's value for a new item.
  std::int64_t GetChave(std::int64_t empresa, std::int64_t total, const Consulta& consulta);
  // The item of a company and Z reduction, made without a query when missing.
  TRedZItens& GetItemRedZ(std::int64_t empresa, std::int64_t chave);
  // The next document order under the item: the query's value while none was handed out, then
  // the last plus the count (plus 1 for a count of 0).
  std::int64_t GetNovoDocECF(TRedZItens& item, std::int64_t total, const Consulta& consulta);
  // The next item order of document `ordem` (made when missing): the query runs on every call.
  std::int64_t GetNovaOrdemItemDocECF(TRedZItens& item, std::int64_t ordem, const Consulta& consulta);

 private:
  std::deque<TRedZItens> FItens;  // a deque keeps references to items valid as it grows
};

TRedZCollection& RedZ();

}  // namespace qor::registries
