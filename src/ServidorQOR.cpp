// servidorqor: the application server. Runs in the foreground; SIGTERM (the service stop) or
// SIGINT ends it, SIGHUP is only logged. "servidorqor hash-password" makes the login secrets of
// the settings file; "servidorqor --check-config" shows and checks the settings.
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "Version.h"
#include "host/CatalogoConfiguracao.h"
#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/Globais.h"
#include "host/Trabalhadores.h"
#include "host/uMain.h"
#include "methods/VersoesModulos.h"
#include "platform/db/Connection.h"
#include "platform/os/PasswordHash.h"
#include "platform/os/Processes.h"
#include "platform/os/ServiceNotify.h"
#include "platform/rpc/Server.h"
#include "remote/uServidorContainer.h"
#include "tasks/EmailTarefas.h"
#include "tasks/uThreadTarefas.h"
#include "web/uThreadESocialQualificacao.h"
#include "web/uThreadESocialQualificacaoKaleoSocial.h"
#include "web/uThreadFluvia.h"
#include "web/uThreadKaleo.h"
#include "web/uThreadPlexa.h"

namespace {

constexpr const char* kDescricao =
    "servidorqor - application server of the accounting, payroll and tax suite.\n"
    "Checks its folder and the Firebird server, opens the suite's database with the settings of\n"
    "\"ServidorQOR.ini\" in the program folder, serves clients over TCP (\"PORT\", default 211) and\n"
    "HTTP (\"HTTP_PORT\", default 8080), keeps \"logerr.xml\", \"cdsactive.xml\" and \"infos.xml\"\n"
    "there, and runs until SIGTERM or SIGINT.";

// Reads a password on standard input (one line, without echo on a terminal) and prints the value
// to store in the [AUTH] section.
int HashPassword() {
  const bool terminal = isatty(STDIN_FILENO);
  termios antes{};
  if (terminal) {
    std::fprintf(stderr, "Password: ");
    tcgetattr(STDIN_FILENO, &antes);
    termios semEco = antes;
    semEco.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &semEco);
  }
  std::string senha;
  std::getline(std::cin, senha);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &antes);
    std::fprintf(stderr, "\n");
  }
  if (!senha.empty() && senha.back() == '\r') senha.pop_back();
  if (senha.empty()) {
    std::fprintf(stderr, "servidorqor: hash-password: no password on standard input\n");
    return 1;
  }
  std::printf("%s\n", qor::os::HashPassword(senha).c_str());
  return 0;
}

// Command-line mistakes: standard error only (nothing has started yet).
void Imprime(const std::string& linha) { std::fprintf(stderr, "servidorqor: %s\n", linha.c_str()); }

// The start, the stop and their failures: syslog (so the journal) and standard error, never the
// console's "logerr.xml".
void Informa(const std::string& linha) { qor::host::LogSistema(linha, 4); }

// Ends the process once nothing may attach any more: the global connection closes before the
// database client shuts down. Sessions and workers end with the process; static destructors
// would race them.
[[noreturn]] void Termina(int codigo) {
  using namespace qor;
  {
    std::lock_guard lock(host::MutexServidor);
    if (host::ConexaoGlobal) host::ConexaoGlobal->Close();
  }
  db::Shutdown();
  std::fflush(nullptr);
  std::_Exit(codigo);
}

[[noreturn]] void AoTerminar() {
  // An exception no thread caught: log it before the process ends.
  std::string texto = "exceção não tratada";
  if (auto atual = std::current_exception()) {
    try {
      std::rethrow_exception(atual);
    } catch (const std::exception& e) {
      texto = e.what();
    } catch (...) {
      // Not a standard exception: the generic text stays.
    }
  }
  try {
    qor::host::Servico().ApplicationEvents1Exception(texto);
  } catch (...) {
    // The log itself failed; the process ends anyway.
  }
  std::abort();
}

