// The vendor-service worker's texts and files: the warning sanitiser, version texts, line-break
// escaping, the area code, and the news and courses files as bytes on disk.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "web/PlexaArquivos.h"
#include "web/PlexaSoap.h"
#include "web/TrabalhadorWeb.h"

namespace qor::test {
namespace {

// Binary mode keeps CR LF pairs and single-byte Windows-1252 characters exactly as stored, so
// tests can compare the raw encoding on disk.
std::string Bytes(const std::filesystem::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream truncates any earlier content and closes at the end of the statement, so
// the bytes are on disk before the next call reads them; used to plant old or malformed files.
void GravaBytes(const std::filesystem::path& arquivo, const std::string& bytes) {
  std::ofstream(arquivo, std::ios::binary) << bytes;
}

// The UTF-8 lines of a file written in Windows-1252 with CR LF after each line.
std::vector<std::string> Linhas(const std::filesystem::path& arquivo) {
  // Decodes through the code under test, so every check made through this helper also checks that
  // the file reads back as Windows-1252.
  const std::string texto = web::LeTextoWin1252(arquivo.string());
  std::vector<std::string> linhas;
  std::size_t inicio = 0;
  // Each CR LF ends one line and inicio skips its two bytes; for "a\r\nb\r\n" the lines are "a"
  // and "b" and inicio ends at 6, the text's size.
  for (std::size_t fim; (fim = texto.find("\r\n", inicio)) != std::string::npos; inicio = fim + 2)
    linhas.push_back(texto.substr(inicio, fim - inicio));
  // Text after the last CR LF is never pushed, so this expectation catches it; an empty file
  // passes with no lines.
  EXPECT_EQ(inicio, texto.size()) << "the last line lacks its CR LF";
  return linhas;
}

// Every field, the last included, must be followed by the field mark, as the news and course
// writers produce it.
std::vector<std::string> Campos(const std::string& linha) {
  std::vector<std::string> campos;
  std::size_t inicio = 0;
  // The mark "ì" takes two bytes in UTF-8, hence fim + 2; "1ìaì" gives the fields "1" and "a" with
  // inicio ending at 6, the line's size.
  for (std::size_t fim; (fim = linha.find("ì", inicio)) != std::string::npos; inicio = fim + 2)
    campos.push_back(linha.substr(inicio, fim - inicio));
  EXPECT_EQ(inicio, linha.size()) << "the last field lacks its end mark";
  return campos;
}

// One input and its expected output for the table-driven tests below.
struct Caso {
  std::string entrada, esperado;
};

// The cases pin each rule: letters of the accent table lose their accents, quotes and slashes
// become blanks, LF becomes a blank while CR stays, and "}" (125), "~", tab, NUL, DEL and anything
// outside the table become "?", one mark per whole character even for a four-byte emoji or an
// invalid byte.
TEST(PlexaArquivos, TheWarningSanitiserKeepsOnlyWhatTheServiceAccepts) {
  const std::vector<Caso> casos = {
      {"Atenção: índice", "Atencao: indice"},
      {"áéíóúÁÉÍÓÚçÇãõÃÕâêôÂÊÔàèìòùÀÈÌÒÙº°ªäÄöÖ", "aeiouAEIOUcCaoAOaeoAEOaeiouAEIOUooaaAoO"},
      {"o 'campo' \"x\"", "o  campo   x "},
      {"C:\\dados/base", "C: dados base"},
      {"linha 1\nlinha 2", "linha 1 linha 2"},
      {"linha 1\r\nlinha 2", "linha 1\r linha 2"},
      {"{a|b}", "{a|b?"},  // "{" and "|" are 123 and 124; "}" is 125
      {"~", "?"},
      {"custa 5 €", "custa 5 ?"},
      {"ok 😀!", "ok ?!"},  // one mark for the character, not one per byte
      {"ñ ü Ñ", "? ? ?"},   // accented letters outside the table
      {"tab\there", "tab?here"},
      {std::string("nul\0x", 5), "nul?x"},
      {"\x7F", "?"},
      {"bad \xFF byte", "bad ? byte"},
      {"", ""},
  };
  // The input is streamed after a failure so the failing case is named in the output.
  for (const Caso& c : casos) EXPECT_EQ(web::SanitizaAdvertencia(c.entrada), c.esperado) << c.entrada;
}

TEST(PlexaArquivos, AVersionIsCutAtItsFirstBlankAndTo16Characters) {
  const std::vector<Caso> casos = {
      {"3.10.2 beta", "3.10.2"},
      {"3.10.2", "3.10.2"},
      {"1.0 ", "1.0"},
      {" 1.0 ", "1.0"},  // blanks around it are no part of it
      {"1.0\t beta", "1.0"},
      {"12345678901234567890", "1234567890123456"},
      {"12345678901234567890 rc", "1234567890123456"},
      {"1.0.0.0-çãõéíóúà-x", "1.0.0.0-çãõéíóúà"},  // characters, not bytes
      {"", ""},
  };
  for (const Caso& c : casos) EXPECT_EQ(web::CortaVersao(c.entrada), c.esperado) << c.entrada;
}

// True only for a non-empty local text that sorts before the service's text by UTF-16 code unit,
// not by number: "3.10.2 beta" counts as newer than "3.9" because '1' < '9', and an emoji's
// surrogates (0xD83D) sort before U+FF21.
TEST(PlexaArquivos, ANewerVersionIsAKnownLocalOneSortingBeforeTheServicesText) {
  struct CasoVersao {
    std::string local, remota;
    bool nova;
  };
  const std::vector<CasoVersao> casos = {
      {"3.10.2 beta", "3.9", true},  // '1' sorts before '9'
      {"3.9", "3.10.2", false},
      {"3.9", "3.9", false},
      {"3.9", "3.9.1", true},
      {"3.9.1", "3.9", false},
      {"", "9.9", false},
      {"", "", false},
      {"1.0", "", false},
      {"a", "B", false},           // ordinal: upper case sorts first
      {"\uFF21", "😀", false},     // U+FF21 is after the surrogates of U+1F600 in UTF-16
      {"😀", "\uFF21", true},
  };
  for (const CasoVersao& c : casos)
    EXPECT_EQ(web::VersaoMaisNova(c.local, c.remota), c.nova) << c.local << " / " << c.remota;
}

// The direction depends on the input: with any raw CR or LF present, CR becomes "{|" and LF
// becomes "]_" while existing pairs are left alone; with none, the pairs turn back into CR and LF.
TEST(PlexaArquivos, LineBreaksAreEscapedOneWayOrTheOther) {
  const std::vector<Caso> casos = {
      {"a\r\nb", "a{|]_b"},
      {"a\nb\rc", "a]_b{|c"},
      {"a\n{|]_", "a]_{|]_"},  // with a break present the pairs stay as they are
      {"a{|]_b", "a\r\nb"},
      {"x]_y{|z", "x\ny\rz"},
      {"sem quebras", "sem quebras"},
      {"", ""},
  };
  for (const Caso& c : casos) EXPECT_EQ(web::EscapaQuebras(c.entrada), c.esperado) << c.entrada;
  // Escaping and then unescaping restores the text, since the escaped form holds no raw breaks and
  // so takes the other branch.
  EXPECT_EQ(web::EscapaQuebras(web::EscapaQuebras("um\r\ndois\nfim")), "um\r\ndois\nfim");
}

// Characters 2 to 4, counted in characters, are read as a number with leading blanks allowed:
// "(048)" gives "048" = 48, "( 48)" gives 48, "(4" gives 4, while "(48)" gives "48)" and "(é48)"
// gives "é48", both 0.
TEST(PlexaArquivos, TheResellersAreaCodeIsCharacters2To4) {
  const std::vector<std::pair<std::string, int>> casos = {
      {"(048) 3222-1100", 48}, {"(48) 3222-1100", 0}, {"0119999", 119}, {"(011", 11}, {"( 48)", 48},
      {"(4", 4},               {"(", 0},              {"", 0},          {"(abc)", 0},   {"(é48)", 0},
      {"é048", 48},  // the first character is one character, whatever its bytes
  };
  for (const auto& [fone, ddd] : casos) EXPECT_EQ(web::DddDaRevenda(fone), ddd) << fone;
}

// Each line is key, Title, Call, the escaped Integra, a fifth field that is 0 in both cases, and
// Date, each followed by the mark; a default item gives empty texts.
TEST(PlexaArquivos, ANewsLineHasSixMarkedFieldsWithTheTextEscaped) {
  web::NewsValues n;
  n.KeyNotice = 731;
  n.Title = "Nova versão";
  n.Call = "Chamada";
  n.Integra = "linha 1\r\nlinha 2";
  n.Date = "15/03/2024";
  web::NewsValues m;
  m.KeyNotice = 2;
  // Lines come out in the order of the input items.
  const auto linhas = web::LinhasNoticias({n, m});
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_EQ(linhas[0], "731ìNova versãoìChamadaìlinha 1{|]_linha 2ì0ì15/03/2024ì");
  EXPECT_EQ(linhas[1], "2ìììì0ìì");
  EXPECT_TRUE(web::LinhasNoticias({}).empty());
}

// Each test gets its own temporary folder, so the news file starts out absent.
class PlexaArquivosNoticias : public ::testing::Test {
 protected:
  std::string Arquivo() const { return (pasta_.Path() / "atunews.qor").string(); }
  // The date is written as the file's first line; `nova` sets the second number of the flags line.
  void Grava(std::vector<std::string> novas, bool nova, const std::string& data = "20/05/2024") {
    web::GravaArquivoNoticias(Arquivo(), std::move(novas), nova, data);
  }
  // Read back as UTF-8 lines, with the trailing CR LF of the last line checked.
  std::vector<std::string> Lidas() const { return Linhas(Arquivo()); }

 private:
  TempDir pasta_;
};

// The file is the date, a "fresh,nova" flags line, then the items; with no file before, the first
// flag is 1 even without items.
TEST_F(PlexaArquivosNoticias, TheFirstExchangeWithoutNewsWritesTheDateAndTheFlagsOnly) {
  Grava({}, false, "05/01/2024");
  EXPECT_EQ(Bytes(Arquivo()), "05/01/2024\r\n1,0\r\n");
  // Removed so the second call again meets no file and counts as a first exchange.
  std::filesystem::remove(Arquivo());
  Grava({}, true, "05/01/2024");
  EXPECT_EQ(Bytes(Arquivo()), "05/01/2024\r\n1,1\r\n");
}

// With no earlier file the items are written in the order received and flagged as fresh.
TEST_F(PlexaArquivosNoticias, TheFirstExchangeWithNewsIsFreshNews) {
  Grava({"1ìaì", "2ìbì"}, false);
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "1,0", "1ìaì", "2ìbì"}));
}

