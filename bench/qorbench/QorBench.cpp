// Load generator for a running servidorqor: measures, in one run, the figures that say what the
// server costs on top of the transport and the database, each printed as "<name> <value> <unit>",
// and each pair as "ratio <name> <value>":
//   idle       the server's resident memory and threads before and after N idle logged-in sessions
//   roundtrip  DSAdmin.GetPlatformName at each session count: calls/s, p50, p99; the same client
//              loop against a built-in framed ping-pong peer (the floor), and the ratios to it
//   key        TQORMetodos.GetCodigoTerceiro(1), answered from the key cache, the same way
//   rest       the same key call over HTTP keep-alive with a session pragma
//   polled     the round trip again, alternately alone and while /metrics and the status console's
//              data are each fetched once a second: what watching the server costs its calls
//   fetch      AS_GetRecords of the whole fetch table against platform/db reading the same rows, and
//              the server's resident memory before, during and after the step
//   apply      AS_ApplyUpdates of an insert delta against the same inserts, prepared, one transaction
//   mix        8 sessions doing key calls, fetches and scripts for a fixed time: calls, errors, memory
//   soak       a fixed number of calls (default 1,000,000) over 64 sessions in fixed proportions:
//              round trips, key calls, small fetches, one-row insert deltas; calls, errors, calls/s
//              and the server's resident memory after a warm-up and at the end
// The database side runs in this process against --database, which must be the database the
// server serves; the benchmark makes its own QORBENCH_* tables there and drops them at the end.
// The server's process (for memory and threads) is the one listening on --port, or --server-pid.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "BenchData.h"
#include "Floor.h"
#include "Load.h"
#include "RestSession.h"
#include "ServerProcess.h"
#include "platform/os/Processes.h"
#include "qorclient/Client.h"

namespace {

namespace json = boost::json;
using qor::bench::LoadResult;
using qor::bench::LoadSession;
using Clock = std::chrono::steady_clock;

constexpr int kMixSessions = 8;
const std::vector<std::string> kSteps = {"roundtrip", "key", "rest", "polled", "fetch", "apply", "idle", "mix", "soak"};

struct Settings {
  std::string host = "127.0.0.1";
  int port = 211;
  int httpPort = 8080;
  std::string user = "qorbench";
  bool tls = false;
  std::string database;
  int serverPid = 0;
  double seconds = 3;
  std::string sessions = "1,16,64";
  int restSessions = 16;
  int rows = 100000;
  int deltaRows = 10000;
  int runs = 5;
  int idle = 1000;
  double mixSeconds = 20;
  std::size_t soakCalls = 1'000'000;
  int soakSessions = 64;
  std::string steps = "all";
  std::string password;
  std::string managerPassword;
};

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

void Print(const std::string& name, double value, const char* unit, int decimals = 0) {
  std::printf("%s %.*f %s\n", name.c_str(), decimals, value, unit);
  std::fflush(stdout);
}

void PrintRatio(const std::string& name, double value) {
  std::printf("ratio %s %.3f\n", name.c_str(), value);
  std::fflush(stdout);
}

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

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

std::set<std::string> ParseSteps(const std::string& list) {
  if (list == "all") return {kSteps.begin(), kSteps.end()};
  std::set<std::string> steps;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (std::find(kSteps.begin(), kSteps.end(), item) == kSteps.end())
      throw CLI::ValidationError("--steps", fmt::format("\"{}\" is not a step", item));
    steps.insert(item);
  }
  return steps;
}

