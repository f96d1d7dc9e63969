// The cadastral-qualification worker against a loopback portal (https_peer.py requiring client
// certificates of its test CA, playing the portal's pages) and the fixture database: who is
// selected and with which certificate each company's file is signed, the order of the uploads,
// marking only what the portal took, and the import of result files (each outcome, a malformed
// record skipped, a two-line file, a file already imported).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fixtures/ChildProcess.h"
#include "fixtures/HttpPeer.h"
#include "host/Configuracao.h"
#include "platform/db/DbFixture.h"
#include "platform/os/TempFolder.h"
#include "web/uThreadESocialQualificacao.h"

namespace qor::test {
namespace {

namespace json = boost::json;

// Pedidos matches by prefix, so POSTs to kEnvioSessao, which starts with this path, count as
// uploads.
constexpr const char* kPaginaEnvio = "/EsocialLote/pages/qualificacao/transmitirArquivoCertificado.xhtml";
// Where the upload form posts: the page with the session the page's form names.
constexpr const char* kEnvioSessao =
    "/EsocialLote/pages/qualificacao/transmitirArquivoCertificado.xhtml;jsessionid=S3SS40N";
// GET on the index page opens the results side; POST on it returns the listing of result files.
constexpr const char* kPaginaIndex = "/EsocialLote/pages/index.xhtml";
constexpr const char* kPaginaDownload = "/EsocialLote/pages/qualificacao/download.xhtml";

// Each certificate's common name is "NAME:CNPJ digits". The database stores these names, and the
// form sends the CNPJ formatted, as 11.111.111/0001-11.
constexpr const char* kContadorUm = "CONTADOR UM:11111111000111";
constexpr const char* kContadorDois = "CONTADOR DOIS:22222222000122";
constexpr const char* kEmpresaDez = "EMPRESA DEZ LTDA:10101010000110";
// Every .p12 is exported with this password, and senhas.conf records it per file.
constexpr const char* kSenhaCertificados = "Senha-Certificados-5521";

// The form's action carries the jsessionid, and its hidden token and ViewState must come back with
// the upload. The peer scripts answers only for kEnvioSessao. `extra` lets the listing page add
// its table inside the form.
std::string Pagina(const std::string& extra = "") {
  return std::string("<html><body><form id=\"uploadForm\" name=\"uploadForm\" method=\"post\" action=\"") +
         kPaginaEnvio +
         ";jsessionid=S3SS40N\" enctype=\"multipart/form-data\">\n"
         "<input type=\"hidden\" name=\"DTPINFRA_TOKEN\" value=\"T0K3N\" />\n"
         "<input type=\"hidden\" name=\"javax.faces.ViewState\" id=\"j_id1:javax.faces.ViewState:0\" value=\"-42:17\" />\n" +
         extra + "</form></body></html>";
}

// One scripted answer of the peer, chosen by path and method.
json::object Resposta(const std::string& path, const std::string& method, int status, const std::string& body) {
  return json::object{{"path", path}, {"method", method}, {"status", status}, {"body", body}};
}

// The portal: the upload page and its form (`statusPagina` for the page, `statusEnvio` for the
// form of the company named by `cnpjRecusado`, 200 for the others), the index page and a listing
// of the given result files.
std::string Portal(const std::vector<std::pair<std::string, std::string>>& arquivos = {}, int statusPagina = 200,
                   const std::string& cnpjRecusado = "", int statusEnvio = 200) {
  json::array r;
  json::object pagina = Resposta(kPaginaEnvio, "GET", statusPagina, Pagina());
  // A 302 sends the worker to the login page instead of the form, which the next test treats as a
  // refused session.
  if (statusPagina == 302) pagina["headers"] = json::object{{"Location", "/EsocialLote/login.xhtml"}};
  r.push_back(pagina);
  if (!cnpjRecusado.empty()) {
    // The refusal is pushed ahead of the generic POST answer, so only the form whose body holds
    // that CNPJ gets statusEnvio. All other forms get "Arquivo recebido".
    json::object recusa = Resposta(kEnvioSessao, "POST", statusEnvio, "erro");
    recusa["body_contains"] = cnpjRecusado;
    r.push_back(recusa);
  }
  r.push_back(Resposta(kEnvioSessao, "POST", 200, "Arquivo recebido"));
  r.push_back(Resposta(kPaginaIndex, "GET", 200, Pagina()));
  std::string linhas;
  // One table row per result file, alternating even and odd classes as the portal's grid does.
  for (std::size_t i = 0; i < arquivos.size(); ++i) linhas += i % 2 ? "<tr class=\"odd left\"></tr>" : "<tr class=\"even left\"></tr>";
  r.push_back(Resposta(kPaginaIndex, "POST", 200, Pagina("<table>" + linhas + "</table>")));
  for (std::size_t i = 0; i < arquivos.size(); ++i) {
    json::object a = Resposta(kPaginaDownload, "POST", 200, arquivos[i].second);
    // Each download POST is told apart by its row index, URL-encoded as gridDadosArquivos:<i>:.
    // Its file name comes in Content-Disposition.
    a["body_contains"] = "gridDadosArquivos%3A" + std::to_string(i) + "%3A";
    a["headers"] = json::object{{"Content-Disposition", "attachment; filename=\"" + arquivos[i].first + "\""}};
    r.push_back(a);
  }
  return json::serialize(r);
}

class ThreadESocialQualificacao : public ::testing::Test {
 protected:
  // Accountant 9401 has no company and signs the third parties' file. Company 9210 has its own
  // certificate. Company 9212 has none and uses its payroll accountant 9402.
  void SetUp() override {
    db_ = OpenFixtureDatabase();
    Limpa();
    host::DefinePastaPrograma(home_.Path());
    Executa("insert into TCONTADOR_PADRAO (BDCODCONT, BDNOMCONT, BDCERTDIGITAL) values (9401, 'Um', ?)", {kContadorUm});
    Executa("insert into TCONTADOR_PADRAO (BDCODCONT, BDNOMCONT, BDCERTDIGITAL) values (9402, 'Dois', ?)",
            {kContadorDois});
    Executa("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDCERTDIGITAL, BDCODCONT, BDCODCONTRH) values "
            "(9210, 'Dez', ?, 9402, 9402)",
            {kEmpresaDez});
    // No certificate of its own: its payroll accountant's signs its file.
    db_->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDCERTDIGITAL, BDCODCONT, BDCODCONTRH) values "
                 "(9212, 'Doze', '', 9402, 9402)");
    // Accents, the apostrophe, and the dots and dashes of CPF and NIS are all in the stored data.
    // The expected upload lines show them removed, and the birth date as DDMMYYYY.
    Empregado(9210, 1, "MARIA JOSÉ D'ÁVILA", "111.222.333-44", "123.45678.90-1", "1990-12-25");
    Empregado(9210, 2, "PEDRO ALVES", "555.666.777-88", "98765432100", "1985-03-10");
    Empregado(9212, 1, "JOÃO LIMA", "999.888.777-66", "11122233344", "1970-01-31");
    Terceiro(9301, "ANA LIMA", "123.456.789-09", "12345678901", "1985-02-01");
    // A company among the third parties (a masked CNPJ): never a person to qualify.
    Terceiro(9302, "COMERCIO BETA LTDA", "12.345.678/0001-99", "55555555555", "2000-01-01");
  }
  void TearDown() override { Limpa(); }