// Old items survive an exchange that brings none; the first flag is 0 since nothing is new, the
// second follows `nova`.
TEST_F(PlexaArquivosNoticias, ALaterExchangeWithoutNewsKeepsTheOldItems) {
  Grava({"1ìaì", "2ìbì"}, false, "19/05/2024");
  Grava({}, true, "20/05/2024");
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "0,1", "1ìaì", "2ìbì"}));
}

// Merging writes the new lines first in arrival order, then the old lines whose key is not among
// them, in their old order.
TEST_F(PlexaArquivosNoticias, NewItemsReplaceOldOnesByKeyAndTheOthersFollow) {
  Grava({"1ìvelhaì", "2ìbì", "3ìcì"}, false, "19/05/2024");
  Grava({"3ìcì", "1ìnovaì"}, false);
  // Every key was known: no fresh news; the old item 2 follows the new lines.
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "0,0", "3ìcì", "1ìnovaì", "2ìbì"}));
  // Key 4 was not in the file, so the first flag becomes 1 and every earlier item follows the new
  // one.
  Grava({"4ìdì"}, true, "21/05/2024");
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"21/05/2024", "1,1", "4ìdì", "3ìcì", "1ìnovaì", "2ìbì"}));
}

// Keys are compared as the text before the first mark; a prefix test would let "1ìoutroì" replace
// item 12 as well.
TEST_F(PlexaArquivosNoticias, TheKeyEndsAtTheFirstMarkSo12IsNot1) {
  Grava({"12ìdozeì", "1ìumì"}, false, "19/05/2024");
  Grava({"1ìoutroì"}, false);
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "0,0", "1ìoutroì", "12ìdozeì"}));
}

