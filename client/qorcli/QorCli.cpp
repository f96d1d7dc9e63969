// qorcli: calls servidorqor's methods and dataset providers from a shell. Results go to standard
// output as JSON (data packets as their XML); errors to standard error with exit code 1, usage
// errors with exit code 2.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "Version.h"
#include "platform/packet/DataPacket.h"
#include "qorclient/Client.h"

namespace {

namespace json = boost::json;

constexpr const char* kDescription =
    "qorcli - calls the methods and dataset providers of a servidorqor server over its TCP protocol.\n"
    "Logs in as --user with the password from the environment variable QOR_PASSWORD, or, when it is\n"
    "not set, asked on the terminal without echo (never an option: it would show in ps).";

constexpr const char* kFooter =
    "Environment:\n"
    "  QOR_PASSWORD  the password; when unset it is asked on the terminal (/dev/tty)\n"
    "  QOR_USER      the default of --user (else GerenciadorQOR)\n"
    "\n"
    "Output: call and script print the result array as JSON; providers a JSON array of names; fetch\n"
    "the data packet XML; apply the error count on one line, then the error packet XML when there\n"
    "are errors. Errors go to standard error; exit code 0 on success, 1 on a failure (the server's\n"
    "error text is printed as sent), 2 on a usage error.";

int Fail(const std::string& text) {
  std::fprintf(stderr, "qorcli: %s\n", text.c_str());
  return 1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open \"{}\"", path));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read \"{}\"", path));
  return s.str();
}

// The terminal state to restore if the prompt is interrupted: echo must not stay off.
int gTty = -1;
termios gSaved{};

