// The task worker's closing step on the fixture database: which due tasks it takes, the check each
// classification code runs, what a closing writes, and how a run ends or stops.
#include "tasks/BaixaTarefas.h"

#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PassoFixture.h"

namespace qor::test {
namespace {

using tasks::Relogio;

// Written as the observation of the history row that each closing adds; BaixaEscreveOHistorico
// compares BDOBSERVACAO with this exact text.
constexpr const char* kObservacao = "Finalizada pelo sistema por falta de fato gerador.";
// The only log line of a run that takes its due tasks but closes none, as in
// SemBaixasDizQueNaoHouve and in a run asked to stop before its first task.
constexpr const char* kSemBaixas =
    "O servidor executou o processo de baixa de tarefas por falta de fato gerador, mas não houve baixas.";

// The summary line a run logs with its count of closings: Baixou(4) reads "... efetuou baixa de 4
// tarefas ...". Confere expects this line to be the whole log, so none of its cases may log
// anything else.
std::string Baixou(int n) {
  return "O servidor efetuou baixa de " + std::to_string(n) + " tarefas por falta de fato gerador.";
}

// The line logged for a task whose reference is not a valid month. `referencia` is the text as
// logged: "nula" for a null reference, or the digits themselves, such as "202313". These lines
// come before the run's summary.
std::string SemReferencia(std::int64_t tarefa, std::int64_t empresa, const std::string& referencia) {
  return "Tarefa " + std::to_string(tarefa) + " da empresa " + std::to_string(empresa) + " sem referência válida (" +
         referencia + "): não verificada.";
}

// A moment of the local clock, as the worker's pass gets it.
Relogio::time_point Local(int ano, int mes, int dia, int hora, int minuto) {
  // Zero-initialised so that seconds and the fields mktime does not read start from zero.
  std::tm t{};
  // struct tm counts years from 1900 and months from 0, so Local(2024, 3, 20, 0, 30) stores year
  // 124 and month 2.
  t.tm_year = ano - 1900;
  t.tm_mon = mes - 1;
  t.tm_mday = dia;
  t.tm_hour = hora;
  t.tm_min = minuto;
  // -1 lets mktime decide whether daylight saving applies, so the result is the given wall-clock
  // moment in any season.
  t.tm_isdst = -1;
  // mktime reads the fields as local time; the resulting time_t becomes the worker clock's time
  // point.
  return Relogio::from_time_t(std::mktime(&t));
}

// Just after midnight: yesterday is the 19th by the local calendar, and February 2024 tasks due
// then are taken. Tasks of other tests fall due years later, so a run here sees only ours.
const Relogio::time_point kAgora = Local(2024, 3, 20, 0, 30);
// The day before kAgora on the local calendar, and the default due date of a NovaTarefa, so that a
// run takes every task created with the defaults.
constexpr const char* kOntem = "2024-03-19";
// Reference in yyyymm form for February 2024. It is the default task reference and the same value
// that Folha, Tomador and Verba write into their rows.
constexpr std::int64_t kFevereiro = 202402;

// Reads "yyyy-mm-dd" by fixed positions, with no check: "2024-03-19" gives year 2024, month 3
// (from "03") and day 19. Any other layout gives wrong fields or throws from stoi.
db::Date Dia(const std::string& iso) {
  return {std::stoi(iso.substr(0, 4)), static_cast<unsigned>(std::stoi(iso.substr(5, 2))),
          static_cast<unsigned>(std::stoi(iso.substr(8, 2)))};
}

// An absent day becomes an empty db::Value, the same value Tarefa passes for every column it
// leaves without data.
db::Value Opcional(const std::optional<std::string>& dia) { return dia ? db::Value(Dia(*dia)) : db::Value(); }

// A task to create for a company of the test.
struct NovaTarefa {
  // Chooses the kind of task: an obligation (a TOBRIGACAO row, BDTIPOSOLICITACAO 1) or a tax (a
  // TIMPOSTO row, 0).
  bool obrigacao = false;
  // Stored on the tax or obligation row; the worker picks the check to run by this code.
  std::string classificacao;
  // Written to BDREFSOL; nullopt leaves the column null.
  std::optional<std::int64_t> referencia = kFevereiro;
  // Due date in "yyyy-mm-dd" form, read by Dia.
  std::string vencimento = kOntem;
  // 0 leaves BDCODCOL null, so the task is about the whole company; a positive code limits the
  // check to that collaborator, as ColaboradorDaTarefaEFimDeFevereiro shows.
  std::int64_t colaborador = 0;
  // The request date (BDDATASOL); nullopt leaves it null.
  std::optional<std::string> solicitada = "2024-03-01";
  // The forecast date (BDDATAPREVISAO). In the 0011 obligation cases it takes the place of the
  // request date when it is set: an admission on 2024-03-05 matches a task requested on 2024-03-01
  // but forecast for 2024-03-05.
  std::optional<std::string> prevista = std::nullopt;
};

// A tax task with every other field at its default: due yesterday, reference February, no
// collaborator.
NovaTarefa Imp(const std::string& classificacao) { return {.classificacao = classificacao}; }
// An obligation task, for the whole company or for one collaborator.
NovaTarefa Obr(const std::string& classificacao, std::int64_t colaborador = 0) {
  return {.obrigacao = true, .classificacao = classificacao, .colaborador = colaborador};
}

using Prepara = std::function<void(std::int64_t empresa)>;

// One company with one due task, and whether the run must close it.
struct Caso {
  // Printed with the classification when the expectation fails.
  std::string nome;
  NovaTarefa tarefa;
  // Whether the run must set BDDATAFIM. A task is closed when its check finds no triggering data,
  // so "sem folha" expects true and "folha do mês" expects false.
  bool baixada;
  // Runs on the case's new company before its task is inserted; when empty, the company gets only
  // the task.
  Prepara prepara = {};
};

// Payroll tables that the row builders write into: normal, service taker, supplementary, and
// supplementary of a service taker.
const std::string kFolha = "VRHF_EMP_TFOLHANORMAL";
const std::string kTomador = "VRHF_EMP_TFOLHATOMADOR";
const std::string kComp = "VRHF_EMP_TFOLHACOMP";
const std::string kTomComp = "VRHF_EMP_TFOLTOMCOMP";

// Runs the closing step on companies created per test, with catalogue rows (classes, termination
// types, pay items, taxes, obligations) drawn from a block of 100 codes that belongs to this
// process.
class BaixaTarefas : public PassoFixture {
 protected:
  void SetUp() override {
    // The base SetUp goes first, since everything below writes through db_.
    PassoFixture::SetUp();
    // Children before parents: terminations name employees.
    tabelasExtras_ = {"VRHF_EMP_TFOLHANORMAL", "VRHF_EMP_TFOLHATOMADOR", "VRHF_EMP_TFOLHACOMP",
                      "VRHF_EMP_TFOLTOMCOMP",  "VRHF_EMP_TVERBAFN",      "VRHF_EMP_TVERBATOMADOR",
                      "VRHF_EMP_TNFCONT",      "VRHF_EMP_TNFPRODRURAL",  "VRHF_BASE_CALC_TERC",
                      "VRH_EMP_TTRANSCOL",     "VRH_EMP_TCAT",           "VRH_EMP_TCOLCON_PARTIDA",
                      "TEMPRESAIMPOSTO",       "TDARFPADRAO",            "VRH_EMP_TRESCISAO",
                      "VRH_EMP_TCOLCON"};
    // Block start: 1,500,000,000 + (pid % 100000) * 100. For pid 12345 that is 1,501,234,500, and
    // the block runs to 1,501,234,599, the range LimpaCadastros deletes. Processes whose pids
    // differ modulo 100000 get separate blocks.
    cadastro_ = 1'500'000'000 + (::getpid() % 100000) * 100;
    // Every new code is ++ultimo_, so the first is cadastro_ + 1. All codes must stay at or below
    // cadastro_ + 99, or they escape cleanup.
    ultimo_ = cadastro_;
    // Removes rows left in this block by an earlier run before inserting new ones.
    LimpaCadastros();
    // Leaves a single configuration row, so the start date the step reads is the one inserted
    // next.
    db_->Execute("delete from VCT_CONFIG_DATAS");
    // A start date before every task used here. SemDataDeInicioNemPedidoNadaAcontece shows that a
    // missing row, a null date or '2999-01-01' makes the step do nothing.
    db_->Execute("insert into VCT_CONFIG_DATAS (BDDATATAREFA) values ('2000-01-01')");
    // A payroll of a collaborator in group 7 keeps a 01.01.01.01.0007 tax open; one in group 1
    // does not.
    classe7_ = Cadastro("insert into VRH_BASE_TCLASSE (BDCODCLA, BDDESCCLA, BDGRUPOCLA) values (?, 'Grupo 7', 7)");
    classe1_ = Cadastro("insert into VRH_BASE_TCLASSE (BDCODCLA, BDDESCCLA, BDGRUPOCLA) values (?, 'Grupo 1', 1)");
    // Termination types: one with its own FGTS slip and unemployment-insurance papers, one with neither.
    tipoComDireitos_ = Cadastro("insert into VRH_BASE_TPREPRESC (BDCODPRES, BDEMITESD, BDGRRFPRES) values (?, 'TRUE', 1)");
    // BDGRRFPRES 0 is outside the (1,2) that the FGTS-termination query requires, so terminations
    // of this type never keep that tax open.
    tipoSemDireitos_ = Cadastro("insert into VRH_BASE_TPREPRESC (BDCODPRES, BDEMITESD, BDGRRFPRES) values (?, 'FALSE', 0)");
    for (const char* classe : {"0.004.0.0", "0.004.0.1", "0.004.0.2", "0.004.0.3", "0.430.0.0", "0.005.0.0"}) {
      // The code comes from the same block as every other catalogue row.
      const std::vector<db::Value> p{++ultimo_, std::string(classe) + ".01"};
      db_->Execute("insert into VRH_BASE_TVERBAS (BDCODVER, BDCLAVER) values (?, ?)", p);
      // Verba looks the item up here by class text.
      verbas_[classe] = ultimo_;
    }
  }
  void TearDown() override {
    // Cleanup runs before the base TearDown, and only when a connection exists.
    if (db_) {
      db_->Execute("delete from VCT_CONFIG_DATAS");
      LimpaCadastros();
    }
    PassoFixture::TearDown();
  }

