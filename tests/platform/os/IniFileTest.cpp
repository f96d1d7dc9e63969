// Looking values up in INI files written the way Windows tools and administrators write them.
#include "platform/os/IniFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/os/TempFolder.h"

namespace qor::os {
namespace {

// 600 characters, long enough to show that values come back whole.
const std::string kLongValue(600, 'x');

// CRLF line ends and a UTF-8 BOM right before the first section, as Windows text editors save it.
std::string SampleIni() {
  // The table's expectations rest on this text: the first "Porta" in [Geral] wins over "porta" and
  // over "Porta=1111" in the repeated [geral], yet a key found only in the repeated section is
  // still returned. ';' after a value stays part of it, and a line without '=' is skipped.
  return "\xEF\xBB\xBF[Geral]\r\n"
         "; Comentada=1\r\n"
         ";Comentada2=1\r\n"
         "#Cerquilha=2\r\n"
         "Porta = 3050\r\n"
         "porta = 9999\r\n"
         "Vazio =\r\n"
         "   Recuado = sim\r\n"
         "Caminho = /dados/empresa ; parte do valor\r\n"
         "Espacos =    valor com espacos   \t\r\n"
         "Longo=" + kLongValue + "\r\n"
         "Igual=a=b\r\n"
         "linha sem igual\r\n"
         "Depois=ok\r\n"
         "\r\n"
         "[Banco de Dados]\r\n"
         "Servidor=localhost\r\n"
         "[geral]\r\n"
         "Porta=1111\r\n"
         "SoNaRepetida=x\r\n"
         "[Outra]\r\n"
         "Chave=outra\r\n";
}

// A nullopt expected value means the key is absent, while "" means it is present with an empty
// value, as for "Vazio".
struct LookupCase {
  const char* name;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

// gtest uses this overload to print a case in failure messages, showing the section and key looked
// up.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << "[" << c.section << "] " << c.key; }

class IniLookup : public ::testing::TestWithParam<LookupCase> {};

// The file reader and the text reader must agree on every case.
TEST_P(IniLookup, FindsTheValueWindowsWould) {
  test::TempFolder folder;
  const auto file = folder.Write("servidor.ini", SampleIni());
  const LookupCase& c = GetParam();
  EXPECT_EQ(ReadIniValue(file, c.section, c.key), c.expected);
  EXPECT_EQ(ReadIniValueFromText(SampleIni(), c.section, c.key), c.expected) << "from text";
}

// Each case's name becomes the test name suffix through the last argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniLookup,
    ::testing::Values(LookupCase{"plain", "Geral", "Porta", "3050"},
                      LookupCase{"names_ignore_case", "GERAL", "pOrTa", "3050"},
                      LookupCase{"first_section_after_bom", "geral", "Caminho", "/dados/empresa ; parte do valor"},
                      LookupCase{"empty_value_is_present", "Geral", "Vazio", ""},
                      LookupCase{"indented_key_is_a_key", "Geral", "Recuado", "sim"},
                      LookupCase{"value_trimmed", "Geral", "Espacos", "valor com espacos"},
                      LookupCase{"long_value_not_cut", "Geral", "Longo", kLongValue},
                      LookupCase{"first_equals_splits", "Geral", "Igual", "a=b"},
                      LookupCase{"after_malformed_line", "Geral", "Depois", "ok"},
                      LookupCase{"semicolon_comment", "Geral", "Comentada", std::nullopt},
                      LookupCase{"semicolon_comment_no_blank", "Geral", "Comentada2", std::nullopt},
                      LookupCase{"commented_key_as_written", "Geral", ";Comentada2", std::nullopt},
                      LookupCase{"hash_comment", "Geral", "Cerquilha", std::nullopt},
                      LookupCase{"missing_key", "Geral", "Ausente", std::nullopt},
                      LookupCase{"missing_section", "Inexistente", "Porta", std::nullopt},
                      LookupCase{"section_with_blanks", "banco de dados", "SERVIDOR", "localhost"},
                      LookupCase{"key_of_other_section", "Outra", "Porta", std::nullopt},
                      LookupCase{"key_only_in_repeated_section", "Geral", "SoNaRepetida", "x"},
                      LookupCase{"last_section", "Outra", "Chave", "outra"},
                      LookupCase{"empty_key_name", "Geral", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, MissingFileGivesNothing) {
  test::TempFolder folder;
  EXPECT_EQ(ReadIniValue(folder.Path() / "nao-existe.ini", "Geral", "Porta"), std::nullopt);
}

// A folder path gives nullopt rather than throwing.
TEST(IniFile, FolderInsteadOfFileGivesNothing) {
  test::TempFolder folder;
  EXPECT_EQ(ReadIniValue(folder.Path(), "Geral", "Porta"), std::nullopt);
}

TEST(IniFile, EmptyFileGivesNothing) {
  test::TempFolder folder;
  EXPECT_EQ(ReadIniValue(folder.Write("vazio.ini", ""), "Geral", "Porta"), std::nullopt);
}

// Each read goes back to the file: a rewrite is seen at once, and a removed file gives nullopt.
TEST(IniFile, EditsAreSeenByTheNextRead) {
  test::TempFolder folder;
  const auto file = folder.Write("servidor.ini", "[Geral]\nPorta=3050\n");
  ASSERT_EQ(ReadIniValue(file, "Geral", "Porta"), "3050");
  folder.Write("servidor.ini", "[Geral]\nPorta=3051\n");
  EXPECT_EQ(ReadIniValue(file, "Geral", "Porta"), "3051");
  std::filesystem::remove(file);
  EXPECT_EQ(ReadIniValue(file, "Geral", "Porta"), std::nullopt);
}

// LF-only line ends, no BOM and no newline after the last value; lookups still ignore case in both
// section and key names.
TEST(IniFile, LfOnlyFileWithoutBom) {
  test::TempFolder folder;
  const auto file = folder.Write("unix.ini", "[A]\nk=1\n[B]\nk=2");
  EXPECT_EQ(ReadIniValue(file, "A", "k"), "1");
  EXPECT_EQ(ReadIniValue(file, "b", "K"), "2");
}

}  // namespace
}  // namespace qor::os
