// The HR-portal worker against real peers on loopback (the portal's FTP server played by
// ftp_peer.py, its web calls by https_peer.py, the proxy by tinyproxy) and the fixture database:
// imports, supersession of records and replacement of file series, the export check, photos both
// ways, the proxy and the FTP mode in force, failures that leave files on the server or rows in the
// queue, and the request handshake. Each test drives single runs on its own clock.
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "TestEnv.h"
#include "fixtures/FtpPeer.h"
#include "fixtures/HttpPeer.h"
#include "host/Configuracao.h"
#include "platform/db/Charset.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "web/KaleoFotos.h"
#include "web/KaleoRegistros.h"
#include "web/uThreadKaleo.h"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Client folder on the FTP server where import files are placed. It derives from client code 123,
// inserted in SetUp, and PastaCliente(123) gives "000123" as the first test shows.
constexpr const char* kPasta = "importa/000123/";

// Builds the JSON script the HTTP peer replays, one route per portal call. The load call answers
// with `atualiza`, the text each run's result ends with after "\r\r". The status check answers
// `status` under the given charset. The mark call only answers "ok".
std::string Roteiro(const std::string& atualiza, const std::string& status = "Aguardando integração",
                    const std::string& charset = "utf-8", double atraso = 0) {
  json::object a{{"path", "/atudatabase.php"}, {"status", 200}, {"body", atualiza}};
  // The key is added only when positive, so by default every route answers at once. The request
  // test passes 1.0 to keep a run waiting on the load answer.
  if (atraso > 0) a["delay"] = atraso;
  // The charset goes into Content-Type because StatusAceito decodes the body by it. The default
  // body is the waiting text an export accepts.
  json::object s{{"path", "/ws/retornoStatus.php"},
                 {"status", 200},
                 {"headers", json::object{{"Content-Type", "text/html; charset=" + charset}}},
                 {"body", status}};
  json::object g{{"path", "/ws/setAguardandoIntegracao.php"}, {"status", 200}, {"body", "ok"}};
  return json::serialize(json::array{a, s, g});
}