  // Child rows are deleted before their parents. This runs before and after each test, so a failed
  // run leaves nothing behind.
  void Limpa() {
    db_->Execute("delete from VRH_EMP_TCOLCON_QC where BDCODEMP in (9210, 9212)");
    db_->Execute("delete from VRH_BASE_TTERC_QC where BDCODTER in (9301, 9302)");
    db_->Execute("delete from VRH_BASE_TRETORNO_QC");
    db_->Execute("delete from VRH_EMP_TCOLCON_DOC where BDCODEMP in (9210, 9212)");
    db_->Execute("delete from VRH_EMP_TCOLCON where BDCODEMP in (9210, 9212)");
    db_->Execute("delete from TEMPRESAS where BDCODEMP in (9210, 9212)");
    db_->Execute("delete from VRH_BASE_TTERC_DOC where BDCODTER in (9301, 9302)");
    db_->Execute("delete from TTERCEIRO_RH where BDCODTER in (9301, 9302)");
    db_->Execute("delete from TTERCEIRO where BDCODTER in (9301, 9302)");
    db_->Execute("delete from TCONTADOR_PADRAO where BDCODCONT in (9401, 9402)");
  }

  // Binds each ? of the statement to the next value.
  void Executa(const std::string& sql, std::vector<db::Value> valores) { db_->Execute(sql, valores); }

