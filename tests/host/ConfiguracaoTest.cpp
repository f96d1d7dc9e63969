/*
 * Tests the typed settings reader TLeIni, the settings catalogue and the configuration check. The
 * Ini fixture points the program folder at a fresh temporary folder in SetUp, so the ini files and
 * the error log "logerr.xml" are both read and written there. Logged turns that log back into text
 * for exact comparison. The tests cover defaults for missing or bad values, rereading the file on
 * every call, the fixed file names, logging each bad value once, and that the catalogue is unique
 * and agrees with docs/configuration.md. They also cover the report VerificaConfiguracao prints
 * and the problem count it returns.
 */
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "host/CatalogoConfiguracao.h"
#include "host/Configuracao.h"
#include "platform/os/PasswordHash.h"
#include "platform/packet/DataPacket.h"

namespace qor::host {
namespace {

using namespace std::chrono;

class Ini : public ::testing::Test {
 protected:
  // Reports of bad values go to the log of this folder.
  void SetUp() override { DefinePastaPrograma(dir_.Path()); }
  // The temporary ofstream is closed at the end of the statement, so the file is complete before
  // the next read.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path() / name) << text;
  }
  // Each call builds a new reader for the path, and the file need not exist.
  TLeIni At(const std::string& name) { return TLeIni(dir_.Path() / name); }
  // The messages of "logerr.xml", one a line.
  std::string Logged() {
    // No log file means nothing was logged. It also keeps LoadFromFile from being called on a
    // missing file.
    if (!std::filesystem::exists(dir_.Path() / "logerr.xml")) return "";
    const packet::Table t = packet::LoadFromFile(dir_.Path() / "logerr.xml");
    std::string all;
    // Column 1 of each row holds the message text. Each message becomes one line ending in "\n",
    // the form the expected strings use.
    for (std::size_t r = 0; r < t.RowCount(); ++r) all += std::get<std::string>(t.Get(r, 1)) + "\n";
    return all;
  }
  test::TempDir dir_;
};

// The cases show the reader's rules. Section and key names match in any letter case, and text
// values are trimmed. "$" marks hex, so "$1F" gives 31, and a comma is the decimal separator, so
// "3,25" gives 3.25. An empty value is "" for text but gives the default for an integer. Text such
// as "srv" read as a boolean keeps the default. A time such as "12:34:56" read as a date also
// keeps the default.
TEST_F(Ini, MissingFileSectionKeyOrBadValueGiveTheDefault) {
  Write("a.ini",
        "[Server]\nip_dns = srv \nPort=abc\nBig=99999999999\nFlag=1\nOff=0\nHex=$1F\n"
        "Dia=11/12/2016\nHora=12:34:56\nQuando=11/12/2016 12:34:56\nValor=3,25\nVazio=\n"
        "[OTHER]\nPORT=300\n");
  const TLeIni ini = At("a.ini");
  struct Case {
    TipoIni tipo;
    const char* secao;
    const char* chave;
    ValorIni padrao;
    ValorIni esperado;
  } cases[] = {
      {TipoIni::Texto, "SERVER", "IP_DNS", std::string("x"), std::string("srv")},  // case, trim
      {TipoIni::Texto, "SERVER", "MISSING", std::string("x"), std::string("x")},
      {TipoIni::Texto, "NOSECTION", "IP_DNS", std::string("x"), std::string("x")},
      {TipoIni::Texto, "SERVER", "VAZIO", std::string("x"), std::string("")},
      {TipoIni::Inteiro, "SERVER", "PORT", 211, 211},  // not a number
      {TipoIni::Inteiro, "SERVER", "BIG", 211, 211},   // out of range
      {TipoIni::Inteiro, "SERVER", "HEX", 0, 31},
      {TipoIni::Inteiro, "other", "port", 211, 300},
      {TipoIni::Inteiro, "SERVER", "VAZIO", 5, 5},
      {TipoIni::Booleano, "SERVER", "FLAG", false, true},
      {TipoIni::Booleano, "SERVER", "OFF", true, false},
      {TipoIni::Booleano, "SERVER", "IP_DNS", true, true},
      {TipoIni::Flutuante, "SERVER", "VALOR", 0.0, 3.25},
      {TipoIni::Data, "SERVER", "DIA", year_month_day{2000y, January, 1d}, year_month_day{2016y, December, 11d}},
      {TipoIni::Hora, "SERVER", "HORA", milliseconds(0), milliseconds((12 * 3600 + 34 * 60 + 56) * 1000)},
      {TipoIni::DataHora, "SERVER", "QUANDO", DataHoraIni{},
       DataHoraIni{local_days{2016y / December / 11d} + hours(12) + minutes(34) + seconds(56)}},
      {TipoIni::Data, "SERVER", "HORA", year_month_day{2000y, January, 1d}, year_month_day{2000y, January, 1d}},
  };
  // Le chooses the parser by TipoIni, and the default must hold the matching alternative of
  // ValorIni.
  for (const auto& c : cases)
    EXPECT_EQ(ini.Le(c.tipo, c.secao, c.chave, c.padrao), c.esperado) << c.secao << "/" << c.chave;
  EXPECT_EQ(At("missing.ini").LeInteiro("SERVER", "PORT", 211), 211);
  // An integer read with a text default is rejected as std::invalid_argument rather than
  // converted.
  EXPECT_THROW(ini.Le(TipoIni::Inteiro, "SERVER", "PORT", std::string("211")), std::invalid_argument);
}

// The reader keeps only the path and goes back to the file on each read. The rewrite to 213 is
// therefore seen without building a new reader.
TEST_F(Ini, ReadAfreshOnEveryUse) {
  Write("b.ini", "[SERVER]\nPORT=212\n");
  const TLeIni ini = At("b.ini");
  EXPECT_EQ(ini.LeInteiro("SERVER", "PORT", 211), 212);
  Write("b.ini", "[SERVER]\nPORT=213\n");
  EXPECT_EQ(ini.LeInteiro("SERVER", "PORT", 211), 213);
}

// PastaPrograma ends with a separator. The two ini names differ only in letter case, so they are
// separate files on a case-sensitive file system.
TEST_F(Ini, FilesLiveInTheProgramFolder) {
  DefinePastaPrograma(dir_.Path());
  EXPECT_EQ(PastaPrograma(), dir_.Path().string() + "/");
  EXPECT_EQ(ArquivoIniServidor(), dir_.Path() / "ServidorQOR.ini");
  EXPECT_EQ(ArquivoIniPrograma(), dir_.Path() / "servidorqor.ini");
  Write("servidorqor.ini", "[SERVER]\nPORT=4211\n");
  EXPECT_EQ(LeIniPrograma().LeInteiro("SERVER", "PORT", 211), 4211);
}

// A value that is not valid, or out of the range the catalogue gives, is logged once with its file,
// section, key and value, and gets the default; read valid again, a later bad value is logged anew.
TEST_F(Ini, BadValuesAreLoggedOnceWithFileSectionKeyAndValue) {
  // PORT in this file is checked against the catalogue's range of 1 to 65535, which the messages
  // quote.
  const std::string arquivo = (dir_.Path() / "servidorqor.ini").string();
  auto mensagem = [&](const std::string& valor, const std::string& motivo) {
    return "Configuração inválida em " + arquivo + ", seção [SERVER], chave PORT: \"" + valor + "\" " + motivo +
           "; vale o padrão 211.\n";
  };
  struct Case {
    const char* valor;
    int esperado;
    std::string logado;  // empty: nothing
  } cases[] = {
      {"abc", 211, mensagem("abc", "não é um número inteiro de 32 bits")},
      {"70000", 211, mensagem("70000", "está fora do intervalo de 1 a 65535")},
      {"-5", 211, mensagem("-5", "está fora do intervalo de 1 a 65535")},
      {"0", 211, mensagem("0", "está fora do intervalo de 1 a 65535")},
      {"5000", 5000, ""},
      {"", 211, ""},  // an empty value is no value
      {"abc", 211, mensagem("abc", "não é um número inteiro de 32 bits")},  // valid in between: logged again
  };
  // The log is removed before each case so Logged shows only that case's lines. Three reads of one
  // bad value must still give a single message.
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.Path() / "logerr.xml");
    Write("servidorqor.ini", std::string("[SERVER]\nPORT=") + c.valor + "\n");
    for (int vez = 0; vez < 3; ++vez) EXPECT_EQ(Porta(), c.esperado) << c.valor;
    EXPECT_EQ(Logged(), c.logado) << c.valor;
  }
  // A file the catalogue does not know has no ranges; other kinds name theirs.
  Write("outro.ini", "[A]\nN=-5\nB=talvez\n");
  std::filesystem::remove(dir_.Path() / "logerr.xml");
  EXPECT_EQ(At("outro.ini").LeInteiro("A", "N", 1), -5);
  EXPECT_EQ(At("outro.ini").LeBooleano("A", "B", true), true);
  EXPECT_EQ(Logged(), "Configuração inválida em " + (dir_.Path() / "outro.ini").string() +
                          ", seção [A], chave B: \"talvez\" não é um valor lógico (true, false ou um número); vale o "
                          "padrão true.\n");
}

