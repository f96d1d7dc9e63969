// Rows the providers moved since the process started, for the server's metrics: rows fetched into
// data packets and delta rows written. Relaxed atomics, added once per fetch or delta; readable
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace qor::provider {

struct ProviderCounters {
  std::atomic<std::uint64_t> rowsFetched{0};
  std::atomic<std::uint64_t> rowsApplied{0};  // delta rows that changed a record and were kept
};

ProviderCounters& Counters();

}  // namespace qor::provider
