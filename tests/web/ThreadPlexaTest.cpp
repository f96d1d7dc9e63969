// The vendor link's cycle against the fixture database and real peers on loopback: the vendor's web
// service played by an HTTPS server, its remote-methods server by a server of ours, its mail server
// by the SMTP peer. Each test drives single cycles at a moment of its choosing.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "ServidorFornecedor.h"
#include "TestEnv.h"
#include "fixtures/HttpPeer.h"
#include "fixtures/SmtpPeer.h"
#include "host/Configuracao.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "web/uThreadPlexa.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Table of gate cases for PortaoAberto with R = 10 as its last argument. Each pair tests one
// minute before and the first open minute. Client 1234 opens at 13:10 in month 5 and 12:10 in
// month 6. Client 1230 opens at 17:10 in month 1, 1239 at 17:10 in month 2. Client 5 opens at
// 13:10 in month 12. Minutes before R stay closed even in a later hour, as 23:09 shows.
TEST(PlexaPortao, TheHourDependsOnTheCodesLastDigitAndTheMonth) {
  struct Caso {
    std::int64_t codigo;
    int mes, hora, minuto;
    bool aberto;
  };
  const Caso casos[] = {
      {1234, 5, 12, 59, false}, {1234, 5, 13, 9, false}, {1234, 5, 13, 10, true},  {1234, 5, 23, 9, false},
      {1234, 6, 11, 59, false}, {1234, 6, 12, 10, true}, {1230, 1, 16, 59, false}, {1230, 1, 17, 10, true},
      {1230, 2, 8, 10, true},   {1239, 2, 16, 59, false}, {1239, 2, 17, 10, true}, {1239, 11, 8, 10, true},
      {1239, 11, 7, 59, false}, {5, 12, 13, 10, true},   {5, 12, 12, 30, false},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(web::PortaoAberto(c.codigo, c.mes, c.hora, c.minuto, 10), c.aberto)
        << c.codigo << " month " << c.mes << " at " << c.hora << ":" << c.minuto;
}

TEST(PlexaManutencao, TheBodyComesFromTheDatesTheExternalSystemsOrTheCorruption) {
  const db::Date hoje{2026, 12, 13};
  // Expected when the last maintenance is over 90 days old or unknown.
  const std::string ligue =
      "Ligue para o cliente e instrua-o sobre como configurar o processo de menutenção da base de dados no Gerenciador QOR";
  EXPECT_EQ(web::CorpoManutencao(db::Date{2026, 9, 13}, hoje, "", ""), ligue);  // 91 days
  EXPECT_EQ(web::CorpoManutencao(db::Date{2026, 9, 14}, hoje, "", ""), "");     // 90 days
  EXPECT_EQ(web::CorpoManutencao(std::nullopt, hoje, "", ""), ligue);           // never read
  // A non-empty external-systems text replaces the call instruction.
  EXPECT_EQ(web::CorpoManutencao(db::Date{2026, 9, 13}, hoje, "Sistema externo X", ""), "Sistema externo X");
  // With a corruption reason, the text between its send and abort markers is the body. A reason
  // without the markers gives an empty body.
  EXPECT_EQ(web::CorpoManutencao(db::Date{2026, 12, 1}, hoje, "", "<send>disco<abort>"), "disco");
  EXPECT_EQ(web::CorpoManutencao(db::Date{2026, 12, 1}, hoje, "", "disco"), "");
}

// Noon of 13 December 2026: an even month, so client 1234 passes the gate from 12:10 with R = 10.
web::Relogio::time_point Meiodia(int hora = 12, int minuto = 30) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon counts from 0, so 11 is December. tm_isdst = -1 lets mktime decide daylight time for
  // the local zone.
  tm.tm_mon = 11;
  tm.tm_mday = 13;
  tm.tm_hour = hora;
  tm.tm_min = minuto;
  tm.tm_isdst = -1;
  return web::Relogio::from_time_t(std::mktime(&tm));
}