TEST_F(Ini, AFileThatExistsButCannotBeReadIsLoggedAsSuch) {
  // A directory at the file's path opens but fails on reading. Across three reads this is logged
  // once, with the system's error text, and every key takes its default.
  std::filesystem::create_directory(dir_.Path() / "ServidorQOR.ini");  // opens, but does not read
  for (int vez = 0; vez < 3; ++vez) EXPECT_EQ(LeIniServidor().LeTexto("SERVER", "DATABASE", "x"), "x");
  EXPECT_EQ(Logged(), "O arquivo de configuração " + (dir_.Path() / "ServidorQOR.ini").string() +
                          " existe mas não pode ser lido (Is a directory); valem os padrões de todas as suas chaves.\n");
  std::filesystem::remove(dir_.Path() / "logerr.xml");
  EXPECT_EQ(LeIniPrograma().LeInteiro("SERVER", "PORT", 211), 211);  // a missing file is no problem
  EXPECT_EQ(Logged(), "");
}

// Each section/key pair must appear exactly once in the catalogue, and every integer default must
// lie within its own minimum and maximum.
TEST_F(Ini, TheCatalogueKnowsEachSettingOnceWithItsRange) {
  std::map<std::string, int> vistas;
  for (const TDefinicaoConfiguracao& d : CatalogoConfiguracao()) {
    ++vistas[std::string(d.secao) + "/" + std::string(d.chave)];
    if (d.tipo == TipoIni::Inteiro) {
      const long long padrao = std::stoll(std::string(d.padrao));
      EXPECT_TRUE(padrao >= d.minimo && padrao <= d.maximo) << d.chave;
    }
  }
  for (const auto& [chave, n] : vistas) EXPECT_EQ(n, 1) << chave;
  // Lookup ignores the letter case of section and key but is tied to the file. PORT is defined for
  // servidorqor.ini, so asking for it in ServidorQOR.ini gives nullptr.
  ASSERT_NE(DefinicaoConfiguracao(dir_.Path() / "servidorqor.ini", "server", "port"), nullptr);
  EXPECT_EQ(DefinicaoConfiguracao(dir_.Path() / "ServidorQOR.ini", "SERVER", "PORT"), nullptr);  // the other file's
  // The secreta flag marks values that the check masks with asterisks.
  EXPECT_TRUE(DefinicaoConfiguracao(dir_.Path() / "ServidorQOR.ini", "AUTH", "MANAGER_PASSWORD")->secreta);
}

