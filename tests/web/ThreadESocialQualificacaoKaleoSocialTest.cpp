// The preliminary-admission worker against the HR portal played by https_peer.py, a fake robot
// (a shell script set as ROBOT_COMMAND that records its arguments and the command file's
// Windows-1252 lines as UTF-8, and answers) and the fixture database: one question per publishing
// company, one robot run per admission with its parameter text, none for an empty answer, the
// robot's settings file with the proxy in force (readable by the service alone, its password never
// logged), and a failing portal.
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
#include "web/uThreadESocialQualificacaoKaleoSocial.h"

namespace qor::test {
namespace {

namespace json = boost::json;

constexpr const char* kConsulta = "/ws/consultaAdmissaoPreliminar.php?hash=";
// Base64 of "<client code>.<company>": 4321.9101, 4321.9102, 4321.9103.
constexpr const char* kHash9101 = "NDMyMS45MTAx";
constexpr const char* kHash9102 = "NDMyMS45MTAy";
constexpr const char* kHash9103 = "NDMyMS45MTAz";

std::string Admissao(const std::string& nome, const std::string& data, const std::string& cargo,
                     const std::string& obs) {
  return R"({"id":"1","empresa":"x","nome":")" + nome + R"(","cpf":"1","dataAdmissao":")" + data +
         R"(","funcao":"f","cargo":")" + cargo + R"(","obs":")" + obs + R"("})";
}

json::object Resposta(const std::string& hash, int status, const std::string& corpo) {
  return json::object{{"path", std::string(kConsulta) + hash}, {"status", status}, {"body", corpo}};
}

class ThreadESocialQualificacaoKaleoSocial : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenFixtureDatabase();
    Limpa();
    host::DefinePastaPrograma(home_.Path());
    db_->Execute("insert into TPERSONALIZACAO (BDCODIGO) values (4321)");
    db_->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDKALEO, BDEXPDINIKALEO) values (9101, 'A', 'TRUE', 'True')");
    db_->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDKALEO, BDEXPDINIKALEO) values (9102, 'B', 'true', 'TRUE')");
    db_->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDKALEO, BDEXPDINIKALEO) values (9103, 'C', 'TRUE', 'TRUE')");
    // Publishes to the portal but not its preliminary admissions: never asked.
    db_->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDKALEO, BDEXPDINIKALEO) values (9104, 'D', 'TRUE', 'FALSE')");
    // The robot: records its arguments and the command file's lines, then answers.
    robo_ = home_.Write("robo.sh",
                        "#!/bin/sh\n"
                        "{ echo \"ARGS $1\"; sed -n 1,2p \"$2\" | tr -d '\\r' | iconv -f WINDOWS-1252 -t UTF-8; } >> '" +
                            (home_.Path() / "chamadas.txt").string() +
                            "'\n"
                            "res=$(dirname \"$2\")/$(basename \"$2\" | sed 's/^command/result/')\n"
                            "printf 'Processado\\nOK\\n' > \"$res.tmp\" && mv \"$res.tmp\" \"$res\"\n");
    std::filesystem::permissions(robo_, std::filesystem::perms::owner_all);
  }
  void TearDown() override { Limpa(); }
  void Limpa() {
    db_->Execute("delete from TPERSONALIZACAO");
    db_->Execute("delete from TEMPRESAS where BDCODEMP between 9101 and 9104");
    db_->Execute("delete from TPROXY where BDUSERNAME = 'usuario.robo'");
  }

  void Configura(const HttpPeer& peer) {
    const std::string banco = FixtureDatabase();
    const auto doisPontos = banco.find(':');
    std::ofstream(home_.Path() / "ServidorQOR.ini")
        << "[SERVER]\nIP_DNS=" << banco.substr(0, doisPontos) << "\nDATABASE=" << banco.substr(doisPontos + 1)
        << "\nDB_PASSWORD=" << FbPassword() << "\nDB_RETRY_SECONDS=0\nROBOT_COMMAND=" << robo_.string()
        << "\n[VENDOR]\nKALEO_URL=" << peer.Url("") << "\n";
  }

  std::unique_ptr<web::TThreadESocialQualificacaoKaleoSocial> Cria() {
    auto o = web::OpcoesAdmissaoPreliminarConfiguradas();
    o.tempo = {[this] { return agora_; }, [](std::chrono::milliseconds) {}};
    o.iniciaThread = false;
    return std::make_unique<web::TThreadESocialQualificacaoKaleoSocial>(std::move(o));
  }

  std::vector<std::string> Chamadas() const {
    std::vector<std::string> linhas;
    std::ifstream f(home_.Path() / "chamadas.txt");
    for (std::string l; std::getline(f, l);) linhas.push_back(l);
    return linhas;
  }

  std::vector<std::string> Caminhos(const HttpPeer& peer) const {
    std::vector<std::string> caminhos;
    for (int i = 1; i <= peer.RequestCount(); ++i)
      caminhos.emplace_back(json::parse(peer.Request(i)).at("path").as_string());
    std::sort(caminhos.begin(), caminhos.end());
    return caminhos;
  }

  std::string Log() const {
    const auto arquivo = home_.Path() / "logerr.xml";
    return std::filesystem::exists(arquivo) ? ReadWholeFile(arquivo) : std::string();
  }

  std::unique_ptr<db::Connection> db_;
  os::test::TempFolder home_;
  std::filesystem::path robo_;
  web::Relogio::time_point agora_ = web::Relogio::now();
};