// SOAP reply whose Comentario the test chooses; "Ok" is taken as success. Periodicidade 7 moves
// the news file's date a week past the reply's 13/12/2026, and module version 3.9 is compared with
// the local version.
std::string Resposta(const std::string& comentario) {
  const std::string xml =
      R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>)"
      R"(<getMultiValues2015_06Response xmlns="http://tempuri.org/"><getMultiValues2015_06Result><Periodicidade>7</Periodicidade>)"
      "<Comentario>" + comentario + "</Comentario>"
      R"(<hasNewVersion>false</hasNewVersion><prLetterPedirDenovo>false</prLetterPedirDenovo><News><NewsValues>)"
      R"(<hasNewVersion>false</hasNewVersion><KeyNotice>12</KeyNotice><Title>Nova versão</Title><Call>Veja</Call>)"
      R"(<Integra>Texto</Integra><Date>13/12/2026</Date></NewsValues></News><Cursos/><CidadeCli>Florianópolis</CidadeCli>)"
      R"(<VersaoModulo_Contabilidade>3.9</VersaoModulo_Contabilidade></getMultiValues2015_06Result>)"
      R"(</getMultiValues2015_06Response></soap:Body></soap:Envelope>)";
  // The one-second delay keeps an exchange waiting, which the first test uses to insert a warning
  // mid-exchange.
  json::object r{{"path", "/webservice/Plexa/Plexa.asmx"}, {"status", 200}, {"body", xml}, {"delay", 1}};
  return json::serialize(json::array{r});
}

