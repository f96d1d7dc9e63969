/*
 * Schedules the eSocial cadastral qualification. Ciclo runs every 100 ms but starts a pass only
 * once kIntervaloQualificacao has passed since the previous one. Each pass opens two connections
 * and reads the proxy and the pending people in one transaction. PassoQualificacao then uploads
 * them company by company and marks each accepted group as awaiting its return. Next it downloads
 * the result files for each distinct certificate and imports each file into the history and status
 * columns, recording the file name so later passes skip it.
 */
#include "web/uThreadESocialQualificacao.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helpers/uStatusVisualTirel.h"
#include "host/EventLog.h"
#include "host/Rotinas.h"
#include "host/SecaoServidor.h"
#include "host/Trabalhadores.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "web/Proxy.h"
#include "web/QualCadWeb/uHTTPBaixaQualificacaoCadastral_ESocial.h"
#include "web/QualCadWeb/uHTTPEnviaQualificacaoCadastral_ESocial.h"
#include "web/QualificacaoCadastral.h"

namespace qor::web {
namespace {

// The base class uses this name in the log and in each cycle's report to the status console.
constexpr const char* kNome = "ESocialQualificacao";
// This prefix plus a certificate column value forms the selector passed to the uploader and the
// downloader.
constexpr const char* kPrefixoCertificado = "LOCAL_MACHINE\\MY\\";

// Employees without a final status, with their company's certificate or else that of the
// accountant who answers for the company's payroll; then the individual third parties (a masked
// CPF of 14 characters), under company 0 with the first accountant certificate of the office.
constexpr const char* kSelecao =
    "select * from ( select COL.BDCODEMP, COL.BDCODCOL, (select BDRETORNO from RETIRA_CHAR_ESPECIAL((select BDRETORNO "
    "from RETIRA_ACENTO(COL.BDNOMCOL)))) BDNOMCOL, COL.BDCPFCOL, DOC.BDPISCOL, COL.BDDATANASCCOL, case when "
    "EMP.BDCERTDIGITAL is not null and EMP.BDCERTDIGITAL <> '' then EMP.BDCERTDIGITAL else CONT.BDCERTDIGITAL end "
    "BDCERTDIGITAL "
    "from VRH_EMP_TCOLCON COL "
    "join VRH_EMP_TCOLCON_DOC DOC on COL.BDCODEMP = DOC.BDCODEMP and COL.BDCODCOL = DOC.BDCODCOL "
    "join TEMPRESAS EMP on EMP.BDCODEMP = COL.BDCODEMP "
    "join VW_TEMPRESAS_REF REF on REF.BDCODEMP = EMP.BDCODEMP "
    "join TCONTADOR_PADRAO CONT on CONT.BDCODCONT = REF.BDCODCONTRH "
    "where (COL.BDSTATUSQC not in (3, 4) or COL.BDSTATUSQC is null) and ((EMP.BDCERTDIGITAL > '') or "
    "(CONT.BDCERTDIGITAL > '')) "
    "union all "
    "select 0 BDCODEMP, TERC.BDCODTER, "
    "(select BDRETORNO from RETIRA_CHAR_ESPECIAL((select BDRETORNO from RETIRA_ACENTO(TERC.BDNOMETER)))) BDNOMCOL, "
    "TERC.BDCGCTER, DOC.BDPISTER, RH.BDDATANASCTER, "
    "(select first 1 BDCERTDIGITAL from TCONTADOR_PADRAO where BDCERTDIGITAL > '' order by BDCODCONT) BDCERTDIGITAL "
    "from VW_TTERCEIRO TERC "
    "join TTERCEIRO_RH RH on RH.BDCODTER = TERC.BDCODTER "
    "join VRH_BASE_TTERC_DOC DOC on DOC.BDCODTER = TERC.BDCODTER "
    "where (DOC.BDSTATUSQC not in (3, 4) or DOC.BDSTATUSQC is null) and (char_length(TERC.BDCGCTER) = 14) and "
    "exists(select first 1 BDCERTDIGITAL from TCONTADOR_PADRAO where BDCERTDIGITAL > '' order by BDCODCONT)) "
    "order by BDCODEMP, BDCODCOL ";

// Every certificate of the office: the companies' and the accountants' (under company 0).
constexpr const char* kCertificados =
    "select * from ( select EMP.BDCODEMP, EMP.BDCERTDIGITAL from TEMPRESAS EMP where EMP.BDCERTDIGITAL > '' "
    "union all "
    "select 0 BDCODEMP, CONT.BDCERTDIGITAL from TCONTADOR_PADRAO CONT where CONT.BDCERTDIGITAL > '') "
    "order by BDCODEMP ";

// The people a result record names, not yet qualified: matched by birth date, masked CPF and name
// (plain upper-case letters on both sides). Parameters: date, CPF, name, date, CPF, name.
constexpr const char* kPessoasDoRegistro =
    "select * from ( select COL.BDCODEMP, COL.BDCODCOL from VRH_EMP_TCOLCON COL where (COL.BDDATANASCCOL = ?) and "
    "(COL.BDCPFCOL = ?) and "
    "((select BDRETORNO from RETIRA_CHAR_ESPECIAL((select BDRETORNO from RETIRA_ACENTO(upper(COL.BDNOMCOL))))) = "
    "upper(cast(? as varchar(200)))) and "
    "((COL.BDSTATUSQC <> 3) or (COL.BDSTATUSQC is null)) union all "
    "select 0 BDCODEMP, TERC.BDCODTER from VW_TTERCEIRO TERC join TTERCEIRO_RH RH on RH.BDCODTER = TERC.BDCODTER "
    "join VRH_BASE_TTERC_DOC DOC on DOC.BDCODTER = TERC.BDCODTER "
    "where (RH.BDDATANASCTER = ?) and (TERC.BDCGCTER = ?) and "
    "((select BDRETORNO from RETIRA_CHAR_ESPECIAL((select BDRETORNO from RETIRA_ACENTO(upper(TERC.BDNOMETER))))) = "
    "upper(cast(? as varchar(200)))) and "
    "((DOC.BDSTATUSQC <> 3) or (DOC.BDSTATUSQC is null)) ) order by BDCODEMP, BDCODCOL ";

// One row of kSelecao, with columns 0 to 6 in this order. The birth date stays a db::Value because
// it may be null, which DDMMAAAA turns into "".
struct Pessoa {
  std::int64_t empresa = 0;  // 0: a third party
  std::int64_t codigo = 0;
  std::string nome;
  db::Value nascimento;
  std::string cpf;
  std::string nis;
  std::string certificado;
};

// Lower-cases byte by byte through unsigned char, so bytes above 127 are passed to tolower without
// being negative.
std::string Minusculas(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

// The local calendar day of the injected clock, used as the date of every history row written in
// the pass.
db::Date DataLocal(Relogio::time_point t) {
  const std::time_t s = Relogio::to_time_t(t);
  std::tm local{};
  localtime_r(&s, &local);
  return db::Date{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)};
}

// A value that is not a date, such as a null, gives "". Otherwise the result is the day and month
// as two digits and the year as four, with no separators.
std::string DDMMAAAA(const db::Value& data) {
  if (!std::holds_alternative<db::Date>(data)) return "";
  const auto& d = std::get<db::Date>(data);
  return fmt::format("{:02}{:02}{:04}", d.day, d.month, d.year);
}

// A failed connection throws with the text of host::ErroBancoIndisponivel, which ends the pass in
// Ciclo.
void Conecta(db::Connection& conexao) {
  if (!host::TUtilitarioServidorQOR::ConnectDB(conexao)) throw std::runtime_error(host::ErroBancoIndisponivel());
}

// All rows are read into memory before the caller commits. kSelecao orders by BDCODEMP, which puts
// each company's people next to each other, as Envia requires.
std::vector<Pessoa> Selecao(db::Transaction& tr) {
  std::vector<Pessoa> pessoas;
  auto q = tr.Query(kSelecao);
  while (q.Next()) {
    Pessoa p;
    p.empresa = q.GetInt64(0);
    p.codigo = q.GetInt64(1);
    p.nome = q.GetString(2);
    p.cpf = q.GetString(3);
    p.nis = q.GetString(4);
    p.nascimento = q.GetValue(5);
    p.certificado = q.GetString(6);
    pessoas.push_back(std::move(p));
  }
  return pessoas;
}

// One history row for a person, in the table's column order.
void RegistraHistorico(const std::function<void(std::string_view, std::span<const db::Value>)>& executa,
                       std::int64_t empresa, std::int64_t codigo, const std::string& nome, const db::Value& nascimento,
                       const std::string& cpf, const std::string& nis, db::Date hoje, const std::string& mensagem,
                       const std::string& orientacao) {
  // Company codes below 1 mark third parties, whose history goes to VRH_BASE_TTERC_QC without a
  // company value. Each array lists values in the order of its statement's placeholders.
  if (empresa < 1) {
    const db::Value v[] = {codigo, nome, nascimento, cpf, nis, hoje, mensagem, orientacao};
    executa("insert into VRH_BASE_TTERC_QC values (?, null, ?, ?, ?, ?, ?, ?, ?) ", v);
  } else {
    const db::Value v[] = {empresa, codigo, nome, nascimento, cpf, nis, hoje, mensagem, orientacao};
    executa("insert into VRH_EMP_TCOLCON_QC values (?, ?, null, ?, ?, ?, ?, ?, ?, ?) ", v);
  }
}

// The same split: third parties are keyed by code alone, employees by company and code. The int
// status is widened to int64 for db::Value.
void AtualizaStatus(const std::function<void(std::string_view, std::span<const db::Value>)>& executa,
                    std::int64_t empresa, std::int64_t codigo, int status) {
  if (empresa < 1) {
    const db::Value v[] = {std::int64_t{status}, codigo};
    executa("update VRH_BASE_TTERC_DOC terc set terc.BDSTATUSQC = ? where terc.BDCODTER = ?", v);
  } else {
    const db::Value v[] = {std::int64_t{status}, empresa, codigo};
    executa("update VRH_EMP_TCOLCON col set col.BDSTATUSQC = ? where col.BDCODEMP = ? and col.BDCODCOL = ?", v);
  }
}

// One pass of sending and importing. Each imported file gets its own transaction on a_, while the
// marking of sent groups goes straight to b_.Execute.
class PassoQualificacao {
 public:
  PassoQualificacao(db::Connection& a, db::Connection& b, RProxyConfiguracao proxy, db::Date hoje)
      : a_(a), b_(b), proxy_(std::move(proxy)), hoje_(hoje) {}