// The settings the administrator's documentation lists are exactly those the catalogue checks.
TEST_F(Ini, TheCatalogueHoldsEverySettingTheDocumentationLists) {
  std::ifstream doc(std::filesystem::path(test::SourceDir()) / "docs" / "configuration.md");
  ASSERT_TRUE(doc) << "docs/configuration.md";
  std::set<std::string> documentadas;
  // Only table rows whose first two cells are a backquoted upper-case section and key count; every
  // other line of the document is ignored. The two sets must match both ways, so a missing or an
  // extra entry on either side fails.
  const std::regex linha(R"(^\| `([A-Z]+)` \| `([A-Z0-9_]+)` \|)");
  for (std::string l; std::getline(doc, l);) {
    std::smatch m;
    if (std::regex_search(l, m, linha)) documentadas.insert(m[1].str() + "/" + m[2].str());
  }
  std::set<std::string> catalogo;
  for (const TDefinicaoConfiguracao& d : CatalogoConfiguracao())
    catalogo.insert(std::string(d.secao) + "/" + std::string(d.chave));
  EXPECT_EQ(catalogo, documentadas);
}

// --check-config: what each problem prints, and that secrets never show.
TEST_F(Ini, TheCheckPrintsTheSettingsInEffectAndEveryProblem) {
  const std::string servidor = (dir_.Path() / "ServidorQOR.ini").string();
  const std::string programa = (dir_.Path() / "servidorqor.ini").string();
  // A real hash from HashPassword counts as a valid MANAGER_PASSWORD. Plain text in
  // CLIENT_PASSWORD is reported as a problem in the tls_and_hashes case.
  const std::string hash = os::HashPassword("segredo-do-console", 1000);
  struct Case {
    const char* nome;
    std::string ini;       // ServidorQOR.ini
    std::string programa;  // servidorqor.ini
    std::vector<std::string> mostra;
    // This is VerificaConfiguracao's return value. Notes do not count: the valid case prints a
    // CLIENT_PASSWORD note and still expects 0, and an absent servidorqor.ini is only reported,
    // not counted.
    int problemas;
  } cases[] = {
      {"valid", "[SERVER]\nDATABASE=/d/base.fdb\nDB_PASSWORD=segredo-do-banco\n[AUTH]\nMANAGER_PASSWORD=" + hash + "\n",
       "[SERVER]\nPORT=5000\n",
       {"  [SERVER] DATABASE = /d/base.fdb\n", "  [SERVER] DB_PASSWORD = ********\n",
        "  [AUTH] MANAGER_PASSWORD = ********\n", "  [SERVER] PORT = 5000\n", "  [SERVER] HTTP_PORT = 8080 (default)\n",
        "  [SERVER] FB3_MARKER = /var/lib/servidorqor/bdcli/fb3.qor (default)\n",
        "note: " + servidor + " [AUTH] CLIENT_PASSWORD is not set: such logins are all refused\n", "No problems found.\n"},
       0},
      {"bad_values", "[SERVER]\nDATABASE=/d/base.fdb\nLOCK_TIMEOUT_SECONDS=40000\n", "[SERVER]\nPORT=-5\nHTTP_PORT=x\n",
       {"  [SERVER] PORT = 211 (default; \"-5\" is outside 1 to 65535)\n",
        servidor + " [SERVER] LOCK_TIMEOUT_SECONDS = \"40000\": outside 0 to 32767; the default 10 applies\n",
        programa + " [SERVER] HTTP_PORT = \"x\": not a 32-bit integer; the default 8080 applies\n", "3 problems.\n"},
       3},
      {"no_database_and_a_bad_line", "[SERVER]\nIP_DNS=srv\nisto nao e uma linha\n", "",
       {programa + " (absent: every key has its default):\n",
        servidor + " line 3 is no [section], key=value line or comment: it is skipped\n",
        servidor + " [SERVER] DATABASE is empty: the server cannot open a database\n"},
       2},
      {"tls_and_hashes", "[SERVER]\nDATABASE=/d\n[AUTH]\nCLIENT_PASSWORD=segredo-em-claro\n",
       "[SERVER]\nTLS_CERTIFICATE=/nao/existe.pem\nBIND_ADDRESS=localhost\n",
       {programa + " [SERVER] TLS_CERTIFICATE and TLS_KEY must be set together\n",
        programa + " [SERVER] TLS_CERTIFICATE = \"/nao/existe.pem\": No such file or directory\n",
        programa + " [SERVER] BIND_ADDRESS = \"localhost\" is not an IP address\n",
        servidor + " [AUTH] CLIENT_PASSWORD is not a value made by servidorqor hash-password: no password matches it\n"},
       4},
  };
  // Both files are removed first, and an empty string leaves that file absent. Each expected line
  // only has to appear somewhere in the output; their order is not checked.
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.Path() / "ServidorQOR.ini");
    std::filesystem::remove(dir_.Path() / "servidorqor.ini");
    if (!c.ini.empty()) Write("ServidorQOR.ini", c.ini);
    if (!c.programa.empty()) Write("servidorqor.ini", c.programa);
    std::ostringstream saida;
    EXPECT_EQ(VerificaConfiguracao(saida), c.problemas) << c.nome << "\n" << saida.str();
    for (const std::string& linha : c.mostra)
      EXPECT_NE(saida.str().find(linha), std::string::npos) << c.nome << ": " << linha << "\n" << saida.str();
    // Each listed string must be absent from the output in every case, including secrets whose
    // keys the report names and masks.
    for (const char* segredo : {"segredo-do-banco", "segredo-em-claro", "segredo-do-console", "quillrope"})
      EXPECT_EQ(saida.str().find(segredo), std::string::npos) << c.nome << ": " << segredo;
  }
  // All of the checks above, bad values included, leave the error log untouched.
  EXPECT_EQ(Logged(), "") << "checking logs nothing";
}

}  // namespace
}  // namespace qor::host
