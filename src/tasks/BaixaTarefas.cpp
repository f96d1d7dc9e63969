// The task worker's closing step: due tax and obligation tasks whose month shows no taxable event
// are closed with a history entry. Which check decides is data: one row per classification code.
#include "tasks/BaixaTarefas.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/db/Connection.h"
#include "tasks/PassoTarefas.h"

namespace qor::tasks {
namespace {

using Linhas = std::span<const std::string_view>;

// The text Baixa writes into BDOBSERVACAO. It is placed between single quotes in the insert, so it
// holds no quote of its own.
constexpr std::string_view kObservacao = "Finalizada pelo sistema por falta de fato gerador.";

// The lines of a statement as the database receives them.
std::string Junta(std::span<const std::string> linhas) {
  // Joins the lines with a newline between each pair and none at either end. An empty list gives
  // an empty string.
  std::string texto;
  for (const std::string& l : linhas) {
    if (!texto.empty()) texto += '\n';
    texto += l;
  }
  return texto;
}
// Lets the check builders pass a brace list of pieces directly. The span views the list's own
// storage, which lives until this call returns.
std::string Junta(std::initializer_list<std::string> linhas) { return Junta(std::span(linhas.begin(), linhas.size())); }

std::string Substitui(std::string texto, std::string_view de, std::string_view por) {
  for (std::size_t p = texto.find(de); p != std::string::npos; p = texto.find(de, p + por.size()))
    texto.replace(p, de.size(), por);
  return texto;
}

// ---- Two-branch payroll checks ---------------------------------------------------------------
// One query over the company's own payroll (branch A, month in BDREFFN) and, after "union all",
// over the payroll of work done for service takers (branch B, month in BDREFTOMADOR).

struct ConsultaFolha {
  // Table read by branch A on BDREFFN; tabelaB is read by branch B on BDREFTOMADOR.
  std::string_view tabelaA;
  std::string_view tabelaB;
  // Join lines placed after each branch's from clause and before its where.
  Linhas juncoes;     // both branches
  // Appended after the company and month filters. Each line begins with " and", so it extends the
  // where clause.
  Linhas condicoesA;  // may hold kMarcaClasse, filled with the rule's pay-item class
  Linhas condicoesB;
};

// RamoFolha replaces this mark with the rule's classeVerba. In kImpostos only the rows using
// kVerbas set a classeVerba.
constexpr std::string_view kMarcaClasse = "{classe}";

// The normal and complementary payroll tables each have an own form and a service-taker form.
// ConsultaFolha pairs them as tabelaA and tabelaB.
constexpr std::string_view kFolhaNormal = "VRHF_EMP_TFOLHANORMAL";
constexpr std::string_view kFolhaTomador = "VRHF_EMP_TFOLHATOMADOR";
constexpr std::string_view kFolhaComp = "VRHF_EMP_TFOLHACOMP";
constexpr std::string_view kFolhaTomadorComp = "VRHF_EMP_TFOLTOMCOMP";
constexpr std::string_view kVerbasFolha = "VRHF_EMP_TVERBAFN";
constexpr std::string_view kVerbasTomador = "VRHF_EMP_TVERBATOMADOR";

// A payroll row counts for FGTS only when the sum of its FGTS columns is nonzero. COALESCE turns
// null columns into 0, so one null column does not make the whole sum null. The FT and FC variants
// apply the same test to the service-taker and complementary columns.
constexpr std::string_view kSomaFgtsFN =
    " and COALESCE(f.BDFGTSFN,0) + COALESCE(f.BDFGTSFEFN,0) + COALESCE(f.BDFGTS13FN,0) + "
    "COALESCE(f.BDFGTS13IND,0) + COALESCE(f.BDFGTSFEIND,0) <> 0";
constexpr std::string_view kSomaFgtsFT =
    " and COALESCE(f.BDFGTSFT,0) + COALESCE(f.BDFGTSFEFT,0) + COALESCE(f.BDFGTS13FT,0) + "
    "COALESCE(f.BDFGTS13IND,0) + COALESCE(f.BDFGTSFEIND,0) <> 0";
constexpr std::string_view kSomaFgtsFC =
    " and COALESCE(f.BDFGTSFC,0) + COALESCE(f.BDFGTSFEFC,0) + COALESCE(f.BDFGTS13FC,0) + "
    "COALESCE(f.BDFGTS13IND,0) + COALESCE(f.BDFGTSFEIND,0) <> 0";
// The same nonzero-sum test, over the IRRF columns of each table.
constexpr std::string_view kSomaIrrfFN =
    " and COALESCE(f.BDIRRFFN,0) + COALESCE(f.BDIRRF13FN,0) + COALESCE(f.BDIRRFFEFN,0) <> 0";
constexpr std::string_view kSomaIrrfFT =
    " and COALESCE(f.BDIRRFFT,0) + COALESCE(f.BDIRRF13FT,0) + COALESCE(f.BDIRRFFEFT,0) <> 0";
// Limits the rescission FGTS check to rescission types with BDGRRFPRES 1 or 2. The pr alias comes
// from kJuncoesRescisao, so the two are always used together.
constexpr std::string_view kRescisaoComGrrf = " and pr.BDGRRFPRES in (1,2) ";

// Brings in the collaborator's bond and class, giving the alias c that kGrupoClasse7 filters on.
constexpr std::string_view kJuncoesClasse[] = {
    "join VW_VRH_EMP_TCOLCON_VINC v on (v.bdcodemp = f.bdcodemp and v.bdcodcol = f.bdcodcol) ",
    "join VRH_BASE_TCLASSE c on (c.bdcodcla = v.bdcodcla) "};
constexpr std::string_view kJuncoesRescisao[] = {
    "join VRH_EMP_TRESCISAO r on (r.BDCODEMP = f.BDCODEMP and r.BDCODCOL = f.BDCODCOL) ",
    "join VRH_BASE_TPREPRESC pr on (pr.BDCODPRES = r.BDCODPRES) "};
// Joins the pay item as v, the alias from which kClasseVerba reads BDCLAVER.
constexpr std::string_view kJuncoesVerba[] = {"join VRH_BASE_TVERBAS v on (v.BDCODVER = f.BDCODVER) "};

constexpr std::string_view kComplementar3[] = {" and f.BDCODTIPOFC = 3"};
constexpr std::string_view kComplementar5[] = {" and f.BDCODTIPOFC = 5"};
constexpr std::string_view kGrupoClasse7[] = {" and c.BDGRUPOCLA = 7"};
constexpr std::string_view kFgtsFN[] = {kSomaFgtsFN};
constexpr std::string_view kFgtsFT[] = {kSomaFgtsFT};
// Accepts complementary types 3 and 5 together, unlike kComplementar3 and kComplementar5, which
// each take a single type.
constexpr std::string_view kFgtsFC[] = {" and f.BDCODTIPOFC in (3,5)", kSomaFgtsFC};
constexpr std::string_view kGrrfFN[] = {kSomaFgtsFN, kRescisaoComGrrf};
constexpr std::string_view kGrrfFT[] = {kSomaFgtsFT, kRescisaoComGrrf};
constexpr std::string_view kIrrfFN[] = {kSomaIrrfFN};
constexpr std::string_view kIrrfFT[] = {kSomaIrrfFT};
// A month counts when it has items whose class starts with the rule's class or with 0.430.0.0.
constexpr std::string_view kClasseVerba[] = {
    " and ((v.BDCLAVER starting with '{classe}') or (v.BDCLAVER starting with '0.430.0.0'))"};

// kFolha adds no conditions, so any payroll row of the month, in either table, keeps the task
// open.
constexpr ConsultaFolha kFolha{kFolhaNormal, kFolhaTomador, {}, {}, {}};
constexpr ConsultaFolha kComplementarTipo3{kFolhaComp, kFolhaTomadorComp, {}, kComplementar3, kComplementar3};
constexpr ConsultaFolha kComplementarTipo5{kFolhaComp, kFolhaTomadorComp, {}, kComplementar5, kComplementar5};
constexpr ConsultaFolha kFolhaGrupo7{kFolhaNormal, kFolhaTomador, kJuncoesClasse, kGrupoClasse7, kGrupoClasse7};
constexpr ConsultaFolha kFgts{kFolhaNormal, kFolhaTomador, {}, kFgtsFN, kFgtsFT};
constexpr ConsultaFolha kFgtsComplementar{kFolhaComp, kFolhaTomadorComp, {}, kFgtsFC, kFgtsFC};
constexpr ConsultaFolha kFgtsRescisao{kFolhaNormal, kFolhaTomador, kJuncoesRescisao, kGrrfFN, kGrrfFT};
constexpr ConsultaFolha kIrrf{kFolhaNormal, kFolhaTomador, {}, kIrrfFN, kIrrfFT};
constexpr ConsultaFolha kVerbas{kVerbasFolha, kVerbasTomador, kJuncoesVerba, kClasseVerba, kClasseVerba};

void RamoFolha(std::vector<std::string>& linhas, std::string_view tabela, Linhas juncoes,
               std::string_view colunaReferencia, Linhas condicoes, std::int64_t empresa,
               std::int64_t referencia, std::string_view classe) {
  // "first 1" stops each branch at one row, because only the existence of a row matters to
  // ExisteLinha.
  linhas.push_back(fmt::format("select first 1 f.BDCODEMP, f.BDCODCOL from {} f ", tabela));
  linhas.insert(linhas.end(), juncoes.begin(), juncoes.end());
  linhas.push_back(fmt::format("where f.BDCODEMP = {}", empresa));
  linhas.push_back(fmt::format(" and f.{} = {}", colunaReferencia, referencia));
  // Each condition is copied and has kMarcaClasse filled in. A condition without the mark is
  // appended unchanged.
  for (std::string_view c : condicoes) linhas.push_back(Substitui(std::string(c), kMarcaClasse, classe));
}

// Builds branch A, then "union all", then branch B, so a row in either payroll is a hit. For kFgts
// with company 5 and reference 202403, the first branch is "select first 1 ... from
// VRHF_EMP_TFOLHANORMAL f", "where f.BDCODEMP = 5", " and f.BDREFFN = 202403", followed by the
// FGTS sum line.
std::string TextoFolha(const ConsultaFolha& c, std::int64_t empresa, std::int64_t referencia, std::string_view classe) {
  std::vector<std::string> linhas;
  RamoFolha(linhas, c.tabelaA, c.juncoes, "BDREFFN", c.condicoesA, empresa, referencia, classe);
  linhas.emplace_back("union all ");
  RamoFolha(linhas, c.tabelaB, c.juncoes, "BDREFTOMADOR", c.condicoesB, empresa, referencia, classe);
  return Junta(linhas);
}

// ---- Single-table tax checks -----------------------------------------------------------------

struct ConsultaSimples {
  // The full select, up to and including the alias f. The company and month filters follow it.
  std::string_view selecao;  // "select first 1 ... from TABLE f "
  std::string_view colunaReferencia;
  Linhas condicoes;
};

constexpr std::string_view kComIrRetido[] = {" and COALESCE(f.BDVALORIR,0) <> 0"};

constexpr ConsultaSimples kNotas{"select first 1 f.BDCODEMP from VRHF_EMP_TNFCONT f ", "BDREFNF", {}};
constexpr ConsultaSimples kNotasProdutorRural{"select first 1 f.BDCODEMP from VRHF_EMP_TNFPRODRURAL f ", "BDREFNF", {}};
// Counts only third-party rows with a nonzero withheld IR value.
constexpr ConsultaSimples kIrTerceiros{"select first 1 f.BDCODEMP, f.BDCODTER from VRHF_BASE_CALC_TERC f ",
                                       "BDREFIRSERV", kComIrRetido};

// Same layout as a payroll branch, without joins: the select line, the company filter, the month
// filter on colunaReferencia, then the conditions.
std::string TextoSimples(const ConsultaSimples& c, std::int64_t empresa, std::int64_t referencia) {
  std::vector<std::string> linhas{std::string(c.selecao), fmt::format("where f.BDCODEMP = {}", empresa),
                                  fmt::format(" and f.{} = {}", c.colunaReferencia, referencia)};
  linhas.insert(linhas.end(), c.condicoes.begin(), c.condicoes.end());
  return Junta(linhas);
}

// ---- Tax tasks: one row per classification code ----------------------------------------------

struct RegraImposto {
  // Compared exactly with the task's BDCLASSIFICACAO.
  std::string_view classificacao;
  const ConsultaFolha* folha = nullptr;      // a two-branch payroll check, or
  // When both are null, TextoImposto returns an empty string and VerificaImposto closes the task.
  const ConsultaSimples* simples = nullptr;  // a single-table one; neither: always closed
  std::string_view classeVerba = {};         // the pay-item class the check looks for
  // When set, VerificaImposto runs SP_SETA_COMPETENCIA for the reference month on the same
  // transaction before the query.
  bool setaCompetencia = false;              // the collaborators' bond view answers for the month set first
};

// Several codes share one check; the first three and 04.0001, for example, all use kFolha. The
// last two rows carry no check, so those tasks are closed whenever they are selected.
constexpr RegraImposto kImpostos[] = {
    {.classificacao = "01.01.01.01.0001", .folha = &kFolha},
    {.classificacao = "01.01.01.01.0002", .folha = &kFolha},
    {.classificacao = "01.01.01.01.0003", .folha = &kFolha},
    {.classificacao = "01.01.01.01.0004", .simples = &kNotasProdutorRural},
    {.classificacao = "01.01.01.01.0005", .folha = &kComplementarTipo3},
    {.classificacao = "01.01.01.01.0006", .folha = &kComplementarTipo5},
    {.classificacao = "01.01.01.01.0007", .folha = &kFolhaGrupo7, .setaCompetencia = true},
    {.classificacao = "01.01.01.01.0100", .simples = &kNotas},
    {.classificacao = "01.01.01.02.0001", .folha = &kFgts},
    {.classificacao = "01.01.01.02.0003", .folha = &kFgts},
    {.classificacao = "01.01.01.02.0004", .folha = &kFgts},
    {.classificacao = "01.01.01.02.0002", .folha = &kFgtsComplementar},
    {.classificacao = "01.01.01.02.0005", .folha = &kFgtsRescisao},
    {.classificacao = "01.01.01.03.0001", .folha = &kIrrf},
    {.classificacao = "01.01.01.03.0002", .simples = &kIrTerceiros},
    {.classificacao = "01.01.01.04.0001", .folha = &kFolha},
    {.classificacao = "01.01.01.05.0001", .folha = &kVerbas, .classeVerba = "0.004.0.1"},
    {.classificacao = "01.01.01.05.0002", .folha = &kVerbas, .classeVerba = "0.004.0.0"},
    {.classificacao = "01.01.01.05.0003", .folha = &kVerbas, .classeVerba = "0.004.0.2"},
    {.classificacao = "01.01.01.05.0005", .folha = &kVerbas, .classeVerba = "0.004.0.3"},
    {.classificacao = "01.01.01.05.0004"},
    {.classificacao = "01.01.01.06.0001"},
};

// ---- Obligation tasks: one row per classification code ---------------------------------------

// What an obligation check's text is built from.
struct ArgsObrigacao {
  std::int64_t empresa = 0;
  std::int64_t referencia = 0;
  // Set by VerificaObrigacao when the task names a collaborator above 0. It refers to the alias c,
  // so each query that appends it uses c for its collaborator table.
  std::string filtro;  // " and c.BDCODCOL = n" for a task of one collaborator, else empty
  // Quoted first and last day of the month, in PeriodoDoMes's month/day/year form.
  Periodo mes;
  // Quoted first and last day of the year; only AtivosNoAnoComCnpj uses it.
  Periodo ano;
  std::optional<db::Date> data;  // the task's date, when it has one
};

// The query of a check; nothing when the task is closed without asking.
using ConsultaObrigacao = std::optional<std::string> (*)(const ArgsObrigacao&);

// For March 2024 this gives " between '03/01/2024' and '03/31/2024'", placed after a date column
// name.
std::string NoMes(const ArgsObrigacao& a) { return " between " + a.mes.primeiro + " and " + a.mes.ultimo; }

// Three selects joined by "union": admissions, rescissions and outgoing transfers of the month.
// The transfer branch renames the filter to the origin column, so " and c.BDCODCOL = 7" becomes "
// and c.BDCODCOLORIG = 7". Its where line is split across two pieces, which Junta rejoins with a
// newline.
std::optional<std::string> AdmissoesRescisoesTransferencias(const ArgsObrigacao& a) {
  const std::string e = std::to_string(a.empresa);
  return Junta({"select first 1 c.BDCODEMP, c.BDCODCOL from VRH_EMP_TCOLCON c where c.BDCODEMP = " + e + a.filtro +
                    " and c.BDDATAADMCOL" + NoMes(a),
                "union select first 1 c.BDCODEMP, c.BDCODCOL from VRH_EMP_TRESCISAO c where c.BDCODEMP = " + e +
                    a.filtro + " and c.BDDATARESCISAO" + NoMes(a),
                "union select first 1 c.BDCODEMPORIG, c.BDCODCOLORIG from VRH_EMP_TTRANSCOL c where c.BDCODEMPORIG = ",
                e + Substitui(a.filtro, "BDCODCOL", "BDCODCOLORIG") + " and c.BDDATATRF" + NoMes(a)});
}

// Finds rescissions of the month whose type has BDEMITESD equal to 'TRUE' in any letter case.
std::optional<std::string> RescisoesComSeguroDesemprego(const ArgsObrigacao& a) {
  return Junta({"select first 1 c.BDCODEMP, c.BDCODCOL from VRH_EMP_TRESCISAO c join VRH_BASE_TPREPRESC p on "
                "(p.BDCODPRES = c.BDCODPRES) ",
                fmt::format("where (c.BDCODEMP = {}{}) and (c.BDDATARESCISAO{})", a.empresa, a.filtro, NoMes(a)),
                "and (upper(p.BDEMITESD) = 'TRUE')"});
}

// Passes the year's first and last day and the company to SP_SOMENTE_ATIVOS. The collaborator
// filter goes into the join condition. Only a company whose BDCNPJEMP is 18 characters long
// matches.
std::optional<std::string> AtivosNoAnoComCnpj(const ArgsObrigacao& a) {
  return Junta({fmt::format("select first 1 e.BDCODEMP from TEMPRESAS e join SP_SOMENTE_ATIVOS({}, {}, {}) c ",
                            a.ano.primeiro, a.ano.ultimo, a.empresa),
                fmt::format("on (c.BDCODEMP = e.BDCODEMP {}) where (strlen(e.BDCNPJEMP) = 18) and (e.BDCODEMP = {})",
                            a.filtro, a.empresa)});
}

// Finds a row whenever the company has a row in vw_tempresas_ref. The outer joins add no
// condition, and neither the month nor the collaborator is used.
std::optional<std::string> EmpresaComReferencia(const ArgsObrigacao& a) {
  return Junta({"select first 1 X.BDCODEMP from TEMPRESAS X ",
                "join vw_tempresas_ref EMPREF on (EMPREF.BDCODEMP = X.BDCODEMP) ",
                "left outer join VW_VRHF_BASE_TEMPVINC EMPVINC on (EMPVINC.BDCODEMP = X.BDCODEMP) ",
                "left outer join TCONTADOR_PADRAO CONT on (CONT.BDCODCONT = EMPREF.BDCODCONT) ",
                "left outer join VW_VRHF_BASE_TEMPGPS EMPGPS on (EMPGPS.BDCODEMP = X.BDCODEMP) ",
                fmt::format("where X.BDCODEMP = {}", a.empresa)});
}

// Finds accidents of the month in VRH_EMP_TCAT that caused leave.
std::optional<std::string> AcidentesComAfastamento(const ArgsObrigacao& a) {
  return Junta({fmt::format("select first 1 c.BDCODEMP, c.BDCODCOL from VRH_EMP_TCAT c where c.BDCODEMP = {}{}",
                            a.empresa, a.filtro),
                "and c.BDAFASTAMENTO = 'TRUE' and c.BDDATAACIDENTE" + NoMes(a)});
}

// Finds accidents of the month that caused a death. There is no "first 1", but ExisteLinha reads
// only the first row anyway.
std::optional<std::string> AcidentesComObito(const ArgsObrigacao& a) {
  return Junta({fmt::format("select 1 from VRH_EMP_TCAT c where c.BDCODEMP = {}{}", a.empresa, a.filtro),
                "and c.BDHOUVEOBITO = 'TRUE' and c.BDDATAACIDENTE" + NoMes(a)});
}

// Finds any rescission of the month. It serves both codes 0009 and 0012.
std::optional<std::string> Rescisoes(const ArgsObrigacao& a) {
  return Junta({fmt::format("select 1 from VRH_EMP_TRESCISAO c where c.BDCODEMP = {}{}", a.empresa, a.filtro),
                "and c.BDDATARESCISAO" + NoMes(a)});
}

// Without a task date no query is built, and VerificaObrigacao closes the task. Otherwise the date
// is compared as month/day/year, e.g. '03/05/2024'.
std::optional<std::string> AdmissaoComSeguroDesemprego(const ArgsObrigacao& a) {
  if (!a.data) return std::nullopt;
  return Junta({fmt::format("select 1 from VRH_EMP_TCOLCON_PARTIDA c where c.BDCODEMP = {}{}", a.empresa, a.filtro),
                fmt::format("and upper(c.BDSEGDESCOL) = 'TRUE' and c.BDDATAADMCOL = '{:02}/{:02}/{:04}'", a.data->month,
                            a.data->day, a.data->year)});
}

// Looks for the company's tax rows of the month whose tax has one of the two listed
// classifications. Its rule has baixaComLinha set, so finding such a row closes the task.
std::optional<std::string> ImpostoDaObrigacao(const ArgsObrigacao& a) {
  return Junta({"Select * from TEMPRESAIMPOSTO e ", fmt::format("where e.BDCODEMP = {} and ", a.empresa),
                fmt::format("e.BDREFEMP = {} and ", a.referencia), "e.BDCODIMP in (Select i.BDCODIMP from TIMPOSTO i ",
                "where i.BDCODIMP = e.BDCODIMP and ", "i.BDCLASSIMP in ('01.01.02.01.0002','01.01.02.02.0002'))"});
}

// The same inverted test, against TDARFPADRAO, for taxes whose BDCOMPETENCIA is 2.
std::optional<std::string> DarfDaCompetencia(const ArgsObrigacao& a) {
  return Junta({"Select * from TDARFPADRAO d ", fmt::format("where d.BDCODEMP = {} and ", a.empresa),
                fmt::format("d.BDREFERENCIA = {} and ", a.referencia), "d.BDCODIMP in (Select i.BDCODIMP from TIMPOSTO i ",
                "where i.BDCOMPETENCIA = 2 and ", "i.BDCODIMP = d.BDCODIMP)"});
}

struct RegraObrigacao {
  std::string_view classificacao;
  // A row without a query closes the task without consulting the database.
  ConsultaObrigacao consulta = nullptr;  // none: always closed
  // When false, a row found means the event happened and the task stays open. VerificaObrigacao
  // compares ExisteLinha with this flag.
  bool baixaComLinha = false;            // closed when the check finds a row (the obligation is already met)
};

// Codes 0006 and 0010 have no check and are closed whenever selected. Codes 0004/0005 share a
// check, and so do 0009/0012.
constexpr RegraObrigacao kObrigacoes[] = {
    {"01.01.01.01.0001", &AdmissoesRescisoesTransferencias},
    {"01.01.01.01.0002", &RescisoesComSeguroDesemprego},
    {"01.01.01.01.0003", &AtivosNoAnoComCnpj},
    {"01.01.01.01.0004", &EmpresaComReferencia},
    {"01.01.01.01.0005", &EmpresaComReferencia},
    {"01.01.01.01.0006"},
    {"01.01.01.01.0007", &AcidentesComAfastamento},
    {"01.01.01.01.0008", &AcidentesComObito},
    {"01.01.01.01.0009", &Rescisoes},
    {"01.01.01.01.0012", &Rescisoes},
    {"01.01.01.01.0010"},
    {"01.01.01.01.0011", &AdmissaoComSeguroDesemprego},
    {"01.01.02.01.0002", &ImpostoDaObrigacao, true},
    {"01.01.02.01.0003", &DarfDaCompetencia, true},
};

// A linear search that returns the first row whose code equals classificacao, or nullptr. If a
// code were listed twice, only its first row would be used.
template <typename Regra, std::size_t N>
const Regra* Procura(const Regra (&regras)[N], std::string_view classificacao) {
  const auto r = std::find_if(regras, regras + N, [&](const Regra& x) { return x.classificacao == classificacao; });
  return r == regras + N ? nullptr : r;
}

// folha is tested first, so a rule that set both pointers would use the payroll check. A rule with
// neither gives an empty string.
std::string TextoImposto(const RegraImposto& r, std::int64_t empresa, std::int64_t referencia) {
  if (r.folha) return TextoFolha(*r.folha, empresa, referencia, r.classeVerba);
  if (r.simples) return TextoSimples(*r.simples, empresa, referencia);
  return {};
}

// ---- Running the checks ----------------------------------------------------------------------

// Whether the check's query finds a row; the query lives only for this task.
bool ExisteLinha(TPassoTarefas& passo, const std::string& sql) {
  // Runs on the pass's transaction, the same one Baixa writes through.
  auto q = passo.FTransaction.Query(sql);
  // Next() tells whether a first row exists; no further rows are read.
  const bool existe = q.Next();
  q.Close();
  return existe;
}

// For reference 202403 this runs "execute procedure SP_SETA_COMPETENCIA(
// 202403,'03/01/2024','03/31/2024')".
void SetaCompetencia(TPassoTarefas& passo, std::int64_t referencia) {
  const Periodo dias = DiasCompetencia(referencia);
  passo.FTransaction.Execute(
      fmt::format("execute procedure SP_SETA_COMPETENCIA( {},{},{})", referencia, dias.primeiro, dias.ultimo));
}

// Whether a tax task is to be closed. A code no row names is never closed.
bool VerificaImposto(TPassoTarefas& passo, std::int64_t empresa, std::int64_t referencia,
                     std::string_view classificacao) {
  const RegraImposto* regra = Procura(kImpostos, classificacao);
  if (!regra) return false;
  if (regra->setaCompetencia) SetaCompetencia(passo, referencia);
  const std::string sql = TextoImposto(*regra, empresa, referencia);
  // The task is closed when there is no query or when the query finds no row.
  return sql.empty() || !ExisteLinha(passo, sql);
}

// Whether an obligation task of the month is to be closed. A code no row names is never closed.
bool VerificaObrigacao(TPassoTarefas& passo, std::int64_t empresa, std::int64_t colaborador,
                       const std::optional<db::Date>& data, std::string_view classificacao, Mes mes) {
  const RegraObrigacao* regra = Procura(kObrigacoes, classificacao);
  if (!regra) return false;
  if (!regra->consulta) return true;
  // Mes{2024, 3} gives referencia 202403. A collaborator of 0 leaves filtro empty, so the check
  // covers the whole company.
  const ArgsObrigacao args{.empresa = empresa,
                           .referencia = mes.ano * 100 + static_cast<std::int64_t>(mes.mes),
                           .filtro = colaborador > 0 ? fmt::format(" and c.BDCODCOL = {}", colaborador) : "",
                           .mes = PeriodoDoMes(mes),
                           .ano = PeriodoDoAno(mes),
                           .data = data};
  const std::optional<std::string> sql = regra->consulta(args);
  // A builder that returns nothing, such as AdmissaoComSeguroDesemprego without a date, closes the
  // task.
  if (!sql) return true;
  // With baixaComLinha false the task closes when no row is found; with true, it closes when one
  // is.
  return ExisteLinha(passo, *sql) == regra->baixaComLinha;
}

// ---- The run ---------------------------------------------------------------------------------

// A due task as the selection gives it.
struct Tarefa {
  std::int64_t empresa = 0;
  std::int64_t codigo = 0;
  // True when BDCODIMP is not null; the value itself is not kept. obrigacao works the same way
  // with BDCODOBRIGACAO.
  bool imposto = false;
  bool obrigacao = false;
  std::int64_t colaborador = 0;
  // BDREFSOL as year*100+month; it may be null.
  std::optional<std::int64_t> referencia;
  std::string classificacao;
  std::optional<db::Date> data;  // empty also for a date not after 12/30/1899, day zero of the desktop programs
};

class LeitorTarefas {
 public:
  // Looks up each column's index by name once, so Le reads every row by index. The reader keeps a
  // reference to the cursor, which must outlive it.
  explicit LeitorTarefas(const db::Cursor& q)
      : q_(q),
        empresa_(q.IndexOf("BDCODEMP")),
        codigo_(q.IndexOf("BDCODST")),
        imposto_(q.IndexOf("BDCODIMP")),
        obrigacao_(q.IndexOf("BDCODOBRIGACAO")),
        colaborador_(q.IndexOf("BDCODCOL")),
        referencia_(q.IndexOf("BDREFSOL")),
        classificacao_(q.IndexOf("BDCLASSIFICACAO")),
        data_(q.IndexOf("BDDATA")) {}