// Every test gets a temporary program folder and the fixture database. The database holds client
// 123, the passive-mode setting 'TRUE', and company 9012 whose web code is 777. The worker runs
// only when the test calls Ciclo.
class ThreadKaleo : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenFixtureDatabase();
    // Clears first, so rows left by an aborted earlier test cannot change the counts a test
    // checks.
    Limpa();
    db_->Execute("insert into TPERSONALIZACAO (BDCODIGO) values (123)");
    // Exactly 'TRUE' is what selects passive FTP. The passive-mode test changes this row to 'true'
    // and then 'FALSE'.
    db_->Execute("insert into TUPDATE (BDMODOPASSIVO) values ('TRUE')");
    // Import lines carrying web code 777 are stored under company 9012, padded to 009012 in the
    // line and the key. Lines with other codes keep their own code, padded (999 becomes 000999).
    db_->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDCODWEB) values (9012, 'Kaleo A', 777)");
    // Points the program folder, and so ServidorQOR.ini and logerr.xml, at the test's temporary
    // directory.
    host::DefinePastaPrograma(home_.Path());
  }
  void TearDown() override { Limpa(); }
  void Limpa() {
    // These tables are emptied whole. TEMPRESAS and TPROXY lose only the rows the tests add.
    for (const char* t : {"TPERSONALIZACAO", "TUPDATE", "VRH_KALEO_TARQUIVO", "VRH_KALEO_TREGISTRO", "VRH_KALEO_TFOTOS",
                          "VRH_KALEO_TARQUIVO_EXP", "VRH_KALEO_TFOTOS_EXP"})
      db_->Execute(std::string("delete from ") + t);
    db_->Execute("delete from TEMPRESAS where BDCODEMP = 9012");
    db_->Execute("delete from TPROXY where BDUSERNAME = 'usuario.kaleo'");
  }

  // Writes the settings the worker reads. FixtureDatabase yields "host:path", split at its first
  // colon. DB_RETRY_SECONDS=0 keeps a failing connection from stalling a run. Without an HTTP peer
  // KALEO_URL is left empty, and each test calls this before Cria.
  void Configura(const FtpPeer& ftp, const HttpPeer* http) {
    const std::string banco = FixtureDatabase();
    const auto doisPontos = banco.find(':');
    std::ofstream ini(home_.Path() / "ServidorQOR.ini");
    ini << "[SERVER]\nIP_DNS=" << banco.substr(0, doisPontos) << "\nDATABASE=" << banco.substr(doisPontos + 1)
        << "\nDB_PASSWORD=" << FbPassword() << "\nDB_RETRY_SECONDS=0\n[FTP]\nKALEO_HOST=127.0.0.1\nKALEO_PORT="
        << ftp.Port() << "\nKALEO_USER=contador\nKALEO_PASSWORD=Senh@-FTP-2718\n[VENDOR]\nKALEO_URL="
        << (http ? http->Url("") : "") << "\n";
  }

  // The clock reads agora_ and the sleep does nothing, so time moves only when a test moves
  // agora_. With iniciaThread false no background thread exists, and runs happen only in Ciclo.
  std::unique_ptr<web::TThreadKaleo> Cria() {
    auto o = web::OpcoesKaleoConfiguradas();
    o.tempo = {[this] { return agora_.load(); }, [](std::chrono::milliseconds) {}};
    o.iniciaThread = false;
    return std::make_unique<web::TThreadKaleo>(std::move(o));
  }
  // One run of the mode, on the test's clock; returns the caller's text.
  std::string Roda(web::TThreadKaleo& w, web::ModoKaleo modo) {
    // ExecutaKaleoEAguarda posts the request and polls every 5 ms for up to 20 s. It runs on
    // another thread because nothing serves the request until this thread calls Ciclo.
    auto resultado = std::async(std::launch::async, [&] { return web::ExecutaKaleoEAguarda(w, modo, 20s, 5ms); });
    // Polls up to 400 × 5 ms = 2 s while FimExecute is still true, that is until the posted
    // request is seen. The request test shows FimExecute false while a request waits. The 20 ms
    // sleep then gives the request time to settle.
    for (int i = 0; i < 400 && w.FimExecute(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    // Serves the request on this thread. get then returns the caller's text or rethrows what
    // ExecutaKaleoEAguarda threw.
    w.Ciclo();
    return resultado.get();
  }
  // First column of the first row as text, or "" when the query returns no rows. It opens its own
  // transaction so it sees what the worker committed.
  std::string Valor(const std::string& sql) {
    auto tr = db_->StartTransaction();
    auto q = tr.Query(sql);
    return q.Next() ? db::ToText(q.GetValue(0)) : "";
  }
  // Like Valor but collects the first column of every row, in the query's order.
  std::vector<std::string> Valores(const std::string& sql) {
    std::vector<std::string> v;
    auto tr = db_->StartTransaction();
    auto q = tr.Query(sql);
    while (q.Next()) v.push_back(db::ToText(q.GetValue(0)));
    return v;
  }
  // Sets the file's modification time to noon UTC on 2 January of `ano`. timegm reads tm as UTC.
  // The offset from now is applied on the file clock because file_time_type's clock need not be
  // system_clock. For 2025 the import stores BDDHINTEGRA "2025-01-02 12:00:00.0000".
  static void Data(const fs::path& arquivo, int ano) {
    std::tm tm{};
    tm.tm_year = ano - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 12;
    const auto t = timegm(&tm);
    fs::last_write_time(arquivo, fs::file_time_type::clock::now() +
                                     (std::chrono::system_clock::from_time_t(t) - std::chrono::system_clock::now()));
  }
  // The worker's error log in the program folder, or "" when nothing has been logged yet.
  std::string Log() const {
    const auto arquivo = home_.Path() / "logerr.xml";
    return fs::exists(arquivo) ? ReadWholeFile(arquivo) : std::string();
  }

  // The number of the peer's latest connection (each run opens its own).
  static int UltimaConexao(const FtpPeer& ftp) {
    // Connections are numbered, so the highest number is the latest run's session. With no
    // commands recorded this returns 0.
    int n = 0;
    for (const auto& c : ftp.Commands()) n = std::max(n, c.connection);
    return n;
  }
  static int Conta(const std::vector<std::string>& comandos, const std::string& prefixo) {
    int n = 0;
    // rfind with position 0 is a starts-with test. For example "EPSV" counts for prefix "EPSV" but
    // not for "PASV".
    for (const auto& c : comandos) n += c.rfind(prefixo, 0) == 0 ? 1 : 0;
    return n;
  }

  TempDir home_;
  std::unique_ptr<db::Connection> db_;
  // Atomic because the worker's clock callback reads it on whichever thread runs Ciclo, while the
  // test thread may advance it.
  std::atomic<web::Relogio::time_point> agora_{web::Relogio::now()};
};

// Checks the pure rule functions without database or peers. Each expectation is a worked example
// of one rule.
TEST(KaleoRegras, KindsKeysAndPatternsComeFromTheTables) {
  EXPECT_EQ(web::kaleo::PastaCliente(123), "000123");
  // The kind comes from the name's prefix, compared case-insensitively, and needs the client
  // folder code. The same name with 000124 gives 0.
  EXPECT_EQ(web::kaleo::TipoDoArquivo("cadastrofuncionario_000123_x.dat", "000123"), 3);
  EXPECT_EQ(web::kaleo::TipoDoArquivo("CADASTROFUNCIONARIO_000124_x.dat", "000123"), 0);
  // A name that also starts with CADASTROCAT gets its own longer kind, 112, not 111.
  EXPECT_EQ(web::kaleo::TipoDoArquivo("CADASTROCATATESTADOMEDICO_000123.dat", "000123"), 112);
  EXPECT_EQ(web::kaleo::TipoDoArquivo("CADASTROCAT_000123.dat", "000123"), 111);
  // Kind 5 keys are "DEP." plus the folder code and fields 3 to 6. Kind 9 takes fields 9, 10, 3,
  // 4. Kind 6 takes fields 2 and 3 and no folder code.
  EXPECT_EQ(web::kaleo::Chave(5, "a;b;3;4;5;6", "000012"), "DEP.000012.3.4.5.6");
  EXPECT_EQ(web::kaleo::Chave(9, "a;b;3;4;5;6;7;8;9;10", "000012"), "EST.000012.9.10.3.4");
  EXPECT_EQ(web::kaleo::Chave(6, "a;b;3", "000012"), "MED.b.3");
  // Kind 56 becomes 57 when the last field is 1. Kind 116 becomes 117 for a last field of 2 and
  // stays 116 when fields five and six are 0.
  EXPECT_EQ(web::kaleo::TipoDaLinha(56, "1;2;3;4;5;1"), 57);
  EXPECT_EQ(web::kaleo::TipoDaLinha(116, "1;2;3;4;x;2"), 117);
  EXPECT_EQ(web::kaleo::TipoDaLinha(116, "1;2;3;4;0;0"), 116);
  // The patterns are the key itself plus one copy with each field after the code replaced by %. An
  // empty field turns into % instead, so "DEP.000012..7.8." gives a single pattern. A five-field
  // DEP key gives 9.
  EXPECT_EQ(web::kaleo::PadroesPendentes("COL.000012.55.77"),
            (std::vector<std::string>{"COL.000012.55.77", "COL.000012.%.77", "COL.000012.55.%"}));
  EXPECT_EQ(web::kaleo::PadroesPendentes("DEP.000012..7.8."), (std::vector<std::string>{"DEP.000012.%.7.8.%"}));
  EXPECT_EQ(web::kaleo::PadroesPendentes("DEP.1.2.3.4.5").size(), 9u);
  // For an EST key the company is sent as its web code 777, the tenth field as colaboradorId and
  // the fourth as estagioId.
  EXPECT_EQ(web::kaleo::IdentificadoresStatus("EST.000012.9.10.3.4", "777"),
            "&empresaId=777&colaboradorId=10&estagioId=4");
  // Values are percent-encoded, so the space becomes %20 and the ampersand %26.
  EXPECT_EQ(web::kaleo::IdentificadoresImportacao(3, "x;7 7&a;5"), "&empresaId=7%207%26a&colaboradorId=5");
  // The waiting text is accepted in any letter case once decoded by the charset named in
  // Content-Type. The not-found text is accepted even without a content type, and any other text
  // is refused.
  EXPECT_TRUE(web::kaleo::StatusAceito(db::Utf8ToWin1252("aguardando integração"), "text/html; charset=iso-8859-1"));
  EXPECT_TRUE(web::kaleo::StatusAceito("não existe", ""));
  EXPECT_FALSE(web::kaleo::StatusAceito("pendente", "text/plain"));
  // Line breaks become CR LF and a final CR LF is added, so "a\nb" turns into "a\r\nb\r\n".
  EXPECT_EQ(web::kaleo::ConteudoExportacao(db::Win1252ToUtf8("Jo\xC3\xA3o\nx")), "Jo\xC3\xA3o\r\nx\r\n");
}

TEST_F(ThreadKaleo, ImportsTheClientsFileLeavesAnotherClientsAndPadsAnUnmatchedCompany) {
  FtpPeer ftp;
  HttpPeer http({.script = Roteiro("ok")});
  // The first line's 777 matches company 9012 and the second line's 999 matches none. Both are
  // stored, each with its key "COL.<company>.<field 3>.<field 4>".
  ftp.Write(std::string(kPasta) + "CADASTROFUNCIONARIO_000123_a.dat", "x;777;55;77\r\ny;999;56;78\r\n");
  // Belongs to client 000124, so the run must leave it untouched on the server.
  ftp.Write(std::string(kPasta) + "CADASTROFUNCIONARIO_000124_x.dat", "x;777;1;2\r\n");
  Configura(ftp, &http);
  auto w = Cria();
  Roda(*w, web::ModoKaleo::Baixar);
  EXPECT_EQ(Valor("select BDCODTIPO || '|' || BDNOMEARQ from VRH_KALEO_TARQUIVO"), "3|CADASTROFUNCIONARIO_000123_a.dat");
  EXPECT_EQ(Valores("select BDCODREG || '|' || BDCODEMP || '|' || BDLINHA || '|' || BDCHAVEARQIND || '|' || BDSTATUS "
                    "from VRH_KALEO_TREGISTRO order by BDCODREG"),
            (std::vector<std::string>{"1|9012|x;009012;55;77\r\n|COL.009012.55.77|0",
                                      "2|999|y;000999;56;78\r\n|COL.000999.56.78|0"}));
  // An imported file is deleted from the server. The other client's file stays.
  EXPECT_FALSE(fs::exists(ftp.Root() / kPasta / "CADASTROFUNCIONARIO_000123_a.dat"));
  EXPECT_TRUE(fs::exists(ftp.Root() / kPasta / "CADASTROFUNCIONARIO_000124_x.dat"));
  ASSERT_EQ(http.RequestCount(), 2);
  // Request 1 is the mark call for the matched line, carrying web code 777 and field 3 as
  // colaboradorId.
  EXPECT_EQ(json::parse(http.Request(1)).at("path"),
            "/ws/setAguardandoIntegracao.php?clienteId=123&empresaId=777&colaboradorId=55");
}

TEST_F(ThreadKaleo, ANewerFileSupersedesAndAnOlderOneIsNotInsertedAndEqualKeysBothStay) {
  FtpPeer ftp;
  HttpPeer http({.script = Roteiro("ok")});
  Configura(ftp, &http);
  auto w = Cria();
  // Two identical lines in one file both stay pending (status 0). Equal keys within a file do not
  // supersede each other.
  Data(ftp.Write(std::string(kPasta) + "CADASTROFUNCIONARIO_000123_1.dat", "a;777;5;6\r\na;777;5;6\r\n"), 2024);
  Roda(*w, web::ModoKaleo::Baixar);
  EXPECT_EQ(Valores("select BDSTATUS from VRH_KALEO_TREGISTRO"), (std::vector<std::string>{"0", "0"}));
  // A newer file with the same key marks the earlier records as superseded (status 1) and adds its
  // own as pending.
  Data(ftp.Write(std::string(kPasta) + "CADASTROFUNCIONARIO_000123_2.dat", "b;777;5;6\r\n"), 2025);
  Roda(*w, web::ModoKaleo::Baixar);
  EXPECT_EQ(Valores("select BDSTATUS || BDLINHA from VRH_KALEO_TREGISTRO order by BDCODARQ, BDCODREG"),
            (std::vector<std::string>{"1a;009012;5;6\r\n", "1a;009012;5;6\r\n", "0b;009012;5;6\r\n"}));
  // A file older than the records already stored for its key is not inserted at all.
  Data(ftp.Write(std::string(kPasta) + "CADASTROFUNCIONARIO_000123_0.dat", "c;777;5;6\r\n"), 2023);
  Roda(*w, web::ModoKaleo::Baixar);
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TREGISTRO where BDLINHA starting 'c'"), "0");
  // The integration moment is the file's modification time as set by Data.
  EXPECT_EQ(Valor("select BDDHINTEGRA from VRH_KALEO_TREGISTRO where BDLINHA starting 'b'"), "2025-01-02 12:00:00.0000");
}

TEST_F(ThreadKaleo, WithoutModificationTimeTheMomentIsZero) {
  // The peer refuses MDTM, so the worker has no modification time to use.
  FtpPeer ftp({.noMdtm = true});
  Configura(ftp, nullptr);
  ftp.Write(std::string(kPasta) + "CADASTROFALTA_000123_x.dat", "1;777;2\r\n");
  auto w = Cria();
  Roda(*w, web::ModoKaleo::Baixar);
  // Without a time the moment falls back to the zero date, 30 December 1899.
  EXPECT_EQ(Valor("select BDDHINTEGRA from VRH_KALEO_TREGISTRO"), "1899-12-30 00:00:00.0000");
  EXPECT_EQ(Valor("select BDCODTIPO from VRH_KALEO_TREGISTRO"), "110");
}

TEST_F(ThreadKaleo, AMissingClientFolderStopsTheImportWithItsMessage) {
  FtpPeer ftp;
  Configura(ftp, nullptr);
  // Placed at the server root instead of kPasta, so the client folder does not exist.
  ftp.Write("CADASTROFUNCIONARIO_000123_a.dat", "x;777;55;77\r\n");
  auto w = Cria();
  const std::string texto = Roda(*w, web::ModoKaleo::Baixar);
  // The run's result is the message itself, which is also written to the log. Nothing is imported
  // and the file stays where it was.
  EXPECT_EQ(texto, "O servidor não encontrou dados para importar do Kaleo Social.");
  EXPECT_NE(Log().find("O servidor não encontrou dados para importar do Kaleo Social."), std::string::npos);
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TARQUIVO"), "0");
  EXPECT_TRUE(fs::exists(ftp.Root() / "CADASTROFUNCIONARIO_000123_a.dat"));
}

TEST_F(ThreadKaleo, AFailureInsideAFileKeepsNothingOfItAndLeavesItOnTheServer) {
  FtpPeer ftp;
  Configura(ftp, nullptr);
  // The second line's 300-digit field makes it fail. The first line's row is then rolled back with
  // it and the file stays on the server.
  ftp.Write(std::string(kPasta) + "CADASTROFUNCIONARIO_000123_a.dat",
            "x;777;55;77\r\nx;777;" + std::string(300, '9') + ";1\r\n");
  auto w = Cria();
  Roda(*w, web::ModoKaleo::Baixar);
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TARQUIVO"), "0");
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TREGISTRO"), "0");
  EXPECT_TRUE(fs::exists(ftp.Root() / kPasta / "CADASTROFUNCIONARIO_000123_a.dat"));
}

TEST_F(ThreadKaleo, APendingImportRefusesTheExportAndTheMessageLeadsTheAnswer) {
  FtpPeer ftp;
  HttpPeer http({.script = Roteiro("carregado")});
  Configura(ftp, &http);
  // A pending record whose key "COL.000012.55.90" matches the export key through the pattern
  // "COL.000012.55.%".
  db_->Execute("insert into VRH_KALEO_TREGISTRO (BDCODARQ, BDCODREG, BDSTATUS, BDCHAVEARQIND) values (1, 1, 0, "
               "'COL.000012.55.90')");
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (1, "
               "'CADASTROFUNCIONARIO_000123.dat', 'a', 'COL.000012.55.77')");
  auto w = Cria();
  const std::string texto = Roda(*w, web::ModoKaleo::Enviar);
  // The pending message leads the result and the load answer still follows after "\r\r". The
  // export row stays queued and nothing is uploaded.
  EXPECT_EQ(texto, std::string(web::kaleo::kMensagemPendencias) + "\r\rcarregado");
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TARQUIVO_EXP"), "1");
  EXPECT_FALSE(fs::exists(ftp.Root() / "CADASTROFUNCIONARIO_000123.dat"));
}

TEST_F(ThreadKaleo, BloqueioModeExportsOnlyBloqueioFilesAfterTheStatusCheck) {
  FtpPeer ftp;
  // The status check answers with different letter case, which is still accepted.
  HttpPeer http({.script = Roteiro("feito", "Aguardando Integração")});
  Configura(ftp, &http);
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (1, "
               "'CADASTROFALTA_000123.dat', 'a', '')");
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (2, "
               "'BLOQUEIO_000123.dat', 'l1' || ascii_char(10) || 'l2', 'COL.009012.55.77')");
  auto w = Cria();
  EXPECT_EQ(Roda(*w, web::ModoKaleo::Bloqueio), "\r\rfeito");
  // Exports go to the server root, not to the client folder. The uploaded row leaves the queue.
  EXPECT_EQ(ReadWholeFile(ftp.Root() / "BLOQUEIO_000123.dat"), "l1\r\nl2\r\n");
  EXPECT_FALSE(fs::exists(ftp.Root() / "CADASTROFALTA_000123.dat"));
  EXPECT_EQ(Valores("select BDNOMEARQ from VRH_KALEO_TARQUIVO_EXP"), (std::vector<std::string>{"CADASTROFALTA_000123.dat"}));
  ASSERT_EQ(http.RequestCount(), 2);
  // Status request: the key's company 009012 is sent as web code 777 and its fourth field as
  // colaboradorId. The load call comes after it.
  EXPECT_EQ(json::parse(http.Request(1)).at("path"),
            "/ws/retornoStatus.php?clienteId=123&empresaId=777&colaboradorId=77");
  EXPECT_EQ(json::parse(http.Request(2)).at("path"), "/atudatabase.php?clienteId=123");
}

// A 3x2 picture: red, transparent, blue / green, white, black.
const unsigned char kPixels[6][4] = {{255, 0, 0, 255}, {0, 0, 0, 0},       {0, 0, 255, 255},
                                     {0, 255, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}};

// The first call, with a null buffer, only reports the size needed. The second writes into a
// buffer of that size, and resize trims to the bytes actually written.
std::string Png() {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = 3;
  img.height = 2;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t tamanho = 0;
  png_image_write_to_memory(&img, nullptr, &tamanho, 0, kPixels, 0, nullptr);
  std::string r(tamanho, '\0');
  png_image_write_to_memory(&img, r.data(), &tamanho, 0, kPixels, 0, nullptr);
  r.resize(tamanho);
  return r;
}

// Output callback for giflib. It appends the bytes to the string in UserData and reports all n as
// written.
int EscreveGif(GifFileType* g, const GifByteType* d, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
  return n;
}

// Encodes kPixels as palette indices 0 to 5 with index 1 marked transparent. Palette entries past
// the five listed are zero, so index 5 is black as in kPixels.
std::string Gif() {
  std::string r;
  int erro = 0;
  GifFileType* g = EGifOpen(&r, EscreveGif, &erro);
  GifColorType cores[8] = {{255, 0, 0}, {0, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 255}};
  ColorMapObject* mapa = GifMakeMapObject(8, cores);
  EGifPutScreenDesc(g, 3, 2, 8, 0, mapa);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 1;
  GifByteType ext[4];
  // The graphics control block must precede the image for its transparency to apply to it.
  const size_t n = EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  EGifPutImageDesc(g, 0, 0, 3, 2, false, nullptr);
  GifPixelType l1[3] = {0, 1, 2}, l2[3] = {3, 4, 5};
  EGifPutLine(g, l1, 3);
  EGifPutLine(g, l2, 3);
  EGifCloseFile(g, &erro);
  GifFreeMapObject(mapa);
  return r;
}

// Reads the header for the size, then decodes into packed RGB, where pitch 0 means w × 3 bytes per
// row. EXPECT is used instead of ASSERT because this function returns a value.
std::vector<unsigned char> Decodifica(const std::string& jpeg, int& w, int& h) {
  tjhandle t = tjInitDecompress();
  int sub = 0, cor = 0;
  EXPECT_EQ(tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cor), 0);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w * h * 3));
  EXPECT_EQ(tjDecompress2(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), w, 0, h,
                          TJPF_RGB, 0), 0);
  tjDestroy(t);
  return rgb;
}