// The answers the load steps check.
void CheckPlatformName(const json::array& r) {
  if (r.size() != 1 || !r[0].is_string()) throw std::runtime_error("GetPlatformName answered no text");
}
void CheckKey(const json::array& r) {
  if (r.size() != 1 || !r[0].is_number()) throw std::runtime_error("GetCodigoTerceiro answered no number");
}

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) {}

  qor::client::Client Open(const std::string& user, const std::string& password) const {
    qor::client::ConnectOptions o;
    o.tls = s_.tls;
    o.timeout = std::chrono::seconds(10);
    o.callTimeout = std::chrono::seconds(120);
    qor::client::Client c;
    c.Connect(s_.host, static_cast<std::uint16_t>(s_.port), o);
    c.Login(user, password, c.DefaultProperties(user));
    return c;
  }
  qor::client::Client OpenClient() const { return Open(s_.user, s_.password); }

  // A session calling one method with fixed parameters, its answer checked by `check`.
  template <typename Check>
  qor::bench::SessionFactory Calling(std::string cls, std::string method, json::array params, Check check) const {
    struct S : LoadSession {
      qor::client::Client c;
      std::string cls, method;
      json::array params;
      Check check;
      S(qor::client::Client cl, std::string k, std::string m, json::array p, Check ch)
          : c(std::move(cl)), cls(std::move(k)), method(std::move(m)), params(std::move(p)), check(ch) {}
      void Call() override { check(c.Call(cls, method, params)); }
    };
    return [=, this](int) -> std::unique_ptr<LoadSession> {
      return std::make_unique<S>(OpenClient(), cls, method, params, check);
    };
  }

  LoadResult RoundTrip(int n) const {
    return qor::bench::RunLoad(n, Duration(), Calling("DSAdmin", "GetPlatformName", {}, CheckPlatformName));
  }

  // The same client loop and frames against the floor peer on `port` (plain TCP).
  LoadResult Floor(int n, std::uint16_t port) const {
    struct S : LoadSession {
      qor::client::Client c;
      explicit S(std::uint16_t port) {
        qor::client::ConnectOptions o;
        o.timeout = std::chrono::seconds(10);
        o.callTimeout = std::chrono::seconds(120);
        c.Connect("127.0.0.1", port, o);
        c.Login("floor", "floor", c.DefaultProperties("floor"));
      }
      void Call() override {
        const json::array r = c.Call("DSAdmin", "GetPlatformName", {});
        if (r.size() != 1 || !r[0].is_string()) throw std::runtime_error("the floor peer answered no text");
      }
    };
    return qor::bench::RunLoad(n, Duration(), [port](int) { return std::make_unique<S>(port); });
  }

  LoadResult Key(int n) const {
    return qor::bench::RunLoad(n, Duration(), Calling("TQORMetodos", "GetCodigoTerceiro", {1}, CheckKey));
  }

  LoadResult Rest(int n) const {
    struct S : LoadSession {
      qor::bench::RestSession r;
      explicit S(const Settings& s) : r(s.host, static_cast<std::uint16_t>(s.httpPort), s.user, s.password) {}
      void Call() override {
        if (r.Get("TQORMetodos/GetCodigoTerceiro/1").rfind("{\"result\":[", 0) != 0)
          throw std::runtime_error("GetCodigoTerceiro over REST answered no result");
      }
    };
    return qor::bench::RunLoad(n, Duration(), [this](int) { return std::make_unique<S>(s_); });
  }

  std::chrono::duration<double> Duration() const { return std::chrono::duration<double>(s_.seconds); }
  const Settings& settings() const { return s_; }

 private:
  Settings s_;
};

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string Text(const json::value& v) { return std::string(v.as_string()); }

std::size_t CountRows(const std::string& packet) {
  std::size_t n = 0;
  for (auto at = packet.find("<ROW "); at != std::string::npos; at = packet.find("<ROW ", at + 5)) ++n;
  return n;
}

// Each session count runs the round-trip and key steps alternately, kRepeats times each, and
// keeps each side's best step: on a shared machine noise only ever takes calls away, and
// alternating lets drift hit both sides alike.
constexpr int kRepeats = 2;

void RunRoundTrips(const Bench& b, const std::vector<int>& counts, bool roundtrip, bool key, pid_t server) {
  auto better = [](std::optional<LoadResult>& best, const LoadResult& r) {
    if (!best || r.callsPerSecond > best->callsPerSecond) best = r;
  };
  // The server's context switches per round trip (warm-up included), of the best run.
  auto switchesPerCall = [server](const std::function<LoadResult()>& run, double& perCall) {
    const std::uint64_t before = qor::bench::ReadContextSwitches(server);
    LoadResult r = run();
    perCall = static_cast<double>(qor::bench::ReadContextSwitches(server) - before) /
              static_cast<double>(std::max<std::size_t>(1, r.allCalls));
    return r;
  };
  // The round trip is also measured against the floor peer, alternately, in the same run.
  std::optional<qor::bench::FloorPeer> floor;
  if (roundtrip) floor.emplace();
  for (int n : counts) {
    std::optional<LoadResult> rt, k, f;
    double switches = 0;
    for (int i = 0; i < kRepeats; ++i) {
      if (roundtrip) {
        double perCall = 0;
        const LoadResult r = switchesPerCall([&] { return b.RoundTrip(n); }, perCall);
        if (!rt || r.callsPerSecond > rt->callsPerSecond) switches = perCall;
        better(rt, r);
      }
      if (floor) better(f, b.Floor(n, floor->Port()));
      if (key) better(k, b.Key(n));
    }
    auto print = [n](const char* what, const LoadResult& r) {
      Print(fmt::format("{}_s{}_calls", what, n), r.callsPerSecond, "calls/s");
      Print(fmt::format("{}_s{}_p50", what, n), r.p50us, "us", 1);
      Print(fmt::format("{}_s{}_p99", what, n), r.p99us, "us", 1);
    };
    if (rt) print("roundtrip", *rt);
    if (rt) Print(fmt::format("roundtrip_s{}_server_switches", n), switches, "per call", 2);
    if (f) print("floor", *f);
    if (k) print("key", *k);
    // Calls per second against the floor's, and the floor's median time per call against ours.
    if (rt && f) {
      PrintRatio(fmt::format("roundtrip_vs_floor_s{}", n), rt->callsPerSecond / f->callsPerSecond);
      PrintRatio(fmt::format("roundtrip_vs_floor_s{}_p50", n), f->p50us / rt->p50us);
    }
    // Time per call of the key call over that of the cheapest call, from the throughput.
    if (rt && k) PrintRatio(fmt::format("key_vs_roundtrip_s{}", n), rt->callsPerSecond / k->callsPerSecond);
  }
}

