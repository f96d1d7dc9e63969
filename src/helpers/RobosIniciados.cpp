// The record of started robots: posix_spawn, WNOHANG reaping, and the ending of our own robots.
// A pid is only signalled under the record's lock while waitpid has not yet reaped it, so it can
// never have been handed to an unrelated process in between.
#include "helpers/RobosIniciados.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "helpers/uStatusVisualTirel.h"
#include "host/EventLog.h"
#include "platform/os/AsciiText.h"

namespace qor::helpers {
namespace {

constexpr int kTentativasTerminar = 10;
constexpr auto kPassoEspera = std::chrono::milliseconds(10);

struct Robo {
  pid_t pid;
  std::string nome;
};

struct Registro {
  std::mutex trava;
  std::vector<Robo> robos;
};

Registro& Robos() {
  static Registro registro;
  return registro;
}

std::string Minusculas(std::string_view texto) {
  std::string resultado(texto);
  for (char& c : resultado) c = os::ToLowerAscii(c);
  return resultado;
}

// Drops the robots that ended (reaping them) or that are no longer our children. Under the lock.
void Colhe(std::vector<Robo>& robos) {
  std::erase_if(robos, [](const Robo& robo) {
    int estado = 0;
    pid_t colhido = 0;
    do {
      colhido = waitpid(robo.pid, &estado, WNOHANG);
    } while (colhido < 0 && errno == EINTR);
    return colhido == robo.pid || colhido < 0;
  });
}

// The robot and whatever it started in its group (a browser in "/browse" mode).
void Sinaliza(pid_t pid, int sinal) {
  if (kill(-pid, sinal) != 0) kill(pid, sinal);
}

bool Restam(std::string_view nome) {
  Registro& registro = Robos();
  const std::lock_guard trava(registro.trava);
  Colhe(registro.robos);
  return std::any_of(registro.robos.begin(), registro.robos.end(), [&](const Robo& r) { return r.nome == nome; });
}

// Every signal is reset to its default and none is blocked: a robot started from a server thread
// that blocks or ignores some must behave as one started from a terminal.
void PreparaAtributos(posix_spawnattr_t& atributos) {
  sigset_t nenhum;
  sigemptyset(&nenhum);
  sigset_t padrao;
  sigfillset(&padrao);
  sigdelset(&padrao, SIGKILL);
  sigdelset(&padrao, SIGSTOP);
  posix_spawnattr_setsigmask(&atributos, &nenhum);
  posix_spawnattr_setsigdefault(&atributos, &padrao);
  posix_spawnattr_setpgroup(&atributos, 0);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

}  // namespace

std::string NomeRobo(const std::filesystem::path& programa) { return Minusculas(programa.filename().string()); }

int IniciaRobo(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
               const std::filesystem::path& pasta, int& erro) {
  std::vector<std::string> textos{programa.string()};
  textos.insert(textos.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  for (std::string& texto : textos) argv.push_back(texto.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  PreparaAtributos(atributos);
  // Standard output and error stay the server's (the journal); nothing else of ours reaches it.
  erro = posix_spawn_file_actions_addopen(&acoes, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (erro == 0) erro = posix_spawn_file_actions_addclosefrom_np(&acoes, STDERR_FILENO + 1);
  if (erro == 0) erro = posix_spawn_file_actions_addchdir_np(&acoes, pasta.c_str());
  pid_t pid = -1;
  if (erro == 0) {
    Registro& registro = Robos();
    const std::lock_guard trava(registro.trava);
    erro = posix_spawn(&pid, argv[0], &acoes, &atributos, argv.data(), environ);
    if (erro == 0) registro.robos.push_back({pid, NomeRobo(programa)});
  }
  posix_spawnattr_destroy(&atributos);
  posix_spawn_file_actions_destroy(&acoes);
  return erro == 0 ? pid : -1;
}

void ColheRobos() {
  Registro& registro = Robos();
  const std::lock_guard trava(registro.trava);
  Colhe(registro.robos);
}

int ProcuraProcesso(std::string_view exeName) {
  const std::string nome = Minusculas(exeName);
  Registro& registro = Robos();
  const std::lock_guard trava(registro.trava);
  Colhe(registro.robos);
  const auto achado = std::find_if(registro.robos.rbegin(), registro.robos.rend(),
                                   [&](const Robo& robo) { return robo.nome == nome; });
  return achado == registro.robos.rend() ? -1 : achado->pid;
}

void FinalizaProcesso(std::string_view exeName, std::chrono::milliseconds espera) {
  const std::string nome = Minusculas(exeName);
  Registro& registro = Robos();
  for (int tentativa = 0; tentativa < kTentativasTerminar; ++tentativa) {
    {
      const std::lock_guard trava(registro.trava);
      Colhe(registro.robos);
      bool algum = false;
      for (const Robo& robo : registro.robos) {
        if (robo.nome != nome) continue;
        if (tentativa == 0) {
          host::LogDepuracao(fmt::format("Encerrando o robô {} (processo {}), ainda em execução.", robo.nome, robo.pid));
        }
        Sinaliza(robo.pid, SIGTERM);
        algum = true;
      }
      if (!algum) return;
    }
    const auto prazo = std::chrono::steady_clock::now() + espera;
    while (Restam(nome)) {
      const auto agora = std::chrono::steady_clock::now();
      if (agora >= prazo) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPassoEspera, prazo - agora));
    }
  }
  // Last resort for a robot that ignores SIGTERM.
  const std::lock_guard trava(registro.trava);
  Colhe(registro.robos);
  std::erase_if(registro.robos, [&](const Robo& robo) {
    if (robo.nome != nome) return false;
    host::LogDepuracao(fmt::format("O robô {} (processo {}) não terminou; encerrado com SIGKILL.", robo.nome, robo.pid));
    Sinaliza(robo.pid, SIGKILL);
    int estado = 0;
    while (waitpid(robo.pid, &estado, 0) < 0 && errno == EINTR) {
    }
    return true;
  });
}

}  // namespace qor::helpers