TEST_F(PlexaArquivosNoticias, AFileHoldingASingleItemKeepsIt) {
  Grava({"1ìaì"}, false, "18/05/2024");
  ASSERT_EQ(Lidas().size(), 3u);
  Grava({}, false, "19/05/2024");
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"19/05/2024", "0,0", "1ìaì"}));
  // Merged as any other: a different key is fresh and the old item follows it...
  Grava({"2ìbì"}, false);
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "1,0", "2ìbì", "1ìaì"}));
  // ...and the same key replaces it.
  web::GravaTextoWin1252(Arquivo(), "18/05/2024\r\n0,0\r\n1ìaì\r\n");
  Grava({"1ìnovoì"}, false);
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "0,0", "1ìnovoì"}));
}

// A file with date and flags but no items gives nothing to compare with, so new items are not
// fresh (0) and the old flags are discarded.
TEST_F(PlexaArquivosNoticias, AFileWithoutItemsIsNotMerged) {
  GravaBytes(Arquivo(), "18/05/2024\r\n0,1\r\n");
  Grava({"1ìaì"}, false);
  // Nothing to compare with: no fresh news.
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "0,0", "1ìaì"}));
  // A lone line is read as a file without items, so the rewrite keeps only the new date and flags.
  web::GravaTextoWin1252(Arquivo(), "só uma linha\r\n");
  Grava({}, false);
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "0,0"}));
  // An existing but empty file also counts as an earlier exchange, so the first flag is 0 rather
  // than the 1 of an absent file.
  GravaBytes(Arquivo(), "");
  Grava({}, true);
  EXPECT_EQ(Lidas(), (std::vector<std::string>{"20/05/2024", "0,1"}));
}