TEST_F(ThreadKaleo, PngAndGifPhotosAreStoredAsJpegUnderTheirNamesTransparencyOnWhite) {
  FtpPeer ftp;
  Configura(ftp, nullptr);
  ftp.Write(std::string(kPasta) + "foto1.png", Png());
  ftp.Write(std::string(kPasta) + "foto2.gif", Gif());
  // Not a real JPEG. A .jpg is stored exactly as it came, with no decoding.
  ftp.Write(std::string(kPasta) + "foto3.jpg", "jpeg como veio");
  auto w = Cria();
  Roda(*w, web::ModoKaleo::Baixar);
  auto tr = db_->StartTransaction();
  auto q = tr.Query("select BDNOMEIMG, BDIMAGEM from VRH_KALEO_TFOTOS order by BDNOMEIMG");
  // kPixels after conversion, with the transparent pixel turned white.
  const unsigned char esperado[6][3] = {{255, 0, 0}, {255, 255, 255}, {0, 0, 255}, {0, 255, 0}, {255, 255, 255}, {0, 0, 0}};
  int fotos = 0;
  while (q.Next()) {
    const std::string nome = q.GetString(0);
    if (nome == "foto3.jpg") {
      EXPECT_EQ(q.GetBytes(1), "jpeg como veio");
      ++fotos;
      continue;
    }
    ++fotos;
    int largura = 0, altura = 0;
    const auto rgb = Decodifica(q.GetBytes(1), largura, altura);
    ASSERT_EQ(largura, 3) << nome;
    ASSERT_EQ(altura, 2) << nome;
    for (int p = 0; p < 6; ++p)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[static_cast<std::size_t>(p * 3 + c)], esperado[p][c], 40) << nome << " " << p;
  }
  EXPECT_EQ(fotos, 3);
  // The converted photo is deleted from the server.
  EXPECT_FALSE(fs::exists(ftp.Root() / kPasta / "foto1.png"));
}