  // Cuts the sorted list into runs of equal company: companies 0,0,5,5,5,7 give the ranges [0,2),
  // [2,5) and [5,6). All third parties, under company 0, form one group.
  void Envia(const std::vector<Pessoa>& pessoas) {
    std::size_t inicio = 0;
    while (inicio < pessoas.size()) {
      std::size_t fim = inicio;
      while (fim < pessoas.size() && pessoas[fim].empresa == pessoas[inicio].empresa) ++fim;
      EnviaGrupo(pessoas.data() + inicio, pessoas.data() + fim);
      inicio = fim;
    }
  }

  // Certificates are read in one committed transaction on b_. A failed download is logged and the
  // next certificate is tried; other errors raised while importing leave the pass.
  void BaixaRetornos() {
    std::vector<std::string> certificados;
    {
      auto tr = b_.StartTransaction();
      auto q = tr.Query(kCertificados);
      while (q.Next()) certificados.push_back(q.GetString(1));
      tr.Commit();
    }
    std::set<std::string> tratados;
    for (const std::string& certificado : certificados) {
      // insert returns false for a name already seen, ignoring case, so "Emp X" and "EMP x" are
      // downloaded only once per pass.
      if (!tratados.insert(Minusculas(certificado)).second) continue;
      std::vector<ArquivoBaixado> arquivos;
      try {
        THTTPBaixaQualificacaoCadastral_ESocial baixa(kPrefixoCertificado + certificado, proxy_);
        arquivos = baixa.pExecuta();
      } catch (const std::exception& e) {
        host::MeuLogMessageSemExcecao(fmt::format(
            "Erro ao baixar os retornos da qualificação cadastral do eSocial com o certificado {}:\r\r{}", certificado,
            e.what()));
        continue;
      }
      // Only std::invalid_argument and std::out_of_range from a record are handled inside Importa;
      // any other exception leaves BaixaRetornos and reaches Ciclo's log.
      for (const ArquivoBaixado& arquivo : arquivos) Importa(arquivo);
    }
  }

