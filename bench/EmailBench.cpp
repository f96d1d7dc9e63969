// Speed of the task notification e-mails: the real e-mail step sends one daily alert per
// subscribed user to a real SMTP server on loopback (tests/fixtures/smtp_peer.py), then the same
// number of messages of the same size go through the SMTP sender alone, so the run shows how much
// of an e-mail is database work (the users and tasks queries, the SMTP settings read on a
// connection of its own) and how much is SMTP.
//   email_bench --database HOST/PORT:PATH [--password P] [--users N] [--tasks N]
// The database must hold the suite schema (the test or demo database). The bench adds rows with
// codes from 990000 up and removes them, and puts back the SMTP settings row it replaced.
// Prints "<name> <value> <unit>" lines.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "fixtures/SmtpPeer.h"
#include "host/Configuracao.h"
#include "host/uEmail_Servidor.h"
#include "platform/db/Connection.h"
#include "tasks/EmailTarefas.h"

namespace {

using Clock = std::chrono::steady_clock;
using qor::db::Value;
constexpr std::int64_t kBase = 990000;

double Segundos(Clock::time_point desde) { return std::chrono::duration<double>(Clock::now() - desde).count(); }

class Dados {
 public:
  Dados(qor::db::Connection& db, int usuarios, int tarefas, int porta) : db_(db) {
    Limpa();
    SalvaSmtp();
    db_.Execute("delete from TSMTP_QOR where BDCODIGO = 1");
    db_.Execute("insert into TSMTP_QOR (BDCODIGO, BDSERVIDOR, BDUSUARIO, BDSENHA, BDPORTA, BDAUTENTICACAO, BDSSL_TSL) "
                "values (1, '127.0.0.1', 'bench@escritorio.test', '', ?, false, false)",
                std::vector<Value>{std::int64_t{porta}});
    Executa("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDAPELIDO, BDCODESC) values (?, 'Empresa de medida', "
            "'Medida', ?)",
            {kBase, kBase});
    Executa("insert into TESCRITORIO (BDCODESC, BDNOMESC) values (?, 'Escritório de medida')", {kBase});
    Executa("insert into TIMPOSTO (BDCODIMP, BDDESCIMP, BDALERTADIAS) values (?, 'Imposto de medida', 5)", {kBase});
    Executa("insert into VCT_BASE_TIPOCONTROLE (BDCODTIPCTRL, BDDESCRICAO) values (?, 'Todas')", {kBase});
    for (int t = 1; t <= tarefas; ++t)
      Executa("insert into VCT_EMPRESA_TSOLICITATAREFA (BDCODEMP, BDCODST, BDTIPOSOLICITACAO, BDCODIMP, "
              "BDVENCIMENTO, BDDATASOL, BDCODTIPO) values (?, ?, 0, ?, current_date + 2, current_date, 501)",
              {kBase, std::int64_t{t}, kBase});
    for (int u = 1; u <= usuarios; ++u) {
      Executa("insert into TUSUARIO (BDCODUSU, BDNOMUSU, BDEMAIL) values (?, ?, ?)",
              {kBase + u, fmt::format("Usuário {}", u), fmt::format("usuario{}@escritorio.test", u)});
      Executa("insert into VCT_CENTRAL_NOTIFICACOES (BDCODIGO, BDCODUSU, BDCODTIPCTRL, BDCODEMP) values (?, ?, ?, ?)",
              {kBase + u, kBase + u, kBase, kBase});
    }
  }
  ~Dados() {
    try {
      Limpa();
      db_.Execute("delete from TSMTP_QOR where BDCODIGO = 1");
      if (smtp_) db_.Execute(insertSmtp_, *smtp_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "email_bench: clean-up failed: %s\n", e.what());
    }
  }

 private:
  void Executa(const std::string& sql, const std::vector<Value>& p) { db_.Execute(sql, p); }
  void Limpa() {
    for (const char* t : {"VCT_CENTRAL_NOTIFICACOES where BDCODIGO", "TUSUARIO where BDCODUSU",
                          "VCT_EMPRESA_TSOLICITATAREFA where BDCODEMP", "TEMPRESAS where BDCODEMP",
                          "TESCRITORIO where BDCODESC", "TIMPOSTO where BDCODIMP",
                          "VCT_BASE_TIPOCONTROLE where BDCODTIPCTRL"})
      db_.Execute(fmt::format("delete from {} >= {}", t, kBase));
  }
  void SalvaSmtp() {
    auto tr = db_.StartTransaction();
    auto q = tr.Query("select BDCODIGO, BDSERVIDOR, BDUSUARIO, BDSENHA, BDPORTA, BDAUTENTICACAO, BDSSL_TSL from "
                      "TSMTP_QOR where BDCODIGO = 1");
    if (!q.Next()) return;
    smtp_.emplace();
    for (std::size_t i = 0; i < q.ColumnCount(); ++i) smtp_->push_back(q.GetValue(i));
  }

