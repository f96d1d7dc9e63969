// servidorqor: the application server. Runs in the foreground; SIGTERM or SIGINT stops it.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "Version.h"
#include "host/Configuracao.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"

namespace {

constexpr const char* kDescricao =
    "servidorqor - application server of the accounting, payroll and tax suite.\n"
    "Opens the suite's Firebird database with the settings of \"ServidorQOR.ini\" in the program\n"
    "folder and runs until SIGTERM or SIGINT. This build does not accept clients yet: the TCP and\n"
    "HTTP transports come in a later version.";

// Opens the global connection, logs the engine version, then waits for a stop signal; returns 1
// when the database cannot be opened and 0 after a signal.
int Executa() {
  using namespace qor;
  db::Connection conexaoGlobal;
  const db::ConnectParams params = host::TUtilitarioServidorQOR::ParametrosConexao();
  std::cerr << fmt::format("servidorqor {}: program folder {}\n", QOR_VERSION, host::PastaPrograma());
  std::cerr << fmt::format("servidorqor: connecting to database {}\n", params.database);
  try {
    host::TUtilitarioServidorQOR::ConnectDB(conexaoGlobal);
  } catch (const std::exception& e) {
    std::cerr << fmt::format("servidorqor: cannot open the database: {}\n", e.what());
    return 1;
  }
  auto tr = conexaoGlobal.StartTransaction();
  // Read only for the startup log line below.
  auto cursor = tr.Query(
      "select RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') as VERSAO_FIREBIRD from rdb$database");
  cursor.Next();
  const std::string versao = cursor.GetString(0);
  cursor.Close();
  tr.Commit();
  std::cerr << fmt::format("servidorqor: connected (Firebird {}). Client transports are not built "
                           "yet; waiting for SIGTERM or SIGINT.\n", versao);

  // The signals are blocked before sigwait so they stay pending for it instead of taking their
  // default action, which would end the process without closing the connection.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  std::cerr << fmt::format("servidorqor: {} received, stopping\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  conexaoGlobal.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescricao, "servidorqor"};
  std::string home;
  app.add_option("--home", home,
                 "Program folder holding the settings and status files (default: the executable's folder)")
      ->type_name("DIR");
  app.set_version_flag("--version", std::string("servidorqor ") + QOR_VERSION);
  // CLI11_PARSE returns from main by itself for --help, --version or an invalid option.
  CLI11_PARSE(app, argc, argv);

  // An empty --home keeps the default folder; a path that is not a directory exits with 2, apart
  // from the 1 used for runtime failures.
  if (!home.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(home, ec)) {
      std::cerr << fmt::format("servidorqor: --home: \"{}\" is not a folder\n", home);
      return 2;
    }
    qor::host::DefinePastaPrograma(home);
  }
  // Catches what Executa does not handle itself, such as a failed query or transaction after
  // connecting.
  try {
    return Executa();
  } catch (const std::exception& e) {
    std::cerr << fmt::format("servidorqor: {}\n", e.what());
    return 1;
  }
}
