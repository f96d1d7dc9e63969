// What the server's calls cost, for its metrics: per method the calls and the failures, a histogram
// of call durations, and the calls that named no class or method. Counting takes no lock: each
// method's counters are relaxed atomics on a cache line of their own, and the histogram is kept in
// shards that threads take by turns and that are summed when read. Built once from the server's
// class registry, which must outlive it; Record and Read may run on any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::rpc {

class ClassRegistry;
struct ClassDef;
struct Method;

class CallMetrics {
 public:
  // Upper bounds of the duration buckets, in seconds; a last bucket takes every longer call.
  static constexpr std::array<double, 16> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,     10};

  explicit CallMetrics(const ClassRegistry& registry);
  ~CallMetrics();
  CallMetrics(const CallMetrics&) = delete;
  CallMetrics& operator=(const CallMetrics&) = delete;

  // The counters of a method of the registry (both found in it).
  std::size_t Slot(const ClassDef& def, const Method& method) const;
  void Record(std::size_t slot, bool failed, std::chrono::nanoseconds took) noexcept;
  // A call naming a class or method that does not exist: counted apart, since its names are
  // whatever a client sent.
  void RecordUnknown() noexcept;

  struct MethodCount {
    std::string className;  // the registration's name, as clients call it
    std::string method;
    std::uint64_t calls = 0;
    std::uint64_t errors = 0;
  };
  struct Snapshot {
    std::vector<MethodCount> methods;    // the methods called at least once, in registry order
    std::vector<std::uint64_t> buckets;  // calls up to each bound (cumulative), then all calls
    double sumSeconds = 0;
    std::uint64_t count = 0;
    std::uint64_t unknown = 0;
  };
  // Counters are read one by one while calls go on, so a snapshot may be a call apart between
  // its figures; each figure only grows.
  Snapshot Read() const;

 private:
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> errors{0};
  };
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets{};
    std::atomic<std::uint64_t> nanos{0};
  };
  static constexpr std::size_t kShards = 16;

  const ClassRegistry& registry_;
  std::vector<std::size_t> firstSlot_;  // per class of the registry, its first method's slot
  std::size_t slots_ = 0;
  std::unique_ptr<Counter[]> counters_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> unknown_{0};
};

}  // namespace qor::rpc
