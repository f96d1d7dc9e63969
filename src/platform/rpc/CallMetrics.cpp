/*
 * Gives each method of the registry a slot in one flat counter array, in registry order, and files
 * each call's duration in a histogram shard that each thread keeps. Read walks that same order and
 * sums the shards into cumulative buckets.
 */
#include "platform/rpc/CallMetrics.h"

#include <algorithm>

#include "platform/rpc/Classes.h"

namespace qor::rpc {
namespace {

constexpr std::array<std::uint64_t, CallMetrics::kBounds.size()> BoundsNs() {
  std::array<std::uint64_t, CallMetrics::kBounds.size()> ns{};
  // Bounds are rounded to whole nanoseconds at compile time, so Record compares integers only.
  for (std::size_t i = 0; i < ns.size(); ++i) ns[i] = static_cast<std::uint64_t>(CallMetrics::kBounds[i] * 1e9 + 0.5);
  return ns;
}
constexpr auto kBoundsNs = BoundsNs();

// Threads take shards by turns as they first record, so concurrent calls rarely share one.
std::atomic<std::size_t> g_nextShard{0};

}  // namespace

CallMetrics::CallMetrics(const ClassRegistry& registry) : registry_(registry) {
  for (const ClassDef& c : registry.Classes()) {
    firstSlot_.push_back(slots_);
    slots_ += c.methods.size();
  }
  // At least one counter, so the array exists even for an empty registry.
  counters_ = std::make_unique<Counter[]>(std::max<std::size_t>(slots_, 1));
  shards_ = std::make_unique<Shard[]>(kShards);
}

CallMetrics::~CallMetrics() = default;

std::size_t CallMetrics::Slot(const ClassDef& def, const Method& method) const {
  // Pointer arithmetic: def must be an element of the registry's own class array and method one of
  // def's own, not copies.
  const auto cls = static_cast<std::size_t>(&def - registry_.Classes().data());
  return firstSlot_[cls] + static_cast<std::size_t>(&method - def.methods.data());
}

void CallMetrics::Record(std::size_t slot, bool failed, std::chrono::nanoseconds took) noexcept {
  Counter& c = counters_[slot];
  c.calls.fetch_add(1, std::memory_order_relaxed);
  if (failed) c.errors.fetch_add(1, std::memory_order_relaxed);
  // Chosen on this thread's first Record and kept for the thread's life.
  thread_local const std::size_t shard = g_nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  Shard& s = shards_[shard];
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count()));
  // Bounds are inclusive upper bounds: 3 ms lands in index 5 (up to 5 ms), exactly 1 ms in index
  // 3, and anything over 10 s in index 16, the extra last bucket.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), ns) - kBoundsNs.begin());
  s.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  s.nanos.fetch_add(ns, std::memory_order_relaxed);
}

void CallMetrics::RecordUnknown() noexcept { unknown_.fetch_add(1, std::memory_order_relaxed); }

CallMetrics::Snapshot CallMetrics::Read() const {
  Snapshot out;
  const auto& classes = registry_.Classes();
  for (std::size_t c = 0; c < classes.size(); ++c)
    for (std::size_t m = 0; m < classes[c].methods.size(); ++m) {
      const Counter& k = counters_[firstSlot_[c] + m];
      const std::uint64_t calls = k.calls.load(std::memory_order_relaxed);
      if (calls == 0) continue;
      out.methods.push_back({classes[c].name, classes[c].methods[m].info.name, calls,
                             k.errors.load(std::memory_order_relaxed)});
    }
  out.buckets.assign(kBounds.size() + 1, 0);
  std::uint64_t nanos = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    for (std::size_t b = 0; b < out.buckets.size(); ++b)
      out.buckets[b] += shards_[i].buckets[b].load(std::memory_order_relaxed);
    nanos += shards_[i].nanos.load(std::memory_order_relaxed);
  }
  // The running sum makes each bucket count the calls up to its bound; the last then holds every
  // call, which becomes count.
  for (std::size_t b = 1; b < out.buckets.size(); ++b) out.buckets[b] += out.buckets[b - 1];
  out.count = out.buckets.back();
  out.sumSeconds = static_cast<double>(nanos) / 1e9;
  out.unknown = unknown_.load(std::memory_order_relaxed);
  return out;
}

}  // namespace qor::rpc