  void Empregado(int empresa, int codigo, const std::string& nome, const std::string& cpf, const std::string& nis,
                 const std::string& nascimento) {
    Executa("insert into VRH_EMP_TCOLCON (BDCODEMP, BDCODCOL, BDNOMCOL, BDCPFCOL, BDDATANASCCOL) values (?, ?, ?, ?, "
            "cast(? as date))",
            {std::int64_t{empresa}, std::int64_t{codigo}, nome, cpf, nascimento});
    Executa("insert into VRH_EMP_TCOLCON_DOC (BDCODEMP, BDCODCOL, BDPISCOL) values (?, ?, ?)",
            {std::int64_t{empresa}, std::int64_t{codigo}, nis});
  }

  void Terceiro(int codigo, const std::string& nome, const std::string& documento, const std::string& nis,
                const std::string& nascimento) {
    Executa("insert into TTERCEIRO (BDCODTER, BDNOMTER, BDCGCTER) values (?, ?, ?)",
            {std::int64_t{codigo}, nome, documento});
    Executa("insert into TTERCEIRO_RH (BDCODTER, BDDATANASCTER) values (?, cast(? as date))",
            {std::int64_t{codigo}, nascimento});
    Executa("insert into VRH_BASE_TTERC_DOC (BDCODTER, BDPISTER) values (?, ?)", {std::int64_t{codigo}, nis});
  }

  // A PKCS#12 certificate of the peer's test CA whose common name is `cn`, in the certificate
  // folder under `arquivo`, with its password in the folder's passwords' file.
  void Certificado(const HttpPeer& peer, const std::string& arquivo, const std::string& cn) {
    // Three openssl steps: a P-256 key and request with the given CN, a client-auth certificate
    // signed by the peer's CA, and a PKCS#12 export with the shared password.
    const auto pasta = home_.Path() / "certificados";
    std::filesystem::create_directories(pasta);
    const auto ca = peer.Pki().CaFile();
    const auto caKey = ca.parent_path() / "ca.key";
    const auto base = pasta / arquivo;
    std::ofstream(base.string() + ".ext") << "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n";
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {kOpenssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
              "/CN=" + cn, "-keyout", base.string() + ".key", "-out", base.string() + ".csr"},
             {kOpenssl, "x509", "-req", "-in", base.string() + ".csr", "-CA", ca.string(), "-CAkey", caKey.string(),
              "-days", "2", "-extfile", base.string() + ".ext", "-out", base.string() + ".pem"},
             {kOpenssl, "pkcs12", "-export", "-in", base.string() + ".pem", "-inkey", base.string() + ".key",
              "-passout", std::string("pass:") + kSenhaCertificados, "-out", base.string() + ".p12"}}) {
      const auto feito = RunCapturing(argv, true);
      ASSERT_EQ(feito.exitCode, 0) << feito.output;
    }
    // The key, request and PEM are removed, so the worker can only use the .p12 and its password.
    for (const char* sobra : {".ext", ".key", ".csr", ".pem"}) std::filesystem::remove(base.string() + sobra);
    const auto senhas = pasta / "senhas.conf";
    // Appended per certificate as "file.p12=password", and limited to owner read and write.
    std::ofstream(senhas, std::ios::app) << arquivo << ".p12=" << kSenhaCertificados << "\n";
    std::filesystem::permissions(senhas, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // ServidorQOR.ini: the fixture database, the certificate folder and the peer as the portal; the
  // office's three certificates installed.
  void Configura(const HttpPeer& peer) {
    // The fixture gives "host:path", split at its first colon. DB_RETRY_SECONDS=0 keeps database
    // failures from waiting.
    const std::string banco = FixtureDatabase();
    const auto doisPontos = banco.find(':');
    std::ofstream(home_.Path() / "ServidorQOR.ini")
        << "[SERVER]\nIP_DNS=" << banco.substr(0, doisPontos) << "\nDATABASE=" << banco.substr(doisPontos + 1)
        << "\nDB_PASSWORD=" << FbPassword() << "\nDB_RETRY_SECONDS=0\nCERTIFICATE_FOLDER="
        << (home_.Path() / "certificados").string() << "\n[ESOCIAL]\nPORTAL_URL=" << peer.Url("")
        << "\nPORTAL_CA_FILE=" << peer.Pki().CaFile().string() << "\n";
    // The file names differ from the common names. After empresa-dez.p12 is removed, the log names
    // the common name, which shows certificates are looked up by the name the database stores.
    Certificado(peer, "contador-um", kContadorUm);
    Certificado(peer, "contador-dois", kContadorDois);
    Certificado(peer, "empresa-dez", kEmpresaDez);
  }

  // Fake clock, a pause that returns at once, and no thread, so each Ciclo is one pass the test
  // drives.
  std::unique_ptr<web::TThreadESocialQualificacao> Cria() {
    web::TThreadESocialQualificacao::Opcoes o;
    o.tempo = {[this] { return agora_; }, [](std::chrono::milliseconds) {}};
    o.iniciaThread = false;
    return std::make_unique<web::TThreadESocialQualificacao>(std::move(o));
  }

  // Each row becomes its column texts joined by "|", with a null shown as "NULL".
  std::vector<std::string> Linhas(const std::string& sql) {
    std::vector<std::string> linhas;
    auto tr = db_->StartTransaction();
    auto q = tr.Query(sql);
    while (q.Next()) {
      std::string linha;
      for (std::size_t i = 0; i < q.ColumnCount(); ++i) linha += (i ? "|" : "") + db::ToText(q.GetValue(i));
      linhas.push_back(linha);
    }
    return linhas;
  }

  // The peer's requests of `method` on `path`, in order.
  static std::vector<json::object> Pedidos(const HttpPeer& peer, const std::string& method, const std::string& path) {
    std::vector<json::object> pedidos;
    for (int i = 1; i <= peer.RequestCount(); ++i) {
      auto p = json::parse(peer.Request(i)).as_object();
      if (p.at("method").as_string() == method && std::string(p.at("path").as_string()).rfind(path, 0) == 0)
        pedidos.push_back(std::move(p));
    }
    return pedidos;
  }

  std::string Log() const {
    const auto arquivo = home_.Path() / "logerr.xml";
    return std::filesystem::exists(arquivo) ? ReadWholeFile(arquivo) : std::string();
  }

  // The local date of the fake clock, as the worker stamps BDDATA, in the database's YYYY-MM-DD
  // text.
  std::string Hoje() const {
    const std::time_t t = web::Relogio::to_time_t(agora_);
    std::tm local{};
    localtime_r(&t, &local);
    char texto[16];
    std::strftime(texto, sizeof texto, "%Y-%m-%d", &local);
    return texto;
  }

  std::unique_ptr<db::Connection> db_;
  os::test::TempFolder home_;
  web::Relogio::time_point agora_ = web::Relogio::now();
};

