// qorcli: calls servidorqor's methods and dataset providers from a shell. Results go to standard
// output (JSON; fetched rows as XML, aligned columns, CSV or JSON), errors to standard error; the
// exit code tells a server's error (1), a usage error (2), a connection failure (3) and a refused
// login (4) apart.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
#include "qorcli/Output.h"
#include "qorcli/ScriptFile.h"
#include "qorclient/Client.h"

namespace {

namespace json = boost::json;

constexpr const char* kDescription =
    "qorcli - calls the methods and dataset providers of a servidorqor server over its TCP protocol.\n"
    "Logs in as --user (else $QOR_USER, else the user asked on the terminal) with the password from\n"
    "the environment variable QOR_PASSWORD, or, when it is not set, asked on the terminal without echo\n"
    "(never an option: it would show in ps).";

constexpr const char* kFooter =
    "Environment:\n"
    "  QOR_HOST      the default of --host (else 127.0.0.1)\n"
    "  QOR_PORT      the default of --port (else 211)\n"
    "  QOR_USER      the default of --user; when neither is given the user is asked on the terminal\n"
    "                (/dev/tty), and without a terminal that is a usage error\n"
    "  QOR_PASSWORD  the password; when unset it is asked on the terminal (/dev/tty)\n"
    "  QOR_COMPRESS  1: as --compress; 0 or unset: frames are sent as they are\n"
    "\n"
    "Output: call prints the result array as JSON; providers a JSON array of names; fetch the rows in\n"
    "the --format chosen (default: the data packet XML); apply the error count on one line, then the\n"
    "error packet XML when there are errors; script prints nothing when the script ran. Errors go to\n"
    "standard error, the server's texts as it sent them.\n"
    "\n"
    "Script file: a JSON array of strings is sent as it stands. Otherwise the file is SQL split into\n"
    "statements: a statement ends at a line that ends with \";\" (the \";\" is dropped, so a \";\" inside\n"
    "a line does not split), blank lines between statements are skipped, a last statement without\n"
    "\";\" is still sent, and a first line \"--USAREXECUTEBLOCK;\" or \"--flagimportacaoconcorrentes\"\n"
    "is sent as the first element (the server's execute-block and file modes). The statements run\n"
    "in one transaction; the first that fails rolls them all back.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  the server reported an error (a call's error, a script's error text, rows an apply could\n"
    "     not write), or its answer could not be read or printed\n"
    "  2  usage error: bad option, QOR_PORT or QOR_COMPRESS, no user or password and no terminal to\n"
    "     ask on, an unreadable input file\n"
    "  3  connection failure: cannot connect, TLS failure, connection lost, time-out\n"
    "  4  the server refused the login";

enum ExitCode { kOk = 0, kServerError = 1, kUsage = 2, kConnection = 3, kRefused = 4 };

int Fail(const std::string& text, int code) {
  // The server's texts may end with their own line break (a script's error does).
  const bool ended = !text.empty() && text.back() == '\n';
  std::fprintf(stderr, "qorcli: %s%s", text.c_str(), ended ? "" : "\n");
  return code;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot be opened");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot be read");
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

// Asks on the controlling terminal, with echo off for a password. Reads the terminal itself, not
// standard input, so that piped input cannot supply it by accident. Nullopt without a terminal,
// or when nothing was typed before the input ended.
std::optional<std::string> PromptTerminal(const std::string& prompt, bool hidden) {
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
  termios mode = saved;
  if (hidden) mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  mode.c_lflag |= ICANON;
  (void)!write(tty, prompt.data(), prompt.size());
  tcsetattr(tty, TCSAFLUSH, &mode);
  std::string line;
  bool ended = false;
  char c;
  while (true) {
    const ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input: what was typed is the answer
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    line += c;
  }
  tcsetattr(tty, TCSAFLUSH, &saved);
  if (hidden) (void)!write(tty, "\n", 1);  // the Enter typed was not echoed
  std::signal(SIGINT, oldInt);
  std::signal(SIGTERM, oldTerm);
  std::signal(SIGHUP, oldHup);
  gTty = -1;
  close(tty);
  if (!ended && line.empty()) return std::nullopt;
  return line;
}

// A port number from 1 to 65535, written in decimal and nothing else.
std::optional<int> PortNumber(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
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
  bool compress = false;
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
  if (const char* h = std::getenv("QOR_HOST"); h && *h) s.host = h;
  // A bad QOR_PORT counts only where it would be used: --port given overrides it.
  std::optional<std::string> badEnvPort;
  if (const char* p = std::getenv("QOR_PORT"); p && *p) {
    if (const auto port = PortNumber(p)) s.port = *port;
    else badEnvPort = p;
  }
  if (const char* u = std::getenv("QOR_USER"); u && *u) s.user = u;
  // Likewise a bad QOR_COMPRESS counts only without --compress.
  std::optional<std::string> badEnvCompress;
  if (const char* c = std::getenv("QOR_COMPRESS"); c && *c) {
    if (std::string_view(c) == "1" || std::string_view(c) == "0") s.compress = *c == '1';
    else badEnvCompress = c;
  }
  app.add_option("--host", s.host, "Server host name or address (default: $QOR_HOST, else 127.0.0.1)")
      ->capture_default_str()
      ->type_name("H");
  auto* portOption = app.add_option("--port", s.port, "Server TCP port (default: $QOR_PORT, else 211)")
                         ->capture_default_str()
                         ->check(CLI::Range(1, 65535))
                         ->type_name("P");
  app.add_option("--user", s.user, "User to log in as (default: $QOR_USER, else asked on the terminal)")
      ->type_name("U");
  app.add_flag("--tls", s.tls, "Connect with TLS");
  auto* compressOption = app.add_flag(
      "--compress", s.compress,
      "Ask the server to compress large answers and calls: fewer bytes over\n"
      "slow links, more CPU on both ends (default: $QOR_COMPRESS)");
  app.add_option("--ca", s.ca,
                 "Check the server's certificate against these PEM authorities and its\n"
                 "name against --host (implies --tls; with --tls alone it is not checked)")
      ->check(CLI::ExistingFile)
      ->type_name("FILE");
  app.add_option("--timeout", s.timeoutSeconds, "Seconds each call may take")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0))
      ->type_name("SECONDS");

  std::string className, method, provider, file, sql, formatName = "xml";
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

  auto* fetch = app.add_subcommand("fetch", "Open PROVIDER of CLASS and print its rows");
  fetch->add_option("CLASS", className, "Server class")->required();
  fetch->add_option("PROVIDER", provider, "Dataset provider")->required();
  fetch->add_option("--sql", sql, "SQL to run instead of the provider's own")->type_name("TEXT");
  fetch->add_option("--count", count, "Rows to fetch; -1 for all")->capture_default_str()->type_name("N");
  fetch->add_option("--format", formatName,
                    "xml: the data packet as sent; table: aligned columns under a header, for a\n"
                    "terminal (NULL for null, a binary blob by its size); csv: RFC 4180 with a\n"
                    "header line (null is an empty field, an empty text \"\"); json: an array of\n"
                    "objects, field name to value (numbers as numbers, dates and times as ISO\n"
                    "text, null as null, binary blobs as Base64 text)")
      ->capture_default_str()
      ->check(CLI::IsMember({"xml", "table", "csv", "json"}))
      ->type_name("FORMAT");

  auto* apply = app.add_subcommand("apply", "Apply the delta packet in DELTA_FILE through PROVIDER of CLASS");
  apply->add_option("CLASS", className, "Server class")->required();
  apply->add_option("PROVIDER", provider, "Dataset provider")->required();
  apply->add_option("DELTA_FILE", file, "Data packet XML whose rows carry RowState")
      ->required()
      ->check(CLI::ExistingFile);
  apply->add_option("--max-errors", maxErrors, "Failed rows tolerated before the server stops; -1 for no limit")
      ->capture_default_str()
      ->type_name("N");

  auto* script = app.add_subcommand(
      "script", "Run the SQL script in FILE on the server in one transaction (TQORMetodos.Executa_Script)");
  script->add_option("FILE", file, "Script file (UTF-8): SQL statements ended by \";\", or a JSON array of strings")
      ->required()
      ->check(CLI::ExistingFile);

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
    return code == 0 ? kOk : kUsage;
  }
  if (badEnvPort && portOption->count() == 0)
    return Fail(fmt::format("QOR_PORT must be a port number from 1 to 65535, not \"{}\"", *badEnvPort), kUsage);
  if (badEnvCompress && compressOption->count() == 0)
    return Fail(fmt::format("QOR_COMPRESS must be 1 or 0, not \"{}\"", *badEnvCompress), kUsage);

  // Files first: a missing or malformed one should not cost a prompt.
  std::optional<qor::packet::Table> delta;
  std::vector<std::string> statements;
  try {
    if (apply->parsed()) delta = qor::packet::ReadXml(ReadFile(file));
    if (script->parsed()) statements = qor::cli::ScriptStatements(ReadFile(file));
  } catch (const std::exception& e) {
    return Fail(fmt::format("{}: {}", file, e.what()), kUsage);
  }

  // Never the manager console by default: logging in as the console by mistake takes the one
  // console place of the server (a second is refused) and acts with the console's rights.
  if (s.user.empty()) {
    auto typed = PromptTerminal(fmt::format("User at {}:{}: ", s.host, s.port), /*hidden=*/false);
    if (!typed || typed->empty()) return Fail("no user: give --user or set QOR_USER", kUsage);
    s.user = *typed;
  }
  std::string password;
  if (const char* p = std::getenv("QOR_PASSWORD")) {
    password = p;
  } else {
    auto typed = PromptTerminal(fmt::format("Password for {} at {}:{}: ", s.user, s.host, s.port), /*hidden=*/true);
    if (!typed) return Fail("no password: set QOR_PASSWORD, or run qorcli on a terminal to be asked for it", kUsage);
    password = *typed;
  }

  qor::client::ConnectOptions options;
  options.tls = s.tls || !s.ca.empty();
  options.caFile = s.ca;
  options.compression = s.compress;
  options.callTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(s.timeoutSeconds * 1000));
  qor::client::Client client;
  try {
    client.Connect(s.host, static_cast<std::uint16_t>(s.port), options);
  } catch (const std::exception& e) {
    return Fail(e.what(), kConnection);
  }
  try {
    client.Login(s.user, password, client.DefaultProperties(s.user));
  } catch (const qor::client::ClientError& e) {
    // An answer that refuses is the server's; anything else broke the connection on the way.
    return Fail(e.what(), e.FromServer() ? kRefused : kConnection);
  } catch (const std::exception& e) {
    return Fail(e.what(), kConnection);
  }

  try {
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
      std::cout << qor::cli::Render(client.GetRecords(className, provider, count, sql),
                                    qor::cli::FormatNamed(formatName));
    } else if (apply->parsed()) {
      const auto r = client.ApplyUpdates(className, provider, *delta, maxErrors);
      std::cout << r.errorCount << '\n';
      if (r.errorCount > 0 || r.errors.RowCount() > 0) std::cout << qor::packet::WriteXml(r.errors) << '\n';
      // Rows the server could not write are its errors, reported in the answer rather than thrown.
      if (r.errorCount > 0) {
        client.Close();
        std::cout.flush();
        return Fail(fmt::format("{} of the delta's rows were not applied (their messages are in the error packet)",
                                r.errorCount),
                    kServerError);
      }
    } else if (script->parsed()) {
      json::array elements;
      for (auto& st : statements) elements.emplace_back(std::move(st));
      const json::array result = client.Call("TQORMetodos", "Executa_Script", {std::move(elements)});
      if (result.size() != 1 || !result[0].is_string())
        return Fail("TQORMetodos.Executa_Script: the answer is not one text", kServerError);
      // The method reports a failed statement as its text, having rolled the script back.
      if (const auto& text = result[0].get_string(); !text.empty()) {
        client.Close();
        return Fail(std::string(text), kServerError);
      }
    }
    client.Close();
    std::cout.flush();
    if (!std::cout) return Fail("cannot write the output", kServerError);
    return kOk;
  } catch (const qor::client::ClientError& e) {
    // The client drops the connection on every failure of the connection itself; an error the
    // server sent, or an answer of the wrong shape, leaves it up.
    return Fail(e.what(), e.FromServer() || client.Connected() ? kServerError : kConnection);
  } catch (const std::exception& e) {
    return Fail(e.what(), kServerError);
  }
}