extern "C" void RestoreTerminal(int sig) {
  tcsetattr(gTty, TCSAFLUSH, &gSaved);
  const char nl = '\n';
  (void)!write(gTty, &nl, 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Asks for the password on the controlling terminal with echo off. Reads the terminal itself, not
// standard input, so that piped input cannot supply it by accident.
std::optional<std::string> PromptPassword(const std::string& prompt) {
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return std::nullopt;
  termios saved{};
  if (tcgetattr(tty, &saved) != 0) {
    close(tty);
    return std::nullopt;
  }
  gTty = tty;
  gSaved = saved;
  auto oldInt = std::signal(SIGINT, RestoreTerminal);
  auto oldTerm = std::signal(SIGTERM, RestoreTerminal);
  auto oldHup = std::signal(SIGHUP, RestoreTerminal);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  (void)!write(tty, prompt.data(), prompt.size());
  tcsetattr(tty, TCSAFLUSH, &quiet);
  std::string line;
  bool ended = false;
  char c;
  while (true) {
    const ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input: what was typed is the password
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    line += c;
  }
  tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!write(tty, "\n", 1);
  std::signal(SIGINT, oldInt);
  std::signal(SIGTERM, oldTerm);
  std::signal(SIGHUP, oldHup);
  gTty = -1;
  close(tty);
  if (!ended && line.empty()) return std::nullopt;
  return line;
}

// An argument of `call`: JSON when it reads as JSON, else the text as a string, so that plain
// words need no quoting.
json::value Argument(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return json::string(text);
  return v;
}

struct Settings {
  std::string host = "127.0.0.1";
  int port = 211;
  std::string user;
  bool tls = false;
  std::string ca;
  double timeoutSeconds = 300;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "qorcli"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("qorcli ") + QOR_VERSION);
  app.require_subcommand(1);

  Settings s;
  if (const char* u = std::getenv("QOR_USER"); u && *u) s.user = u;
  else s.user = "GerenciadorQOR";
  app.add_option("--host", s.host, "Server host name or address")->capture_default_str()->type_name("H");
  app.add_option("--port", s.port, "Server TCP port")->capture_default_str()->check(CLI::Range(1, 65535))->type_name("P");
  app.add_option("--user", s.user, "User to log in as (default: $QOR_USER, else GerenciadorQOR)")->type_name("U");
  app.add_flag("--tls", s.tls, "Connect with TLS");
  app.add_option("--ca", s.ca,
                 "Check the server's certificate against these PEM authorities and its\n"
                 "name against --host (implies --tls; with --tls alone it is not checked)")
      ->check(CLI::ExistingFile)
      ->type_name("FILE");
  app.add_option("--timeout", s.timeoutSeconds, "Seconds each call may take")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0))
      ->type_name("SECONDS");

  std::string className, method, provider, file, sql;
  std::vector<std::string> rawArgs;
  int count = -1, maxErrors = 0;

  auto* call = app.add_subcommand("call", "Call CLASS.METHOD and print its result array as JSON");
  call->add_option("CLASS", className, "Server class")->required();
  call->add_option("METHOD", method, "Method")->required();
  // The parameters are taken as they stand: the parser's own list syntax would split "[a, b]".
  call->allow_extras();
  call->footer(
      "JSON-ARG...: parameters in order, each read as JSON (42, true, null, [1,2], '\"text\"');\n"
      "one that is not valid JSON is sent as a string. After --, every\n"
      "argument is a parameter, even one that starts with a dash");

  auto* providers = app.add_subcommand("providers", "List the dataset providers of CLASS (JSON array)");
  providers->add_option("CLASS", className, "Server class")->required();

  auto* fetch = app.add_subcommand("fetch", "Open PROVIDER of CLASS and print its data packet XML");
  fetch->add_option("CLASS", className, "Server class")->required();
  fetch->add_option("PROVIDER", provider, "Dataset provider")->required();
  fetch->add_option("--sql", sql, "SQL to run instead of the provider's own")->type_name("TEXT");
  fetch->add_option("--count", count, "Rows to fetch; -1 for all")->capture_default_str()->type_name("N");

  auto* apply = app.add_subcommand("apply", "Apply the delta packet in DELTA_FILE through PROVIDER of CLASS");
  apply->add_option("CLASS", className, "Server class")->required();
  apply->add_option("PROVIDER", provider, "Dataset provider")->required();
  apply->add_option("DELTA_FILE", file, "Data packet XML whose rows carry RowState")
      ->required()
      ->check(CLI::ExistingFile);
  apply->add_option("--max-errors", maxErrors, "Failed rows tolerated before the server stops; -1 for no limit")
      ->capture_default_str()
      ->type_name("N");

  auto* script = app.add_subcommand("script", "Run the SQL script in FILE on the server (TQORMetodos.Executa_Script)");
  script->add_option("FILE", file, "Script file (UTF-8)")->required()->check(CLI::ExistingFile);

  // Everything after "--" is a call argument, even one that looks like an option. The parser
  // handles "--" only before the first of them, so the tail is split off here.
  std::vector<std::string> tail;
  int parsedArgc = argc;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--") continue;
    bool afterCall = false;
    for (int j = 1; j < i; ++j) afterCall = afterCall || std::string_view(argv[j]) == "call";
    if (afterCall) {
      tail.assign(argv + i + 1, argv + argc);
      parsedArgc = i;
    }
    break;
  }

  try {
    app.parse(parsedArgc, argv);
    rawArgs = call->remaining();
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  try {
    // Files first: a missing or malformed one should not cost a password prompt.
    std::optional<qor::packet::Table> delta;
    std::string scriptText;
    if (apply->parsed()) delta = qor::packet::ReadXml(ReadFile(file));
    if (script->parsed()) scriptText = ReadFile(file);

    std::string password;
    if (const char* p = std::getenv("QOR_PASSWORD")) {
      password = p;
    } else {
      auto typed = PromptPassword(fmt::format("Password for {} at {}:{}: ", s.user, s.host, s.port));
      if (!typed) return Fail("no password: set QOR_PASSWORD, or run qorcli on a terminal to be asked for it");
      password = *typed;
    }

    qor::client::ConnectOptions options;
    options.tls = s.tls || !s.ca.empty();
    options.caFile = s.ca;
    options.callTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(s.timeoutSeconds * 1000));
    qor::client::Client client;
    client.Connect(s.host, static_cast<std::uint16_t>(s.port), options);
    client.Login(s.user, password, client.DefaultProperties(s.user));

    if (call->parsed()) {
      json::array params;
      for (const auto& a : rawArgs) params.push_back(Argument(a));
      for (const auto& a : tail) params.push_back(Argument(a));
      std::cout << json::serialize(client.Call(className, method, std::move(params))) << '\n';
    } else if (providers->parsed()) {
      json::array names;
      for (auto& n : client.ProviderNames(className)) names.emplace_back(n);
      std::cout << json::serialize(names) << '\n';
    } else if (fetch->parsed()) {
      std::cout << qor::packet::WriteXml(client.GetRecords(className, provider, count, sql)) << '\n';
    } else if (apply->parsed()) {
      const auto r = client.ApplyUpdates(className, provider, *delta, maxErrors);
      std::cout << r.errorCount << '\n';
      if (r.errorCount > 0 || r.errors.RowCount() > 0) std::cout << qor::packet::WriteXml(r.errors) << '\n';
    } else if (script->parsed()) {
      std::cout << json::serialize(client.Call("TQORMetodos", "Executa_Script", json::array{json::string(scriptText)}))
                << '\n';
    }
    client.Close();
    std::cout.flush();
    if (!std::cout) return Fail("cannot write the output");
    return 0;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
