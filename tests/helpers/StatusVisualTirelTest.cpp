// The headless progress window, the character count, the date by mask and the package checksum.
#include "helpers/uStatusVisualTirel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/TempFolder.h"

namespace qor::helpers {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// The window reports through the function it is given, adding "Processando: " to each caption, and
// only when the caption differs from the one it already has. Progress bar fields are plain values
// that log nothing. After Finalize, captions and bar values still change and can be read back, but
// no further line is sent.
TEST(StatusVisualTirel, TextChangesAreLoggedOnceAndNotAfterFinalize) {
  std::vector<std::string> linhas;
  TfrStatusVisualTirel janela([&](std::string_view linha) { linhas.emplace_back(linha); });
  janela.lbPrimeiro.setCaption("Buscando dados...");
  janela.lbSegundo.setCaption("Aguardando retorno...");
  janela.lbSegundo.setCaption("Aguardando retorno...");  // unchanged: no line
  janela.lbTerceiro.setCaption("3 de 10");
  janela.pbGeral.Max = 120;
  janela.pbGeral.Position = 7;
  janela.Finalize();
  janela.lbPrimeiro.setCaption("depois");
  EXPECT_THAT(linhas, ElementsAre("Processando: Buscando dados...", "Processando: Aguardando retorno...",
                                  "Processando: 3 de 10"));
  EXPECT_EQ(janela.lbPrimeiro.Caption(), "depois");
  EXPECT_EQ(janela.pbGeral.Position, 7);
  EXPECT_EQ(janela.pbGeral.Max, 120);
}

// Storing a non-empty function makes the cancel button visible, and each click calls that
// function. Storing an empty one hides the button again, and a click then does nothing.
TEST(StatusVisualTirel, TheCancelProcedureShowsTheButtonAndIsCalledOnClick) {
  TfrStatusVisualTirel janela([](std::string_view) {});
  int chamadas = 0;
  janela.setFuncaoCancelar([&] { ++chamadas; });
  EXPECT_TRUE(janela.BotaoCancelarVisivel());
  janela.btnCancelarClick();
  EXPECT_EQ(chamadas, 1);

  janela.setFuncaoCancelar({});
  EXPECT_FALSE(janela.BotaoCancelarVisivel());
  janela.btnCancelarClick();  // nothing stored: nothing called
  EXPECT_EQ(chamadas, 1);
}

// The count is case-sensitive: 'Y' is not 'y'. Adjacent repeats each count, so "^^" adds two.
TEST(ContaCaractere, CountsEveryOccurrence) {
  EXPECT_EQ(ContaCaractere("dd/mm/yyyy", 'y'), 4);
  EXPECT_EQ(ContaCaractere("dd/mm/yyyy", '/'), 2);
  EXPECT_EQ(ContaCaractere("dd/mm/yyyy", 'Y'), 0);
  EXPECT_EQ(ContaCaractere("", 'a'), 0);
  EXPECT_EQ(ContaCaractere("a^b^^", '^'), 3);
}

// Each part's digits are read from the positions its letters hold in the mask, whatever the mask's
// letter case. A two-letter year is taken as written, so "23" stays year 23. Text beyond the
// mask's length is not read, as the "T10:00" case shows.
TEST(DataPorMascara, ReadsEachPartAtItsLettersOfTheMask) {
  struct Caso {
    std::string texto;
    std::string mascara;
    year_month_day data;
  };
  const std::vector<Caso> casos = {
      {"25/12/2024", "dd/mm/yyyy", 2024y / December / 25},
      {"25122024", "ddmmyyyy", 2024y / December / 25},
      {"20240229", "yyyymmdd", 2024y / February / 29},
      {"2023-07-05T10:00", "YYYY-MM-DD", 2023y / July / 5},  // mask in upper case; extra text ignored
      {"05.07.23", "dd.mm.yy", year(23) / July / 5},
      {"9999-12-31", "yyyy-mm-dd", 9999y / December / 31},
      {"0001-01-01", "yyyy-mm-dd", year(1) / January / 1},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto + " " + c.mascara);
    EXPECT_EQ(DataPorMascara(c.texto, c.mascara), c.data);
  }
}