TEST_F(ThreadESocialQualificacao, EachCompanySendsItsOwnFileSignedWithItsOwnCertificateInCompanyOrder) {
  HttpPeer peer({.requireClientCertificate = true, .script = Portal()});
  Configura(peer);
  Cria()->Ciclo();

  // Three uploads: one for the third parties and one per company. Company 9302 of the third
  // parties has a CNPJ and is left out.
  const auto envios = Pedidos(peer, "POST", kPaginaEnvio);
  ASSERT_EQ(envios.size(), 3u) << Log();
  // The third parties first (company 0) with the office's first accountant certificate, then each
  // company with its own, or its payroll accountant's when it has none.
  const struct {
    const char* cn;
    const char* cnpj;
    std::vector<std::string> linhas;
  } esperados[] = {
      {kContadorUm, "11.111.111/0001-11", {"12345678909;12345678901;ANA LIMA;01021985\r\n"}},
      {kEmpresaDez,
       "10.101.010/0001-10",
       {"11122233344;12345678901;MARIA JOSE DAVILA;25121990\r\n55566677788;98765432100;PEDRO ALVES;10031985\r\n"}},
      {kContadorDois, "22.222.222/0001-22", {"99988877766;11122233344;JOAO LIMA;31011970\r\n"}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The common name of the client certificate the peer saw on that request.
    EXPECT_EQ(envios[i].at("client_cn"), esperados[i].cn);
    const std::string corpo(envios[i].at("body").as_string());
    EXPECT_NE(corpo.find("name=\"uploadForm:j_idt28\"\r\n\r\n" + std::string(esperados[i].cnpj) + "\r\n"),
              std::string::npos)
        << corpo;
    // Lines are CPF;NIS;NAME;DDMMYYYY with CRLF. The extra CRLF closes the multipart part.
    const std::string arquivo = "Content-Type: text/plain\r\n\r\n" + esperados[i].linhas[0] + "\r\n";
    EXPECT_NE(corpo.find(arquivo), std::string::npos) << corpo;
  }

  // Everyone sent is waiting for the portal's result, with a history row of the sending.
  EXPECT_EQ(Linhas("select BDCODEMP, BDCODCOL, BDSTATUSQC from VRH_EMP_TCOLCON where BDCODEMP in (9210, 9212) "
                   "order by 1, 2"),
            (std::vector<std::string>{"9210|1|4", "9210|2|4", "9212|1|4"}));
  // Status 4 is what the sending leaves. 9302 keeps NULL because it was never sent.
  EXPECT_EQ(Linhas("select BDCODTER, BDSTATUSQC from VRH_BASE_TTERC_DOC where BDCODTER in (9301, 9302) order by 1"),
            (std::vector<std::string>{"9301|4", "9302|NULL"}));
  EXPECT_EQ(Linhas("select BDCODEMP, BDCODCOL, BDNOME, BDDATANASC, BDCPF, BDNIS, BDDATA, BDMENSAGEM, BDORIENTACAO "
                   "from VRH_EMP_TCOLCON_QC where BDCODEMP = 9210 order by BDCODCOL"),
            (std::vector<std::string>{
                "9210|1|MARIA JOSE DAVILA|1990-12-25|111.222.333-44|123.45678.90-1|" + Hoje() +
                    "|Aguardando integração da qualificação agendada.|",
                "9210|2|PEDRO ALVES|1985-03-10|555.666.777-88|98765432100|" + Hoje() +
                    "|Aguardando integração da qualificação agendada.|"}));
  EXPECT_EQ(Linhas("select BDCODTER, BDNOME, BDCPF, BDMENSAGEM from VRH_BASE_TTERC_QC where BDCODTER in (9301, 9302)"),
            (std::vector<std::string>{"9301|ANA LIMA|123.456.789-09|Aguardando integração da qualificação agendada."}));

  // Sent people are not sent again; the next pass is two hours later.
  auto w = Cria();
  // A new worker still posts nothing, because everyone sent already carries status 4.
  w->Ciclo();
  EXPECT_EQ(Pedidos(peer, "POST", kPaginaEnvio).size(), 3u);
  EXPECT_EQ(Log(), "");
}

TEST_F(ThreadESocialQualificacao, OnlyWhatThePortalTookIsMarkedAndTheRestIsSentInTheNextPass) {
  {
    // The upload page redirects (a session the portal refused): no form is posted, nobody marked.
    HttpPeer peer({.requireClientCertificate = true, .script = Portal({}, 302)});
    Configura(peer);
    auto w = Cria();
    w->Ciclo();
    EXPECT_EQ(Pedidos(peer, "POST", kPaginaEnvio).size(), 0u);
    // One GET of the upload page per certificate group, and no form posted after the redirects.
    EXPECT_EQ(Pedidos(peer, "GET", kPaginaEnvio).size(), 3u);
    EXPECT_EQ(Linhas("select count(*) from VRH_EMP_TCOLCON where BDCODEMP in (9210, 9212) and BDSTATUSQC is not null"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Linhas("select count(*) from VRH_EMP_TCOLCON_QC where BDCODEMP in (9210, 9212)"),
              std::vector<std::string>{"0"});
    EXPECT_NE(Log().find("O portal do eSocial respondeu 302 ao envio da qualificação cadastral da empresa 9210"),
              std::string::npos);
    // Two hours later, with the pass due again, the same people are sent.
    agora_ += std::chrono::minutes(119);
    w->Ciclo();
    EXPECT_EQ(Pedidos(peer, "GET", kPaginaEnvio).size(), 3u);
    agora_ += std::chrono::minutes(1);
    w->Ciclo();
    EXPECT_EQ(Pedidos(peer, "GET", kPaginaEnvio).size(), 6u);
  }
  // The next peer needs certificates made again for it, and senhas.conf would otherwise keep the
  // old lines.
  std::filesystem::remove_all(home_.Path() / "certificados");
  // The form of one company fails on the portal: its people wait, the others are marked.
  HttpPeer peer({.requireClientCertificate = true, .script = Portal({}, 200, "10.101.010/0001-10", 500)});
  Configura(peer);
  Cria()->Ciclo();
  EXPECT_EQ(Pedidos(peer, "POST", kPaginaEnvio).size(), 3u);
  EXPECT_EQ(Linhas("select BDCODEMP, BDCODCOL, coalesce(BDSTATUSQC, 0) from VRH_EMP_TCOLCON where BDCODEMP in (9210, "
                   "9212) order by 1, 2"),
            (std::vector<std::string>{"9210|1|0", "9210|2|0", "9212|1|4"}));
  EXPECT_EQ(Linhas("select BDSTATUSQC from VRH_BASE_TTERC_DOC where BDCODTER = 9301"), std::vector<std::string>{"4"});
  EXPECT_NE(Log().find("O portal do eSocial respondeu 500 ao envio da qualificação cadastral da empresa 9210"),
            std::string::npos);
}

TEST_F(ThreadESocialQualificacao, ACertificateThatIsNotInstalledIsLoggedAndTheOtherCompaniesGoOn) {
  HttpPeer peer({.requireClientCertificate = true, .script = Portal()});
  Configura(peer);
  // Without company 9210's .p12, its upload is skipped and logged. The third parties and 9212
  // still go, in the same order.
  std::filesystem::remove(home_.Path() / "certificados" / "empresa-dez.p12");
  Cria()->Ciclo();
  const auto envios = Pedidos(peer, "POST", kPaginaEnvio);
  ASSERT_EQ(envios.size(), 2u);
  EXPECT_EQ(envios[0].at("client_cn"), kContadorUm);
  EXPECT_EQ(envios[1].at("client_cn"), kContadorDois);
  EXPECT_NE(Log().find("Certificado não encontrado: EMPRESA DEZ LTDA:10101010000110"), std::string::npos) << Log();
  EXPECT_EQ(Linhas("select count(*) from VRH_EMP_TCOLCON where BDCODEMP = 9210 and BDSTATUSQC is not null"),
            std::vector<std::string>{"0"});
}

TEST_F(ThreadESocialQualificacao, ResultFilesSetEachPersonsOutcomeOnceAndAreKeptWhole) {
  // Everyone was sent earlier; JOÃO is qualified already and must not be touched again.
  db_->Execute("update VRH_EMP_TCOLCON set BDSTATUSQC = 4 where BDCODEMP in (9210, 9212)");
  // JOÃO is set to 3 beforehand. The result's record for him, which carries a flag, must leave
  // both his status and the history table alone.
  db_->Execute("update VRH_EMP_TCOLCON set BDSTATUSQC = 3 where BDCODEMP = 9212");
  db_->Execute("update VRH_BASE_TTERC_DOC set BDSTATUSQC = 4");
  // Seventeen zero fields after the date. substr(2) drops the first ";0", so "1" + substr(2) puts
  // a 1 in the first field.
  const std::string zeros = ";0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0";
  const std::string retorno =
      "CABECALHO;20261213\r\n"
      "11122233344;12345678901;MARIA JOSE DAVILA;25121990" + zeros + "\r\n"
      "55566677788;98765432100;PEDRO ALVES;31021985" + zeros + "\r\n"  // no such day: skipped
      "55566677788;98765432100;PEDRO ALVES;10031985;0;1;0;0;0;0;0;0;0;0;0;0;0;0;\"0 - ; \";0;2\r\n"
      "12345678909;12345678901;ANA LIMA;01021985;0;0;1;0;0;0\r\n"
      "99988877766;11122233344;JOAO LIMA;31011970;1" + zeros.substr(2) + "\r\n"
      "RODAPE;5";
  // A file the office imported before: never read again, even though it would change MARIA.
  db_->Execute("insert into VRH_BASE_TRETORNO_QC (BDNOMEARQ, BDARQ) values ('\"ANTIGO.txt\"', 'x')");
  // ANTIGO.txt is already recorded (names are stored in double quotes), so its record would change
  // MARIA if it were read.
  const std::string antigo = "C\r\n11122233344;1;MARIA JOSE DAVILA;25121990;1" + zeros.substr(2) + "\r\nR";
  HttpPeer peer({.requireClientCertificate = true,
                 .script = Portal({{"ANTIGO.txt", antigo},
                                   {"RET1.txt", retorno},
                                   {"VAZIO.txt", "A\r\nB\r\n"},
                                   {"O'BRIEN;--.txt", "A\r\nB"}})});
  Configura(peer);
  Cria()->Ciclo();

  // MARIA's all-zero record gives 3. PEDRO's first record has 31/02 and is skipped; his next one
  // gives 2. JOÃO keeps 3.
  EXPECT_EQ(Linhas("select BDCODEMP, BDCODCOL, BDSTATUSQC from VRH_EMP_TCOLCON where BDCODEMP in (9210, 9212) "
                   "order by 1, 2"),
            (std::vector<std::string>{"9210|1|3", "9210|2|2", "9212|1|3"}));
  EXPECT_EQ(Linhas("select BDSTATUSQC from VRH_BASE_TTERC_DOC where BDCODTER = 9301"), std::vector<std::string>{"2"});
  const std::string hoje = Hoje();
  EXPECT_EQ(Linhas("select BDCODEMP, BDCODCOL, BDNOME, BDDATANASC, BDCPF, BDNIS, BDDATA, BDMENSAGEM, BDORIENTACAO "
                   "from VRH_EMP_TCOLCON_QC where BDCODEMP in (9210, 9212) order by BDCODCOL"),
            (std::vector<std::string>{
                "9210|1|MARIA JOSE DAVILA|1990-12-25|111.222.333-44|12345678901|" + hoje + "|Os dados estão corretos.|",
                "9210|2|PEDRO ALVES|1985-03-10|555.666.777-88|98765432100|" + hoje +
                    "|CPF inválido|Atualizar o Cadastro NIS em uma agência da CAIXA"}));
  // The third party's message holds two texts joined by CR.
  EXPECT_EQ(Linhas("select BDCODTER, BDNOME, BDCPF, BDMENSAGEM, BDORIENTACAO from VRH_BASE_TTERC_QC"),
            (std::vector<std::string>{"9301|ANA LIMA|123.456.789-09|Arquivo rejeitado.\rNome inválido|"}));
  // Each file the portal listed is kept once, whole, though three certificates downloaded it; a
  // name with a quote is a value like any other.
  EXPECT_EQ(Linhas("select BDNOMEARQ, BDARQ from VRH_BASE_TRETORNO_QC order by BDCODIGO"),
            (std::vector<std::string>{"\"ANTIGO.txt\"|x", "\"RET1.txt\"|" + retorno, "\"VAZIO.txt\"|A\r\nB",
                                      "\"O'BRIEN;--.txt\"|A\r\nB"}));
  // Three certificates times four listed files is 12 downloads, yet each file is stored once.
  EXPECT_EQ(Pedidos(peer, "POST", kPaginaDownload).size(), 12u);
  const std::string log = Log();
  // logerr.xml holds the line XML-escaped.
  EXPECT_NE(log.find("Registro inválido no retorno da qualificação cadastral &quot;RET1.txt&quot;, linha 3: data "
                     "inválida"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("linha 4"), std::string::npos) << log;
}

// RET1.txt is committed before the 300-character name overflows BDNOMEARQ. MARIA keeps 3, her
// history row and the file row. PEDRO's changes from the failing file are rolled back, leaving him
// at 4, and the pass logs the general error.
TEST_F(ThreadESocialQualificacao, EachFileIsCommittedOnItsOwnSoALaterFailureKeepsTheEarlierImports) {
  db_->Execute("update VRH_EMP_TCOLCON set BDSTATUSQC = 4 where BDCODEMP = 9210");
  const std::string zeros = ";0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0";
  const std::string maria = "C\r\n11122233344;12345678901;MARIA JOSE DAVILA;25121990" + zeros + "\r\nR";
  const std::string pedro = "C\r\n55566677788;98765432100;PEDRO ALVES;10031985" + zeros + "\r\nR";
  // A name longer than the column holds: recording that file fails in the database.
  HttpPeer peer({.requireClientCertificate = true,
                 .script = Portal({{"RET1.txt", maria}, {std::string(300, 'N') + ".txt", pedro}})});
  Configura(peer);
  Cria()->Ciclo();
  EXPECT_EQ(Linhas("select BDCODCOL, BDSTATUSQC from VRH_EMP_TCOLCON where BDCODEMP = 9210 order by 1"),
            (std::vector<std::string>{"1|3", "2|4"}));
  EXPECT_EQ(Linhas("select BDNOMEARQ from VRH_BASE_TRETORNO_QC"), std::vector<std::string>{"\"RET1.txt\""});
  EXPECT_EQ(Linhas("select count(*) from VRH_EMP_TCOLCON_QC where BDCODEMP = 9210"), std::vector<std::string>{"1"});
  EXPECT_NE(Log().find("Erro na qualificação cadastral do eSocial"), std::string::npos) << Log();
}

}  // namespace
}  // namespace qor::test
