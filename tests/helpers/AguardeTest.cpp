// The headless wait window: its moments as log lines, and the transfer percentage in 64 bits
// logged once per change.
#include "helpers/uAguarde.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qor::helpers {
namespace {

using ::testing::ElementsAre;

// Collects every line the window logs. Registro hands out a callback that captures this, so the
// Linhas must outlive the TAguarde that uses it.
struct Linhas {
  std::vector<std::string> texto;
  TAguarde::TRegistro Registro() {
    return [this](std::string_view linha) { texto.emplace_back(linha); };
  }
  // Counts the progress lines, which are the only lines that contain '%'.
  int ComPorcento() const {
    int total = 0;
    for (const auto& l : texto) total += l.find('%') != std::string::npos ? 1 : 0;
    return total;
  }
};

TEST(Aguarde, CreationStatusAndTransferMomentsBecomeLines) {
  Linhas linhas;
  TAguarde aguarde(linhas.Registro());
  aguarde.setStatus("Baixando md5.bin");
  aguarde.IdHTTPStatus("Conectado");
  aguarde.IdHTTPWorkBegin(TWorkMode::wmRead, 200);
  aguarde.IdHTTPWork(TWorkMode::wmRead, 50);
  aguarde.IdHTTPWorkEnd(TWorkMode::wmRead);
  // The constructor's own line comes first. 50 of 200 bytes gives 50*100/200 = 25%.
  EXPECT_THAT(linhas.texto, ElementsAre("Aguarde: Aguarde...", "Aguarde: Baixando md5.bin", "Aguarde: Conectado",
                                        "Aguarde: início do recebimento de 200 bytes", "Aguarde: 25% do recebimento",
                                        "Aguarde: fim do recebimento"));
  EXPECT_EQ(aguarde.Status(), "Baixando md5.bin");
  EXPECT_EQ(aguarde.Max(), 200);
  EXPECT_EQ(aguarde.Posicao(), 25);
}

TEST(Aguarde, PositionIsCountTimes100DivMaxIn64Bits) {
  struct Caso {
    std::int64_t max;
    std::int64_t contagem;
    int posicao;
  };
  // The position is contagem*100/max in 64 bits, truncated. For example,
  // 4,294,967,296*100/12,884,901,888 = 33.3, which gives 33, and 300/7 = 42.9, which gives 42.
  const std::vector<Caso> casos = {
      {5'000'000'000, 2'500'000'000, 50},           // both past 2^32
      {3'000'000'000, 2'999'999'999, 99},           // past 2^31: a 32-bit size would be negative
      {3'000'000'000, 3'000'000'000, 100},
      {12'884'901'888, 4'294'967'296, 33},          // div, not rounding
      {7, 3, 42},
      {1, 1, 100},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.contagem) + " of " + std::to_string(c.max));
    Linhas linhas;
    TAguarde aguarde(linhas.Registro());
    aguarde.IdHTTPWorkBegin(TWorkMode::wmRead, c.max);
    aguarde.IdHTTPWork(TWorkMode::wmRead, c.contagem);
    EXPECT_EQ(aguarde.Posicao(), c.posicao);
    EXPECT_EQ(linhas.texto.back(), "Aguarde: " + std::to_string(c.posicao) + "% do recebimento");
  }
}

TEST(Aguarde, NoSizeOrNoBytesLeavesThePositionAndLogsNothing) {
  Linhas linhas;
  TAguarde aguarde(linhas.Registro());
  aguarde.IdHTTPWorkBegin(TWorkMode::wmRead, 1000);
  aguarde.IdHTTPWork(TWorkMode::wmRead, 500);
  ASSERT_EQ(aguarde.Posicao(), 50);
  // A count of zero or below leaves the position where it was and logs nothing.
  aguarde.IdHTTPWork(TWorkMode::wmRead, 0);
  aguarde.IdHTTPWork(TWorkMode::wmRead, -5);
  EXPECT_EQ(aguarde.Posicao(), 50);
  aguarde.IdHTTPWorkBegin(TWorkMode::wmWrite, 0);  // size unknown
  aguarde.IdHTTPWork(TWorkMode::wmWrite, 700);
  // A size of 0 resets the position to 0 and no percentage is logged, so the 50% line is the only
  // one with '%'.
  EXPECT_EQ(aguarde.Posicao(), 0);
  EXPECT_EQ(linhas.ComPorcento(), 1);
}

TEST(Aguarde, EachPercentageIsLoggedOnceHoweverManyBytesArrive) {
  Linhas linhas;
  TAguarde aguarde(linhas.Registro());
  const std::int64_t tamanho = 3'000'000'000;
  aguarde.IdHTTPWorkBegin(TWorkMode::wmRead, tamanho);
  // The first call gives 1,000,000*100/3,000,000,000 = 0%, and each new percent comes every 30
  // calls. That makes 101 distinct values, each logged once.
  for (std::int64_t lido = 1'000'000; lido <= tamanho; lido += 1'000'000) aguarde.IdHTTPWork(TWorkMode::wmRead, lido);
  EXPECT_EQ(linhas.ComPorcento(), 101);  // 0% to 100%, 3,000 calls
  EXPECT_EQ(linhas.texto.back(), "Aguarde: 100% do recebimento");

  // A new transfer starts afresh: reaching 100% again is logged again, once.
  aguarde.IdHTTPWorkBegin(TWorkMode::wmRead, 10);
  aguarde.IdHTTPWork(TWorkMode::wmRead, 10);
  // Repeating 100% within the same transfer logs nothing more.
  aguarde.IdHTTPWork(TWorkMode::wmRead, 10);
  EXPECT_EQ(linhas.ComPorcento(), 102);
  EXPECT_EQ(linhas.texto.back(), "Aguarde: 100% do recebimento");
}

}  // namespace
}  // namespace qor::helpers