class ThreadPlexa : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenFixtureDatabase();
    db_->Execute("delete from TPERSONALIZACAO");
    // Client 1234 with today's date as last maintenance, so no maintenance email goes out unless a
    // test ages that date.
    db_->Execute("insert into TPERSONALIZACAO (BDCODIGO, BDPERSONALIZACAO, BDULTIMAMANUTENCAO, BDMOTIVOCORRUPCAO, "
                 "BDFONEREVENDA) values (1234, 'Escritório Exemplo', current_date, null, '(048) 3222-1100')");
    db_->Execute("delete from TUPDATE");
    db_->Execute("delete from TADVERTENCIA");
    host::DefinePastaPrograma(home_.Path());
    // The monitoring folder scanned for files to compress and upload.
    fs::create_directories(Mon());
  }
  void TearDown() override {
    db_->Execute("delete from TUPDATE");
    db_->Execute("delete from TADVERTENCIA");
    db_->Execute("delete from TPERSONALIZACAO");
  }
  fs::path Modulos() const { return home_.Path() / "modulos"; }
  fs::path Mon() const { return Modulos() / "mon"; }

  // The settings naming the database, the folders and the vendor's services on loopback.
  void Configura(const HttpPeer* soap, const ServidorFornecedor* rpc, const SmtpPeer* smtp) {
    const std::string banco = FixtureDatabase();
    const auto doisPontos = banco.find(':');
    std::ofstream ini(home_.Path() / "ServidorQOR.ini");
    ini << "[SERVER]\nIP_DNS=" << banco.substr(0, doisPontos) << "\nDATABASE=" << banco.substr(doisPontos + 1)
        << "\nDB_PASSWORD=" << FbPassword() << "\nMODULES_FOLDER=" << Modulos().string()
        << "\nUPDATE_FOLDER=" << (home_.Path() / "update").string() << "\n";
    // Given only with an SMTP peer, so the TLS session verifies against the peer's certificate.
    if (smtp) ini << "SMTP_CA_FILE=" << smtp->CertFile().string() << "\n";
    ini << "[VENDOR]\n";
    // The CA file comes from the HTTPS peer, so TLS verification succeeds against its test
    // certificate.
    if (soap) ini << "SOAP_URL=" << soap->Url("/webservice/Plexa/Plexa.asmx") << "\nSOAP_CA_FILE=" << soap->Pki().CaFile().string() << "\n";
    if (rpc) ini << "RPC_HOST=127.0.0.1\nRPC_PORT=" << rpc->Porta() << "\n";
    if (smtp)
      ini << "MAIL_HOST=localhost\nMAIL_PORT=" << smtp->Port()
          << "\nMAIL_USER=suporte@fornecedor.test\nMAIL_PASSWORD=segredo8\nMAIL_FROM=webservice@fornecedor.test\n"
             "MAIL_TO=a@fornecedor.test,b@fornecedor.test,c@fornecedor.test\n";
  }
  // Fixes the cycle's clock at `agora` and makes sleeps free. minutoSorteado is the gate's R = 10.
  // Slot 3 of the version list supplies the local version "3.10.2 beta". The log goes into log_
  // under mutex_ because a cycle may run on another thread.
  std::unique_ptr<web::TThreadPlexa> Trabalhador(web::Relogio::time_point agora) {
    web::TThreadPlexa::Opcoes o;
    o.tempo.agora = [agora] { return agora; };
    o.tempo.dorme = [](std::chrono::milliseconds) {};
    o.minutoSorteado = 10;
    o.versoes = [] { return std::array<std::string, 8>{"", "", "", "3.10.2 beta", "", "", "", ""}; };
    o.log = [this](std::string_view m) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(m);
    };
    return std::make_unique<web::TThreadPlexa>(std::move(o));
  }
  std::string Valor(const std::string& sql) {
    auto tr = db_->StartTransaction();
    auto q = tr.Query(sql);
    return q.Next() ? db::ToText(q.GetValue(0)) : "";
  }
  // Returns a copy taken under the lock, so callers never read log_ while a cycle appends.
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  TempDir home_;
  std::unique_ptr<db::Connection> db_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(ThreadPlexa, TheDailyExchangeStoresTheReplyAndMarksOnlyTheWarningsItSent) {
  HttpPeer soap({.tls = true, .script = Resposta("Ok")});
  Configura(&soap, nullptr, nullptr);
  // The service is reached through the proxy in force.
  Tinyproxy proxy({.user = "usuario.proxy", .password = "senha.proxy"});
  db_->Execute("delete from TPROXY");
  // Host with surrounding spaces, which must be trimmed for the proxy to be reached.
  db_->Execute("insert into TPROXY (BDUSAPROXY, BDHOST, BDPORTA, BDUSERNAME, BDPASSWORD) values ('TRUE', ' 127.0.0.1 ', ?, "
               "'usuario.proxy', 'senha.proxy')",
               std::vector<db::Value>{std::int64_t{proxy.Port()}});
  db_->Execute("insert into TADVERTENCIA (BDCODTIPO, BDDATA, BDHORA, BDDESCRICAO, BDENVIADO) "
               "values (4, '2026-12-12', '10:20:30', 'Cópia \"sombra\"\nsem backup', 'False')");
  auto w = Trabalhador(Meiodia());
  // A warning raised while the exchange waits for the service's answer waits for the next one.
  auto ciclo = std::async(std::launch::async, [&] { w->Ciclo(); });
  // Waits up to 100 × 20 ms = 2 s for the request to arrive before inserting the second warning.
  for (int i = 0; i < 100 && soap.RequestCount() == 0; ++i) std::this_thread::sleep_for(20ms);
  db_->Execute("insert into TADVERTENCIA (BDCODTIPO, BDDATA, BDHORA, BDDESCRICAO, BDENVIADO) "
               "values (5, '2026-12-13', '12:30:00', 'durante a troca', 'False')");
  ASSERT_EQ(ciclo.wait_for(30s), std::future_status::ready);
  ciclo.get();
  EXPECT_EQ(Log().back(), "Plexa OK") << ::testing::PrintToString(Log());
  ASSERT_EQ(soap.RequestCount(), 1);
  const std::string corpo(json::parse(soap.Request(1)).at("body").as_string());
  // The version goes without its " beta" suffix. The description loses its accent, and its quotes
  // and newline become spaces.
  for (const char* parte : {"<prCliente>1234</prCliente>", "<prSistema>50</prSistema>",
                            "<prCurrentVersion>3.10.2</prCurrentVersion>",
                            "<VersaoModuloContabilidade>3.10.2</VersaoModuloContabilidade>",
                            "<prPersonalizacao>Escritório Exemplo</prPersonalizacao>",
                            "<descricao>Copia  sombra  sem backup</descricao>", "<data>2026-12-12T10:20:30</data>",
                            "<prTodasNoticias>true</prTodasNoticias>", "<prDesktopAtuGerencialFlag>-1</prDesktopAtuGerencialFlag>"})
    EXPECT_NE(corpo.find(parte), std::string::npos) << parte << " in " << corpo;
  EXPECT_EQ(Valor("select BDULTIMAVERIFICACAO || '|' || BDTEMNOVAVERSAO || '|' || BDATUALIZOUSISTEMA from TUPDATE"),
            "2026-12-13|True|False");  // "3.10.2 beta" sorts before "3.9"
  // Only warning 4, which went in the request, is marked sent. Warning 5, inserted during the
  // exchange, stays 'False'.
  EXPECT_EQ(Valor("select list(BDCODTIPO || '=' || BDENVIADO, ';') from (select * from TADVERTENCIA order by BDCODTIPO)"),
            "4=TRUE;5=False");
  std::ifstream in(Modulos() / "atunews.qor", std::ios::binary);
  const std::string noticias((std::istreambuf_iterator<char>(in)), {});
  // The news file starts with the reply date plus 7 days, 20/12/2026, followed by the news fields
  // in order, each closed by the same separator byte.
  EXPECT_EQ(noticias, "20/12/2026\r\n1,0\r\n12\xECNova vers\xE3o\xECVeja\xECTexto\xEC" "0\xEC" "13/12/2026\xEC\r\n");
  EXPECT_TRUE(fs::exists(Modulos() / "atucursos.qor"));

  EXPECT_NE(proxy.LogText().find("CONNECT"), std::string::npos) << proxy.LogText();

  // Once a day: a later cycle of the same day asks nothing.
  w->Ciclo();
  EXPECT_EQ(soap.RequestCount(), 1);
  // The next day's exchange sends the warning that came during this one.
  db_->Execute("update TUPDATE set BDULTIMAVERIFICACAO = BDULTIMAVERIFICACAO - 1");
  w->Ciclo();
  ASSERT_EQ(soap.RequestCount(), 2);
  const std::string segundo(json::parse(soap.Request(2)).at("body").as_string());
  EXPECT_NE(segundo.find("<descricao>durante a troca</descricao>"), std::string::npos) << segundo;
  // Warning 4 was already marked, so it is not sent again.
  EXPECT_EQ(segundo.find("sem backup"), std::string::npos);
  EXPECT_EQ(Valor("select count(*) from TADVERTENCIA where BDENVIADO = 'False'"), "0");
  db_->Execute("delete from TPROXY");
}