  // Catalogue rows are shared by every company: this test's rows take codes of a range of their own.
  void LimpaCadastros() {
    // Both ends are inclusive under "between": cadastro_ to cadastro_ + 99.
    const std::vector<db::Value> p{cadastro_, cadastro_ + 99};
    // Each entry is "table where column", so the statement reads "delete from TIMPOSTO where
    // BDCODIMP between ? and ?".
    for (const char* t : {"TIMPOSTO where BDCODIMP", "TOBRIGACAO where BDCODOBRIGACAO", "VRH_BASE_TCLASSE where BDCODCLA",
                          "VRH_BASE_TVERBAS where BDCODVER", "VRH_BASE_TPREPRESC where BDCODPRES"})
      db_->Execute(std::string("delete from ") + t + " between ? and ?", p);
  }
  // Takes the next code and binds it as the only parameter, so the insert must contain exactly one
  // '?', the one for the code.
  std::int64_t Cadastro(const std::string& insert) {
    const std::vector<db::Value> p{++ultimo_};
    db_->Execute(insert, p);
    return ultimo_;
  }
  // Memoised by (classification, competence), so every case with the same pair shares one TIMPOSTO
  // row, while darf(1) and darf(2) get two rows of one classification. Competence defaults to 0.
  std::int64_t Imposto(const std::string& classificacao, std::int64_t competencia = 0) {
    // operator[] inserts 0 for a new key. 0 means "not created yet", and works because codes are
    // never below cadastro_ + 1.
    auto& codigo = impostos_[{classificacao, competencia}];
    if (codigo == 0) {
      codigo = ++ultimo_;
      const std::vector<db::Value> p{codigo, classificacao, competencia};
      db_->Execute("insert into TIMPOSTO (BDCODIMP, BDNOMEIMP, BDCLASSIMP, BDCOMPETENCIA) values (?, 'Imposto', ?, ?)", p);
    }
    return codigo;
  }
  // Memoised by classification like Imposto: one TOBRIGACAO row per code.
  std::int64_t Obrigacao(const std::string& classificacao) {
    auto& codigo = obrigacoes_[classificacao];
    if (codigo == 0) {
      codigo = ++ultimo_;
      const std::vector<db::Value> p{codigo, classificacao};
      db_->Execute("insert into TOBRIGACAO (BDCODOBRIGACAO, BDNOMEOBRIGACAO, BDCLASSOBRIGACAO) "
                   "values (?, 'Obrigação', ?)",
                   p);
    }
    return codigo;
  }