TEST_F(ThreadKaleo, ARequestDuringARunGetsItsOwnRunAndTheWaitIsBounded) {
  FtpPeer ftp;
  // The load answer is delayed 1 s, so the first run is still waiting when the second request
  // arrives.
  HttpPeer http({.script = Roteiro("primeira", "x", "utf-8", 1.0)});
  Configura(ftp, &http);
  auto w = Cria();
  const auto p1 = w->ExecutarEnviarArquivos();
  auto run = std::async(std::launch::async, [&] { w->Ciclo(); });
  std::this_thread::sleep_for(300ms);  // the run waits for the portal's answer
  // Posted during the run, so the running cycle must not count it as served.
  const auto p2 = w->ExecutarEnviarArquivos();
  run.get();
  EXPECT_TRUE(w->Atendido(p1));
  EXPECT_FALSE(w->Atendido(p2));
  EXPECT_FALSE(w->FimExecute()) << "the later request is not served by the earlier run";
  // With no Ciclo to serve it, waiting 200 ms for another request ends in runtime_error.
  EXPECT_THROW(web::ExecutaKaleoEAguarda(*w, web::ModoKaleo::Enviar, 200ms, 10ms), std::runtime_error);
  // This run serves the waiting request. Each Enviar run with an empty queue made only the load
  // call, hence 2 requests.
  EXPECT_EQ(Roda(*w, web::ModoKaleo::Enviar), "\r\rprimeira");
  EXPECT_EQ(http.RequestCount(), 2);
  // Without a request the next run is due two hours later.
  w->Ciclo();
  EXPECT_EQ(http.RequestCount(), 2);
  // After 120 minutes on the test clock a cycle runs without being asked and makes the third call.
  agora_ = agora_.load() + 120min;
  w->Ciclo();
  EXPECT_EQ(http.RequestCount(), 3);
}