TEST_F(PlexaArquivosNoticias, TheFileIsWindows1252WithCrLf) {
  Grava({"7ìAçãoì"}, false);
  EXPECT_EQ(Bytes(Arquivo()), "20/05/2024\r\n1,0\r\n7\xEC" "A\xE7\xE3o\xEC\r\n");
  // Lines of an old file broken by LF alone or CR alone read as lines too.
  GravaBytes(Arquivo(), "19/05/2024\n0,0\r9\xEC" "x\xEC\n");
  Grava({}, false);
  EXPECT_EQ(Bytes(Arquivo()), "20/05/2024\r\n0,0\r\n9\xEC" "x\xEC\r\n");
}

// When the folder does not exist both writers swallow the failure and create nothing, not even the
// folder.
TEST(PlexaArquivos, AnUnwritableNewsOrCoursesFileIsIgnored) {
  TempDir pasta;
  const std::string semPasta = (pasta.Path() / "nao-existe" / "atunews.qor").string();
  EXPECT_NO_THROW(web::GravaArquivoNoticias(semPasta, {"1ìaì"}, false, "20/05/2024"));
  EXPECT_NO_THROW(web::GravaArquivoCursos(semPasta, {web::Cursos{}}, "X", 0));
  EXPECT_FALSE(std::filesystem::exists(semPasta));
}

// The base classroom course: in Joinville, product 50, area code 47, state SC, with MeuUF "PR", so
// a client elsewhere in area code 41 matches none of the rules that keep it.
web::Cursos Presencial() {
  web::Cursos c;
  c.tipo = "presencial";
  c.cidades = "Joinville";
  c.sistemaId = 50;
  c.DDD = 47;
  c.estado = "SC";
  c.MeuUF = "PR";
  return c;
}

