// Registries of the general module's keys: charts of accounts (last account per chart) and federal
// tax payment forms (keys, orders and payment codes in one record array). Process-wide; used only
// under MutexServidor. A registry asks its caller to run the database query (`consulta`) only when
// it has no number yet, so it knows nothing of connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace qor::registries {

using Consulta = std::function<std::int64_t()>;

// Keys and orders of the registries are 32-bit, as the clients' are: a number past the range raises
// "Integer overflow", and callers check before they store, so the registry keeps its last good
// number.
std::int64_t Dentro32(std::int64_t valor);

class TPlanoContas {
 public:
  // The chart's next account: the chart's largest account + 1 the first time, then + 1. A chart
  // not yet seen is checked first (`existe`); one that is not registered raises "Plano de contas
  // P não cadastrado!". A chart number below 1 is refused.
  std::int64_t GetNovaConta(std::int64_t plano, const std::function<bool()>& existe, const Consulta& maxConta);

 private:
  std::map<std::int64_t, std::int64_t> FPlanos;  // chart -> last account handed out (0: none yet)
};

struct TDarfPadrao_Dados {
  std::int64_t FChaveDarf = 0, FChavePgtoDarf = 0, FOrdem = 0, FCodigoPagamento = 0;
  std::int64_t FEmpresa = 0, FImposto = 0, FPeriodo = 0, FReferencia = 0, FQuota = 0;
};

class TDarfPadrao {
 public:
  // Each finds the last record that matches and adds 1, or runs `consulta` (which already adds 1)
  // and records the number; one array serves all four.
  std::int64_t GetChaveDarf(std::int64_t empresa, const Consulta& consulta);
  std::int64_t GetChavePgtoDarf(std::int64_t empresa, const Consulta& consulta);
  std::int64_t GetNovaOrdem(std::int64_t empresa, std::int64_t imposto, std::int64_t periodo, std::int64_t referencia,
                            std::int64_t quota, const Consulta& consulta);
  std::int64_t GetNovoCodigoPagamento(std::int64_t empresa, std::int64_t imposto, std::int64_t periodo,
                                      std::int64_t ordem, std::int64_t referencia, std::int64_t quota,
                                      const Consulta& consulta);

 private:
  std::int64_t ChaveDaEmpresa(std::int64_t empresa, std::int64_t TDarfPadrao_Dados::*campo, const Consulta& consulta);
  std::vector<TDarfPadrao_Dados> FDarfPadrao;
};

TPlanoContas& PlanoContas();
TDarfPadrao& DarfPadrao();

}  // namespace qor::registries