TEST_F(ThreadPlexa, AFailedExchangeIsLoggedAndTheNextCycleGoesOn) {
  HttpPeer fora({.tls = true, .script = json::serialize(json::array{json::object{
                                {"path", "/webservice/Plexa/Plexa.asmx"}, {"status", 503}, {"body", "Em manutenção"}}})});
  Configura(&fora, nullptr, nullptr);
  auto w = Trabalhador(Meiodia());
  w->Ciclo();
  // The HTTP status and body are logged and nothing is stored.
  EXPECT_EQ(Log().back(), "Erro Plexa: HTTP 503: Em manutenção");
  EXPECT_EQ(Valor("select count(*) from TUPDATE"), "0");
  HttpPeer soap({.tls = true, .script = Resposta("Ok")});
  // The same worker reaches the new peer, so settings are read again on each cycle.
  Configura(&soap, nullptr, nullptr);
  w->Ciclo();
  EXPECT_EQ(Log().back(), "Plexa OK");
}

TEST_F(ThreadPlexa, AReplyThatIsNotOkWritesNothingAndTheGateHoldsTheExchangeBack) {
  HttpPeer soap({.tls = true, .script = Resposta("Manutenção programada")});
  Configura(&soap, nullptr, nullptr);
  db_->Execute("insert into TADVERTENCIA (BDCODTIPO, BDENVIADO) values (4, 'False')");
  // At minute 5 the gate is still closed, so no request is made.
  Trabalhador(Meiodia(12, 5))->Ciclo();  // minute 5 < R = 10
  EXPECT_EQ(soap.RequestCount(), 0);
  Trabalhador(Meiodia())->Ciclo();
  EXPECT_EQ(soap.RequestCount(), 1);
  // A comment other than "Ok" is only logged. TUPDATE gets no row, the warning stays unsent and no
  // news file is written.
  EXPECT_EQ(Log().back(), "Plexa MsgWeb: Manutenção programada");
  EXPECT_EQ(Valor("select count(*) from TUPDATE"), "0");
  EXPECT_EQ(Valor("select BDENVIADO from TADVERTENCIA"), "False");
  EXPECT_FALSE(fs::exists(Modulos() / "atunews.qor"));
  // Nothing was stored, so the next cycle past the gate asks again.
  Trabalhador(Meiodia())->Ciclo();
  EXPECT_EQ(soap.RequestCount(), 2);
}