int Executa() {
  using namespace qor;
  // Signals are taken by sigwait below, never by whatever thread they would land on.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  // The usual "reload" of a daemon: the settings are read afresh on every use anyway, so it only
  // has to be taken rather than end the process.
  sigaddset(&sinais, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
  std::set_terminate(AoTerminar);
  os::RaiseOpenFilesLimit();

  auto& servico = host::Servico();
  servico.DefineIniciarServidor(remote::IniciarContainer);
  // The background workers the first session's main module starts.
  tasks::DefineEnviaEmails(tasks::EnviaEmails);
  tasks::RegistraThreadTarefas();
  web::RegistraThreadFluvia();
  web::RegistraThreadKaleo();
  web::RegistraThreadPlexa(methods::VersoesModulos);
  web::RegistraThreadESocialQualificacao();
  web::RegistraThreadESocialQualificacaoKaleoSocial();
  // Large answers are built and freed on the calls' worker threads; with a heap per thread, each
  // would keep their pages for good. Before any thread runs, so that none has made a heap yet.
  if (const int heaps = host::LeIniPrograma().LeInteiro("SERVER", "HEAP_ARENAS", 2);
      heaps > 0 && !os::LimitHeaps(heaps))
    host::LogSistema(fmt::format("HEAP_ARENAS={} not applied: the C library refused it", heaps), 2);
  Informa(fmt::format("{} starting; program folder {}", QOR_VERSION, host::PastaPrograma()));
  if (!servico.ServiceStart()) {
    // Not ready, and a failure status, so that systemd's Restart=on-failure tries again.
    host::LogSistema("not started: " + servico.MotivoFalha(), 1);
    Termina(1);
  }
  const rpc::Server& servidor = *remote::ContainerAtual()->Servidor();
  os::NotifyServiceManager(fmt::format("READY=1\nSTATUS=Serving on TCP port {}, HTTP port {}", servidor.TcpPort(),
                                       servidor.HttpPort()));
  Informa(fmt::format("started; TCP on {} port {}, HTTP on port {}; status in {}infos.xml every second",
                      servidor.Config().bindAddress, servidor.TcpPort(), servidor.HttpPort(), host::PastaPrograma()));

  int sinal = 0;
  for (;;) {
    sigwait(&sinais, &sinal);
    if (sinal != SIGHUP) break;
    Informa("SIGHUP received; the settings are read afresh on every use, so there is nothing to reload");
  }
  bool parado = false;
  servico.ServiceStop(parado);
  os::NotifyServiceManager("STOPPING=1");
  Informa(fmt::format("{} received, stopping", sinal == SIGTERM ? "SIGTERM" : "SIGINT"));
  // Whatever may still open a database attachment ends before the database client shuts down:
  // the client takes two internal locks in one order on attach and in the other at shutdown, so
  // an attach racing db::Shutdown could hang the stop. First the monitor, then the transports
  // with their sessions (their calls and asynchronous executions end with them), then the workers.
  servico.ParaTimer();
  if (auto* container = remote::ContainerAtual(); container && container->Servidor()) {
    try {
      container->Servidor()->Stop();
    } catch (const std::exception& e) {
      host::MeuLogMessageSemExcecao(std::string("Erro ao parar o servidor: ") + e.what());
    }
  }
  host::ParaTrabalhadores();
  Informa("stopped");
  Termina(0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescricao, "servidorqor"};
  std::string home;
  app.add_option("--home", home,
                 "Program folder holding the settings, log and status files (default: the executable's folder)")
      ->type_name("DIR");
  app.set_version_flag("--version", std::string("servidorqor ") + QOR_VERSION);
  bool verificaConfiguracao = false;
  app.add_flag("--check-config", verificaConfiguracao,
               "Print the settings in effect (secrets masked) and every problem found in them; exit with 1 "
               "when there is one");
  auto* hash = app.add_subcommand("hash-password",
                                  "Read a password on standard input and print the value to store as MANAGER_PASSWORD "
                                  "or CLIENT_PASSWORD in section [AUTH] of ServidorQOR.ini");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with status 0; a mistake gets the usage and status 2, the
    // usual status of a command-line error.
    if (e.get_exit_code() == 0) return app.exit(e);
    Imprime(e.what());
    std::fprintf(stderr, "\n%s", app.help().c_str());
    return 2;
  }
  if (hash->parsed()) return HashPassword();
  // A renamed copy of the executable reads the INI file of its own name.
  qor::host::DefineNomePrograma(qor::host::NomeDoExecutavel(argc > 0 ? argv[0] : ""));

  if (!home.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(home, ec)) {
      Imprime(fmt::format("--home: \"{}\" is not a folder", home));
      return 2;
    }
    qor::host::DefinePastaPrograma(home);
  }
  if (verificaConfiguracao) return qor::host::VerificaConfiguracao(std::cout) == 0 ? 0 : 1;
  try {
    return Executa();
  } catch (const std::exception& e) {
    qor::host::LogSistema(std::string("not started: ") + e.what(), 1);
    return 1;
  }
}