 private:
  // The group is signed with its own rows' certificate, and its people are marked as sent only
  // once the portal took the file: a failed upload leaves them to the next pass.
  void EnviaGrupo(const Pessoa* inicio, const Pessoa* fim) {
    // One line per person, in the group's order.
    std::vector<std::string> linhas;
    for (const Pessoa* p = inicio; p != fim; ++p)
      linhas.push_back(LinhaQualificacao(p->cpf, p->nis, p->nome, DDMMAAAA(p->nascimento)));
    // The whole group is signed with its first row's certificate.
    const std::string& certificado = inicio->certificado;
    long status = 0;
    try {
      // The company's CNPJ comes from the certificate text after its first ':'.
      THTTPEnviaQualificacaoCadastral_ESocial envio(kPrefixoCertificado + certificado, proxy_,
                                                    CNPJDoCertificado(certificado), linhas);
      envio.pExecuta();
      // This is the status of the uploader's last request; anything but 200 leaves the group
      // unmarked below.
      status = envio.GetStatusCode();
    } catch (const std::exception& e) {
      host::MeuLogMessageSemExcecao(
          fmt::format("Erro ao enviar ao eSocial a qualificação cadastral da empresa {} (certificado {}):\r\r{}",
                      inicio->empresa, certificado, e.what()));
      return;
    }
    if (status != 200) {
      host::MeuLogMessageSemExcecao(fmt::format(
          "O portal do eSocial respondeu {} ao envio da qualificação cadastral da empresa {}; ela será enviada no "
          "próximo passo.",
          status, inicio->empresa));
      return;
    }
    // The marks are written through b_, outside the transactions of a_.
    const auto executa = [this](std::string_view sql, std::span<const db::Value> v) { b_.Execute(sql, v); };
    for (const Pessoa* p = inicio; p != fim; ++p) {
      // Status 4 is excluded by kSelecao's "not in (3, 4)", so a person awaiting a return is not
      // sent again.
      AtualizaStatus(executa, p->empresa, p->codigo, kAguardandoRetorno);
      RegistraHistorico(executa, p->empresa, p->codigo, p->nome, p->nascimento, p->cpf, p->nis, hoje_,
                        kMensagemAguardando, "");
    }
  }

