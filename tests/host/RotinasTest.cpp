/*
 * Table-driven checks of the text, SQL, file and process helpers of host/Rotinas.h, each case
 * pairing an input with the exact result the helper must give. Most cases pin edge behaviour:
 * empty input, separators at the ends, quoting, and inputs too short for a mask.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "host/Rotinas.h"

namespace qor::host {
namespace {

using namespace std::chrono;

// Only the 39 listed characters are mapped, including º and ° to o and ª to a; ñ, ü and € pass
// through unchanged.
TEST(Rotinas, RemoveAcentosPlainsTheSuitesThirtyNineLettersOnly) {
  EXPECT_EQ(RemoveAcentos("áéíóúÁÉÍÓÚçÇãõÃÕâêôÂÊÔàèìòùÀÈÌÒÙº°ªäÄöÖ"), "aeiouAEIOUcCaoAOaeoAEOaeiouAEIOUooaaAoO");
  EXPECT_EQ(RemoveAcentos("Código de atendimento"), "Codigo de atendimento");
  EXPECT_EQ(RemoveAcentos("ñ ü € São"), "ñ ü € Sao");  // letters outside the table stay
  EXPECT_EQ(RemoveAcentos(""), "");
}

// Masks apply to the digits only: CNPJ puts . . / - after digits 2, 5, 8 and 12, and CPF puts . .
// - after 3, 6 and 9, each only when more digits follow, so "123" gives "12.3" and a 14-digit
// input under CPF ends "-00181".
TEST(Rotinas, DigitsAndMasks) {
  struct Case {
    const char* in;
    const char* digits;
    const char* cnpj;
    const char* cpf;
  } cases[] = {
      {"11.222.333/0001-81", "11222333000181", "11.222.333/0001-81", "112.223.330-00181"},
      {"11222333000181", "11222333000181", "11.222.333/0001-81", "112.223.330-00181"},
      {"123.456.789-09", "12345678909", "12.345.678/909", "123.456.789-09"},
      {"", "", "", ""},
      {"abc", "", "", ""},
      {"12", "12", "12", "12"},
      {"123", "123", "12.3", "123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SomenteNumeros(c.in), c.digits) << c.in;
    EXPECT_EQ(MascaraCNPJ(c.in), c.cnpj) << c.in;
    EXPECT_EQ(MascaraCPF(c.in), c.cpf) << c.in;
  }
}

// Empty or whitespace-only text becomes null, while text with content keeps its spaces; quotes are
// doubled, so the injection sample stays one literal. Zero is the only integer that becomes null,
// and dates are month-day-year with a zero-padded four-digit year.
TEST(Rotinas, SqlHelpers) {
  EXPECT_EQ(SqlTextoOuNulo("abc"), "'abc'");
  EXPECT_EQ(SqlTextoOuNulo("O'Brien"), "'O''Brien'");
  EXPECT_EQ(SqlTextoOuNulo("'; drop table x; --"), "'''; drop table x; --'");
  EXPECT_EQ(SqlTextoOuNulo("   "), "null");
  EXPECT_EQ(SqlTextoOuNulo(""), "null");
  EXPECT_EQ(SqlTextoOuNulo(" a "), "' a '");
  EXPECT_EQ(SqlInteiroOuNulo(0), "null");
  EXPECT_EQ(SqlInteiroOuNulo(-5), "-5");
  EXPECT_EQ(SqlInteiroOuNulo(2147483648LL), "2147483648");
  EXPECT_EQ(SqlData(year_month_day{2016y, December, 1d}), "'12-01-2016'");
  EXPECT_EQ(SqlData(year_month_day{999y, January, 9d}), "'01-09-0999'");
}

// RemoveMarcadores works in one pass, so a tag formed by a removal survives. SubstituiTudo scans
// left to right without overlap ("aaa" gives "ba") and leaves the text unchanged for an empty
// pattern. Divide keeps empty fields, a trailing one too, and returns one empty field for empty
// input.
TEST(Rotinas, TextHelpers) {
  EXPECT_EQ(RemoveMarcadores("<send>Aviso<abort> final<send>"), "Aviso final");
  EXPECT_EQ(RemoveMarcadores("<sen<send>d>"), "<send>");  // one pass, as written
  EXPECT_EQ(SubstituiTudo("a-b-c", "-", "--"), "a--b--c");
  EXPECT_EQ(SubstituiTudo("aaa", "aa", "b"), "ba");
  EXPECT_EQ(SubstituiTudo("abc", "", "x"), "abc");
  EXPECT_EQ(Divide("a;b;;c", ";"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Divide("", ";"), (std::vector<std::string>{""}));
  EXPECT_EQ(Divide("a;", ";"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(Divide("a||b", "||"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Base64Texto("Ação"), "QcOnw6Nv");
}

// CRLF, a lone LF and a lone CR each end a line, and a final terminator adds no line: "\r\n" gives
// one empty line, while "\n\r" is two terminators and gives "a" and "".
TEST(Rotinas, LinesAsAStringListTakesThem) {
  struct Caso {
    std::string texto;
    std::vector<std::string> linhas;
  };
  const std::vector<Caso> casos = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r\n\r\nc", {"a", "b", "", "c"}},
      {"\r\n", {""}},
      {"a\n\r", {"a", ""}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(DivideLinhas(c.texto), c.linhas);
  }
}

// A quoted field may hold the separator, a doubled quote stands for one quote, text after the
// closing quote is appended ("a,b" then x gives a,bx), and an unclosed quote makes the result
// nullopt.
TEST(Rotinas, DelimitedFieldsWithQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(CamposDelimitados("a;b;;c", ';'), (V{"a", "b", "", "c"}));
  EXPECT_EQ(CamposDelimitados("\"1 - SILVA; JOSE\";0", ';'), (V{"1 - SILVA; JOSE", "0"}));
  EXPECT_EQ(CamposDelimitados("\"a\"\"b\";c;", ';'), (V{"a\"b", "c", ""}));
  EXPECT_EQ(CamposDelimitados("\"a,b\"x,3", ','), (V{"a,bx", "3"}));
  EXPECT_EQ(CamposDelimitados("", ';'), (V{""}));
  EXPECT_EQ(CamposDelimitados("a;\"sem fim", ';'), std::nullopt);
}

TEST(Rotinas, FilesAndPrograms) {
  test::TempDir dir;
  std::ofstream(dir.Path() / "b.TXT") << "x";
  std::ofstream(dir.Path() / "a.txt") << "hello";
  std::ofstream(dir.Path() / "c.xml") << "";
  std::ofstream(dir.Path() / ".hidden.txt") << "";
  const std::string folder = dir.Path().string() + "/";
  // Each ;-separated pattern matches regardless of case, the result comes back in name order, and
  // .hidden.txt is not returned.
  EXPECT_EQ(ListaArquivos(folder + "*.txt;*.xml", 0x3F, false, false),
            (std::vector<std::string>{"a.txt", "b.TXT", "c.xml"}));
  EXPECT_EQ(Base64Arquivo(folder + "a.txt"), "aGVsbG8=");
  EXPECT_THROW(Base64Arquivo(folder + "missing"), std::exception);
  // Both a missing file and a system binary give an empty version.
  EXPECT_EQ(VersaoArquivo(folder + "missing.exe"), "");
  EXPECT_EQ(VersaoArquivo("/bin/true"), "");
  EXPECT_TRUE(ExecutaPrograma("touch \"" + folder + "made by run.txt\"", true));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "made by run.txt"));
  // ExecutaPrograma reports false when the program cannot be run.
  EXPECT_FALSE(ExecutaPrograma("/nonexistent/program", true));
  // Only a non-negative count is required; no process of that name needs to exist.
  EXPECT_GE(ContaProcessos("DB_TEST"), 0);
}

}  // namespace
}  // namespace qor::host