TEST_F(ThreadKaleo, EveryPortalCallGoesThroughTheProxyInForce) {
  FtpPeer ftp;
  HttpPeer http({.script = Roteiro("pelo proxy")});
  Tinyproxy proxy({.user = "usuario.kaleo", .password = "senha.kaleo"});
  // Host given with spaces around and inside it, which the worker must remove to reach the proxy.
  const std::vector<db::Value> linha = {std::string(" 127.0. 0.1 "), std::int64_t{proxy.Port()}};
  db_->Execute("insert into TPROXY (BDUSAPROXY, BDHOST, BDPORTA, BDUSERNAME, BDPASSWORD) "
               "values ('True', ?, ?, 'usuario.kaleo', 'senha.kaleo')", linha);
  ftp.Write(std::string(kPasta) + "CADASTROFUNCIONARIO_000123_a.dat", "x;777;55;77\r\n");
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (1, "
               "'CADASTROFUNCIONARIO_000123.dat', 'a', 'COL.000999.1.2')");
  Configura(ftp, &http);
  auto w = Cria();
  // Completo imports and then exports within one run.
  const std::string texto = Roda(*w, web::ModoKaleo::Completo);
  db_->Execute("delete from TPROXY where BDUSERNAME = 'usuario.kaleo'");
  EXPECT_EQ(texto, "\r\rpelo proxy");
  // The import's mark, the export's status check and the load request.
  ASSERT_EQ(http.RequestCount(), 3);
  // Each request reached the peer with a marker that tinyproxy adds. The proxy log names the
  // peer's port but not the proxy password.
  for (int i = 1; i <= 3; ++i) EXPECT_NE(http.Request(i).find("tinyproxy"), std::string::npos) << http.Request(i);
  EXPECT_NE(proxy.LogText().find(std::to_string(http.Port())), std::string::npos) << proxy.LogText();
  EXPECT_EQ(proxy.LogText().find("senha.kaleo"), std::string::npos);
}

