// Pure pieces of the closing step (the month a task's reference names, the day bounds its checks
// and SetaCompetencia use, the text of a tax check), kept apart so tests can look at them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::tasks {

// A reference month YYYYMM taken apart.
struct Mes {
  int ano = 0;
  unsigned mes = 0;
};

// The month of a reference: nothing unless it is six digits with a month from 1 to 12.
std::optional<Mes> MesDaReferencia(std::int64_t referencia);

// Two days as the checks' SQL compares them: each "'mm/dd/yyyy'", quotes included.
struct Periodo {
  std::string primeiro;
  std::string ultimo;
};

// The first and last day of the month (February by the Gregorian leap-year rule).
Periodo PeriodoDoMes(Mes mes);
// The first and last day of the month's year.
Periodo PeriodoDoAno(Mes mes);
// The days SetaCompetencia passes for a reference, built from its digits as they come: the last
// day is 30 or 31 by the month, and 28 for February (leap years too) and for any other month text.
Periodo DiasCompetencia(std::int64_t referencia);

// The query that looks for a taxable event of a tax task of the company in the reference month;
// empty when the classification code runs none (always closed, or never closed).
std::string TextoVerificacaoImposto(std::string_view classificacao, std::int64_t empresa, std::int64_t referencia);

}  // namespace qor::tasks