TEST_F(ThreadESocialQualificacaoKaleoSocial, EachAdmissionGoesToTheRobotAndAnEmptyAnswerStartsNone) {
  HttpPeer peer({.script = json::serialize(json::array{
                     Resposta(kHash9101, 200,
                              "[" + Admissao("JOÃO DA SILVA", "2026-12-01", "Analista", "turno B") + "," +
                                  Admissao("ANA", "2027-01-31", "Caixa", "") + "]"),
                     Resposta(kHash9102, 200, "[]"),
                     Resposta(kHash9103, 200, "[" + Admissao("BRUNO", "2026-11-30", "Gerente", "x") + "]")})});
  Configura(peer);
  Cria()->Ciclo();

  EXPECT_EQ(Caminhos(peer), (std::vector<std::string>{std::string(kConsulta) + kHash9101,
                                                      std::string(kConsulta) + kHash9102,
                                                      std::string(kConsulta) + kHash9103}));
  // Three runs, hidden, each with the script's name and its parameter text; none for company B.
  auto chamadas = Chamadas();
  ASSERT_EQ(chamadas.size(), 9u) << Log();
  std::vector<std::string> parametros;
  for (std::size_t i = 0; i < chamadas.size(); i += 3) {
    EXPECT_EQ(chamadas[i], "ARGS /hide");
    EXPECT_EQ(chamadas[i + 1], "QCKaleoSocial.pas");
    parametros.push_back(chamadas[i + 2]);
  }
  std::sort(parametros.begin(), parametros.end());
  EXPECT_EQ(parametros, (std::vector<std::string>{"ANA^31/01/2027^Caixa^^", "BRUNO^30/11/2026^Gerente^x^",
                                                  "JOÃO DA SILVA^01/12/2026^Analista^turno B^"}));

  // No proxy in force: the robot is told so, in a file only the service may read.
  const auto ini = home_.Path() / "qorbot" / "QORBot.ini";
  EXPECT_EQ(ReadWholeFile(ini),
            "[CONFIG]\r\nckUsarProxy=0\r\nProxyUserName=\r\nProxyPassword=\r\nProxyHost=\r\nProxyPort=0\r\n");
  struct stat s {};
  ASSERT_EQ(stat(ini.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(Log(), "");

  // The next pass a minute after the start of this one.
  auto w = Cria();
  w->Ciclo();
  const int pedidos = peer.RequestCount();
  agora_ += std::chrono::seconds(59);
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), pedidos);
  agora_ += std::chrono::seconds(1);
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), pedidos + 3);
}

TEST_F(ThreadESocialQualificacaoKaleoSocial, TheProxyInForceReachesTheRobotsSettingsAndNeverTheLog) {
  Tinyproxy proxy({.user = "usuario.robo", .password = "S3nha.Pr0xy"});
  const std::vector<db::Value> linha = {std::string(" 127.0. 0.1 "), std::int64_t{proxy.Port()}};
  db_->Execute("insert into TPROXY values ('TRUE', ?, ?, 'usuario.robo', 'S3nha.Pr0xy')", linha);
  HttpPeer peer({.script = json::serialize(json::array{Resposta(kHash9101, 200, "[" + Admissao("A", "2026-01-02", "c", "o") + "]"),
                                                        Resposta(kHash9102, 200, ""),
                                                        Resposta(kHash9103, 200, "sem admissões")})});
  Configura(peer);
  // An older settings file others could read is replaced by one they cannot.
  std::filesystem::create_directories(home_.Path() / "qorbot");
  std::ofstream(home_.Path() / "qorbot" / "QORBot.ini") << "velho";
  std::filesystem::permissions(home_.Path() / "qorbot" / "QORBot.ini", std::filesystem::perms(0644));
  Cria()->Ciclo();

  EXPECT_EQ(Chamadas().size(), 3u) << Log();
  const auto ini = home_.Path() / "qorbot" / "QORBot.ini";
  EXPECT_EQ(ReadWholeFile(ini), "[CONFIG]\r\nckUsarProxy=1\r\nProxyUserName=usuario.robo\r\nProxyPassword=S3nha.Pr0xy\r\n"
                                "ProxyHost=127.0.0.1\r\nProxyPort=" + std::to_string(proxy.Port()) + "\r\n");
  struct stat s {};
  ASSERT_EQ(stat(ini.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_NE(proxy.LogText().find(std::to_string(peer.Port())), std::string::npos) << proxy.LogText();
  EXPECT_EQ(Log().find("S3nha"), std::string::npos);
}

TEST_F(ThreadESocialQualificacaoKaleoSocial, AFailingPortalEndsThePassAndIsLoggedOncePerError) {
  HttpPeer peer({.script = json::serialize(json::array{Resposta(kHash9101, 500, "indisponível"),
                                                        Resposta(kHash9102, 500, "indisponível"),
                                                        Resposta(kHash9103, 500, "indisponível")})});
  Configura(peer);
  auto w = Cria();
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), 1);  // the other companies wait for the next minute
  const std::string log = Log();
  EXPECT_NE(log.find("Erro nas admissões preliminares do Kaleo Social"), std::string::npos) << log;
  agora_ += std::chrono::minutes(1);
  w->Ciclo();
  EXPECT_EQ(peer.RequestCount(), 2);
  EXPECT_EQ(Log(), log);  // the same failure is not logged every minute
  EXPECT_TRUE(Chamadas().empty());
}

}  // namespace
}  // namespace qor::test