  std::int64_t Tarefa(std::int64_t empresa, const NovaTarefa& t) {
    // Per-company counter: a company's first task is BDCODST 1, its second is 2, and so on.
    const std::int64_t codigo = ++tarefas_[empresa];
    const std::int64_t item = t.obrigacao ? Obrigacao(t.classificacao) : Imposto(t.classificacao);
    // Parameters follow the insert's column order. A tax task fills BDCODIMP and leaves
    // BDCODOBRIGACAO null; an obligation does the reverse.
    const std::vector<db::Value> p{empresa,
                                   codigo,
                                   std::int64_t{t.obrigacao ? 1 : 0},
                                   t.obrigacao ? db::Value() : db::Value(item),
                                   t.obrigacao ? db::Value(item) : db::Value(),
                                   t.colaborador > 0 ? db::Value(t.colaborador) : db::Value(),
                                   t.referencia ? db::Value(*t.referencia) : db::Value(),
                                   Opcional(t.solicitada),
                                   Opcional(t.prevista),
                                   db::Value(Dia(t.vencimento))};
    db_->Execute("insert into VCT_EMPRESA_TSOLICITATAREFA (BDCODEMP, BDCODST, BDTIPOSOLICITACAO, BDCODIMP, "
                 "BDCODOBRIGACAO, BDCODCOL, BDREFSOL, BDDATASOL, BDDATAPREVISAO, BDVENCIMENTO) "
                 "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 p);
    // With the company, this is the key that Baixada and the tests' queries use.
    return codigo;
  }

  // A task counts as closed when BDDATAFIM is set; the text "NULL" from Valor marks it as still
  // open.
  bool Baixada(std::int64_t empresa, std::int64_t tarefa) {
    return Valor("select BDDATAFIM from VCT_EMPRESA_TSOLICITATAREFA where BDCODEMP = ? and BDCODST = ?",
                 {empresa, tarefa}) != "NULL";
  }

  // The first row of a query, every column as text.
  std::vector<std::string> Registro(const std::string& sql, const std::vector<db::Value>& p) {
    // Reads in a transaction of its own on db_.
    auto tr = db_->StartTransaction();
    auto q = tr.Query(sql, p);
    std::vector<std::string> r;
    // Only the first row is read; a query with no rows gives an empty vector.
    if (q.Next())
      for (std::size_t i = 0; i < q.ColumnCount(); ++i) r.push_back(db::ToText(q.GetValue(i)));
    return r;
  }

  void Roda() {
    // The step acts only when this flag is set. The tests show it cleared afterwards, both when no
    // start date is found and when a run ends in error.
    pedidos_.Baixa = true;
    Executa(&tasks::BaixaTarefas, kAgora);
  }

  // Arranging a company's data: statements whose first parameter is the company.
  void Sql(const std::string& sql, std::int64_t empresa) {
    // The statement must have exactly one '?', the one bound to the company.
    const std::vector<db::Value> p{empresa};
    db_->Execute(sql, p);
  }
  void Insere(std::int64_t empresa, const std::string& tabela, const std::string& colunas, const std::string& valores) {
    // BDCODEMP is always the first column. `valores` is spliced in as SQL text, so string values
    // must carry their own quotes, as Colaborador's date does.
    Sql("insert into " + tabela + " (BDCODEMP, " + colunas + ") values (?, " + valores + ")", empresa);
  }
  Prepara Insercao(const std::string& tabela, const std::string& colunas, const std::string& valores) {
    // Defers the insert until Confere calls it with a company. The strings are captured by copy,
    // and `this` must outlive the call.
    return [=, this](std::int64_t e) { Insere(e, tabela, colunas, valores); };
  }
  // A row of the month in the company's payroll (collaborator 1) with the given extra columns.
  Prepara Folha(const std::string& colunas = "", const std::string& valores = "") {
    // Collaborator 1, reference 202402. Extras start with ", ": Folha(", BDFGTSFN", ", 120.00")
    // gives columns "BDCODCOL, BDREFFN, BDFGTSFN" and values "1, 202402, 120.00".
    return Insercao(kFolha, "BDCODCOL, BDREFFN" + colunas, "1, 202402" + valores);
  }
  Prepara Tomador(const std::string& colunas = "", const std::string& valores = "") {
    // Service taker 7, collaborator 1, reference 202402.
    return Insercao(kTomador, "BDCODTOM, BDCODCOL, BDREFTOMADOR" + colunas, "7, 1, 202402" + valores);
  }
  Prepara Complementar(int tipo, const std::string& colunas = "", const std::string& valores = "") {
    // Complementar(3) gives values "1, 202402, 3". A type 3 keeps a 0005 tax open and a type 5
    // keeps a 0006 tax open; each is ignored by the other code.
    return Insercao(kComp, "BDCODCOL, BDREFFN, BDCODTIPOFC" + colunas, "1, 202402, " + std::to_string(tipo) + valores);
  }
  Prepara ComplementarTomador(int tipo, const std::string& colunas = "", const std::string& valores = "") {
    return Insercao(kTomComp, "BDCODTOM, BDCODCOL, BDREFTOMADOR, BDCODTIPOFC" + colunas,
                    "7, 1, 202402, " + std::to_string(tipo) + valores);
  }
  Prepara Verba(const char* classe, bool tomador = false) {
    // at() throws for a class that SetUp did not create.
    const std::string codigo = std::to_string(verbas_.at(classe));
    // A taker's pay item goes into the taker's item table under taker 7; otherwise it goes into
    // the normal payroll's item table.
    if (tomador)
      return Insercao("VRHF_EMP_TVERBATOMADOR", "BDCODTOM, BDCODCOL, BDREFTOMADOR, BDCODVER", "7, 1, 202402, " + codigo);
    return Insercao("VRHF_EMP_TVERBAFN", "BDCODCOL, BDREFFN, BDCODVER", "1, 202402, " + codigo);
  }
  // Class 0 writes null into BDCODCLA.
  void Colaborador(std::int64_t e, int colaborador, const std::string& admissao, std::int64_t classe = 0) {
    Insere(e, "VRH_EMP_TCOLCON", "BDCODCOL, BDNOMCOL, BDDATAADMCOL, BDCODCLA",
           std::to_string(colaborador) + ", 'Colaborador', '" + admissao + "', " +
               (classe ? std::to_string(classe) : std::string("null")));
  }
  void Rescisao(std::int64_t e, int colaborador, const std::string& data, std::int64_t tipo) {
    // Creates the collaborator too, admitted 2020-01-01, so a case must not also call Colaborador
    // for the same code.
    Colaborador(e, colaborador, "2020-01-01");
    Insere(e, "VRH_EMP_TRESCISAO", "BDCODCOL, BDDATARESCISAO, BDCODPRES",
           std::to_string(colaborador) + ", '" + data + "', " + std::to_string(tipo));
  }

  // Each case on a company of its own, one run for all, then every task checked.
  void Confere(const std::vector<Caso>& casos) {
    // (company, task) for each case, in the order of `casos`.
    std::vector<std::pair<std::int64_t, std::int64_t>> tarefas;
    int baixadas = 0;
    for (const Caso& c : casos) {
      // A fresh company per case keeps each check from seeing other cases' rows.
      const std::int64_t e = Empresa();
      if (c.prepara) c.prepara(e);
      tarefas.emplace_back(e, Tarefa(e, c.tarefa));
      // Counts the expected closings for the single summary line that the log must hold.
      baixadas += c.baixada ? 1 : 0;
    }
    // One run over every company: the worker takes the due tasks of all of them together.
    Roda();
    for (std::size_t i = 0; i < casos.size(); ++i)
      EXPECT_EQ(Baixada(tarefas[i].first, tarefas[i].second), casos[i].baixada)
          << casos[i].nome << " (" << casos[i].tarefa.classificacao << ")";
    EXPECT_EQ(log_, std::vector<std::string>{Baixou(baixadas)});
  }

  // First code of this process's block.
  std::int64_t cadastro_ = 0;
  // Last code handed out; each catalogue helper pre-increments it.
  std::int64_t ultimo_ = 0;
  // Codes from SetUp for the group classes and the termination types.
  std::int64_t classe7_ = 0, classe1_ = 0, tipoComDireitos_ = 0, tipoSemDireitos_ = 0;
  std::map<std::string, std::int64_t> verbas_;
  // Tax codes keyed by (classification, competence).
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> impostos_;
  std::map<std::string, std::int64_t> obrigacoes_;
  // Last task code per company.
  std::map<std::int64_t, std::int64_t> tarefas_;

};

TEST_F(BaixaTarefas, ImpostosPorClassificacao) {
  // zeros("FN") gives ", BDFGTSFN, BDFGTSFEFN, BDFGTS13FN, BDFGTS13IND, BDFGTSFEIND". The last two
  // have no suffix, as in the FGTS query text.
  const auto zeros = [](const std::string& sufixo) {
    return ", BDFGTS" + sufixo + ", BDFGTSFE" + sufixo + ", BDFGTS13" + sufixo + ", BDFGTS13IND, BDFGTSFEIND";
  };
  // Collaborator 1 in the given class, plus that collaborator's normal or taker payroll row.
  const auto grupo = [this](std::int64_t classe, bool tomador) {
    return [=, this](std::int64_t e) {
      Colaborador(e, 1, "2020-01-01", classe);
      (tomador ? Tomador() : Folha())(e);
    };
  };
  // A termination on 2024-02-10 with FGTS 120.00 on the payroll. Only a type whose BDGRRFPRES is 1
  // or 2 keeps the 0005 tax open.
  const auto rescisaoComFgts = [this](std::int64_t tipo) {
    return [=, this](std::int64_t e) {
      Rescisao(e, 1, "2024-02-10", tipo);
      Folha(", BDFGTSFN", ", 120.00")(e);
    };
  };
  // The last two rows show that a classification without a rule, or with one digit missing, leaves
  // the task open: rules match the whole code text.
  Confere({
      {"sem folha", Imp("01.01.01.01.0001"), true},
      {"folha do mês", Imp("01.01.01.01.0001"), false, Folha()},
      {"folha de outro mês", Imp("01.01.01.01.0001"), true, Insercao(kFolha, "BDCODCOL, BDREFFN", "1, 202401")},
      {"sem folha", Imp("01.01.01.01.0002"), true},
      {"folha de tomador", Imp("01.01.01.01.0002"), false, Tomador()},
      {"sem folha", Imp("01.01.01.01.0003"), true},
      {"folha do mês", Imp("01.01.01.01.0003"), false, Folha()},
      {"só nota de serviço", Imp("01.01.01.01.0004"), true, Insercao("VRHF_EMP_TNFCONT", "BDCHAVE, BDREFNF", "1, 202402")},
      {"nota de produtor rural", Imp("01.01.01.01.0004"), false,
       Insercao("VRHF_EMP_TNFPRODRURAL", "BDCHAVE, BDREFNF", "1, 202402")},
      {"só complementar tipo 5", Imp("01.01.01.01.0005"), true, Complementar(5)},
      {"complementar tipo 3", Imp("01.01.01.01.0005"), false, Complementar(3)},
      {"complementar tipo 3 de tomador", Imp("01.01.01.01.0005"), false, ComplementarTomador(3)},
      {"só complementar tipo 3", Imp("01.01.01.01.0006"), true, Complementar(3)},
      {"complementar tipo 5", Imp("01.01.01.01.0006"), false, Complementar(5)},
      {"sem folha", Imp("01.01.01.01.0007"), true},
      {"folha de colaborador do grupo 7", Imp("01.01.01.01.0007"), false, grupo(classe7_, false)},
      {"folha de tomador de colaborador do grupo 7", Imp("01.01.01.01.0007"), false, grupo(classe7_, true)},
      {"folha de colaborador de outro grupo", Imp("01.01.01.01.0007"), true, grupo(classe1_, false)},
      {"só nota de produtor rural", Imp("01.01.01.01.0100"), true,
       Insercao("VRHF_EMP_TNFPRODRURAL", "BDCHAVE, BDREFNF", "1, 202402")},
      {"nota de serviço", Imp("01.01.01.01.0100"), false, Insercao("VRHF_EMP_TNFCONT", "BDCHAVE, BDREFNF", "1, 202402")},
      {"sem folha", Imp("01.01.01.02.0001"), true},
      {"FGTS nulo ou zero nas duas folhas", Imp("01.01.01.02.0001"), true,
       [=, this](std::int64_t e) {
         // Collaborator 1's FGTS columns are null, and COALESCE counts them as zero.
         Folha()(e);
         // A second payroll row, for collaborator 2, with all five FGTS values at zero; the sum
         // stays 0, so the task is closed.
         Insercao(kFolha, "BDCODCOL, BDREFFN" + zeros("FN"), "2, 202402, 0, 0, 0, 0, 0")(e);
         // The taker's five FGTS columns are zero too.
         Tomador(zeros("FT"), ", 0, 0, 0, 0, 0")(e);
       }},
      {"um colaborador com FGTS 13 indenizado", Imp("01.01.01.02.0001"), false,
       [=, this](std::int64_t e) {
         // Collaborator 1 with all zeros.
         Folha(zeros("FN"), ", 0, 0, 0, 0, 0")(e);
         // Only BDFGTS13IND is non-zero (10.50), and that alone makes the sum non-zero and keeps
         // the task open.
         Insercao(kFolha, "BDCODCOL, BDREFFN" + zeros("FN"), "2, 202402, 0, 0, 0, 10.50, 0")(e);
       }},
      {"FGTS de tomador", Imp("01.01.01.02.0001"), false, Tomador(", BDFGTSFT", ", 3.00")},
      {"sem folha", Imp("01.01.01.02.0003"), true},
      {"FGTS de férias", Imp("01.01.01.02.0003"), false, Folha(", BDFGTSFEFN", ", 1.00")},
      {"sem folha", Imp("01.01.01.02.0004"), true},
      {"FGTS de 13º", Imp("01.01.01.02.0004"), false, Folha(", BDFGTS13FN", ", 1.00")},
      {"complementar sem FGTS", Imp("01.01.01.02.0002"), true, Complementar(3, zeros("FC"), ", 0, 0, 0, 0, 0")},
      {"complementar tipo 3 com FGTS", Imp("01.01.01.02.0002"), false, Complementar(3, ", BDFGTSFC", ", 1.00")},
      {"complementar de tomador tipo 5 com FGTS", Imp("01.01.01.02.0002"), false,
       ComplementarTomador(5, ", BDFGTSFEIND", ", 1.00")},
      {"complementar tipo 4 com FGTS", Imp("01.01.01.02.0002"), true, Complementar(4, ", BDFGTSFC", ", 1.00")},
      {"FGTS sem rescisão", Imp("01.01.01.02.0005"), true, Folha(", BDFGTSFN", ", 1.00")},
      {"FGTS de rescisão com guia própria", Imp("01.01.01.02.0005"), false, rescisaoComFgts(tipoComDireitos_)},
      {"FGTS de rescisão sem guia própria", Imp("01.01.01.02.0005"), true, rescisaoComFgts(tipoSemDireitos_)},
      {"folha sem IRRF", Imp("01.01.01.03.0001"), true, Folha(", BDIRRFFN", ", 0")},
      {"IRRF", Imp("01.01.01.03.0001"), false, Folha(", BDIRRFFN", ", 1.00")},
      {"IRRF de 13º de tomador", Imp("01.01.01.03.0001"), false, Tomador(", BDIRRF13FT", ", 1.00")},
      {"terceiro sem IR", Imp("01.01.01.03.0002"), true,
       Insercao("VRHF_BASE_CALC_TERC", "BDCODTER, BDREFIRSERV, BDVALORIR", "4, 202402, 0")},
      {"IR retido de terceiro", Imp("01.01.01.03.0002"), false,
       Insercao("VRHF_BASE_CALC_TERC", "BDCODTER, BDREFIRSERV, BDVALORIR", "4, 202402, 9.90")},
      {"sem folha", Imp("01.01.01.04.0001"), true},
      {"folha do mês", Imp("01.01.01.04.0001"), false, Folha()},
      {"verba de outra classe", Imp("01.01.01.05.0001"), true, Verba("0.004.0.0")},
      {"verba da classe", Imp("01.01.01.05.0001"), false, Verba("0.004.0.1")},
      {"verba 0.430.0.0 de tomador", Imp("01.01.01.05.0001"), false, Verba("0.430.0.0", true)},
      {"verba de outra classe", Imp("01.01.01.05.0002"), true, Verba("0.005.0.0")},
      {"verba da classe", Imp("01.01.01.05.0002"), false, Verba("0.004.0.0")},
      {"verba de outra classe", Imp("01.01.01.05.0003"), true, Verba("0.004.0.3")},
      {"verba da classe de tomador", Imp("01.01.01.05.0003"), false, Verba("0.004.0.2", true)},
      {"verba de outra classe", Imp("01.01.01.05.0005"), true, Verba("0.004.0.1")},
      {"verba da classe", Imp("01.01.01.05.0005"), false, Verba("0.004.0.3")},
      {"sempre baixada", Imp("01.01.01.05.0004"), true, Folha()},
      {"sempre baixada", Imp("01.01.01.06.0001"), true, Folha()},
      {"código que nenhuma regra cita", Imp("01.01.01.09.0001"), false},
      {"código quase igual", Imp("01.01.01.01.001"), false},
  });
}

TEST_F(BaixaTarefas, ObrigacoesPorClassificacao) {
  // A CAT row for collaborator 1, dated 2024-02-14, with its leave and death flags as text.
  const auto cat = [this](const char* afastamento, const char* obito) {
    return [=, this](std::int64_t e) {
      Insere(e, "VRH_EMP_TCAT", "BDCODCAT, BDCODCOL, BDDATAACIDENTE, BDAFASTAMENTO, BDHOUVEOBITO",
             std::string("1, 1, '2024-02-14', '") + afastamento + "', '" + obito + "'");
    };
  };
  // Sets the company's document and admits collaborator 1. The cases expect the CNPJ-shaped text
  // with an admission in 2023 to keep the task open, and the CPF-shaped text or an admission in
  // 2025 to let it close.
  const auto cnpj = [this](const char* documento, const std::string& admissao) {
    return [=, this](std::int64_t e) {
      Sql(std::string("update TEMPRESAS set BDCNPJEMP = '") + documento + "' where BDCODEMP = ?", e);
      Colaborador(e, 1, admissao);
    };
  };
  // A transfer on 2024-02-05 into collaborator 50 of the same company, from collaborator
  // `colaborador`.
  const auto transferencia = [this](int colaborador) {
    return [=, this](std::int64_t e) {
      // The company is bound twice, as destination and as origin.
      const std::vector<db::Value> p{e, e, std::int64_t{colaborador}};
      db_->Execute("insert into VRH_EMP_TTRANSCOL (BDCODEMP, BDCODCOL, BDDATATRF, BDCODEMPORIG, BDCODCOLORIG) "
                   "values (?, 50, '2024-02-05', ?, ?)",
                   p);
    };
  };
  // Links a tax of the given classification to the company for one reference.
  const auto impostoDoMes = [this](const char* classificacao, std::int64_t referencia) {
    return [=, this](std::int64_t e) {
      Insere(e, "TEMPRESAIMPOSTO", "BDREFEMP, BDCODIMP",
             std::to_string(referencia) + ", " + std::to_string(Imposto(classificacao)));
    };
  };
  // A DARF for 202402 whose tax has classification 01.01.02.09.0001 and the given competence.
  // Competence 2 closes a 0003 obligation; competence 1, or no DARF, leaves it open.
  const auto darf = [this](std::int64_t competencia) {
    return [=, this](std::int64_t e) {
      Insere(e, "TDARFPADRAO", "BDCHAVEDARF, BDREFERENCIA, BDCODIMP",
             "1, 202402, " + std::to_string(Imposto("01.01.02.09.0001", competencia)));
    };
  };
  // A row with the admission date and the insurance flag. The case with 'true' in lower case
  // expects it to count like 'TRUE'.
  const auto partida = [this](const char* seguro, const char* admissao) {
    return Insercao("VRH_EMP_TCOLCON_PARTIDA", "BDCODCOL, BDDATAADMCOL, BDSEGDESCOL",
                    std::string("1, '") + admissao + "', '" + seguro + "'");
  };
  NovaTarefa semData = Obr("01.01.01.01.0011");
  // No request date and no forecast, so the task has no date for the admission to match, and it is
  // closed.
  semData.solicitada.reset();
  NovaTarefa prevista = Obr("01.01.01.01.0011");
  // The forecast date is the one compared, not the request date 2024-03-01.
  prevista.prevista = "2024-03-05";
  // For obligations, closing likewise means the check found nothing. In the 01.01.02 cases a
  // matching tax or DARF in the month is what lets the task close.
  Confere({
      {"admissão fora do mês", Obr("01.01.01.01.0001"), true, [this](auto e) { Colaborador(e, 1, "2024-03-01"); }},
      {"admissão no mês", Obr("01.01.01.01.0001"), false, [this](auto e) { Colaborador(e, 1, "2024-02-10"); }},
      {"rescisão no último dia do mês", Obr("01.01.01.01.0001"), false,
       [this](auto e) { Rescisao(e, 1, "2024-02-29", tipoSemDireitos_); }},
      {"transferência no mês", Obr("01.01.01.01.0001"), false, transferencia(1)},
      {"transferência de outro colaborador", Obr("01.01.01.01.0001", 1), true, transferencia(2)},
      {"sem rescisão", Obr("01.01.01.01.0002"), true},
      {"rescisão com seguro-desemprego", Obr("01.01.01.01.0002"), false,
       [this](auto e) { Rescisao(e, 1, "2024-02-15", tipoComDireitos_); }},
      {"rescisão sem seguro-desemprego", Obr("01.01.01.01.0002"), true,
       [this](auto e) { Rescisao(e, 1, "2024-02-15", tipoSemDireitos_); }},
      {"CNPJ com empregado ativo no ano", Obr("01.01.01.01.0003"), false, cnpj("12.345.678/0001-95", "2023-05-02")},
      {"CNPJ sem empregado ativo no ano", Obr("01.01.01.01.0003"), true, cnpj("12.345.678/0001-95", "2025-01-02")},
      {"CPF com empregado ativo", Obr("01.01.01.01.0003"), true, cnpj("123.456.789-09", "2023-05-02")},
      {"empresa sem contador", Obr("01.01.01.01.0004"), true},
      {"empresa com contador", Obr("01.01.01.01.0004"), false,
       [this](auto e) { Sql("update TEMPRESAS set BDCODCONT = 1 where BDCODEMP = ?", e); }},
      {"empresa sem contador", Obr("01.01.01.01.0005"), true},
      {"empresa com contador", Obr("01.01.01.01.0005"), false,
       [this](auto e) { Sql("update TEMPRESAS set BDCODCONT = 1 where BDCODEMP = ?", e); }},
      {"sempre baixada", Obr("01.01.01.01.0006"), true, [this](auto e) { Colaborador(e, 1, "2024-02-10"); }},
      {"CAT sem afastamento", Obr("01.01.01.01.0007"), true, cat("FALSE", "TRUE")},
      {"CAT com afastamento", Obr("01.01.01.01.0007"), false, cat("TRUE", "FALSE")},
      {"CAT sem óbito", Obr("01.01.01.01.0008"), true, cat("TRUE", "FALSE")},
      {"CAT com óbito", Obr("01.01.01.01.0008"), false, cat("FALSE", "TRUE")},
      {"rescisão no mês seguinte", Obr("01.01.01.01.0009"), true,
       [this](auto e) { Rescisao(e, 1, "2024-03-01", tipoSemDireitos_); }},
      {"rescisão no primeiro dia do mês", Obr("01.01.01.01.0009"), false,
       [this](auto e) { Rescisao(e, 1, "2024-02-01", tipoSemDireitos_); }},
      {"sem rescisão", Obr("01.01.01.01.0012"), true},
      {"rescisão no mês", Obr("01.01.01.01.0012"), false, [this](auto e) { Rescisao(e, 1, "2024-02-20", tipoSemDireitos_); }},
      {"sempre baixada", Obr("01.01.01.01.0010"), true, [this](auto e) { Rescisao(e, 1, "2024-02-20", tipoSemDireitos_); }},
      {"admissão sem seguro-desemprego", Obr("01.01.01.01.0011"), true, partida("FALSE", "2024-03-01")},
      {"admissão com seguro-desemprego na data da tarefa", Obr("01.01.01.01.0011"), false, partida("true", "2024-03-01")},
      {"admissão com seguro-desemprego em outro dia", Obr("01.01.01.01.0011"), true, partida("TRUE", "2024-03-02")},
      {"data prevista antes da solicitada", prevista, false, partida("TRUE", "2024-03-05")},
      {"tarefa sem data", semData, true, partida("TRUE", "2024-03-01")},
      {"sem imposto da classe", Obr("01.01.02.01.0002"), false, impostoDoMes("01.01.02.03.0002", 202402)},
      {"imposto 01.01.02.01.0002 no mês", Obr("01.01.02.01.0002"), true, impostoDoMes("01.01.02.01.0002", 202402)},
      {"imposto 01.01.02.02.0002 no mês", Obr("01.01.02.01.0002"), true, impostoDoMes("01.01.02.02.0002", 202402)},
      {"imposto da classe em outro mês", Obr("01.01.02.01.0002"), false, impostoDoMes("01.01.02.01.0002", 202401)},
      {"sem DARF", Obr("01.01.02.01.0003"), false},
      {"DARF de imposto de competência 2", Obr("01.01.02.01.0003"), true, darf(2)},
      {"DARF de imposto de outra competência", Obr("01.01.02.01.0003"), false, darf(1)},
      {"código que nenhuma regra cita", Obr("01.01.01.01.0013"), false},
  });
}

// A task of collaborator 12 ignores collaborator 13's termination. February 2024 includes the 29th
// but not 31/01 or 01/03. A task without a collaborator sees collaborator 13.
TEST_F(BaixaTarefas, ColaboradorDaTarefaEFimDeFevereiro) {
  // A task of collaborator 12 looks at collaborator 12 only; February 2024 runs to the 29th.
  Confere({
      {"rescisão de outro colaborador", Obr("01.01.01.01.0009", 12), true,
       [this](auto e) { Rescisao(e, 13, "2024-02-10", tipoSemDireitos_); }},
      {"rescisão do colaborador em 29/02", Obr("01.01.01.01.0009", 12), false,
       [this](auto e) { Rescisao(e, 12, "2024-02-29", tipoSemDireitos_); }},
      {"rescisão do colaborador em 01/03", Obr("01.01.01.01.0009", 12), true,
       [this](auto e) { Rescisao(e, 12, "2024-03-01", tipoSemDireitos_); }},
      {"rescisão do colaborador em 31/01", Obr("01.01.01.01.0009", 12), true,
       [this](auto e) { Rescisao(e, 12, "2024-01-31", tipoSemDireitos_); }},
      {"tarefa da empresa toda", Obr("01.01.01.01.0009"), false,
       [this](auto e) { Rescisao(e, 13, "2024-02-10", tipoSemDireitos_); }},
  });
}

TEST_F(BaixaTarefas, SetaCompetenciaAntesDaFolhaDoGrupo7) {
  const std::int64_t e = Empresa();
  // No payroll rows, so the group 7 check finds nothing and the task is closed.
  const std::int64_t t = Tarefa(e, Imp("01.01.01.01.0007"));
  Roda();
  EXPECT_TRUE(Baixada(e, t));
  // The procedure keeps what it was given in the session of the pass's connection.
  const auto contexto = Registro(
      "select rdb$get_context('USER_SESSION', 'COMPETENCIA'), rdb$get_context('USER_SESSION', 'COMPETENCIA_INICIO'), "
      "rdb$get_context('USER_SESSION', 'COMPETENCIA_FIM') from rdb$database",
      {});
  // The last day is 2024-02-28 even in a leap year, because these values come from
  // DiasCompetencia, whose February always ends on the 28th.
  EXPECT_EQ(contexto, (std::vector<std::string>{"202402", "2024-02-01", "2024-02-28"}));
}

TEST_F(BaixaTarefas, TomaAsVencidasAteOntemEmAberto) {
  const std::int64_t e = Empresa();
  // Every task uses 01.01.01.05.0004, which is closed whenever it is taken, so the results show
  // only which tasks the run selects.
  auto tarefa = [&](const std::string& vencimento, std::optional<std::int64_t> referencia) {
    NovaTarefa n = Imp("01.01.01.05.0004");
    n.vencimento = vencimento;
    n.referencia = referencia;
    return Tarefa(e, n);
  };
  // Adds a history row with the given status for one of this company's tasks.
  const auto historico = [&](std::int64_t st, int status) {
    const std::vector<db::Value> p{e, st, std::int64_t{status}};
    db_->Execute("insert into VCT_EMPRESA_THISTORICOTAREFA (BDCODEMP, BDCODST, BDSTATUS) values (?, ?, ?)", p);
  };
  // Due today (2024-03-20): not yet taken.
  const std::int64_t hoje = tarefa("2024-03-20", kFevereiro);
  const std::int64_t ontem = tarefa(kOntem, kFevereiro);
  // Reference 202403 is the month of yesterday and is taken; 202404, which is later, is not.
  const std::int64_t mesDeOntem = tarefa(kOntem, 202403);
  const std::int64_t mesQueVem = tarefa(kOntem, 202404);
  // A tax task with no reference is taken and closed.
  const std::int64_t semReferencia = tarefa(kOntem, std::nullopt);
  const std::int64_t aguardando = tarefa("2024-01-10", kFevereiro);
  // A history status of 4 still lets the task be taken.
  historico(aguardando, 4);
  const std::int64_t emAndamento = tarefa("2024-01-11", kFevereiro);
  // A history status of 2 keeps the task out of the run.
  historico(emAndamento, 2);
  const std::int64_t finalizada = tarefa("2024-01-12", kFevereiro);
  // Already finished: the run must keep its end date and add no history row.
  Sql("update VCT_EMPRESA_TSOLICITATAREFA set BDDATAFIM = '2024-02-01' where BDCODEMP = ? and BDCODST = " +
          std::to_string(finalizada),
      e);

  Roda();

  EXPECT_FALSE(Baixada(e, hoje));
  EXPECT_TRUE(Baixada(e, ontem));
  EXPECT_TRUE(Baixada(e, mesDeOntem));
  EXPECT_FALSE(Baixada(e, mesQueVem));
  EXPECT_TRUE(Baixada(e, semReferencia));
  EXPECT_TRUE(Baixada(e, aguardando));
  EXPECT_FALSE(Baixada(e, emAndamento));
  EXPECT_EQ(Valor("select BDDATAFIM from VCT_EMPRESA_TSOLICITATAREFA where BDCODEMP = ? and BDCODST = ?", {e, finalizada}),
            "2024-02-01");
  EXPECT_EQ(Valor("select count(*) from VCT_EMPRESA_THISTORICOTAREFA where BDCODEMP = ? and BDCODST = ?", {e, finalizada}),
            "0");
  // Four closings: ontem, mesDeOntem, semReferencia and aguardando.
  EXPECT_EQ(log_, std::vector<std::string>{Baixou(4)});
}

TEST_F(BaixaTarefas, BaixaEscreveOHistorico) {
  const std::int64_t e = Empresa();
  // 01.01.01.01.0006 is closed whenever it is taken, so this task gives exactly one closing.
  const std::int64_t t = Tarefa(e, Obr("01.01.01.01.0006"));
  Roda();
  EXPECT_EQ(Valor("select iif(BDDATAFIM = current_date, 1, 0) from VCT_EMPRESA_TSOLICITATAREFA "
                  "where BDCODEMP = ? and BDCODST = ?",
                  {e, t}),
            "1");
  EXPECT_EQ(Valor("select count(*) from VCT_EMPRESA_THISTORICOTAREFA where BDCODEMP = ? and BDCODST = ?", {e, t}), "1");
  // One history row: entry 1 by user 1 with status 4 and the fixed observation, its three dates
  // today and its three times set.
  EXPECT_EQ(Registro("select BDCODHT, BDCODUSURESPONSAVEL, BDSTATUS, BDOBSERVACAO, "
                     "iif(BDDATA = current_date and BDDATAINICIAL = current_date and BDDATAFINAL = current_date, 1, 0), "
                     "iif(BDHORA is not null and BDHORAINICIAL is not null and BDHORAFINAL is not null, 1, 0) "
                     "from VCT_EMPRESA_THISTORICOTAREFA where BDCODEMP = ? and BDCODST = ?",
                     {e, t}),
            (std::vector<std::string>{"1", "1", "4", kObservacao, "1", "1"}));
  // The view reports a closed task as status 9.
  EXPECT_EQ(Valor("select BDSTATUS from VW_TAREFAS where BDCODEMP = ? and BDCODST = ?", {e, t}), "9");
}

TEST_F(BaixaTarefas, SemDataDeInicioNemPedidoNadaAcontece) {
  const std::int64_t e = Empresa();
  const std::int64_t t = Tarefa(e, Imp("01.01.01.05.0004"));
  // "" inserts no row, "null" stores a null date, and the far-future date comes after kAgora.
  for (const char* data : {"", "null", "'2999-01-01'"}) {
    db_->Execute("delete from VCT_CONFIG_DATAS");
    if (*data) db_->Execute(std::string("insert into VCT_CONFIG_DATAS (BDDATATAREFA) values (") + data + ")");
    Roda();
    // The request is cleared even when the step does nothing.
    EXPECT_FALSE(pedidos_.Baixa) << data;
    EXPECT_FALSE(Baixada(e, t)) << data;
    EXPECT_TRUE(log_.empty()) << data;
  }
  // With a usable start date but no request, the step still does nothing and logs nothing.
  db_->Execute("insert into VCT_CONFIG_DATAS (BDDATATAREFA) values ('2000-01-01')");
  pedidos_.Baixa = false;
  Executa(&tasks::BaixaTarefas, kAgora);  // not asked for
  EXPECT_FALSE(Baixada(e, t));
  EXPECT_TRUE(log_.empty());
}

TEST_F(BaixaTarefas, SemBaixasDizQueNaoHouve) {
  const std::int64_t e = Empresa();
  const std::int64_t t = Tarefa(e, Imp("01.01.01.01.0001"));
  // The payroll row keeps the task open, so the run logs only kSemBaixas.
  Folha()(e);
  Roda();
  EXPECT_FALSE(Baixada(e, t));
  EXPECT_EQ(log_, std::vector<std::string>{kSemBaixas});
}

TEST_F(BaixaTarefas, ObrigacaoSemReferenciaValidaFicaParaTras) {
  const std::int64_t e = Empresa();
  auto tarefa = [&](NovaTarefa n, const char* vencimento, std::optional<std::int64_t> referencia) {
    n.vencimento = vencimento;
    n.referencia = referencia;
    return Tarefa(e, n);
  };
  // An obligation with a null reference is left open and logged.
  const std::int64_t nula = tarefa(Obr("01.01.01.01.0006"), "2024-03-10", std::nullopt);
  // Month 13 is not a valid month, so this task is left open and logged.
  const std::int64_t mes13 = tarefa(Obr("01.01.01.01.0006"), "2024-03-11", 202313);
  // Four digits are not a yyyymm reference.
  const std::int64_t curta = tarefa(Obr("01.01.01.01.0010"), "2024-03-12", 2024);
  const std::int64_t valida = tarefa(Obr("01.01.01.01.0006"), "2024-03-13", kFevereiro);
  const std::int64_t imposto = tarefa(Imp("01.01.01.05.0004"), "2024-03-14", std::nullopt);
  // The tax check that sets the month on the connection first cannot run without one either.
  const std::int64_t grupo7 = tarefa(Imp("01.01.01.01.0007"), "2024-03-15", 202313);
  const std::int64_t grupo7Nula = tarefa(Imp("01.01.01.01.0007"), "2024-03-16", std::nullopt);
  const std::int64_t ultima = tarefa(Imp("01.01.01.05.0004"), "2024-03-17", kFevereiro);
  Roda();
  EXPECT_FALSE(Baixada(e, nula));
  EXPECT_FALSE(Baixada(e, mes13));
  EXPECT_FALSE(Baixada(e, curta));
  EXPECT_TRUE(Baixada(e, valida));
  // Unlike an obligation, this tax task with a null reference is still taken and closed.
  EXPECT_TRUE(Baixada(e, imposto));  // a tax task without a reference is checked as of reference 0
  EXPECT_FALSE(Baixada(e, grupo7));
  EXPECT_FALSE(Baixada(e, grupo7Nula));
  EXPECT_TRUE(Baixada(e, ultima));
  // One line per skipped task, in the order the tasks fall due, then the summary counting valida,
  // imposto and ultima.
  EXPECT_EQ(log_, (std::vector<std::string>{SemReferencia(nula, e, "nula"), SemReferencia(mes13, e, "202313"),
                                            SemReferencia(curta, e, "2024"), SemReferencia(grupo7, e, "202313"),
                                            SemReferencia(grupo7Nula, e, "nula"), Baixou(3)}));
}

TEST_F(BaixaTarefas, ErroTerminaOProcessoEGuardaAsBaixasAnteriores) {
  const std::int64_t e = Empresa();
  auto tarefa = [&](const char* classificacao, const char* vencimento, std::int64_t referencia) {
    NovaTarefa n = Imp(classificacao);
    n.vencimento = vencimento;
    n.referencia = referencia;
    return Tarefa(e, n);
  };
  const std::int64_t antes = tarefa("01.01.01.05.0004", "2024-03-10", kFevereiro);
  const std::int64_t falha = tarefa("01.01.01.05.0004", "2024-03-11", kFevereiro);
  const std::int64_t depois = tarefa("01.01.01.05.0004", "2024-03-12", kFevereiro);
  // Another attachment holds the second task's row: closing it fails once the wait runs out.
  auto dono = OpenFixtureDatabase();
  auto trava = dono->StartTransaction();
  // The uncommitted update holds the row lock until the rollback.
  trava.Execute("update VCT_EMPRESA_TSOLICITATAREFA set BDCODUSU = 1 where BDCODEMP = ? and BDCODST = ?",
                std::vector<db::Value>{e, falha});
  // The run waits briefly on the locked row and then fails. The wait is reset to 0 right after the
  // run.
  db_->SetLockTimeout(1);
  Roda();
  db_->SetLockTimeout(0);
  // Releases the row so that Baixada can read it.
  trava.Rollback();
  // The closing made before the error is kept; the failing task and the one after it stay open.
  EXPECT_TRUE(Baixada(e, antes));
  EXPECT_FALSE(Baixada(e, falha));
  EXPECT_FALSE(Baixada(e, depois));
  EXPECT_FALSE(pedidos_.Baixa);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], Baixou(1));
  // The error line starts with this prefix followed by two carriage returns.
  EXPECT_EQ(log_[1].rfind("Erro na baixa de tarefas:\r\r", 0), 0u) << log_[1];
  // The database's message about the lock is carried in the text.
  EXPECT_NE(log_[1].find("lock"), std::string::npos) << log_[1];
}

TEST_F(BaixaTarefas, PedidoDeParadaEntreDuasTarefas) {
  const std::int64_t e = Empresa();
  auto tarefa = [&](NovaTarefa n, const char* vencimento, std::optional<std::int64_t> referencia) {
    n.vencimento = vencimento;
    n.referencia = referencia;
    return Tarefa(e, n);
  };
  const std::int64_t primeira = tarefa(Imp("01.01.01.05.0004"), "2024-03-10", kFevereiro);
  const std::int64_t aviso = tarefa(Obr("01.01.01.01.0006"), "2024-03-11", std::nullopt);
  const std::int64_t depois = tarefa(Imp("01.01.01.05.0004"), "2024-03-12", kFevereiro);

  // The stop arrives while the second task is handled (its log line), as a worker's would.
  pedidos_.Baixa = true;
  {
    // The pass is built by hand so that its stop check reads terminado_ and its log callback sets
    // it: the first line logged asks the run to stop.
    auto tr = db_->StartTransaction();
    tasks::TPassoTarefas p{*db_, tr, pedidos_, kAgora, [this] { return terminado_; },
                           [this](std::string_view m) {
                             log_.emplace_back(m);
                             terminado_ = true;
                           }};
    tasks::BaixaTarefas(p);
    // Commits so that primeira's closing persists.
    tr.Commit();
  }
  EXPECT_TRUE(Baixada(e, primeira));
  EXPECT_FALSE(Baixada(e, aviso));
  EXPECT_FALSE(Baixada(e, depois));
  EXPECT_EQ(log_, (std::vector<std::string>{SemReferencia(aviso, e, "nula"), Baixou(1)}));

  // Asked to stop before the first task: nothing is closed, and the run still says so.
  log_.clear();
  // terminado_ is still true, so this run stops before its first task.
  Roda();
  EXPECT_FALSE(Baixada(e, depois));
  EXPECT_EQ(log_, std::vector<std::string>{kSemBaixas});
}

TEST(BaixaTarefasMes, ReferenciaEDiasDoMes) {
  using tasks::DiasCompetencia;
  using tasks::MesDaReferencia;
  using tasks::PeriodoDoAno;
  using tasks::PeriodoDoMes;
  // A valid reference splits into year 2024 and month 2.
  const auto mes = MesDaReferencia(202402);
  ASSERT_TRUE(mes);
  EXPECT_EQ(mes->ano, 2024);
  EXPECT_EQ(mes->mes, 2u);
  // Rejected: zero, too few or too many digits, month 00 or 13, and a negative value.
  for (std::int64_t r : {0, 2024, 20240, 202400, 202313, 2024011, -202402})
    EXPECT_FALSE(MesDaReferencia(r)) << r;

  struct Caso {
    std::int64_t referencia;
    const char* primeiro;
    const char* ultimo;
  };
  // Periods come as quoted 'mm/dd/yyyy' text with true month ends: 2024 and 2000 are leap years,
  // while 2100 and 2023 are not.
  for (const Caso& c : {Caso{202402, "'02/01/2024'", "'02/29/2024'"}, Caso{210002, "'02/01/2100'", "'02/28/2100'"},
                        Caso{200002, "'02/01/2000'", "'02/29/2000'"}, Caso{202302, "'02/01/2023'", "'02/28/2023'"},
                        Caso{202401, "'01/01/2024'", "'01/31/2024'"}, Caso{202404, "'04/01/2024'", "'04/30/2024'"},
                        Caso{202412, "'12/01/2024'", "'12/31/2024'"}}) {
    const auto p = PeriodoDoMes(*MesDaReferencia(c.referencia));
    EXPECT_EQ(p.primeiro, c.primeiro) << c.referencia;
    EXPECT_EQ(p.ultimo, c.ultimo) << c.referencia;
  }
  // The year period runs from January 1 to December 31 of the reference's year.
  EXPECT_EQ(PeriodoDoAno(*mes).primeiro, "'01/01/2024'");
  EXPECT_EQ(PeriodoDoAno(*mes).ultimo, "'12/31/2024'");

  // SetaCompetencia's days: February always ends on the 28th, and so does any other month text.
  for (const Caso& c : {Caso{202402, "'02/01/2024'", "'02/28/2024'"}, Caso{202404, "'04/01/2024'", "'04/30/2024'"},
                        Caso{202412, "'12/01/2024'", "'12/31/2024'"}, Caso{202413, "'13/01/2024'", "'13/28/2024'"},
                        Caso{202400, "'00/01/2024'", "'00/28/2024'"}, Caso{0, "'/01/0'", "'/28/0'"}}) {
    // Unlike PeriodoDoMes, no validation applies here: 202413 gives month "13" and 0 gives an
    // empty month with year "0".
    const auto p = DiasCompetencia(c.referencia);
    EXPECT_EQ(p.primeiro, c.primeiro) << c.referencia;
    EXPECT_EQ(p.ultimo, c.ultimo) << c.referencia;
  }
}

TEST(BaixaTarefasMes, TextoDasVerificacoesDeFolha) {
  // Company and reference are inlined as numbers. The query has one "first 1" select on the normal
  // payroll and one on the taker's payroll, joined by union all, each with the termination joins
  // and BDGRRFPRES in (1,2).
  EXPECT_EQ(tasks::TextoVerificacaoImposto("01.01.01.02.0005", 5, 202402),
            "select first 1 f.BDCODEMP, f.BDCODCOL from VRHF_EMP_TFOLHANORMAL f \n"
            "join VRH_EMP_TRESCISAO r on (r.BDCODEMP = f.BDCODEMP and r.BDCODCOL = f.BDCODCOL) \n"
            "join VRH_BASE_TPREPRESC pr on (pr.BDCODPRES = r.BDCODPRES) \n"
            "where f.BDCODEMP = 5\n"
            " and f.BDREFFN = 202402\n"
            " and COALESCE(f.BDFGTSFN,0) + COALESCE(f.BDFGTSFEFN,0) + COALESCE(f.BDFGTS13FN,0) + "
            "COALESCE(f.BDFGTS13IND,0) + COALESCE(f.BDFGTSFEIND,0) <> 0\n"
            " and pr.BDGRRFPRES in (1,2) \n"
            "union all \n"
            "select first 1 f.BDCODEMP, f.BDCODCOL from VRHF_EMP_TFOLHATOMADOR f \n"
            "join VRH_EMP_TRESCISAO r on (r.BDCODEMP = f.BDCODEMP and r.BDCODCOL = f.BDCODCOL) \n"
            "join VRH_BASE_TPREPRESC pr on (pr.BDCODPRES = r.BDCODPRES) \n"
            "where f.BDCODEMP = 5\n"
            " and f.BDREFTOMADOR = 202402\n"
            " and COALESCE(f.BDFGTSFT,0) + COALESCE(f.BDFGTSFEFT,0) + COALESCE(f.BDFGTS13FT,0) + "
            "COALESCE(f.BDFGTS13IND,0) + COALESCE(f.BDFGTSFEIND,0) <> 0\n"
            " and pr.BDGRRFPRES in (1,2) ");
  // Two pay-item classes, OR-ed as prefixes, are checked on both the normal and the taker item
  // tables.
  EXPECT_EQ(tasks::TextoVerificacaoImposto("01.01.01.05.0003", 7, 202311),
            "select first 1 f.BDCODEMP, f.BDCODCOL from VRHF_EMP_TVERBAFN f \n"
            "join VRH_BASE_TVERBAS v on (v.BDCODVER = f.BDCODVER) \n"
            "where f.BDCODEMP = 7\n"
            " and f.BDREFFN = 202311\n"
            " and ((v.BDCLAVER starting with '0.004.0.2') or (v.BDCLAVER starting with '0.430.0.0'))\n"
            "union all \n"
            "select first 1 f.BDCODEMP, f.BDCODCOL from VRHF_EMP_TVERBATOMADOR f \n"
            "join VRH_BASE_TVERBAS v on (v.BDCODVER = f.BDCODVER) \n"
            "where f.BDCODEMP = 7\n"
            " and f.BDREFTOMADOR = 202311\n"
            " and ((v.BDCLAVER starting with '0.004.0.2') or (v.BDCLAVER starting with '0.430.0.0'))");
  // The third-party IR check reads a single table with no union.
  EXPECT_EQ(tasks::TextoVerificacaoImposto("01.01.01.03.0002", 7, 202311),
            "select first 1 f.BDCODEMP, f.BDCODTER from VRHF_BASE_CALC_TERC f \n"
            "where f.BDCODEMP = 7\n"
            " and f.BDREFIRSERV = 202311\n"
            " and COALESCE(f.BDVALORIR,0) <> 0");
  // Both codes give an empty text, yet in the runs 05.0004 is always closed and 09.0001 stays
  // open, so the empty text alone does not decide the outcome.
  EXPECT_EQ(tasks::TextoVerificacaoImposto("01.01.01.05.0004", 7, 202311), "");
  EXPECT_EQ(tasks::TextoVerificacaoImposto("01.01.01.09.0001", 7, 202311), "");
}

}  // namespace
}  // namespace qor::test