// A classroom course is kept when it is not of type "presencial", lists no cities, lists the
// client's city (accents, case and outer blanks ignored), has product 0 or 50 in the client's
// city, names MeuRepresentante among its representatives, shares the area code passed in, or has
// MeuUF equal to its state.
TEST(PlexaArquivos, ClassroomCoursesElsewhereAreLeftOut) {
  struct CasoCurso {
    std::string nome;
    web::Cursos curso;
    std::string cidadeCli;
    int ddd;
    bool excluido;
  };
  // Each case copies the base course and changes only the fields its name mentions.
  const auto com = [](auto muda) {
    web::Cursos c = Presencial();
    muda(c);
    return c;
  };
  const std::vector<CasoCurso> casos = {
      {"another city", Presencial(), "Curitiba", 41, true},
      {"the client's city", Presencial(), "Joinville", 41, false},
      {"city matched without accents, case or blanks", com([](auto& c) { c.cidades = " são josé "; }), "SAO JOSÉ", 41,
       false},
      {"the course's own city counts", com([](auto& c) { c.cidadeCurso = "Curitiba"; }), "curitiba", 41, false},
      {"one of several cities", com([](auto& c) { c.cidades = "Blumenau;Curitiba;Itajaí"; }), "Itajai", 41, false},
      {"items are not trimmed", com([](auto& c) { c.cidades = "Blumenau; Curitiba"; }), "Curitiba", 41, true},
      {"an online course", com([](auto& c) { c.tipo = "Online"; }), "Curitiba", 41, false},
      {"no cities", com([](auto& c) { c.cidades = "  "; }), "Curitiba", 41, false},
      {"another product in the client's city", com([](auto& c) { c.sistemaId = 7; }), "Joinville", 41, true},
      {"no product in the client's city", com([](auto& c) { c.sistemaId = 0; }), "Joinville", 41, false},
      {"no product elsewhere", com([](auto& c) { c.sistemaId = 0; }), "Curitiba", 41, true},
      {"the client's representative", com([](auto& c) {
         c.representanteId2 = 9;
         c.MeuRepresentante = 9;
       }),
       "Curitiba", 41, false},
      {"another representative", com([](auto& c) {
         c.representanteId1 = 8;
         c.MeuRepresentante = 9;
       }),
       "Curitiba", 41, true},
      {"no representatives: the client's own is not asked", com([](auto& c) { c.MeuRepresentante = 9; }), "Curitiba", 41,
       true},
      {"the reseller's area code", Presencial(), "Curitiba", 47, false},
      {"another representative, the reseller's area code", com([](auto& c) {
         c.representanteId1 = 8;
         c.MeuRepresentante = 9;
       }),
       "Curitiba", 47, false},
      {"the client's state", com([](auto& c) { c.MeuUF = "sc"; }), "Curitiba", 41, false},
      {"another product, the client's state", com([](auto& c) {
         c.sistemaId = 7;
         c.MeuUF = "SC";
       }),
       "Joinville", 41, false},
  };
  for (const CasoCurso& c : casos)
    EXPECT_EQ(web::CursoExcluido(c.curso, c.cidadeCli, c.ddd), c.excluido) << c.nome;
}

// A quoted item keeps its quotes, so the client's city matches it only with them and its halves
// never match alone.
TEST(PlexaArquivos, AQuotedCityItemIsNotSplitAtItsSemicolon) {
  const auto com = [](const std::string& cidades) {
    web::Cursos c = Presencial();
    c.cidades = cidades;
    return c;
  };
  // The quotes stay in the item, so the client's city matches only with them.
  EXPECT_FALSE(web::CursoExcluido(com("Blumenau;\"Foz; do Iguaçu\";Lages"), "\"Foz; do Iguacu\"", 41));
  EXPECT_TRUE(web::CursoExcluido(com("Blumenau;\"Foz; do Iguaçu\";Lages"), "Foz", 41));
  EXPECT_TRUE(web::CursoExcluido(com("Blumenau;\"Foz; do Iguaçu\";Lages"), " do Iguacu\"", 41));
  EXPECT_FALSE(web::CursoExcluido(com("Blumenau;\"Foz; do Iguaçu\";Lages"), "Lages", 41));
  // A quote inside an item opens nothing.
  EXPECT_FALSE(web::CursoExcluido(com("Pa\"los;Lages\""), "Lages\"", 41));
}

