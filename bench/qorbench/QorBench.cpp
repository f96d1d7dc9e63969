// Round-trip load on a running servidorqor through qorclient: for each session count, that many
// sessions (one thread and one connection each) call DSAdmin.GetPlatformName back to back; the
// step reports the calls per second of all sessions together and the p50 and p99 latency of one
// call.
//   qorbench [--host H] [--port P] [--user U] [--tls] [--seconds S] [--sessions 1,16,64]
// Passwords come from the environment: QOR_PASSWORD for --user, QOR_MANAGER_PASSWORD (else
// QOR_PASSWORD) for the manager console that the server requires before it admits other users.
// Each step warms up briefly, then measures for S seconds; at most kMaxSamples calls are timed in
// a step, so memory and time stay bounded. Prints "<name> <value> <unit>" lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "qorclient/Client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxSamples = 10'000'000;  // per step, all sessions together
constexpr const char* kManager = "GerenciadorQOR";

struct Settings {
  std::string host = "127.0.0.1";
  int port = 211;
  std::string user = "qorbench";
  bool tls = false;
  double seconds = 5;
  std::string sessions = "1,16,64";
};

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

qor::client::ConnectOptions Options(const Settings& s) {
  qor::client::ConnectOptions o;
  o.tls = s.tls;
  o.timeout = std::chrono::seconds(10);
  o.callTimeout = std::chrono::seconds(10);
  return o;
}

void Open(qor::client::Client& c, const Settings& s, const std::string& user, const std::string& password) {
  c.Connect(s.host, static_cast<std::uint16_t>(s.port), Options(s));
  c.Login(user, password, c.DefaultProperties(user));
}

std::vector<int> ParseCounts(const std::string& list) {
  std::vector<int> counts;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    std::size_t used = 0;
    int n = 0;
    try {
      n = std::stoi(item, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != item.size() || n < 1 || n > 1024)
      throw CLI::ValidationError("--sessions", fmt::format("\"{}\" is not a session count from 1 to 1024", item));
    counts.push_back(n);
  }
  if (counts.empty()) throw CLI::ValidationError("--sessions", "no session count given");
  return counts;
}

struct StepResult {
  double callsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

StepResult RunStep(const Settings& s, const std::string& password, int sessions) {
  const auto measure = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  const auto warmUp = std::min<Clock::duration>(std::chrono::seconds(1), measure / 5);
  const std::size_t cap = std::max<std::size_t>(1000, kMaxSamples / static_cast<std::size_t>(sessions));

  std::latch ready(sessions);
  std::latch go(1);
  std::atomic<bool> abort{false};
  Clock::time_point warmEnd, end;  // written before `go` opens, read after
  std::mutex errorMutex;
  std::string firstError;
  std::vector<std::vector<std::uint32_t>> samples(static_cast<std::size_t>(sessions));
  std::vector<std::size_t> counted(static_cast<std::size_t>(sessions), 0);

  auto fail = [&](const std::string& text) {
    std::lock_guard lock(errorMutex);
    if (firstError.empty()) firstError = text;
    abort = true;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = samples[static_cast<std::size_t>(i)];
      qor::client::Client client;
      try {
        mine.reserve(std::min<std::size_t>(cap, 1 << 16));
        Open(client, s, s.user, password);
      } catch (const std::exception& e) {
        fail(fmt::format("session {}: {}", i + 1, e.what()));
      }
      ready.count_down();
      go.wait();
      try {
        while (!abort && Clock::now() < warmEnd) client.Call("DSAdmin", "GetPlatformName");
        while (!abort && mine.size() < cap) {
          const auto t0 = Clock::now();
          if (t0 >= end) break;
          auto r = client.Call("DSAdmin", "GetPlatformName");
          const auto t1 = Clock::now();
          if (r.size() != 1 || !r[0].is_string()) throw std::runtime_error("GetPlatformName answered no text");
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
          mine.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(ns, UINT32_MAX)));
        }
      } catch (const std::exception& e) {
        fail(fmt::format("session {}: {}", i + 1, e.what()));
      }
      client.Close();
    });
  }
  ready.wait();
  warmEnd = Clock::now() + warmUp;
  end = warmEnd + measure;
  go.count_down();
  for (auto& t : threads) t.join();
  if (!firstError.empty()) throw std::runtime_error(firstError);

  std::vector<std::uint32_t> all;
  for (auto& v : samples) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) throw std::runtime_error("no call completed in the measured time");
  const double seconds = std::chrono::duration<double>(measure).count();
  auto percentile = [&](double p) {
    const auto k = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    return all[k] / 1000.0;
  };
  StepResult r;
  r.callsPerSecond = static_cast<double>(all.size()) / seconds;
  r.p50us = percentile(0.50);
  r.p99us = percentile(0.99);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qorbench - round-trip load on a running servidorqor (DSAdmin.GetPlatformName on N sessions).\n"
               "Passwords: QOR_PASSWORD for --user; QOR_MANAGER_PASSWORD (else QOR_PASSWORD) for the\n"
               "manager console that must be connected before the server admits other users.",
               "qorbench"};
  Settings s;
  s.user = EnvOr("QOR_USER", s.user);
  app.add_option("--host", s.host, "Server host")->capture_default_str();
  app.add_option("--port", s.port, "Server TCP port")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--user", s.user, "User of the load sessions (default: $QOR_USER, else qorbench)");
  app.add_flag("--tls", s.tls, "Connect with TLS (the certificate is not checked)");
  app.add_option("--seconds", s.seconds, "Measured seconds per step")->capture_default_str()->check(CLI::Range(0.1, 600.0));
  app.add_option("--sessions", s.sessions, "Session counts, one step each")->capture_default_str();
  std::vector<int> counts;
  try {
    app.parse(argc, argv);
    counts = ParseCounts(s.sessions);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  const char* password = std::getenv("QOR_PASSWORD");
  if (!password) {
    std::fprintf(stderr, "qorbench: set QOR_PASSWORD to the password of %s\n", s.user.c_str());
    return 2;
  }
  try {
    // The server admits other users only while a manager console is connected; one that is
    // already connected (a real console) will do, so a refusal here is not fatal.
    std::optional<qor::client::Client> console;
    if (s.user != kManager) {
      console.emplace();
      try {
        Open(*console, s, kManager, EnvOr("QOR_MANAGER_PASSWORD", password));
      } catch (const qor::client::ClientError& e) {
        if (!e.FromServer()) throw;
        std::fprintf(stderr, "qorbench: manager console not opened (%s); relying on one already connected\n",
                     e.what());
        console.reset();
      }
    } else if (*std::max_element(counts.begin(), counts.end()) > 1) {
      std::fprintf(stderr, "qorbench: the server admits one %s session at a time; use a client user\n", kManager);
      return 2;
    }
    for (int n : counts) {
      const StepResult r = RunStep(s, password, n);
      std::printf("roundtrip_s%d_calls_per_s %.0f calls/s\n", n, r.callsPerSecond);
      std::printf("roundtrip_s%d_p50 %.1f us\n", n, r.p50us);
      std::printf("roundtrip_s%d_p99 %.1f us\n", n, r.p99us);
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qorbench: %s\n", e.what());
    return 1;
  }
}
