// Fail-fast latch of the connection factory: after a failed connect, further connects are refused
// at once for a bounded period instead of every caller waiting on a dead server. Thread-safe
// (one atomic); used by every thread that opens a connection.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace qor::host {

class FailureLatch {
 public:
  using Clock = std::chrono::steady_clock;

  void Set(Clock::time_point now) { set_at_.store(now.time_since_epoch().count()); }
  void Clear() { set_at_.store(kClear); }
  // True while fewer than `period` have passed since the latch was set.
  bool IsSet(Clock::time_point now, std::chrono::seconds period) const {
    const auto at = set_at_.load();
    if (at == kClear) return false;
    return now - Clock::time_point(Clock::duration(at)) < period;
  }

 private:
  static constexpr Clock::rep kClear = std::numeric_limits<Clock::rep>::min();  // no steady time
  std::atomic<Clock::rep> set_at_{kClear};  // when the latch was set
};

}  // namespace qor::host