// A course line holds 35 fields in a fixed order, with conteudo escaped, valor written with a
// comma, and the closing representative and state fields kept.
TEST(PlexaArquivos, ACourseLineHas35MarkedFields) {
  TempDir pasta;
  const std::string arquivo = (pasta.Path() / "atucursos.qor").string();
  web::Cursos c;
  c.cursoId = 11;
  c.sistemaId = 50;
  c.representanteId1 = 1;
  c.representanteId2 = 2;
  c.representanteId3 = 3;
  c.vagas = 30;
  c.vagasPorCliente = 2;
  c.publico = 4;
  c.descricao = "eSocial na prática";
  c.dataIni = "01/06/2024";
  c.dataFim = "02/06/2024";
  c.horaIni = "08:00";
  c.horaFim = "17:30";
  c.local = "Auditório";
  c.endereco = "Rua A, 10";
  c.cidadeCurso = "Joinville";
  c.conteudo = "Módulo 1\r\nMódulo 2";
  c.dataFinalInscricao = "30/05/2024";
  c.valor = 150.5;
  c.doacao = "1 kg";
  c.dataPublicarIni = "01/05/2024";
  c.dataPublicarFim = "31/05/2024";
  c.cidade1 = "c1";
  c.cidade2 = "c2";
  c.cidade3 = "c3";
  c.cidade4 = "c4";
  c.cidade5 = "c5";
  c.cidade6 = "c6";
  c.loginLog = "admin";
  c.cidades = "Joinville;Blumenau";
  c.tipo = "Presencial";
  c.estado = "SC";
  c.DDD = 47;
  c.MeuRepresentante = 2;
  c.MeuUF = "SC";
  web::Cursos inteiro;
  inteiro.valor = 100;
  // Joinville and area code 47 keep the first course; the default course lists no cities and so is
  // written too.
  web::GravaArquivoCursos(arquivo, {c, inteiro}, "Joinville", 47);
  const auto linhas = Linhas(arquivo);
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_EQ(Campos(linhas[0]),
            (std::vector<std::string>{"11",         "50",         "1",          "2",
                                      "3",          "30",         "2",          "4",
                                      "eSocial na prática",       "01/06/2024", "02/06/2024",
                                      "08:00",      "17:30",      "Auditório",  "Rua A, 10",
                                      "Joinville",  "Módulo 1{|]_Módulo 2",     "30/05/2024",
                                      "150,5",      "1 kg",       "01/05/2024", "31/05/2024",
                                      "c1",         "c2",         "c3",         "c4",
                                      "c5",         "c6",         "admin",      "Joinville;Blumenau",
                                      "Presencial", "SC",         "47",         "2",
                                      "SC"}));
  EXPECT_EQ(Campos(linhas[0]).size(), 35u);
  const auto campos = Campos(linhas[1]);
  ASSERT_EQ(campos.size(), 35u);
  // A whole value is written with no decimal part.
  EXPECT_EQ(campos[18], "100");
  // "á" must be the single byte 0xE1 before the one-byte mark, proving the line is Windows-1252
  // and not UTF-8.
  EXPECT_NE(Bytes(arquivo).find("pr\xE1tica\xEC"), std::string::npos) << "not Windows-1252";
}

// Values use the shortest decimal that reads back exactly, with a comma and never an exponent, so
// 1e6 becomes "1000000".
TEST(PlexaArquivos, CourseValuesUseTheShortestDecimalWithAComma) {
  TempDir pasta;
  const std::string arquivo = (pasta.Path() / "atucursos.qor").string();
  const std::vector<std::pair<double, std::string>> casos = {
      {150.5, "150,5"}, {100, "100"}, {0, "0"}, {0.1, "0,1"}, {1234.56, "1234,56"}, {-2.25, "-2,25"}, {1e6, "1000000"},
  };
  for (const auto& [valor, texto] : casos) {
    web::Cursos c;
    c.valor = valor;
    // Each pass rewrites the file whole, so the line read is always the current case's.
    web::GravaArquivoCursos(arquivo, {c}, "", 0);
    const auto linhas = Linhas(arquivo);
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(Campos(linhas[0]).at(18), texto) << valor;
  }
}

// The filter runs before writing: an excluded course leaves no line, and an empty list or an
// all-excluded one still replaces the old file with an empty one.
TEST(PlexaArquivos, TheCoursesFileIsRewrittenWholeEvenWhenEmpty) {
  TempDir pasta;
  const std::string arquivo = (pasta.Path() / "atucursos.qor").string();
  web::Cursos aqui = Presencial();
  aqui.cursoId = 1;
  web::Cursos longe = Presencial();
  longe.cursoId = 2;
  longe.cidades = "Chapecó";
  // longe lists only Chapecó, area code 41 differs from its 47 and MeuUF "PR" differs from "SC",
  // so only aqui is written.
  web::GravaArquivoCursos(arquivo, {longe, aqui}, "Joinville", 41);
  const auto linhas = Linhas(arquivo);
  ASSERT_EQ(linhas.size(), 1u);
  EXPECT_EQ(Campos(linhas[0]).at(0), "1");
  web::GravaArquivoCursos(arquivo, {}, "Joinville", 41);
  ASSERT_TRUE(std::filesystem::exists(arquivo));
  EXPECT_EQ(Bytes(arquivo), "");
  // Old content is planted to show it is overwritten even when every course is excluded.
  GravaBytes(arquivo, "velho\r\n");
  web::GravaArquivoCursos(arquivo, {longe}, "Joinville", 41);
  EXPECT_EQ(Bytes(arquivo), "");
}

}  // namespace
}  // namespace qor::test
