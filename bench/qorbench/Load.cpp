/*
 * Runs many sessions on threads at once and measures them. RunLoad is time-bound: each thread
 * opens its session and counts down ready, the main thread sets the warm-up and window ends and
 * opens go, and each session calls untimed until warm-up ends, then times each call until the
 * window closes or its sample cap is reached. The samples are then merged into a rate and
 * percentiles. RunCounted instead hands out a fixed number of call numbers through a shared atomic
 * counter, stops once maxErrors is reached, runs atMark once the count reaches markAt, and runs
 * beforeClose while every session is still open but idle. Both report the first error with its
 * 1-based session number.
 */
#include "Load.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qor::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxSamples = 10'000'000;  // per step, all sessions together

}  // namespace

LoadResult RunLoad(int sessions, std::chrono::duration<double> measureTime, const SessionFactory& open) {
  const auto measure = std::chrono::duration_cast<Clock::duration>(measureTime);
  // The warm-up is a fifth of the window but at most one second: a 10 s window gets 1 s, and a 2 s
  // window gets 0.4 s.
  const auto warmUp = std::min<Clock::duration>(std::chrono::seconds(1), measure / 5);
  // Ten million samples are split among the sessions, with at least 1000 each: 100 sessions get
  // 100,000 each, and 20,000 sessions get 1000 each.
  const std::size_t cap = std::max<std::size_t>(1000, kMaxSamples / static_cast<std::size_t>(sessions));

  std::latch ready(sessions);
  std::latch go(1);
  std::atomic<bool> abort{false};
  Clock::time_point warmEnd, end;  // written before `go` opens, read after
  std::mutex errorMutex;
  std::string firstError;
  std::vector<std::vector<std::uint32_t>> samples(static_cast<std::size_t>(sessions));
  std::vector<Clock::time_point> lastDone(static_cast<std::size_t>(sessions));
  std::vector<std::size_t> warmCalls(static_cast<std::size_t>(sessions), 0);

  // Only the first message is kept; abort makes every other session leave its loop at its next
  // check.
  auto fail = [&](int i, const std::exception& e) {
    std::lock_guard lock(errorMutex);
    if (firstError.empty()) firstError = fmt::format("session {}: {}", i + 1, e.what());
    abort = true;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = samples[static_cast<std::size_t>(i)];
      std::unique_ptr<LoadSession> session;
      try {
        mine.reserve(std::min<std::size_t>(cap, 1 << 16));
        // A failed open leaves session null, but the thread still counts down ready, so the main
        // thread's wait can end.
        session = open(i);
      } catch (const std::exception& e) {
        fail(i, e);
      }
      ready.count_down();
      go.wait();
      try {
        while (session && !abort && Clock::now() < warmEnd) {
          session->Call();
          ++warmCalls[static_cast<std::size_t>(i)];
        }
        // Every session times at least one call, even when a slow warm-up call (a loaded
        // machine, a first call that makes the session's objects) ran past the measured window.
        while (session && !abort && mine.size() < cap) {
          const auto t0 = Clock::now();
          if (t0 >= end && !mine.empty()) break;
          session->Call();
          const auto t1 = Clock::now();
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
          // Nanoseconds are clamped to fit 32 bits, so any call longer than about 4.29 s is
          // recorded as that value.
          mine.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(ns, UINT32_MAX)));
          lastDone[static_cast<std::size_t>(i)] = t1;
        }
      } catch (const std::exception& e) {
        fail(i, e);
      }
      session.reset();
    });
  }
  ready.wait();
  warmEnd = Clock::now() + warmUp;
  end = warmEnd + measure;
  go.count_down();
  for (auto& t : threads) t.join();
  // Any session error discards the whole step's samples, and it is thrown only after every thread
  // has been joined.
  if (!firstError.empty()) throw std::runtime_error(firstError);

  std::vector<std::uint32_t> all;
  for (auto& v : samples) all.insert(all.end(), v.begin(), v.end());
  auto percentile = [&](double p) {
    // Lower nearest rank: with 1000 samples, p = 0.99 picks index 989 after a partial sort, and
    // dividing by 1000 turns nanoseconds into microseconds.
    const auto k = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    return all[k] / 1000.0;
  };
  LoadResult r;
  r.calls = all.size();
  r.allCalls = r.calls;
  // allCalls also counts the untimed warm-up calls, while calls counts only timed ones.
  for (std::size_t w : warmCalls) r.allCalls += w;
  // Over the window, or longer when the last calls finished after it.
  const Clock::time_point finished = std::max(end, *std::max_element(lastDone.begin(), lastDone.end()));
  // Calls per second counts only the timed calls over the time from the end of warm-up to the
  // later of the window's end and the last timed call's end.
  r.callsPerSecond = static_cast<double>(all.size()) / std::chrono::duration<double>(finished - warmEnd).count();
  r.p50us = percentile(0.50);
  r.p99us = percentile(0.99);
  return r;
}

CountedResult RunCounted(int sessions, const CountedLoad& load, const CountedSessionFactory& open) {
  const auto n = static_cast<std::size_t>(sessions);
  // finished and release keep every session open after its last call until beforeClose has run.
  std::latch ready(sessions), go(1), finished(sessions), release(1);
  std::atomic<std::size_t> next{0}, done{0}, errors{0};
  std::mutex errorMutex;
  std::string firstError;
  std::vector<Clock::time_point> lastDone(n);

  auto fail = [&](int i, const std::exception& e) {
    errors.fetch_add(1);
    std::lock_guard lock(errorMutex);
    if (firstError.empty()) firstError = fmt::format("session {}: {}", i + 1, e.what());
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<CountedSession> session;
      try {
        session = open(i);
      } catch (const std::exception& e) {
        fail(i, e);
      }
      ready.count_down();
      go.wait();
      // The error count is checked before a number is claimed; each number from 0 to calls - 1
      // goes to exactly one thread, and a thread stops once the number it claims reaches calls.
      for (std::size_t number; errors.load(std::memory_order_relaxed) < load.maxErrors &&
                               (number = next.fetch_add(1, std::memory_order_relaxed)) < load.calls;) {
        try {
          // After a failed call the session is reset, so the next call opens a fresh one.
          if (!session) session = open(i);
          session->Call(number);
        } catch (const std::exception& e) {
          fail(i, e);
          session.reset();
        }
        lastDone[static_cast<std::size_t>(i)] = Clock::now();
        // done counts failed calls too; because fetch_add gives each call a distinct value,
        // exactly one call reaches markAt, so atMark runs at most once.
        if (done.fetch_add(1, std::memory_order_relaxed) + 1 == load.markAt && load.atMark) {
          try {
            load.atMark();
          } catch (const std::exception& e) {
            fail(i, e);
          }
        }
      }
      finished.count_down();
      release.wait();
      session.reset();
    });
  }
  ready.wait();
  const auto start = Clock::now();
  go.count_down();
  finished.wait();
  std::exception_ptr closing;
  if (load.beforeClose) {
    try {
      load.beforeClose();
    } catch (...) {
      closing = std::current_exception();  // the sessions are released and joined first
    }
  }
  release.count_down();
  for (auto& t : threads) t.join();
  if (closing) std::rethrow_exception(closing);

  CountedResult r;
  r.calls = done.load();
  r.errors = errors.load();
  r.firstError = firstError;
  const Clock::time_point last = *std::max_element(lastDone.begin(), lastDone.end());
  // Time runs from go to the last call's end; taking the max with start gives 0 when no call was
  // made.
  r.seconds = std::chrono::duration<double>(std::max(last, start) - start).count();
  return r;
}

}  // namespace qor::bench