  qor::db::Connection& db_;
  std::optional<std::vector<Value>> smtp_;
  const std::string insertSmtp_ =
      "insert into TSMTP_QOR (BDCODIGO, BDSERVIDOR, BDUSUARIO, BDSENHA, BDPORTA, BDAUTENTICACAO, BDSSL_TSL) values "
      "(?, ?, ?, ?, ?, ?, ?)";
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Speed of the task notification e-mails against a loopback SMTP server");
  std::string database, password = "quillrope";
  int usuarios = 50, tarefas = 10;
  app.add_option("--database", database, "HOST/PORT:PATH of a database with the suite schema")->required();
  app.add_option("--password", password, "SYSDBA password");
  app.add_option("--users", usuarios, "subscribed users, one e-mail each");
  app.add_option("--tasks", tarefas, "tasks listed in each e-mail");
  CLI11_PARSE(app, argc, argv);
  try {
    qor::test::SmtpPeer peer;
    qor::os::test::TempFolder home;
    const auto doisPontos = database.find(':');
    std::ofstream(home.Path() / "ServidorQOR.ini")
        << "[SERVER]\nIP_DNS=" << database.substr(0, doisPontos) << "\nDATABASE=" << database.substr(doisPontos + 1)
        << "\nDB_PASSWORD=" << password << "\n";
    qor::host::DefinePastaPrograma(home.Path());
    qor::db::ConnectParams params;
    params.database = database;
    params.user = "SYSDBA";
    params.password = password;
    qor::db::Connection db;
    db.Open(params);
    Dados dados(db, usuarios, tarefas, peer.Port());

    // The e-mail step, daily alerts only; its transaction is rolled back so the dates stay.
    qor::tasks::TPedidosTarefas pedidos;
    pedidos.Emails = true;
    std::vector<std::string> log;
    auto tr = db.StartTransaction();
    tr.Execute("delete from VCT_BASE_PARAMETROS");
    tr.Execute("insert into VCT_BASE_PARAMETROS (BDVENCIMENTO, BDENTREGA) values (current_date - 1, current_date)");
    qor::tasks::TPassoTarefas passo{db, tr, pedidos, qor::tasks::Relogio::now(), [] { return false; },
                                    [&](std::string_view m) { log.emplace_back(m); }};
    const auto t0 = Clock::now();
    qor::tasks::EnviaEmails(passo);
    const double total = Segundos(t0);
    tr.Rollback();
    if (peer.MessageCount() != usuarios)
      throw std::runtime_error(fmt::format("{} e-mails arrived, {} expected; log: {}", peer.MessageCount(), usuarios,
                                           log.empty() ? "" : log.back()));
    const std::string exemplo = peer.Message(1);

    // The same number of messages of the same size through the sender alone.
    qor::host::TEmail_Servidor email;
    email.Host = "127.0.0.1";
    email.Port = peer.Port();
    email.Username = "bench@escritorio.test";
    email.Destinatario = "usuario1@escritorio.test";
    email.Assunto = "Medida";
    email.Tipo = qor::host::TContentType::ct_HTML;
    email.Corpo.push_back(std::string(exemplo.size() * 3 / 4, 'x'));  // about the body's bytes before encoding
    const auto t1 = Clock::now();
    for (int i = 0; i < usuarios; ++i) email.Enviar(true);
    const double smtp = Segundos(t1);

    std::printf("email_users %d count\n", usuarios);
    std::printf("email_tasks_each %d count\n", tarefas);
    std::printf("email_message_bytes %zu bytes\n", exemplo.size());
    std::printf("email_rate %.1f emails/s\n", usuarios / total);
    std::printf("email_total %.1f ms\n", total * 1000);
    std::printf("email_smtp_only %.1f ms\n", smtp * 1000);
    std::printf("email_share_smtp %.0f %%\n", 100.0 * std::min(smtp, total) / total);
    std::printf("email_share_database %.0f %%\n", 100.0 * (total - std::min(smtp, total)) / total);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "email_bench: %s\n", e.what());
    return 1;
  }
}
