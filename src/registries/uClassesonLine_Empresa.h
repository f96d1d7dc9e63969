// The company movement registry of the tax-bookkeeping keys: per company and movement type (0
// entries, 1 exits, 2 services) the last movement key, per movement the last item order, per item
// the last product order; and the payment codes of instalments. Process-wide; used only under
// MutexServidor. Numbers are kept in maps: a client's company or key never sizes an array.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "registries/uClasses_QOR_Servidor.h"

namespace qor::registries {

struct TItem {
  std::int64_t FOrdem = 0;
  std::int64_t FOrdemProduto = 0;  // the last product order handed out (0: none yet)
};

struct TNF {
  std::int64_t FChave = 0;
  std::int64_t FOrdem = 0;  // the last item order handed out (0: none yet)
  int FTipoLancamento = 0;
  std::map<std::int64_t, TItem> FItens;
};

struct TEmpresa_Dados {
  std::int64_t FEmpresa = 0;
  std::array<std::map<std::int64_t, TNF>, 3> FMovimentos;  // by type, then key
  std::array<std::int64_t, 3> FChaves{};                   // the last key handed out per type
};

class TEmpresa {
 public:
  // The company, made on first use; a company below 1 is refused.
  TEmpresa_Dados& GetItem(std::int64_t empresa);
  // A new movement key: the query's value the first time, then the last plus the count (plus 1
  // for a count of 0). The movement is (re)made with that key.
  std::int64_t GetNovaChave(TEmpresa_Dados& empresa, int tipo, std::int64_t total, const Consulta& consulta);
  // The movement with that key, made without a database check when missing.
  TNF& GetMovimento(TEmpresa_Dados& empresa, int tipo, std::int64_t chave);
  // The next item order of a movement: the query's value the first time, then + 1.
  std::int64_t GetNovoItem(TNF& nf, const Consulta& consulta);
  // An item of the movement: one not in memory is taken from the database when `existe` finds it,
  // else "Ordem não cadastrada para este lançamento!".
  TItem& GetItemDoMovimento(TNF& nf, std::int64_t ordem, const std::function<bool()>& existe);
  // The next product order of an item: the query's value (with the count) the first time, then
  // + 1. Services have no products.
  std::int64_t GetNovoProduto(TNF& nf, TItem& item, const Consulta& consulta);

 private:
  std::map<std::int64_t, TEmpresa_Dados> FEmpresas;
};

class TParcelamentoPgto {
 public:
  // The instalment's next payment code (types 0 to 3): the last record's + 1, or the query's
  // value for a new record.
  std::int64_t GetNovoCodigoPagamento(std::int64_t tipo, std::int64_t empresa, std::int64_t chave,
                                      std::int64_t ordemParcela, const Consulta& consulta);

 private:
  struct Dados {
    std::int64_t FEmpresa, FChave, FOrdemParcela, FCodigoPagamento;
  };
  std::array<std::vector<Dados>, 4> FParcelamentoDados;
};

TEmpresa& Empresas();
TParcelamentoPgto& ParcelamentoPgto();

}  // namespace qor::registries
