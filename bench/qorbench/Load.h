// Closed-loop load steps: N sessions, one thread each, call back to back. RunLoad runs for a fixed
// time after a short warm-up and reports calls per second and the latency percentiles of one call
// (bounded by time and by a cap on the calls timed); RunCounted makes a fixed number of calls and
// counts the failures (bounded by the count and by a cap on the failures).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qor::bench {

// One session's connection and its call. Made on the session's own thread; Call() throws on any
// failure, which ends the step.
class LoadSession {
 public:
  virtual ~LoadSession() = default;
  virtual void Call() = 0;
};

using SessionFactory = std::function<std::unique_ptr<LoadSession>(int index)>;

struct LoadResult {
  std::size_t calls = 0;     // timed calls
  std::size_t allCalls = 0;  // with the warm-up's
  double callsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

LoadResult RunLoad(int sessions, std::chrono::duration<double> measure, const SessionFactory& open);

// A session of a counted load: Call(number) makes the call that the number given chooses, and
// throws on any failure.
class CountedSession {
 public:
  virtual ~CountedSession() = default;
  virtual void Call(std::size_t number) = 0;
};

using CountedSessionFactory = std::function<std::unique_ptr<CountedSession>(int index)>;

struct CountedLoad {
  std::size_t calls = 0;       // numbers 0 .. calls-1, each called once
  std::size_t maxErrors = 100;  // failures after which every session stops
  // Run once, on the session that completes the markAt-th call (counting from 1) while the others
  // go on calling; 0 runs nothing.
  std::size_t markAt = 0;
  std::function<void()> atMark;
  // Run once every call is made, while every session is still open.
  std::function<void()> beforeClose;
};

struct CountedResult {
  std::size_t calls = 0;   // made, the failed ones included
  std::size_t errors = 0;  // failed calls and failed session openings
  double seconds = 0;      // from the first call to the last answer
  std::string firstError;
};

// The sessions are opened before the first call. Every session takes the next number from one
// counter, so a mix chosen by number keeps its proportions whatever the sessions' speeds. A session
// whose call failed is replaced by a new one (a broken connection would fail every later call).
CountedResult RunCounted(int sessions, const CountedLoad& load, const CountedSessionFactory& open);

}  // namespace qor::bench