TEST_F(ThreadKaleo, TheFtpSessionIsPassiveOnlyWhenTheSettingIsExactlyTRUE) {
  FtpPeer ftp;
  HttpPeer http({.script = Roteiro("ok")});
  Configura(ftp, &http);
  auto w = Cria();
  ftp.Write(std::string(kPasta) + "CADASTROFALTA_000123_a.dat", "1;777;2\r\n");
  Roda(*w, web::ModoKaleo::Baixar);
  // Only the latest connection's commands, so earlier runs' sessions cannot satisfy the checks.
  auto comandos = ftp.CommandsOf(UltimaConexao(ftp));
  EXPECT_GT(Conta(comandos, "EPSV") + Conta(comandos, "PASV"), 0);
  EXPECT_EQ(Conta(comandos, "EPRT") + Conta(comandos, "PORT"), 0);

  // Any other spelling, even 'true', gives active mode (EPRT or PORT).
  db_->Execute("update TUPDATE set BDMODOPASSIVO = 'true'");
  ftp.Write(std::string(kPasta) + "CADASTROFALTA_000123_b.dat", "1;777;3\r\n");
  Roda(*w, web::ModoKaleo::Baixar);
  comandos = ftp.CommandsOf(UltimaConexao(ftp));
  EXPECT_GT(Conta(comandos, "EPRT") + Conta(comandos, "PORT"), 0);
  EXPECT_EQ(Conta(comandos, "EPSV") + Conta(comandos, "PASV"), 0);
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TARQUIVO"), "2") << "both transfers worked";

  // The export's session follows the same setting.
  db_->Execute("update TUPDATE set BDMODOPASSIVO = 'FALSE'");
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (1, "
               "'CADASTROFALTA_000123.dat', 'a', '')");
  Roda(*w, web::ModoKaleo::Enviar);
  comandos = ftp.CommandsOf(UltimaConexao(ftp));
  EXPECT_GT(Conta(comandos, "EPRT") + Conta(comandos, "PORT"), 0);
  EXPECT_EQ(Conta(comandos, "EPSV") + Conta(comandos, "PASV"), 0);
  EXPECT_EQ(ReadWholeFile(ftp.Root() / "CADASTROFALTA_000123.dat"), "a\r\n");
}

