// The base of the outside-service workers: cycles on an injected clock, the real thread at the
// lowest priority going on past a failed cycle and stopping promptly, and the fixed formats.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "host/Configuracao.h"
#include "web/TrabalhadorWeb.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

class Contador : public web::TTrabalhadorWeb {
 public:
  using TTrabalhadorWeb::TTrabalhadorWeb;
  ~Contador() override { Para(); }
  void Ciclo() override {
    prioridade = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    ++ciclos;
    horas.push_back(Agora());
    if (ciclos == 1 && falhaNoPrimeiro) throw std::runtime_error("falha simulada");
    // Sleeping between two steps of a cycle, as the workers do between retries.
    Dorme(1s);
  }
  std::atomic<int> ciclos{0};
  std::atomic<int> prioridade{0};
  std::vector<web::Relogio::time_point> horas;
  bool falhaNoPrimeiro = false;
};

TEST(TrabalhadorWeb, ACycleRunsOnTheTestsClock) {
  web::Relogio::time_point agora{};
  web::TTrabalhadorWeb::Tempo tempo{[&] { return agora; }, [&](std::chrono::milliseconds d) { agora += d; }};
  Contador w("Teste", 30s, tempo);
  w.Ciclo();
  w.Ciclo();
  ASSERT_EQ(w.horas.size(), 2u);
  EXPECT_EQ(w.horas[1] - w.horas[0], 1s);  // the injected sleep moved the clock
  EXPECT_TRUE(w.Finished());  // no thread was started
}

TEST(TrabalhadorWeb, TheThreadRunsAtTheLowestPriorityPastAFailureAndStopsPromptly) {
  TempDir home;
  host::DefinePastaPrograma(home.Path());
  Contador w("Teste", 10ms);
  w.falhaNoPrimeiro = true;
  w.Inicia();
  for (int i = 0; i < 500 && w.ciclos < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(w.ciclos, 3) << "a failed cycle ended the worker";
  EXPECT_EQ(w.prioridade, 19);
  // The stop wakes the worker in its sleep.
  const auto inicio = std::chrono::steady_clock::now();
  w.Terminate();
  w.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 900ms);
  EXPECT_TRUE(w.Finished());
  std::ifstream in(home.Path() / "logerr.xml");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("falha simulada"), std::string::npos);
}

TEST(TrabalhadorWeb, FixedBrazilianFormatsAndWindowsText) {
  std::setlocale(LC_ALL, "C.UTF-8");
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 7;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  const auto t = web::Relogio::from_time_t(std::mktime(&tm));
  EXPECT_EQ(web::DataBR(t), "29/02/2024");
  EXPECT_EQ(web::HoraBR(t), "07:05:09");
  EXPECT_EQ(web::DecimalBR(1234.5, 2), "1234,50");
  EXPECT_EQ(web::DecimalBR(-0.125, 1), "-0,1");

  TempDir dir;
  const std::string arquivo = (dir.Path() / "texto.txt").string();
  web::GravaTextoWin1252(arquivo, "São João – 5 €");
  std::ifstream in(arquivo, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "S\xE3o Jo\xE3o \x96 5 \x80");
  EXPECT_EQ(web::LeTextoWin1252(arquivo), "São João – 5 €");
  EXPECT_THROW(web::LeTextoWin1252((dir.Path() / "nao-existe.txt").string()), std::runtime_error);
}

}  // namespace
}  // namespace qor::test