// Watches the server as a Prometheus server and an open status console do: /metrics and the
// console's data, each once a second, on one keep-alive connection with the manager's
// credentials, until destroyed. A failed poll ends the polling; Error() tells it.
class PagePoller {
 public:
  explicit PagePoller(const Settings& s) {
    thread_ = std::thread([this, s] { Run(s); });
  }
  ~PagePoller() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  PagePoller(const PagePoller&) = delete;
  PagePoller& operator=(const PagePoller&) = delete;

  int Polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  std::string Error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void Run(const Settings& s) {
    try {
      qor::bench::RestSession pages(s.host, static_cast<std::uint16_t>(s.httpPort),
                                    std::string(qor::client::kManagerUser), s.managerPassword);
      std::unique_lock lock(mutex_);
      while (!stop_) {
        lock.unlock();
        if (pages.GetPage("/metrics").find("servidorqor_calls_total") == std::string::npos)
          throw std::runtime_error("/metrics answered without the call counters");
        if (pages.GetPage("/console/estado.json").find("\"instantaneo\"") == std::string::npos)
          throw std::runtime_error("the console's data answered without the snapshot");
        lock.lock();
        ++polls_;
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      error_ = e.what();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  int polls_ = 0;
  std::string error_;
  std::thread thread_;
};

// The cheapest round trip alone and while the pages are polled, in adjacent pairs (which side goes
// first alternating) `repeats` times per session count. On a shared machine the throughput of a
// step moves by tens of percent with the other processes' load, so three figures are printed: each
// side's best step, as the other steps do; the median of the pairs' ratios (the two steps of a pair
// meet about the same load); and the server's CPU time per call (its whole process, warm-up and the
// pages' work included), which the other processes barely move.
void RunPolled(const Bench& b, const std::vector<int>& counts, int repeats, pid_t server) {
  auto better = [](std::optional<LoadResult>& best, const LoadResult& r) {
    if (!best || r.callsPerSecond > best->callsPerSecond) best = r;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (int n : counts) {
    std::optional<LoadResult> plain, polled;
    std::vector<double> pairRatios, plainCpu, polledCpu;
    int polls = 0;
    // One step: its result and the server's CPU microseconds per call.
    auto step = [&](bool watched) {
      std::optional<PagePoller> poller;
      if (watched) poller.emplace(b.settings());
      const double cpu0 = qor::bench::ReadProcessCpuSeconds(server);
      const LoadResult r = b.RoundTrip(n);
      const double cpu = qor::bench::ReadProcessCpuSeconds(server) - cpu0;
      if (poller) {
        polls += poller->Polls();
        if (const std::string e = poller->Error(); !e.empty()) throw std::runtime_error("polling the pages: " + e);
      }
      (watched ? polledCpu : plainCpu).push_back(cpu * 1e6 / static_cast<double>(std::max<std::size_t>(1, r.allCalls)));
      better(watched ? polled : plain, r);
      return r.callsPerSecond;
    };
    for (int i = 0; i < repeats; ++i) {
      double alone = 0, watched = 0;
      if (i % 2 == 0) {
        alone = step(false);
        watched = step(true);
      } else {
        watched = step(true);
        alone = step(false);
      }
      pairRatios.push_back(alone / watched);
    }
    for (const auto& [what, r] : {std::pair{"plain", *plain}, std::pair{"polled", *polled}}) {
      Print(fmt::format("roundtrip_{}_s{}_calls", what, n), r.callsPerSecond, "calls/s");
      Print(fmt::format("roundtrip_{}_s{}_p50", what, n), r.p50us, "us", 1);
      Print(fmt::format("roundtrip_{}_s{}_p99", what, n), r.p99us, "us", 1);
    }
    Print(fmt::format("roundtrip_plain_s{}_server_cpu", n), median(plainCpu), "us/call", 2);
    Print(fmt::format("roundtrip_polled_s{}_server_cpu", n), median(polledCpu), "us/call", 2);
    Print(fmt::format("polled_s{}_polls", n), polls, "polls");
    // Time per call while watched over time per call alone: best steps, median pair, server CPU.
    PrintRatio(fmt::format("roundtrip_polled_vs_plain_s{}", n), plain->callsPerSecond / polled->callsPerSecond);
    PrintRatio(fmt::format("roundtrip_polled_vs_plain_s{}_paired", n), median(pairRatios));
    PrintRatio(fmt::format("roundtrip_polled_vs_plain_s{}_cpu", n), median(polledCpu) / median(plainCpu));
  }
}

// How long after a step's last answer its memory is read: time for an allocator that gives memory
// back in the background, or a periodic trim, to have done so.
constexpr auto kMemorySettle = std::chrono::seconds(2);

void RunFetch(const Bench& b, qor::bench::BenchData& data, pid_t server) {
  const Settings& s = b.settings();
  const auto before = qor::bench::ReadProcessStatus(server);
  std::uint64_t peak = before.residentBytes;
  auto c = b.OpenClient();
  const std::string dsp = Text(c.Call("TQOR", "GetProviderName", {"QORBENCH_FETCH", ""}).at(0));
  const json::array args = {dsp, -1, qor::bench::BenchData::FetchQuery(), json::array{}};
  auto fetchProvider = [&] {
    const auto t0 = Clock::now();
    const json::array r = c.Call("TQOR", "AS_GetRecords", args);
    const double t = Seconds(t0);
    peak = std::max(peak, qor::bench::ReadProcessStatus(server).residentBytes);
    return std::pair{t, Text(r.at(0))};
  };
  // Warm both sides once, and check that the server serves the database given here.
  data.FetchRaw(s.rows);
  const std::size_t served = CountRows(fetchProvider().second);
  if (served != static_cast<std::size_t>(s.rows))
    throw std::runtime_error(fmt::format("the server fetched {} rows of QORBENCH_FETCH, not {}: is --database "
                                         "the database it serves?",
                                         served, s.rows));
  std::vector<double> raw, provider;
  double serverCpu = 0;  // the server's whole process during the timed provider fetches
  for (int r = 0; r < s.runs; ++r) {  // interleaved, so drift hits both sides alike
    raw.push_back(data.FetchRaw(s.rows));
    const double cpu0 = qor::bench::ReadProcessCpuSeconds(server);
    provider.push_back(fetchProvider().first);
    serverCpu += qor::bench::ReadProcessCpuSeconds(server) - cpu0;
  }
  c.Call("TQOR", "FreeProviderName", {"QORBENCH_FETCH", dsp});
  // With the session still open, as a client that goes on working after a large fetch.
  std::this_thread::sleep_for(kMemorySettle);
  const auto after = qor::bench::ReadProcessStatus(server);
  const double rawRate = s.rows / Best(raw), providerRate = s.rows / Best(provider);
  Print("fetch_raw", rawRate, "rows/s");
  Print("fetch_provider", providerRate, "rows/s");
  PrintRatio("fetch_provider_vs_raw", providerRate / rawRate);
  // Less moved by other processes' load than the rate: what one fetch costs the server.
  Print("fetch_provider_server_cpu", serverCpu * 1000 / s.runs, "ms/fetch", 1);
  Print("fetch_rss_before", MiB(before.residentBytes), "MiB", 1);
  Print("fetch_rss_peak", MiB(peak), "MiB", 1);
  Print("fetch_rss_after", MiB(after.residentBytes), "MiB", 1);
  Print("fetch_rss_growth", MiB(after.residentBytes) - MiB(before.residentBytes), "MiB", 1);
}

void RunApply(const Bench& b, qor::bench::BenchData& data) {
  const Settings& s = b.settings();
  auto c = b.OpenClient();
  const std::string delta = qor::bench::BenchData::InsertDelta(s.deltaRows);
  auto applyDelta = [&] {
    const std::string table = data.NewApplyTable();
    const std::string dsp = Text(c.Call("TQOR", "GetProviderName", {table, ""}).at(0));
    c.Call("TQOR", "AS_GetRecords", {dsp, 0, "select * from " + table, json::array{}});
    const auto t0 = Clock::now();
    const json::array r = c.Call("TQOR", "AS_ApplyUpdates", {dsp, delta, 0});
    const double t = Seconds(t0);
    if (r.at(0).to_number<int>() != 0) throw std::runtime_error("the insert delta failed: " + Text(r.at(1)));
    c.Call("TQOR", "FreeProviderName", {table, dsp});
    return t;
  };
  std::vector<double> raw, provider;
  for (int r = 0; r < s.runs; ++r) {
    raw.push_back(data.InsertRaw(data.NewApplyTable(), s.deltaRows));
    provider.push_back(applyDelta());
  }
  const double rawRate = s.deltaRows / Best(raw), deltaRate = s.deltaRows / Best(provider);
  Print("apply_raw", rawRate, "rows/s");
  Print("apply_delta", deltaRate, "rows/s");
  PrintRatio("apply_delta_vs_raw", deltaRate / rawRate);
}

void RunIdle(const Bench& b, pid_t server) {
  const Settings& s = b.settings();
  const auto before = qor::bench::ReadProcessStatus(server);
  std::vector<qor::client::Client> idle;
  idle.reserve(static_cast<std::size_t>(s.idle));
  for (int i = 0; i < s.idle; ++i) idle.push_back(b.OpenClient());
  // Every login has been answered: what the server holds now is what idle sessions cost.
  const auto after = qor::bench::ReadProcessStatus(server);
  for (auto& c : idle) c.Close();
  Print("idle_sessions", s.idle, "sessions");
  Print("idle_rss_before", MiB(before.residentBytes), "MiB", 1);
  Print("idle_rss_after", MiB(after.residentBytes), "MiB", 1);
  Print("idle_rss_growth", MiB(after.residentBytes) - MiB(before.residentBytes), "MiB", 1);
  Print("idle_threads_before", before.threads, "threads");
  Print("idle_threads_after", after.threads, "threads");
}

// Each mixed session cycles through a cached key call, a fetch of 1,000 rows and a one-statement
// script on its own counter row. Failures are counted, not fatal: a broken connection is reopened.
bool RunMix(const Bench& b, qor::bench::BenchData& data, pid_t server) {
  const Settings& s = b.settings();
  data.CreateMixTable(kMixSessions);
  const auto measure = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.mixSeconds));
  constexpr std::size_t kMaxCycles = 10'000'000;  // per session: the time bound comes first
  std::atomic<std::size_t> calls{0}, errors{0};
  std::latch ready(kMixSessions + 1);
  std::latch go(1);
  std::latch done(kMixSessions);
  std::string firstError;
  std::mutex errorMutex;
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int i = 0; i < kMixSessions; ++i) {
    threads.emplace_back([&, i] {
      std::optional<qor::client::Client> c;
      std::string dsp;
      const json::array script = {json::array{fmt::format("update QORBENCH_MIX set N = N + 1 where ID = {}", i + 1)}};
      auto cycle = [&] {
        if (!c || !c->Connected()) {
          c.emplace(b.OpenClient());
          dsp = Text(c->Call("TQOR", "GetProviderName", {"QORBENCH_FETCH", ""}).at(0));
        }
        auto step = [&](auto&& f) {
          calls.fetch_add(1, std::memory_order_relaxed);
          try {
            f();
          } catch (const std::exception& e) {
            errors.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard lock(errorMutex);
            if (firstError.empty()) firstError = e.what();
          }
        };
        step([&] { c->Call("TQORMetodos", "GetCodigoTerceiro", {1}); });
        step([&] {
          const auto r = c->Call("TQOR", "AS_GetRecords", {dsp, 1000, qor::bench::BenchData::FetchQuery(), json::array{}});
          if (CountRows(Text(r.at(0))) != std::min<std::size_t>(1000, static_cast<std::size_t>(s.rows)))
            throw std::runtime_error("a mixed fetch returned a wrong row count");
        });
        step([&] {
          const std::string r = Text(c->Call("TQORMetodos", "Executa_Script", script).at(0));
          if (!r.empty()) throw std::runtime_error("a mixed script failed: " + r);
        });
      };
      try {
        cycle();  // logs in and makes the modules before the memory is read
      } catch (const std::exception& e) {
        errors.fetch_add(1);
        std::lock_guard lock(errorMutex);
        if (firstError.empty()) firstError = e.what();
      }
      ready.count_down();
      go.wait();
      for (std::size_t n = 0; n < kMaxCycles && Clock::now() < end; ++n) {
        try {
          cycle();
        } catch (const std::exception& e) {  // a reconnection failed
          errors.fetch_add(1);
          std::lock_guard lock(errorMutex);
          if (firstError.empty()) firstError = e.what();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      done.count_down();
      done.wait();  // every session still open while the end memory is read
    });
  }
  ready.arrive_and_wait();
  const auto start = qor::bench::ReadProcessStatus(server);
  calls = 0;
  end = Clock::now() + measure;
  go.count_down();
  done.wait();
  const auto last = qor::bench::ReadProcessStatus(server);
  for (auto& t : threads) t.join();
  Print("mix_seconds", s.mixSeconds, "s", 1);
  Print("mix_calls", static_cast<double>(calls.load()), "calls");
  Print("mix_errors", static_cast<double>(errors.load()), "errors");
  Print("mix_rss_start", MiB(start.residentBytes), "MiB", 1);
  Print("mix_rss_end", MiB(last.residentBytes), "MiB", 1);
  PrintRatio("mix_rss_end_vs_start", static_cast<double>(last.residentBytes) / static_cast<double>(start.residentBytes));
  if (errors == 0) return true;
  std::fprintf(stderr, "qorbench: the mixed load had errors; the first: %s\n", firstError.c_str());
  return false;
}

// The soak's mix, chosen by the call's number, per 100 calls: 59 round trips, 30 cached key calls,
// 10 fetches of up to 100 rows and one one-row insert delta.
enum class SoakCall { RoundTrip, Key, Fetch, Apply };
constexpr int kSoakFetchRows = 100;

SoakCall SoakKind(std::size_t number) {
  if (number % 100 == 99) return SoakCall::Apply;
  switch (number % 10) {
    case 1:
    case 4:
    case 7:
      return SoakCall::Key;
    case 5:
      return SoakCall::Fetch;
    default:
      return SoakCall::RoundTrip;
  }
}

// The insert deltas of calls before `calls`: one for each number ending in 99.
std::size_t SoakApplies(std::size_t calls) { return calls / 100; }

// A soak session: its login, an on-demand provider on the fetch table and one on the soak's insert
// table. Every insert's ID is its call's number plus one, so no two inserts meet and every one
// must land.
class SoakSession : public qor::bench::CountedSession {
 public:
  SoakSession(const Bench& b, const std::string& table) : c_(b.OpenClient()) {
    fetchDsp_ = Text(c_.Call("TQOR", "GetProviderName", {"QORBENCH_FETCH", ""}).at(0));
    applyDsp_ = Text(c_.Call("TQOR", "GetProviderName", {table, ""}).at(0));
    c_.Call("TQOR", "AS_GetRecords", {applyDsp_, 0, "select * from " + table, json::array{}});
    fetchRows_ = std::min(kSoakFetchRows, b.settings().rows);
  }

  void Call(std::size_t number) override {
    switch (SoakKind(number)) {
      case SoakCall::RoundTrip:
        CheckPlatformName(c_.Call("DSAdmin", "GetPlatformName", {}));
        break;
      case SoakCall::Key:
        CheckKey(c_.Call("TQORMetodos", "GetCodigoTerceiro", {1}));
        break;
      case SoakCall::Fetch: {
        const auto r = c_.Call("TQOR", "AS_GetRecords",
                               {fetchDsp_, kSoakFetchRows, qor::bench::BenchData::FetchQuery(), json::array{}});
        if (CountRows(Text(r.at(0))) != static_cast<std::size_t>(fetchRows_))
          throw std::runtime_error("a soak fetch returned a wrong row count");
        break;
      }
      case SoakCall::Apply: {
        const int id = static_cast<int>(number + 1);
        const auto r = c_.Call("TQOR", "AS_ApplyUpdates", {applyDsp_, qor::bench::BenchData::InsertDelta(1, id), 0});
        if (r.at(0).to_number<int>() != 0)
          throw std::runtime_error(fmt::format("the soak's insert of ID {} failed: {}", id, Text(r.at(1))));
        break;
      }
    }
  }

 private:
  qor::client::Client c_;
  std::string fetchDsp_, applyDsp_;
  int fetchRows_ = 0;
};

// A fixed number of mixed calls over many sessions, with the server's memory read once the first
// twentieth of the calls is done (sessions, modules, providers, the worker pool and the caches
// made) and again after the last, every session still open: what a long day of work leaves behind.
// Any failed call fails the step; after kSoakMaxErrors the sessions stop.
bool RunSoak(const Bench& b, qor::bench::BenchData& data, pid_t server) {
  constexpr std::size_t kSoakMaxErrors = 100;
  const Settings& s = b.settings();
  const std::string table = data.NewApplyTable();
  std::optional<qor::bench::ProcessStatus> warm, last;
  qor::bench::CountedLoad load;
  load.calls = s.soakCalls;
  load.maxErrors = kSoakMaxErrors;
  load.markAt = std::max<std::size_t>(1, s.soakCalls / 20);
  load.atMark = [&] { warm = qor::bench::ReadProcessStatus(server); };
  load.beforeClose = [&] { last = qor::bench::ReadProcessStatus(server); };
  const auto r = qor::bench::RunCounted(s.soakSessions, load,
                                        [&](int) { return std::make_unique<SoakSession>(b, table); });
  Print("soak_sessions", s.soakSessions, "sessions");
  Print("soak_calls", static_cast<double>(r.calls), "calls");
  Print("soak_errors", static_cast<double>(r.errors), "errors");
  Print("soak_seconds", r.seconds, "s", 1);
  Print("soak_throughput", r.seconds > 0 ? static_cast<double>(r.calls) / r.seconds : 0, "calls/s");
  if (warm && last) {
    Print("soak_rss_warm", MiB(warm->residentBytes), "MiB", 1);
    Print("soak_rss_end", MiB(last->residentBytes), "MiB", 1);
    PrintRatio("soak_rss_end_vs_warm",
               static_cast<double>(last->residentBytes) / static_cast<double>(warm->residentBytes));
    Print("soak_threads_warm", warm->threads, "threads");
    Print("soak_threads_end", last->threads, "threads");
  }
  if (r.errors != 0) {
    std::fprintf(stderr, "qorbench: the soak had %zu errors in %zu calls; the first: %s\n", r.errors, r.calls,
                 r.firstError.c_str());
    return false;
  }
  // Every insert landed once: the server's answers and the database agree.
  const std::int64_t applied = data.CountRows(table);
  Print("soak_applied", static_cast<double>(applied), "rows");
  if (applied != static_cast<std::int64_t>(SoakApplies(r.calls))) {
    std::fprintf(stderr, "qorbench: the soak's table holds %lld rows, not the %zu inserts made\n",
                 static_cast<long long>(applied), SoakApplies(r.calls));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qorbench - load generator for a running servidorqor: round trips, cached key calls (TCP and\n"
               "REST), round trips while the status pages are polled, provider fetches (with the server's\n"
               "memory before and after) and deltas against direct database access, idle sessions, a mixed\n"
               "load for a fixed time and a soak of a fixed number of mixed calls. Prints\n"
               "\"<name> <value> <unit>\" and \"ratio <name> <value>\" lines; exits 1 when a step fails or the\n"
               "mixed load or the soak had errors. It makes its own QORBENCH_* tables in --database\n"
               "(the database the server serves) and drops them at the end.\n"
               "Passwords come from the environment: QOR_PASSWORD for --user, QOR_MANAGER_PASSWORD (else\n"
               "QOR_PASSWORD) for the manager console the server needs before it admits other users (and\n"
               "for the status pages),\n"
               "ISC_USER (default SYSDBA) and ISC_PASSWORD for --database.",
               "qorbench"};
  Settings s;
  s.user = EnvOr("QOR_USER", s.user);
  app.add_option("--host", s.host, "Server host")->capture_default_str();
  app.add_option("--port", s.port, "Server TCP port")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--http-port", s.httpPort, "Server HTTP port (rest step)")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--user", s.user, "User of the load sessions (default: $QOR_USER, else qorbench)");
  app.add_flag("--tls", s.tls, "Connect with TLS (the certificate is not checked; the rest step needs plain HTTP)");
  app.add_option("--database", s.database,
                 "The database the server serves, as this machine opens it (\"host/port:path\", or a path for "
                 "the embedded engine); needed by the fetch, apply, mix and soak steps");
  app.add_option("--server-pid", s.serverPid, "The server's process (default: the one listening on --port)");
  app.add_option("--seconds", s.seconds, "Measured seconds of each round-trip and key step (each runs twice; the better counts)")
      ->capture_default_str()->check(CLI::Range(0.05, 600.0));
  app.add_option("--sessions", s.sessions, "Session counts of the round-trip and key steps")->capture_default_str();
  app.add_option("--rest-sessions", s.restSessions, "Sessions of the rest step")->capture_default_str()->check(CLI::Range(1, 1024));
  app.add_option("--rows", s.rows, "Rows of the fetch table")->capture_default_str()->check(CLI::Range(1, 10'000'000));
  app.add_option("--delta-rows", s.deltaRows, "Rows of the insert delta")->capture_default_str()->check(CLI::Range(1, 1'000'000));
  app.add_option("--runs", s.runs, "Runs of each fetch, apply and polled side (the best counts)")->capture_default_str()->check(CLI::Range(1, 100));
  app.add_option("--idle", s.idle, "Idle sessions of the idle step")->capture_default_str()->check(CLI::Range(1, 20000));
  app.add_option("--mix-seconds", s.mixSeconds, "Length of the mixed load")->capture_default_str()->check(CLI::Range(0.1, 3600.0));
  app.add_option("--soak-calls", s.soakCalls, "Calls of the soak (its memory is first read after a twentieth of them)")
      ->capture_default_str()->check(CLI::Range(std::size_t{1}, std::size_t{100'000'000}));
  app.add_option("--soak-sessions", s.soakSessions, "Sessions of the soak")->capture_default_str()->check(CLI::Range(1, 1024));
  app.add_option("--steps", s.steps, "Steps to run, comma-separated: roundtrip,key,rest,polled,fetch,apply,idle,mix,soak")
      ->capture_default_str();
  std::vector<int> counts;
  std::set<std::string> steps;
  try {
    app.parse(argc, argv);
    counts = ParseCounts(s.sessions);
    steps = ParseSteps(s.steps);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  auto wants = [&](const char* step) { return steps.count(step) != 0; };
  const bool needsDatabase = wants("fetch") || wants("apply") || wants("mix") || wants("soak");
  if (needsDatabase && s.database.empty()) {
    std::fprintf(stderr,
                 "qorbench: the fetch, apply, mix and soak steps need --database (or leave them out with --steps)\n");
    return 2;
  }
  const char* password = std::getenv("QOR_PASSWORD");
  if (!password) {
    std::fprintf(stderr, "qorbench: set QOR_PASSWORD to the password of %s\n", s.user.c_str());
    return 2;
  }
  if (s.user == qor::client::kManagerUser) {
    std::fprintf(stderr, "qorbench: the server admits one %s session at a time; use a client user\n", s.user.c_str());
    return 2;
  }
  s.password = password;
  s.managerPassword = EnvOr("QOR_MANAGER_PASSWORD", s.password);
  qor::os::RaiseOpenFilesLimit();  // every idle session is a socket here too

  qor::db::Connection database;
  std::optional<qor::bench::BenchData> data;
  try {
    pid_t server = s.serverPid;
    if (server == 0 && (wants("idle") || wants("mix") || wants("polled") || wants("roundtrip") || wants("fetch") ||
                        wants("soak"))) {
      const auto found = qor::bench::FindListeningProcess(static_cast<std::uint16_t>(s.port));
      if (!found)
        throw std::runtime_error(fmt::format("no process of this user listens on port {}; give --server-pid", s.port));
      server = *found;
    }
    Bench b(s);
    // The server admits other users only while a manager console is connected; one that is
    // already connected (a real console) will do, so a refusal here is not fatal.
    std::optional<qor::client::Client> console;
    try {
      console.emplace(b.Open(std::string(qor::client::kManagerUser), s.managerPassword));
    } catch (const qor::client::ClientError& e) {
      if (!e.FromServer()) throw;
      std::fprintf(stderr, "qorbench: manager console not opened (%s); relying on one already connected\n", e.what());
      console.reset();
    }
    if (needsDatabase) {
      qor::db::ConnectParams params;
      params.database = s.database;
      params.user = EnvOr("ISC_USER", "SYSDBA");
      params.password = EnvOr("ISC_PASSWORD", "");
      database.Open(params);
      data.emplace(database);
      data->CreateFetchTable(s.rows);
    }
    // Idle sessions first: after large fetches the server's heap keeps free memory that new
    // sessions would reuse unseen, and the figure would understate what they cost.
    if (wants("idle")) RunIdle(b, server);
    RunRoundTrips(b, counts, wants("roundtrip"), wants("key"), server);
    if (wants("rest")) {
      const LoadResult r = b.Rest(s.restSessions);
      Print(fmt::format("rest_key_s{}_calls", s.restSessions), r.callsPerSecond, "calls/s");
      Print(fmt::format("rest_key_s{}_p50", s.restSessions), r.p50us, "us", 1);
      Print(fmt::format("rest_key_s{}_p99", s.restSessions), r.p99us, "us", 1);
    }
    if (wants("polled")) RunPolled(b, counts, s.runs, server);
    if (wants("fetch")) RunFetch(b, *data, server);
    if (wants("apply")) RunApply(b, *data);
    int rc = wants("mix") && !RunMix(b, *data, server) ? 1 : 0;
    if (wants("soak") && !RunSoak(b, *data, server)) rc = 1;
    if (data) {
      console.reset();
      // The server frees a session's providers when the session ends, just after the socket closes.
      std::vector<std::string> left;
      for (int i = 0; i < 50 && !(left = data->DropAll()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const auto& t : left) std::fprintf(stderr, "qorbench: table left in the database: %s\n", t.c_str());
    }
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qorbench: %s\n", e.what());
    if (data) data->DropAll();
    return 1;
  }
}