// These cases are rejected as std::out_of_range rather than as malformed text: impossible calendar
// dates, years outside 1..9999, and numbers past 65535, including one with twenty digits.
TEST(DataPorMascara, ImpossibleDatesAndNumbersAbove65535AreRangeErrors) {
  struct Caso {
    std::string texto;
    std::string mascara;
  };
  const std::vector<Caso> casos = {
      {"29022023", "ddmmyyyy"},          // not a leap year
      {"31/04/2024", "dd/mm/yyyy"},      // April has 30 days
      {"01/13/2024", "dd/mm/yyyy"},      // month 13
      {"00/12/2024", "dd/mm/yyyy"},      // day 0
      {"01/00/2024", "dd/mm/yyyy"},      // month 0
      {"01/01/0000", "dd/mm/yyyy"},      // year 0
      {"01/01/10000", "dd/mm/yyyyy"},    // past 9999
      {"01/01/65536", "dd/mm/yyyyy"},    // past 65535
      {"01/01/99999999999999999999", "dd/mm/yyyyyyyyyyyyyyyyyyyy"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto + " " + c.mascara);
    EXPECT_THROW(DataPorMascara(c.texto, c.mascara), std::out_of_range);
  }
}

// The text is an argument error when a position under a mask letter holds something other than a
// digit (a letter, a blank or a sign), when the text is shorter than the mask, or when the mask
// has no year letters.
TEST(DataPorMascara, TextThatDoesNotFitTheMaskIsAnArgumentError) {
  struct Caso {
    std::string texto;
    std::string mascara;
  };
  const std::vector<Caso> casos = {
      {"2a/12/2024", "dd/mm/yyyy"},  // a letter
      {"25/12/20 4", "dd/mm/yyyy"},  // a blank
      {"25/+2/2024", "dd/mm/yyyy"},  // a sign
      {"25/12/24", "dd/mm/yyyy"},    // too short
      {"", "dd/mm/yyyy"},
      {"25/12", "dd/mm"},            // no year in the mask
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto + " " + c.mascara);
    EXPECT_THROW(DataPorMascara(c.texto, c.mascara), std::invalid_argument);
  }
}

// Each byte is added as an unsigned value to a running 32-bit sum. After a backtick or a 'p', the
// sum is xored with a fixed value, so the same bytes in another order give another result.
TEST(ChecksumArquivo, AddsEachByteAndXorsAfterBacktickAndP) {
  os::test::TempFolder pasta;
  struct Caso {
    std::string nome;
    std::string bytes;
    std::uint32_t soma;
  };
  const std::vector<Caso> casos = {
      {"vazio", "", 0},
      {"abc", "abc", 97 + 98 + 99},
      // 97; +96 = 193, ^12 = 205; +112 = 317, ^41 = 276
      {"crase-p", "a`p", 276},
      // 112 ^ 41 = 89; +96 = 185, ^12 = 181
      {"p-crase", "p`", 181},
      // 255 + 0 + 128 = 383
      {"binario", std::string("\xFF\x00\x80", 3), 383},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(ChecksumArquivo(pasta.Write(c.nome, c.bytes)), c.soma);
  }
}

// 4,112 full blocks make 16,842,752 bytes, so the last block holds only the remaining 258 bytes.
// Both the partial block and the carry past 2^32 must be handled to get 254.
TEST(ChecksumArquivo, WrapsAt32BitsAcrossBlocks) {
  os::test::TempFolder pasta;
  // 16,843,010 bytes of 255 sum to 4,294,967,550 = 2^32 + 254; they span 4,113 blocks of 4,096.
  const auto arquivo = pasta.Write("grande", std::string(16'843'010, '\xFF'));
  EXPECT_EQ(ChecksumArquivo(arquivo), 254U);
}

// A file that cannot be opened gives the same 0 as an empty file, so the checksum alone cannot
// tell them apart.
TEST(ChecksumArquivo, AFileThatCannotBeOpenedGivesZero) {
  os::test::TempFolder pasta;
  EXPECT_EQ(ChecksumArquivo(pasta.Path() / "nao-existe.zip"), 0U);
}

}  // namespace
}  // namespace qor::helpers
