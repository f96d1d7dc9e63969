// A closed-loop load step: N sessions, one thread each, call back to back for a fixed time after a
// short warm-up; the step reports calls per second of all sessions together and the latency
// percentiles of one call. Bounded by time and by a cap on the calls timed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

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

}  // namespace qor::bench
