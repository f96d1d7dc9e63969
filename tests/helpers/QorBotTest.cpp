// The robot runner against real robots: /bin/sh scripts written by each test and set as
// ROBOT_COMMAND, which record what they received and answer, answer late, hang or ignore SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ChildProcess.h"
#include "helpers/uStatusVisualTirel.h"
#include "host/Configuracao.h"
#include "host/Rotinas.h"
#include "platform/os/TempFolder.h"

namespace qor::helpers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kEsperaArquivo = 20s;  // bound of the waits for what a robot writes
constexpr auto kLimiteFolgado = 30s;  // a robot that answers does so long before this

std::vector<std::string> LinhasDe(const std::string& texto) {
  std::vector<std::string> linhas = host::Divide(texto, "\n");
  if (!linhas.empty() && linhas.back().empty()) linhas.pop_back();  // after the final break
  return linhas;
}

bool Vivo(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

class QorBot : public ::testing::Test {
 protected:
  void SetUp() override {
    host::DefinePastaPrograma(home_.Path());
    fs::create_directories(Registros());
  }
  // Whatever a test left running is ended, so no robot outlives its folder.
  void TearDown() override { FinalizaProcesso("qorbot", 5ms); }

  fs::path Registros() const { return home_.Path() / "registros"; }

  // An executable script named "qorbot" in `pasta`, set as ROBOT_COMMAND. "$R" is the folder
  // where it records what it received.
  fs::path Robo(const std::string& pasta, const std::string& corpo) {
    const fs::path programa =
        home_.Write(pasta + "/qorbot", "#!/bin/sh\nR='" + Registros().string() + "'\n" + corpo);
    fs::permissions(programa, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    UsaComando(programa.string());
    return programa;
  }
  void UsaComando(const std::string& comando) { home_.Write("ServidorQOR.ini", "[SERVER]\nROBOT_COMMAND=" + comando + "\n"); }

  // Records what it got, then answers with the content of $R/resposta.txt, written under another
  // name and renamed, as a robot does.
  fs::path RoboQueResponde(const std::string& pasta = "responde") {
    return Robo(pasta,
                "printf '%s\\n' \"$@\" > \"$R/argv.txt\"\n"
                "echo $$ > \"$R/pid.txt\"\n"
                "pwd > \"$R/pwd.txt\"\n"
                "readlink /proc/$$/fd/0 > \"$R/stdin.txt\"\n"
                "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$R/fds.txt\"\n"
                "cp \"$2\" \"$R/comando.txt\"\n"
                "d=$(dirname \"$2\"); b=$(basename \"$2\")\n"
                "cp \"$R/resposta.txt\" \"$d/answer.part\"\n"
                "mv \"$d/answer.part\" \"$d/result${b#command}\"\n");
  }

  std::string Registro(const std::string& nome) const {
    const fs::path arquivo = Registros() / nome;
    const auto prazo = std::chrono::steady_clock::now() + kEsperaArquivo;
    while (!fs::exists(arquivo) && std::chrono::steady_clock::now() < prazo) std::this_thread::sleep_for(10ms);
    return test::ReadWholeFile(arquivo);
  }
  int PidRegistrado() const { return std::stoi(Registro("pid.txt")); }

  // Waits (bounded) until no robot of ours runs under that name; the pid of the last one seen.
  static bool SemRobos() {
    const auto prazo = std::chrono::steady_clock::now() + kEsperaArquivo;
    while (ProcuraProcesso("qorbot") != -1) {
      if (std::chrono::steady_clock::now() > prazo) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string NaoEncontradoPrefixo() const {
    return "Arquivo não encontrado (" + (PastaQorBot() / "resultQCKaleoSocial").string();
  }

  os::test::TempFolder home_;
};

TEST_F(QorBot, TheAnswerIsTheResultsSecondNonEmptyLineUntrimmed) {
  struct Caso {
    std::string nome;
    std::string resposta;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {"text, empty line, text", "primeira\n\n  terceira linha \n", "  terceira linha "},
      {"CR LF breaks", "primeira\r\n\r\n\tterceira\r\n", "\tterceira"},
      {"blank lines first", "\n   \nprimeira\n\t\nsegunda\nterceira\n", "segunda"},
      {"no final break", "primeira\nsegunda", "segunda"},
      {"one line only", "só uma linha\n", ""},
      {"one non-empty line", "primeira\n\n   \n", ""},
      {"WIN1252 text", "primeira\nAdmiss\xE3o registrada\n", "Admissão registrada"},
      {"UTF-8 text", "primeira\nAdmissão registrada\n", "Admissão registrada"},
      {"UTF-8 with its mark", "\xEF\xBB\xBFprimeira\nsegunda\n", "segunda"},
  };
  RoboQueResponde();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    home_.Write("registros/resposta.txt", c.resposta);
    std::string resultado = "anterior";
    ExecutaQorBot("QCKaleoSocial.pas", "a^b^", resultado, 0, kLimiteFolgado);
    EXPECT_EQ(resultado, c.esperado);
  }
}

TEST_F(QorBot, TheRobotGetsItsModeAndTheCommandFileAndNothingElseOfOurs) {
  RoboQueResponde();
  home_.Write("registros/resposta.txt", "ok\n\nfeito\n");
  // A descriptor of ours without close-on-exec, also made our standard input: neither may reach
  // the robot.
  const fs::path marcador = home_.Write("marcador.txt", "x");
  const int descritor = ::open(marcador.c_str(), O_RDONLY);
  ASSERT_GE(descritor, 0);
  const int entradaOriginal = ::dup(STDIN_FILENO);
  ASSERT_GE(entradaOriginal, 0);
  ASSERT_EQ(::dup2(descritor, STDIN_FILENO), STDIN_FILENO);

  struct Caso {
    int modo;
    std::string opcao;
  };
  for (const Caso& c : {Caso{0, "/hide"}, Caso{1, "/browse"}, Caso{7, "/hide"}}) {
    SCOPED_TRACE(c.opcao);
    fs::remove_all(Registros());
    fs::create_directories(Registros());
    home_.Write("registros/resposta.txt", "ok\n\nfeito\n");
    std::string resultado;
    ExecutaQorBot("QCKaleoSocial.pas", "José^01/02/2024 00:00:00^123^456^", resultado, c.modo, kLimiteFolgado);
    EXPECT_EQ(resultado, "feito");

    const std::vector<std::string> argv = LinhasDe(Registro("argv.txt"));
    ASSERT_EQ(argv.size(), 2U);
    EXPECT_EQ(argv[0], c.opcao);
    const std::string prefixo = (PastaQorBot() / "commandQCKaleoSocial").string();
    ASSERT_THAT(argv[1], ::testing::StartsWith(prefixo));
    ASSERT_THAT(argv[1], ::testing::EndsWith(".txt"));
    const std::string token = argv[1].substr(prefixo.size(), argv[1].size() - prefixo.size() - 4);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
    EXPECT_LE(std::stoll(token), 2147483646);
    // The robot's text form: WIN1252, CR LF.
    EXPECT_EQ(Registro("comando.txt"), "QCKaleoSocial.pas\r\nJos\xE9^01/02/2024 00:00:00^123^456^\r\n");
    EXPECT_FALSE(fs::exists(PastaQorBot() / ("commandQCKaleoSocial" + token + ".tmp")));

    EXPECT_EQ(Registro("stdin.txt"), "/dev/null\n");
    EXPECT_THAT(Registro("fds.txt"), Not(HasSubstr(marcador.string())));
    EXPECT_EQ(fs::path(LinhasDe(Registro("pwd.txt"))[0]), fs::canonical(PastaQorBot()));

    // Once it ended it is reaped: no zombie is left behind.
    const int pid = PidRegistrado();
    EXPECT_TRUE(SemRobos());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  }
  ::dup2(entradaOriginal, STDIN_FILENO);
  ::close(entradaOriginal);
  ::close(descritor);
}

TEST_F(QorBot, NoResultWithinTheLimitGivesTheNotFoundText) {
  Robo("tarde", "printf '%s\\n' \"$@\" > \"$R/argv.txt\"\nsleep 30\nd=$(dirname \"$2\"); b=$(basename \"$2\")\n"
                "echo tarde > \"$d/result${b#command}\"\n");
  std::string resultado;
  ExecutaQorBot("QCKaleoSocial.pas", "x", resultado, 0, 300ms);
  const std::string comando = LinhasDe(Registro("argv.txt"))[1];
  const std::string resposta = (PastaQorBot() / ("result" + fs::path(comando).filename().string().substr(7))).string();
  EXPECT_EQ(resultado, "Arquivo não encontrado (" + resposta + ") ou tempo limite alcançado.");
  EXPECT_THAT(resultado, ::testing::StartsWith(NaoEncontradoPrefixo()));
  EXPECT_NE(ProcuraProcesso("qorbot"), -1);  // still running: ended by the next call or TearDown
}

TEST_F(QorBot, AHangingRobotIsEndedByTheNextCallWhileAnUnrelatedSameNamedProcessSurvives) {
  // A process of the same name that this process did not start as a robot.
  const fs::path outro = home_.Path() / "outro" / "qorbot";
  fs::create_directories(outro.parent_path());
  fs::copy_file("/bin/sleep", outro);
  test::PipedChild alheio({outro.string(), "60"}, false);
  ASSERT_TRUE(alheio.Running());
  EXPECT_EQ(ProcuraProcesso("qorbot"), -1);  // never among the robots we look at

  Robo("preso", "echo $$ > \"$R/pid.txt\"\nwhile :; do sleep 1; done\n");
  std::string resultado;
  ExecutaQorBot("QCKaleoSocial.pas", "x", resultado, 0, 200ms);
  EXPECT_THAT(resultado, ::testing::StartsWith(NaoEncontradoPrefixo()));
  const int preso = PidRegistrado();
  EXPECT_EQ(ProcuraProcesso("qorbot"), preso);
  EXPECT_EQ(ProcuraProcesso("QORBOT"), preso);  // letter case ignored
  EXPECT_EQ(ProcuraProcesso("qorbot.exe"), -1);

  fs::remove(Registros() / "pid.txt");
  RoboQueResponde();
  home_.Write("registros/resposta.txt", "1\n2\n");
  ExecutaQorBot("QCKaleoSocial.pas", "y", resultado, 0, kLimiteFolgado);
  EXPECT_EQ(resultado, "2");

  EXPECT_FALSE(Vivo(preso));  // ended and reaped before the new robot started
  EXPECT_TRUE(alheio.Running());
}

TEST_F(QorBot, ARobotIgnoringSigtermIsKilledAsALastResort) {
  Robo("teimoso", "trap '' TERM\necho $$ > \"$R/pid.txt\"\nwhile :; do sleep 0.1; done\n");
  std::string resultado;
  ExecutaQorBot("QCKaleoSocial.pas", "x", resultado, 0, 200ms);
  const int pid = PidRegistrado();
  ASSERT_TRUE(Vivo(pid));

  FinalizaProcesso("QorBot", 5ms);
  EXPECT_EQ(ProcuraProcesso("qorbot"), -1);
  EXPECT_FALSE(Vivo(pid));
}

TEST_F(QorBot, ARobotThatCannotStartGivesTheSystemsErrorText) {
  const fs::path semExecucao = home_.Write("sem-permissao/qorbot", "#!/bin/sh\nexit 0\n");
  fs::permissions(semExecucao, fs::perms::owner_read | fs::perms::owner_write);
  struct Caso {
    std::string nome;
    std::string comando;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {"missing", (home_.Path() / "nao-existe" / "qorbot").string(), std::strerror(ENOENT)},
      {"not executable", semExecucao.string(), std::strerror(EACCES)},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    UsaComando(c.comando);
    std::string resultado;
    ExecutaQorBot("QCKaleoSocial.pas", "x", resultado, 0, kLimiteFolgado);
    EXPECT_EQ(resultado, c.texto);
    EXPECT_EQ(ProcuraProcesso("qorbot"), -1);
  }
}

TEST_F(QorBot, TheDefaultRobotIsQorbotInTheRobotsFolder) {
  EXPECT_EQ(PastaQorBot(), home_.Path() / "qorbot/");
  const fs::path programa = home_.Write("qorbot/qorbot", "#!/bin/sh\nd=$(dirname \"$2\"); b=$(basename \"$2\")\n"
                                                         "printf 'a\\nb\\n' > \"$d/result${b#command}\"\n");
  fs::permissions(programa, fs::perms::owner_all);
  home_.Write("ServidorQOR.ini", "[SERVER]\n");
  std::string resultado;
  ExecutaQorBot("Outro.pas", "", resultado, 0, kLimiteFolgado);
  EXPECT_EQ(resultado, "b");
}

}  // namespace
}  // namespace qor::helpers