  // One result file in one transaction, recorded whole so it is never imported twice; a record
  // that cannot be read is logged and skipped.
  void Importa(const ArquivoBaixado& arquivo) {
    // The file name taken from Content-Disposition is the key that keeps a file from being
    // imported twice.
    const std::string nome = NomeDoArquivo(arquivo.contentDisposition);
    auto tr = a_.StartTransaction();
    {
      const db::Value v[] = {nome};
      // A file already recorded is skipped; the read-only transaction is committed and nothing is
      // written.
      if (tr.Query("select * from VRH_BASE_TRETORNO_QC where BDNOMEARQ = ?", v).Next()) {
        tr.Commit();
        return;
      }
    }
    const auto executa = [&tr](std::string_view sql, std::span<const db::Value> v) { tr.Execute(sql, v); };
    // The first and last lines are not read as records; for 5 lines, i runs from 1 to 3. Writing i
    // + 1 < size also keeps an empty or one-line file from underflowing.
    for (std::size_t i = 1; i + 1 < arquivo.linhas.size(); ++i) {
      try {
        // A record that fails with std::invalid_argument or std::out_of_range is logged with its
        // 1-based line number. Any other exception leaves Importa before the commit.
        ImportaRegistro(tr, executa, arquivo.linhas[i]);
      } catch (const std::invalid_argument& e) {
        host::MeuLogMessageSemExcecao(fmt::format(
            "Registro inválido no retorno da qualificação cadastral {}, linha {}: {}; registro ignorado.", nome, i + 1,
            e.what()));
      } catch (const std::out_of_range& e) {
        host::MeuLogMessageSemExcecao(fmt::format(
            "Registro inválido no retorno da qualificação cadastral {}, linha {}: {}; registro ignorado.", nome, i + 1,
            e.what()));
      }
    }
    // The whole file, joined with CRLF, is stored under its name in the same transaction as its
    // records.
    std::string texto;
    for (std::size_t i = 0; i < arquivo.linhas.size(); ++i) {
      if (i > 0) texto += "\r\n";
      texto += arquivo.linhas[i];
    }
    const db::Value v[] = {nome, texto};
    tr.Execute("insert into VRH_BASE_TRETORNO_QC(BDCODIGO,BDNOMEARQ,BDARQ) values (null, ?, ?)", v);
    tr.Commit();
  }

