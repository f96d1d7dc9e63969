/*
 * Sends the notification central's e-mails: a daily alert of tasks whose alert date has come and a
 * monthly notice, each sent only when the day or month stored in VCT_BASE_PARAMETROS differs from
 * today's. EnviaEmails reads that record, lists the subscribed users, and for each user with an
 * address runs kBase with the daily or monthly filter; MontaEmail turns one open result into an
 * HTML table and sends it. Afterwards the record gets today for each kind that sent something, and
 * any exception is logged with advice from Conselho.
 */
#include "tasks/EmailTarefas.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "host/Rotinas.h"
#include "host/uEmail_Servidor.h"
#include "platform/db/Connection.h"

namespace qor::tasks {
namespace {

using host::RemoveAcentos;


// Today's date as dd/mm/yyyy is appended to each subject; subject, intro and column titles pass
// through RemoveAcentos before they go into the message.
constexpr const char* kAssuntoDiario = "QOR TIREL Tarefas - Alerta de prazo das tarefas do dia ";
constexpr const char* kIntroDiario =
    "Esta mensagem é para avisá-los que as seguintes tarefas estarão vencendo o seu prazo nos próximos dias, no QOR "
    "TIREL Tarefas.";
constexpr const char* kAssuntoMensal = "QOR TIREL Tarefas - Aviso mensal de tarefas ATRASADAS até ";
constexpr const char* kIntroMensal =
    "Esta mensagem e para avisá-los que as seguintes tarefas ainda constam em ATRASO no QOR TIREL Tarefas.";

// One table column: the header text, the td width in pixels, and the kBase column alias whose
// value fills each row's cell.
struct Coluna {
  const char* titulo;
  int largura;
  const char* campo;
};
// The order here is the order of the header cells and of every row's cells; each campo must be an
// alias selected by kBase, since Texto looks it up by name.
constexpr std::array<Coluna, 7> kColunas = {{{"Código de atendimento", 100, "BDCODST"},
                                             {"Assunto", 300, "BDTIPODESCRICAO"},
                                             {"Status", 80, "BDSTATUS"},
                                             {"Data vencimento", 90, "BDVENCIMENTO"},
                                             {"Usuário solicitante", 100, "BDUSUSOL"},
                                             {"Usuário responsável", 100, "BDUSURESP"},
                                             {"Tipo", 70, "BDTIPO"}}};
// The sum of the column widths, 100+300+80+90+100+100+70 = 840, so the system and company heading
// rows span the whole table.
constexpr int kLarguraTabela = 840;

// The tasks of the subscriptions of one user (the first parameter), with their company, status,
// users, system and office. An office is joined once: the company's, else the first one.
constexpr const char* kBase =
    "select tsol.BDCODEMP, \n"
    "emp.bdapelido as BDAPEEMP, \n"
    "tsol.BDCODST, \n"
    "tsol.BDDATAPREVISAO, TSOL.bdvencimento, \n"
    "tsol.bdcodusu, case when ((tsol.bdcodusu is null) and (tsol.bdcodtipo = 501)) then 'Servidor QOR' else "
    "tususol.BDNOMUSU end as BDUSUSOL, \n"
    "this.bdcodusuresponsavel, tusurep.bdnomusu as BDUSURESP, \n"
    "CASE WHEN (tsol.bdtiposolicitacao = 0) THEN 'Imposto'\n"
    "WHEN (tsol.bdtiposolicitacao = 1) THEN 'Obrigação'\n"
    "WHEN (tsol.bdtiposolicitacao = 2) THEN 'Serviço'\n"
    "END AS bdTIPO, \n"
    "CASE WHEN (tsol.bdtiposolicitacao = 0) THEN TIMP.BDDESCIMP \n"
    "WHEN (tsol.bdtiposolicitacao = 1) THEN TOBR.bddescricao \n"
    "WHEN (tsol.bdtiposolicitacao = 2) THEN TSER.bddescricao \n"
    "END AS bdTIPODESCRICAO, \n"
    "CASE WHEN ((tsol.bddatafim IS NOT NULL) AND (tsol.BDAGUARD is not null)) THEN 'Aguardando'\n"
    "WHEN ((tsol.bddatafim IS NOT NULL) and (this.bdstatus = 4)) THEN 'Finalizada'\n"
    "WHEN (this.bdstatus = 3) THEN 'Pausada'\n"
    "WHEN (this.bdstatus in (1,2)) THEN 'Iniciada'\n"
    "WHEN (tsol.bdvencimento <= CURRENT_DATE) THEN 'Atrasada'\n"
    "ELSE ''\n"
    "END AS bdSTATUS, tsis.bdnomsis, tusueml.bdemail, \n"
    "TUSUEML.bdnomusu, esc.bdnomesc \n"
    "from vct_central_notificacoes tcn \n"
    "inner join vct_base_tipocontrole TC on (tc.bdcodtipctrl = tcn.bdcodtipctrl) \n"
    "inner join VCT_EMPRESA_TSOLICITATAREFA TSOL on ((TSOL.bdcodemp = TCN.bdcodemp or (tcn.bdcodemp is null)) and "
    "((TSOL.BDTIPOSOLICITACAO = TC.BDTIPOSOLICITACAO) or (TC.BDTIPOSOLICITACAO is null and TSOL.BDTIPOSOLICITACAO in "
    "(0, 1, 2)))) \n"
    "inner join tempresas emp on (emp.bdcodemp = tsol.bdcodemp) \n"
    "LEFT OUTER JOIN vct_empresa_thistoricotarefa THIS ON (THIS.BDCODEMP = TSOL.bdcodemp AND THIS.BDCODST = "
    "TSOL.BDCODST AND this.bdcodht = \n"
    "(SELECT FIRST 1 bdcodht FROM vct_empresa_thistoricotarefa WHERE bdcodemp = this.bdcodemp AND bdcodst = "
    "this.bdcodst ORDER BY bdcodht DESC)) \n"
    "left outer join tusuario tusurep on (tusurep.bdcodusu = this.bdcodusuresponsavel) \n"
    "left outer join tusuario tususol on (tususol.bdcodusu = tsol.bdcodusu) \n"
    "left outer join tusuario tusueml on (tusueml.bdcodusu = tcn.bdcodusu) \n"
    "left outer join vct_base_tipocontrole tip on (tip.bdcodtipctrl = tcn.bdcodtipctrl) \n"
    "left outer join timposto timp on (timp.bdcodimp = tsol.bdcodimp) \n"
    "left outer join vct_base_obrigacao tobr on (tobr.bdcodobrser = tsol.bdcodobrigacao) \n"
    "left outer join vct_base_servico tser on (tser.bdcodobrser = tsol.bdcodservico) \n"
    "left outer join tsistema tsis on (tsis.bdcodsis = tcn.bdcodsis) \n"
    "left outer join tescritorio esc on (esc.bdcodesc = coalesce((select e.bdcodesc from tescritorio e where "
    "e.bdcodesc = emp.bdcodesc), (select first 1 bdcodesc from tescritorio order by bdcodesc)))\n"
    "where tcn.bdcodusu = ?\n";

// Open tasks whose alert date has come (the parameter: today, six times). A tax is alerted its
// BDALERTADIAS days before its due date, an obligation or a service its BDALERTA days before, a task
// without a due date 30 days after it was requested; each kind only for the subscriptions of its
// system or of every system.
constexpr const char* kFiltroDiario =
    "and (((TSOL.BDDATAFIM is null) and (TSOL.BDAGUARD is null)) or ((TSOL.BDDATAFIM is null) and (THIS.BDSTATUS <> "
    "4))) \n"
    "and (((TSOL.BDTIPOSOLICITACAO = 0) \n"
    "and (((TSOL.BDVENCIMENTO - coalesce(TIMP.BDALERTADIAS, 0)) <= ?) or (TSOL.BDVENCIMENTO is null and "
    "((TSOL.bddatasol + 30) <= ?))) \n"
    "and ((tcn.bdcodsis = timp.bdcodsis) or (tcn.bdcodsis is null))) \n"
    "or ((TSOL.BDTIPOSOLICITACAO = 1) \n"
    "and (((TSOL.BDVENCIMENTO - coalesce(TOBR.BDALERTA, 0)) <= ?) or (TSOL.BDVENCIMENTO is null and "
    "((TSOL.bddatasol + 30) <= ?))) \n"
    "and ((tcn.bdcodsis = tobr.bdcodsis) or (tcn.bdcodsis is null))) \n"
    "or ((TSOL.BDTIPOSOLICITACAO = 2) \n"
    "and (((TSOL.BDVENCIMENTO - coalesce(TSER.BDALERTA, 0)) <= ?) or (TSOL.BDVENCIMENTO is null and "
    "((TSOL.bddatasol + 30) <= ?))) \n"
    "and ((tcn.bdcodsis = tser.bdcodsis) or (tcn.bdcodsis is null)))) \n"
    "order by tsol.bdcodemp, tsis.bdcodsis, tip.bdcodtipctrl ";

// Has no parameters of its own: tasks forecast for today or later, assigned to the subscriber or
// to no one, minus those the status CASE in kBase would call Aguardando or Finalizada; ordered by
// system first, so a company heading may repeat.
constexpr const char* kFiltroMensal =
    "and tsol.BDDATAPREVISAO >= CURRENT_DATE \n"
    "and ((tcn.bdcodusu = this.bdcodusuresponsavel) or (this.bdcodusuresponsavel is null)) \n"
    "and not (((tsol.bddatafim IS NOT NULL) AND (tsol.BDAGUARD is not null)) or \n"
    "((tsol.bddatafim IS NOT NULL) and (this.bdstatus = 4)) )\n"
    "order by tsis.bdcodsis, tip.bdcodtipctrl ";

std::tm Local(Relogio::time_point t) {
  const std::time_t s = Relogio::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// strftime returns the count of characters written, or 0 when the result does not fit in 64 bytes,
// so an overlong format yields an empty string rather than a cut one.
std::string Formata(const std::tm& tm, const char* formato) {
  char texto[64];
  return std::string(texto, std::strftime(texto, sizeof texto, formato, &tm));
}

// Text from the database placed into the HTML renders as the text it is.
std::string Html(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  // Works byte by byte and replaces only ASCII characters, so multibyte text passes through
  // unchanged.
  for (char c : texto) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A NULL column becomes an empty string; other values are rendered by db::ToBrazilianText. The
// column is looked up by name on each call.
std::string Texto(const db::Cursor& q, const char* coluna) {
  const std::size_t i = q.IndexOf(coluna);
  return q.IsNull(i) ? std::string() : db::ToBrazilianText(q.GetValue(i));
}

// One e-mail to the user of the open query: its rows as the table. False when it has none.
bool MontaEmail(db::Cursor& q, const std::string& assunto, const std::string& intro, Relogio::time_point agora) {
  // Fetching the first row here decides whether a message is built at all; the do-while then
  // handles that row before calling Next again, so it is not skipped.
  if (!q.Next()) return false;
  host::TEmail_Servidor email;
  email.Remetente = "";
  email.Assunto = RemoveAcentos(assunto);
  email.Tipo = host::TContentType::ct_HTML;
  auto& c = email.Corpo;
  c.push_back("<html meta http-equiv=\"content-type\" content=\"text/html; charset=windows-1252\"/>");
  c.push_back("<p>" + RemoveAcentos(intro) + "</p>");
  c.push_back("<body>");
  c.push_back(fmt::format("<table border=0 cellspacing=0 cellpadding=0 width={}>", kLarguraTabela));
  c.push_back("<tr>");
  for (const Coluna& col : kColunas)
    c.push_back(fmt::format("<td width={} valign=bottom><p><b>{}</b></p></td>", col.largura, RemoveAcentos(col.titulo)));
  c.push_back("</tr>");
  // The empty optional forces a system heading for the first row even when its system is empty;
  // the company starts at 0, so a first row with company 0 gets no company heading.
  std::optional<std::string> sistemaAnterior;
  std::int64_t empresaAnterior = 0;
  do {
    if (email.Remetente_Nome.empty()) email.Remetente_Nome = Texto(q, "BDNOMESC");
    // The first row fills the To address and name; each later row passes its address and name to
    // addBCC.
    if (host::Apara(email.Destinatario).empty()) {
      email.Destinatario = Texto(q, "BDEMAIL");
      email.Destinatario_Nome = Texto(q, "BDNOMUSU");
    } else {
      email.addBCC(Texto(q, "BDEMAIL"), Texto(q, "BDNOMUSU"));
    }
    const std::string sistema = Texto(q, "BDNOMSIS");
    // A heading row is written whenever the system differs from the previous row's; with the daily
    // order (company, then system), rows of company 1 system A, company 1 system B and company 2
    // system A give headings A, B, A.
    if (!sistemaAnterior || sistema != *sistemaAnterior) {
      c.push_back("<tr>");
      c.push_back(fmt::format("  <td width={} valign=top><p>{}</p></td>", kLarguraTabela, Html(sistema)));
      c.push_back(" </tr>");
      sistemaAnterior = sistema;
    }
    const std::int64_t empresa = q.GetInt64(q.IndexOf("BDCODEMP"));
    // A company heading is written when the code changes from the previous row; empresaAnterior is
    // updated only after the row is written.
    if (empresa != empresaAnterior) {
      c.push_back("<tr>");
      c.push_back(fmt::format("<td width={} colspan=7 valign=top>", kLarguraTabela));
      c.push_back("<p><b>" + Html(RemoveAcentos(std::to_string(empresa) + " " + Texto(q, "BDAPEEMP"))) + "</b></p>");
      c.push_back("</td>");
      c.push_back("</tr>");
    }
    c.push_back("<tr>");
    for (const Coluna& col : kColunas)
      c.push_back(fmt::format("  <td width={} valign=top><p>{}</p></td>", col.largura,
                              Html(RemoveAcentos(Texto(q, col.campo)))));
    c.push_back(" </tr>");
    empresaAnterior = empresa;
  } while (q.Next());
  const std::tm tm = Local(agora);
  c.push_back("</table>");
  c.push_back("<p></p>");
  c.push_back("<p>" +
              RemoveAcentos("fim de mensagem - enviada automáticamente pelo sistema QOR TIREL Tarefas em " +
                            Formata(tm, "%d/%m/%Y") + " às " + Formata(tm, "%H:%M:%S")) +
              ".</p>");
  c.push_back("<p></p>");
  c.push_back("</body>");
  c.push_back("</html>");
  // The sender's result is the return value; the caller counts a message only when it is true.
  return email.Enviar(true);
}

// Lowercases a copy (through unsigned char, as tolower requires) and looks for two known server
// messages; anything else gets the general SMTP advice.
std::string Conselho(const std::string& erro) {
  std::string minusculo = erro;
  std::transform(minusculo.begin(), minusculo.end(), minusculo.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (minusculo.find("too many recipients") != std::string::npos)
    return "Exedeu a capacidade de destinatários, verifique a quantidade de usuários que recebem e-mails pela central "
           "de noticifações.";
  if (minusculo.find("bad sender address syntax") != std::string::npos)
    return "Sintaxe de e-mail incorreta, verifique os e-mails na central de noticifações.";
  return "Verifique a configuração SMTP no sistema.";
}

// One subscriber from the distinct query below; a NULL name or e-mail is stored as an empty
// string.
struct Usuario {
  std::int64_t codigo = 0;
  std::string nome;
  std::string email;
};

// tm counts years from 1900 and months from 0, so tm_mon 0 becomes month 1.
db::Date Data(const std::tm& tm) {
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace

void EnviaEmails(TPassoTarefas& passo) {
  // exchange reads and clears the request in one step, so a request is taken once even if the step
  // then fails; it is not retried until posted again.
  if (!passo.Pedidos.Emails.exchange(false)) return;
  try {
    db::Transaction& tr = passo.FTransaction;
    // The day the alerts and the month the notices went out last; none before the first run.
    std::string ultimoDiario = "1899/12/30", ultimoMensal = "1899/12";
    std::optional<db::Date> vencimento, entrega;
    {
      auto q = tr.Query("select * from VCT_BASE_PARAMETROS");
      if (q.Next()) {
        if (!q.IsNull(q.IndexOf("BDVENCIMENTO"))) vencimento = q.GetDate(q.IndexOf("BDVENCIMENTO"));
        if (!q.IsNull(q.IndexOf("BDENTREGA"))) entrega = q.GetDate(q.IndexOf("BDENTREGA"));
      }
    }
    // Built in the same shape as Formata's %Y/%m/%d and %Y/%m, so the checks below are plain text
    // equality.
    if (vencimento) ultimoDiario = fmt::format("{:04}/{:02}/{:02}", vencimento->year, vencimento->month, vencimento->day);
    if (entrega) ultimoMensal = fmt::format("{:04}/{:02}", entrega->year, entrega->month);
    const std::tm hoje = Local(passo.Agora);
    // Any difference counts, so the initial texts never match and the first run sends both kinds.
    const bool diario = Formata(hoje, "%Y/%m/%d") != ultimoDiario;
    const bool mensal = Formata(hoje, "%Y/%m") != ultimoMensal;

    tr.Execute("execute procedure sp_seta_usuario(1)");
    tr.Execute("execute procedure sp_seta_competencia(" + Formata(hoje, "%Y%m") + ")");
    std::vector<Usuario> usuarios;
    {
      // Only subscriptions with a control type count; distinct keeps one row per user code, name
      // and address.
      auto q = tr.Query(
          "SELECT distinct TCN.BDCODUSU, TUSU.BDNOMUSU, tusu.bdemail \n"
          "FROM vct_central_notificacoes TCN \n"
          "INNER JOIN TUSUARIO TUSU ON (TUSU.BDCODUSU = TCN.BDCODUSU) \n"
          "WHERE TCN.BDCODTIPCTRL IS NOT NULL");
      while (q.Next())
        usuarios.push_back({q.GetInt64(0), q.IsNull(1) ? "" : q.GetString(1), q.IsNull(2) ? "" : q.GetString(2)});
    }
    const db::Date data = Data(hoje);
    const std::string dia = Formata(hoje, "%d/%m/%Y");
    int diarios = 0, mensais = 0;
    for (const Usuario& u : usuarios) {
      if (host::Apara(u.email).empty()) {
        passo.Avisa(fmt::format("O usuário {} ({}) da central de notificações não tem e-mail cadastrado e não "
                                "recebeu os avisos de tarefas.",
                                u.codigo, u.nome));
        continue;
      }
      if (diario) {
        // The user fills kBase's only ?, then today fills the six ? of the daily filter in order.
        const std::vector<db::Value> p{u.codigo, data, data, data, data, data, data};
        auto q = tr.Query(std::string(kBase) + kFiltroDiario, p);
        // An exception from a query or a send ends the step at the catch, so later users and the
        // parameter update below are skipped.
        if (MontaEmail(q, kAssuntoDiario + dia, kIntroDiario, passo.Agora)) ++diarios;
      }
      if (mensal) {
        const std::vector<db::Value> p{u.codigo};
        auto q = tr.Query(std::string(kBase) + kFiltroMensal, p);
        if (MontaEmail(q, kAssuntoMensal + dia, kIntroMensal, passo.Agora)) ++mensais;
      }
    }
    // Only a kind that sent at least one message records today; otherwise the check runs again on
    // the next request the same day.
    if (diarios > 0) vencimento = data;
    if (mensais > 0) entrega = data;
    // Delete then update-or-insert leaves exactly one row; a kind never sent is written as NULL
    // and reads back as the initial text.
    tr.Execute("delete from VCT_BASE_PARAMETROS;");
    const std::vector<db::Value> datas{vencimento ? db::Value(*vencimento) : db::Value(),
                                       entrega ? db::Value(*entrega) : db::Value()};
    tr.Execute("update or insert into VCT_BASE_PARAMETROS (bdvencimento, bdentrega) values(?, ?) matching "
               "(bdvencimento, bdentrega);",
               datas);
    // The first count shown is the monthly one, the second the daily one.
    if (diarios > 0 || mensais > 0)
      passo.Informa(fmt::format("O servidor enviou {} e-mails de previsão e {} e-mails de alerta de tarefas.",
                                mensais, diarios));
    else
      passo.Informa("O servidor executou o processo de envio de e-mails, mas não há pendencias para o envio.");
  } catch (const std::exception& e) {
    // Lines are separated by carriage returns, and the advice is chosen from the same message
    // text.
    passo.Log(std::string("Erro no envio de e-mail:\r") + e.what() + "\r\r" + Conselho(e.what()));
  }
}

}  // namespace qor::tasks