TEST_F(ThreadPlexa, MonitoringFilesAreCompressedAndUploadedAndAFailureKeepsThem) {
  ServidorFornecedor fornecedor;
  Configura(nullptr, &fornecedor, nullptr);
  std::string conteudo;
  for (int i = 0; i < 200; ++i) conteudo += "linha de monitoramento " + std::to_string(i) + "\n";
  // Backdated five minutes below, so it counts as finished.
  std::ofstream(Mon() / "a.tmp", std::ios::binary) << conteudo;
  std::ofstream(Mon() / "b.tmp", std::ios::binary) << "ainda sendo escrito";
  // Hidden files are skipped even when old enough.
  std::ofstream(Mon() / ".oculto.tmp") << "x";
  fs::last_write_time(Mon() / "a.tmp", fs::file_time_type::clock::now() - 5min);
  fs::last_write_time(Mon() / ".oculto.tmp", fs::file_time_type::clock::now() - 5min);
  db_->Execute("update TPERSONALIZACAO set BDCODIGO = 0");  // client 0: uploads, no exchange
  Trabalhador(Meiodia())->Ciclo();
  const auto recebidos = fornecedor.Recebidos();
  ASSERT_EQ(recebidos.size(), 1u) << ::testing::PrintToString(Log());
  // The call carries the compressed file's path as the second item and its base64 as the third.
  EXPECT_EQ(std::string(recebidos[0][1].as_string()), (Mon() / "a.zlb").string());
  const std::string b64(recebidos[0][2].as_string());
  // Lines of 76 characters joined by CR LF, and a zlib stream Python inflates to the file.
  std::string junto;
  std::size_t inicio = 0;
  // Every piece before a CR LF must be exactly 76 characters. The last piece after the final CR LF
  // may be shorter and is appended after the loop.
  for (std::size_t fim; (fim = b64.find("\r\n", inicio)) != std::string::npos; inicio = fim + 2) {
    EXPECT_EQ(fim - inicio, 76u);
    junto += b64.substr(inicio, fim - inicio);
  }
  junto += b64.substr(inicio);
  const fs::path arquivo = home_.Path() / "upload.b64";
  std::ofstream(arquivo) << junto;
  // Python's zlib and base64 check that the upload is a real zlib stream of a.tmp. -I keeps user
  // settings from affecting the interpreter.
  const auto inflado = RunCapturing(
      {kSystemPython, "-I", "-c",
       "import base64, sys, zlib; sys.stdout.write(zlib.decompress(base64.b64decode(open(sys.argv[1]).read())).decode())",
       arquivo.string()},
      false);
  EXPECT_EQ(inflado.output, conteudo);
  // After a successful upload both the source and its .zlb are removed.
  EXPECT_FALSE(fs::exists(Mon() / "a.tmp"));
  EXPECT_FALSE(fs::exists(Mon() / "a.zlb"));
  EXPECT_TRUE(fs::exists(Mon() / "b.tmp"));  // written within the last minute: next cycle
  EXPECT_TRUE(fs::exists(Mon() / ".oculto.tmp"));
  EXPECT_EQ(Valor("select count(*) from TUPDATE"), "0");

  // The server refuses a file: it and the ones after it stay for the next cycle.
  std::ofstream(Mon() / "c-falha.zlb") << "x";
  std::ofstream(Mon() / "d.zlb") << "y";
  Trabalhador(Meiodia())->Ciclo();
  EXPECT_TRUE(fs::exists(Mon() / "c-falha.zlb"));
  EXPECT_TRUE(fs::exists(Mon() / "d.zlb"));
  // The refusal is logged and the file after it is not attempted.
  EXPECT_EQ(Log().back(), "Erro conectando no servidor DataSnap:Arquivo recusado");
}