TEST_F(ThreadKaleo, AFailedUploadLeavesItsRowQueuedAndTheOthersGoOn) {
  FtpPeer ftp;
  HttpPeer http({.script = Roteiro("carregado")});
  Configura(ftp, &http);
  // The server refuses to store over a folder, and cannot store into a folder it does not have.
  fs::create_directories(ftp.Root() / "CADASTROFALTA_000123.dat");
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (1, "
               "'CADASTROFALTA_000123.dat', 'a', '')");
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (2, "
               "'sem-pasta/CADASTROFALTA_000123.dat', 'b', '')");
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (3, "
               "'CADASTROMEDICO_000123.dat', 'c', '')");
  const std::vector<db::Value> foto{db::Value{db::Bytes{"img"}}};
  db_->Execute("insert into VRH_KALEO_TFOTOS_EXP (BDCODIMG, BDNOMEIMG, BDIMAGEM) values (1, 'sem-pasta/f.jpg', ?)",
               foto);
  auto w = Cria();
  // The load is requested even though uploads failed. Only rows that were uploaded leave the
  // queue, so row 3 goes and rows 1 and 2 stay.
  EXPECT_EQ(Roda(*w, web::ModoKaleo::Enviar), "\r\rcarregado") << "the load is still asked for";
  EXPECT_EQ(Valores("select BDCODARQ from VRH_KALEO_TARQUIVO_EXP order by BDCODARQ"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TFOTOS_EXP"), "1");
  EXPECT_EQ(ReadWholeFile(ftp.Root() / "CADASTROMEDICO_000123.dat"), "c\r\n");
  EXPECT_TRUE(fs::is_directory(ftp.Root() / "CADASTROFALTA_000123.dat"));
  EXPECT_FALSE(fs::exists(ftp.Root() / "sem-pasta"));

  // Once the server accepts them, the next run sends them.
  fs::remove(ftp.Root() / "CADASTROFALTA_000123.dat");
  fs::create_directories(ftp.Root() / "sem-pasta");
  EXPECT_EQ(Roda(*w, web::ModoKaleo::Enviar), "\r\rcarregado");
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TARQUIVO_EXP"), "0");
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TFOTOS_EXP"), "0");
  EXPECT_EQ(ReadWholeFile(ftp.Root() / "CADASTROFALTA_000123.dat"), "a\r\n");
  EXPECT_EQ(ReadWholeFile(ftp.Root() / "sem-pasta" / "CADASTROFALTA_000123.dat"), "b\r\n");
  EXPECT_EQ(ReadWholeFile(ftp.Root() / "sem-pasta" / "f.jpg"), "img");
}

TEST_F(ThreadKaleo, QueuedPhotosAreUploadedAsTheyAreAndLeaveTheQueue) {
  FtpPeer ftp;
  HttpPeer http({.script = Roteiro("ok")});
  Configura(ftp, &http);
  // The escape sequences include \0 and \r\n, which a text-mode transfer could alter. sizeof bytes
  // - 1 drops only the literal's terminating NUL.
  const char bytes[] = "\xFF\xD8\xFF\xE0\0\x10JFIF\r\n\x1A\n\xFF\xD9";
  const std::string jpeg(bytes, sizeof bytes - 1);
  const std::string png = Png();
  const std::vector<db::Value> a{db::Value{db::Bytes{jpeg}}}, b{db::Value{db::Bytes{png}}};
  // Inserted with code 2 before code 1, so upload order follows BDCODIMG, not insertion.
  db_->Execute("insert into VRH_KALEO_TFOTOS_EXP (BDCODIMG, BDNOMEIMG, BDIMAGEM) values (2, 'colab_55.jpg', ?)", a);
  db_->Execute("insert into VRH_KALEO_TFOTOS_EXP (BDCODIMG, BDNOMEIMG, BDIMAGEM) values (1, 'colab_56.png', ?)", b);
  auto w = Cria();
  EXPECT_EQ(Roda(*w, web::ModoKaleo::Enviar), "\r\rok");
  EXPECT_EQ(ReadWholeFile(ftp.Root() / "colab_55.jpg"), jpeg) << "binary transfer, bytes unchanged";
  EXPECT_EQ(ReadWholeFile(ftp.Root() / "colab_56.png"), png);
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TFOTOS_EXP"), "0");
  // In the queue's order.
  std::vector<std::string> stor;
  for (const auto& c : ftp.Commands())
    if (c.text.rfind("STOR ", 0) == 0) stor.push_back(c.text);
  EXPECT_EQ(stor, (std::vector<std::string>{"STOR colab_56.png", "STOR colab_55.jpg"}));
}

TEST_F(ThreadKaleo, ALaterFileOfAReplacingKindReplacesTheEarlierFilesOfItsSeries) {
  FtpPeer ftp;
  HttpPeer http({.script = Roteiro("ok")});
  Configura(ftp, &http);
  auto w = Cria();
  // Kind 108: the series is the name's first 41 characters, letter case ignored.
  const std::string serie = "CADASTROLANCAMENTO_000123_COMPETENCIA_0125";
  // The series is only the first 41 characters, so the 42nd is dropped when the names are built.
  ASSERT_EQ(serie.size(), 42u);
  const std::string primeiro = serie.substr(0, 41) + "_1.dat";
  // Index 30 lies inside the 41-character prefix, so this name starts another series.
  const std::string outraSerie = serie.substr(0, 30) + "X" + serie.substr(31, 10) + "_1.dat";
  ftp.Write(std::string(kPasta) + primeiro, "1;777;2\r\n");
  ftp.Write(std::string(kPasta) + outraSerie, "1;777;3\r\n");
  Roda(*w, web::ModoKaleo::Baixar);
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TARQUIVO where BDCODTIPO = 108"), "2");

  // The extra Z at index 41 lies outside the prefix, and lowercasing is ignored, so this file
  // joins the first series and replaces its file.
  std::string segundo = serie.substr(0, 41) + "Z_2.dat";
  for (char& c : segundo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ftp.Write(std::string(kPasta) + segundo, "1;777;4\r\n");
  Roda(*w, web::ModoKaleo::Baixar);
  EXPECT_EQ(Valores("select BDNOMEARQ from VRH_KALEO_TARQUIVO order by BDCODARQ"),
            (std::vector<std::string>{outraSerie, segundo}));
  // The stored content has no trailing CR LF.
  EXPECT_EQ(Valor("select BDARQ from VRH_KALEO_TARQUIVO where BDNOMEARQ = '" + segundo + "'"), "1;777;4");
  // Only the files are replaced: the record lines stay for the desktop module.
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TREGISTRO"), "3");

  // An empty file of the series replaces nothing and still leaves the server.
  const std::string vazio = serie.substr(0, 41) + "_3.dat";
  // Empty content: no rows to import, yet the file is still removed from the server.
  ftp.Write(std::string(kPasta) + vazio, "");
  Roda(*w, web::ModoKaleo::Baixar);
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TARQUIVO"), "2");
  EXPECT_FALSE(fs::exists(ftp.Root() / kPasta / vazio));
}

TEST_F(ThreadKaleo, WhenTheFtpLoginFailsTheExportDoesNothingAndKeepsTheQueue) {
  // The peer expects another password, so the worker's login fails.
  FtpPeer ftp({.password = "outra-senha"});
  HttpPeer http({.script = Roteiro("ok")});
  Configura(ftp, &http);
  db_->Execute("insert into VRH_KALEO_TARQUIVO_EXP (BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND) values (1, "
               "'CADASTROFALTA_000123.dat', 'a', '')");
  const std::vector<db::Value> foto{db::Value{db::Bytes{"img"}}};
  db_->Execute("insert into VRH_KALEO_TFOTOS_EXP (BDCODIMG, BDNOMEIMG, BDIMAGEM) values (1, 'f.jpg', ?)", foto);
  auto w = Cria();
  // The result is empty and both queues stay untouched.
  EXPECT_EQ(Roda(*w, web::ModoKaleo::Enviar), "");
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TARQUIVO_EXP"), "1");
  EXPECT_EQ(Valor("select count(*) from VRH_KALEO_TFOTOS_EXP"), "1");
  EXPECT_EQ(http.RequestCount(), 0) << "the portal is not asked to load anything";
  // The FTP password from the settings must not appear in the log.
  EXPECT_EQ(Log().find("Senh@-FTP-2718"), std::string::npos);
}

}  // namespace
}  // namespace qor::test