  Tarefa Le() const {
    Tarefa t;
    // Inteiro turns a null into 0, so a task without a collaborator yields an empty filter later.
    t.empresa = Inteiro(empresa_);
    t.codigo = Inteiro(codigo_);
    t.imposto = !q_.IsNull(imposto_);
    t.obrigacao = !q_.IsNull(obrigacao_);
    t.colaborador = Inteiro(colaborador_);
    if (!q_.IsNull(referencia_)) t.referencia = q_.GetInt64(referencia_);
    if (!q_.IsNull(classificacao_)) t.classificacao = q_.GetString(classificacao_);
    if (!q_.IsNull(data_)) {
      const db::Date d = q_.GetDate(data_);
      using namespace std::chrono;
      // Compares whole calendar days through sys_days. A date on or before 12/30/1899 leaves data
      // empty.
      if (sys_days{year{d.year} / month{d.month} / day{d.day}} > sys_days{year{1899} / December / 30}) t.data = d;
    }
    return t;
  }

 private:
  std::int64_t Inteiro(std::size_t i) const { return q_.IsNull(i) ? 0 : q_.GetInt64(i); }

  const db::Cursor& q_;
  std::size_t empresa_, codigo_, imposto_, obrigacao_, colaborador_, referencia_, classificacao_, data_;
};

// The local date of the pass's moment, minus one day.
std::chrono::year_month_day Ontem(Relogio::time_point agora) {
  // localtime_r gives the local calendar date, with tm_year counted from 1900 and tm_mon from 0.
  // Subtracting a day through sys_days crosses month ends correctly: the first of a month gives
  // the last day of the previous month.
  const std::time_t t = Relogio::to_time_t(agora);
  std::tm local{};
  localtime_r(&t, &local);
  using namespace std::chrono;
  const year_month_day hoje{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                            day{static_cast<unsigned>(local.tm_mday)}};
  return year_month_day{sys_days{hoje} - days{1}};
}

// Selects tasks due up to y whose reference is at most y's year and month, or null, with status 0,
// 4 or 8 and no service code, earliest due date first. BDDATA is the forecast date when set,
// otherwise the requested date.
std::string TextoSelecao(std::chrono::year_month_day y) {
  const int ano = static_cast<int>(y.year());
  const unsigned mes = static_cast<unsigned>(y.month());
  return Junta({"select BDCODEMP,BDCODST,BDTIPOSOLICITACAO,BDCODIMP,BDCODOBRIGACAO,BDCODSERVICO,BDVENCIMENTO,BDCODCOL,"
                "BDREFSOL,BDCLASSIFICACAO,",
                "case when(BDDATAPREVISAO is not null)then BDDATAPREVISAO else BDDATASOLICITADA end as BDDATA ",
                "from vw_tarefas ",
                fmt::format("where(bdvencimento<='{:04}-{:02}-{:02}')", ano, mes, static_cast<unsigned>(y.day())),
                fmt::format("and((BDREFSOL<={:04}{:02})or(BDREFSOL is null))", ano, mes),
                "and(bdSTATUS in(0,4,8)) ",
                "and(bdCODSERVICO is null) ",
                "order by bdvencimento"});
}

// The pass works only once vct_config_datas holds a task date that is not after today.
bool HaDataDeInicio(TPassoTarefas& passo) {
  return ExisteLinha(passo,
                     "select bddatatarefa from vct_config_datas where (bddatatarefa is not null) and "
                     "(bddatatarefa <= current_date)");
}

// First sets the task's end date, then adds a history row with status 4, responsible user 1,
// current date and time as start and end, and kObservacao. Both statements go through the pass's
// transaction.
void Baixa(TPassoTarefas& passo, std::int64_t empresa, std::int64_t codigo) {
  passo.FTransaction.Execute(Junta({"update VCT_EMPRESA_TSOLICITATAREFA set bddatafim=current_date",
                                    fmt::format("where(bdcodemp={})", empresa), fmt::format("and(BDCODST={})", codigo)}));
  passo.FTransaction.Execute(Junta(
      {"insert into VCT_EMPRESA_THISTORICOTAREFA ",
       "(BDCODEMP,BDCODST,BDCODUSURESPONSAVEL,BDDATA,BDHORA,BDSTATUS,BDOBSERVACAO,BDDATAINICIAL,BDHORAINICIAL,"
       "BDDATAFINAL,BDHORAFINAL)values(",
       fmt::format("{},", empresa), fmt::format("{},", codigo), "1,", "current_date, current_time, 4,",
       fmt::format("'{}',", kObservacao), "current_date,current_time,current_date,current_time)"}));
}

std::string MensagemBaixas(std::int64_t baixadas) {
  // Reports the count of tasks closed in this run, or a separate text when none was closed.
  if (baixadas > 0) return fmt::format("O servidor efetuou baixa de {} tarefas por falta de fato gerador.", baixadas);
  return "O servidor executou o processo de baixa de tarefas por falta de fato gerador, mas não houve baixas.";
}

// Whether a tax task's check first sets the month on the connection, which needs a real month.
bool ImpostoPrecisaDoMes(std::string_view classificacao) {
  // False for an unknown code, matching VerificaImposto, which never closes such a task.
  const RegraImposto* regra = Procura(kImpostos, classificacao);
  return regra && regra->setaCompetencia;
}

// Whether the task is to be closed. A task whose check needs the month and whose reference gives
// none is logged and left for someone to look at, so one bad row does not hold back every later
// task.
bool DeveBaixar(TPassoTarefas& passo, const Tarefa& t) {
  // A null reference becomes 0, which MesDaReferencia rejects, so such a task has no month.
  const std::optional<Mes> mes = MesDaReferencia(t.referencia.value_or(0));
  // Obligation checks always need the month. Tax checks need it only when their rule sets
  // setaCompetencia.
  if (!mes && (t.obrigacao || (t.imposto && ImpostoPrecisaDoMes(t.classificacao)))) {
    passo.Avisa(fmt::format("Tarefa {} da empresa {} sem referência válida ({}): não verificada.", t.codigo, t.empresa,
                            t.referencia ? std::to_string(*t.referencia) : "nula"));
    return false;
  }
  // mes is present here, because an obligation without a month returned above. Obligation is
  // tested before tax, so a task with both ids is checked as an obligation.
  if (t.obrigacao) return VerificaObrigacao(passo, t.empresa, t.colaborador, t.data, t.classificacao, *mes);
  // Tax checks that do not need the month get the raw reference, or 0 when it is null.
  if (t.imposto) return VerificaImposto(passo, t.empresa, t.referencia.value_or(0), t.classificacao);
  // A task with neither id is never closed.
  return false;
}

}  // namespace

std::optional<Mes> MesDaReferencia(std::int64_t referencia) {
  // Accepts only six-digit references with month 1 to 12: 202403 gives {2024, 3}, while 202413 and
  // 99912 give nothing.
  if (referencia < 100000 || referencia > 999999) return std::nullopt;
  const auto mes = static_cast<unsigned>(referencia % 100);
  if (mes < 1 || mes > 12) return std::nullopt;
  return Mes{static_cast<int>(referencia / 100), mes};
}

Periodo PeriodoDoMes(Mes m) {
  using namespace std::chrono;
  // year_month_day_last yields the actual last day, so Mes{2024, 2} ends on '02/29/2024'.
  const unsigned ultimo = static_cast<unsigned>(year_month_day_last{year{m.ano}, month_day_last{month{m.mes}}}.day());
  return {fmt::format("'{:02}/01/{:04}'", m.mes, m.ano), fmt::format("'{:02}/{:02}/{:04}'", m.mes, ultimo, m.ano)};
}

// The year's bounds, quoted in the same month/day/year form as PeriodoDoMes.
Periodo PeriodoDoAno(Mes m) { return {fmt::format("'01/01/{:04}'", m.ano), fmt::format("'12/31/{:04}'", m.ano)}; }

Periodo DiasCompetencia(std::int64_t referencia) {
  // Works on the digits: 202403 gives year "2024", month "03" and end day "31", so '03/01/2024'
  // and '03/31/2024'. Months outside the 30- and 31-day lists end on "28"; that includes an
  // unparsed month, whose text stays as found.
  const std::string texto = std::to_string(referencia);
  const std::string ano = texto.substr(0, 4);
  const std::string mes = texto.size() > 4 ? texto.substr(4, 2) : std::string();
  const bool numero = !mes.empty() && std::all_of(mes.begin(), mes.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int m = numero ? std::stoi(mes) : 0;
  const char* dia = "28";
  if (m == 4 || m == 6 || m == 9 || m == 11) dia = "30";
  if (m == 1 || m == 3 || m == 5 || m == 7 || m == 8 || m == 10 || m == 12) dia = "31";
  return {"'" + mes + "/01/" + ano + "'", "'" + mes + "/" + dia + "/" + ano + "'"};
}

std::string TextoVerificacaoImposto(std::string_view classificacao, std::int64_t empresa, std::int64_t referencia) {
  const RegraImposto* regra = Procura(kImpostos, classificacao);
  // Empty for an unknown code or a rule without a query. Unlike VerificaImposto, it does not run
  // SP_SETA_COMPETENCIA.
  return regra ? TextoImposto(*regra, empresa, referencia) : std::string();
}

void BaixaTarefas(TPassoTarefas& passo) {
  // Consumes the request: it clears the flag and proceeds only if the flag was set, so one request
  // leads to at most one run.
  if (!passo.Pedidos.Baixa.exchange(false)) return;
  std::int64_t baixadas = 0;
  try {
    // Returning here skips the closing message.
    if (!HaDataDeInicio(passo)) return;
    auto q = passo.FTransaction.Query(TextoSelecao(Ontem(passo.Agora)));
    const LeitorTarefas leitor(q);
    // Terminated is checked before each row, so a stop leaves the remaining tasks for a later
    // request.
    while (!passo.Terminated() && q.Next()) {
      const Tarefa t = leitor.Le();
      if (!DeveBaixar(passo, t)) continue;
      Baixa(passo, t.empresa, t.codigo);
      ++baixadas;
    }
    q.Close();
    passo.Informa(MensagemBaixas(baixadas));
  } catch (const std::exception& e) {
    // The count covers only the tasks closed before the failure.
    passo.Informa(MensagemBaixas(baixadas));
    passo.Log(MensagemErro("Erro na baixa de tarefas:", e.what()));
  }
}

}  // namespace qor::tasks