  void ImportaRegistro(db::Transaction& tr,
                       const std::function<void(std::string_view, std::span<const db::Value>)>& executa,
                       const std::string& linha) {
    // An unreadable line, reported as nullopt, becomes std::invalid_argument, so it is logged and
    // skipped.
    const std::optional<std::vector<std::string>> lidos = host::CamposDelimitados(linha, ';');
    if (!lidos) throw std::invalid_argument("aspas sem fechamento");
    const std::vector<std::string>& campos = *lidos;
    // Other field counts are skipped silently, which guarantees that resultado below holds a
    // value.
    if (campos.size() != 21 && campos.size() != 10) return;
    // Field 4 holds the birth date as ddmmyyyy.
    const std::chrono::year_month_day ymd = helpers::DataPorMascara(campos[3], "ddmmyyyy");
    const db::Value nascimento = db::Date{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                          static_cast<unsigned>(ymd.day())};
    const std::optional<ResultadoQualificacao> resultado = ResultadoDoRegistro(campos);
    // Field 1 is masked to match the masked CPFs stored in BDCPFCOL and BDCGCTER.
    const std::string cpf = host::MascaraCPF(campos[0]);
    const std::string& nome = campos[2];
    std::vector<std::pair<std::int64_t, std::int64_t>> pessoas;
    {
      // Each half of the union takes date, CPF and name, hence six values.
      const db::Value v[] = {nascimento, cpf, nome, nascimento, cpf, nome};
      // The matches are all collected before any update is issued on the same transaction.
      auto q = tr.Query(kPessoasDoRegistro, v);
      while (q.Next()) pessoas.emplace_back(q.GetInt64(0), q.GetInt64(1));
    }
    // Every match gets the status and a history row, using field 3 as the name and field 2 as the
    // NIS. A record with no match changes nothing, but the file is still recorded.
    for (const auto& [empresa, codigo] : pessoas) {
      AtualizaStatus(executa, empresa, codigo, resultado->status);
      RegistraHistorico(executa, empresa, codigo, nome, nascimento, cpf, campos[1], hoje_, resultado->mensagem,
                        resultado->orientacao);
    }
  }

  db::Connection& a_;
  db::Connection& b_;
  RProxyConfiguracao proxy_;
  db::Date hoje_;
};

}  // namespace

// Cycles run 100 ms apart. proximoPasso_ starts at the current time, so the first cycle runs a
// pass at once. The thread starts only when the options ask for it, so a test can call Ciclo
// itself.
TThreadESocialQualificacao::TThreadESocialQualificacao(Opcoes opcoes)
    : TTrabalhadorWeb(kNome, std::chrono::milliseconds(100), opcoes.tempo) {
  proximoPasso_ = Agora();
  if (opcoes.iniciaThread) Inicia();
}

// Stops the thread here, before the members Ciclo uses are destroyed.
TThreadESocialQualificacao::~TThreadESocialQualificacao() { Para(); }

void TThreadESocialQualificacao::Ciclo() {
  const auto agora = Agora();
  if (agora < proximoPasso_) return;
  // The next deadline is set before Passo runs, so a failing pass also waits a full interval
  // before it is tried again.
  proximoPasso_ = agora + kIntervaloQualificacao;
  try {
    Passo();
  } catch (const std::exception& e) {
    host::MeuLogMessageSemExcecao(fmt::format("Erro na qualificação cadastral do eSocial:\r\r{}", e.what()));
  }
}

void TThreadESocialQualificacao::Passo() {
  // Both connections are opened afresh for each pass and closed when it ends.
  db::Connection a;  // reading and importing
  db::Connection b;  // marking what was sent
  Conecta(a);
  Conecta(b);
  RProxyConfiguracao proxy;
  std::vector<Pessoa> pessoas;
  {
    auto tr = a.StartTransaction();
    // With no proxy in force, the default RProxyConfiguracao is used.
    if (auto p = ProxyEmVigor(tr)) proxy = RProxyConfiguracao{p->host, p->port};
    // The selection is committed before any upload starts.
    pessoas = Selecao(tr);
    tr.Commit();
  }
  // Today's date is fixed once for the whole pass.
  PassoQualificacao passo(a, b, std::move(proxy), DataLocal(Agora()));
  passo.Envia(pessoas);
  passo.BaixaRetornos();
}

void RegistraThreadESocialQualificacao() {
  // The factory builds the worker with default Opcoes.
  host::RegistraFabricaTrabalhador(host::TipoTrabalhador::QCESocial, [] {
    return std::make_unique<TThreadESocialQualificacao>(TThreadESocialQualificacao::Opcoes{});
  });
}

}  // namespace qor::web