TEST_F(ThreadPlexa, TheMaintenanceEmailGoesOnlyBelowClient80000) {
  SmtpPeer smtp({.tls = true, .requireTls = true, .auth = "suporte@fornecedor.test:segredo8"});
  Configura(nullptr, nullptr, &smtp);
  // Last maintenance 91 days ago, past the 90-day limit, so a body is produced.
  db_->Execute("update TPERSONALIZACAO set BDULTIMAMANUTENCAO = current_date - 91, BDCODIGO = 80000");
  // At 03:30 the exchange gate is closed, so only the maintenance check acts.
  Trabalhador(Meiodia(3))->Ciclo();
  EXPECT_EQ(smtp.MessageCount(), 0);
  db_->Execute("update TPERSONALIZACAO set BDCODIGO = 79999");
  Trabalhador(Meiodia(3))->Ciclo();
  ASSERT_EQ(smtp.MessageCount(), 1) << ::testing::PrintToString(Log());
  const std::string m = smtp.Message(1);
  EXPECT_NE(m.find("Subject: Manutencao base cliente 79999"), std::string::npos) << m;
  // The peer requires STARTTLS, and the envelope lists every address in MAIL_TO.
  EXPECT_NE(smtp.Envelope(1).find("\"starttls\": true"), std::string::npos);
  EXPECT_NE(smtp.Envelope(1).find("c@fornecedor.test"), std::string::npos);
  ASSERT_EQ(smtp.AuthLog().size(), 1u);
  // While the maintenance stays neglected, every cycle sends it again.
  Trabalhador(Meiodia(3))->Ciclo();
  EXPECT_EQ(smtp.MessageCount(), 2);
  // The mail password from the settings must not appear in any log line.
  for (const auto& linha : Log()) EXPECT_EQ(linha.find("segredo8"), std::string::npos) << linha;
}

TEST_F(ThreadPlexa, WithoutItsDatabaseTheLinkTriesAgainLater) {
  // Port 1 on loopback cannot serve the database, so connecting fails.
  std::ofstream(home_.Path() / "ServidorQOR.ini") << "[SERVER]\nIP_DNS=127.0.0.1/1\nDATABASE=/naoexiste.fdb\n";
  Trabalhador(Meiodia())->Ciclo();
  // The failure produces this single line and nothing else.
  EXPECT_EQ(Log(), std::vector<std::string>{"Plexa: A conexão será feita mais tarde."});
}

}  // namespace
}  // namespace qor::test
