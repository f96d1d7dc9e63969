// The call counters apart from any socket: per method, the duration buckets (a bound is inclusive,
// as Prometheus reads "le"), and counts that add up exactly when many threads record at once.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rpc/CallMetrics.h"
#include "platform/rpc/Classes.h"

namespace qor::rpc {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Two classes, A then B, each with the methods Um and Dois; the snapshot lists methods in this
// registry order.
ClassRegistry Registro() {
  ClassRegistry r;
  for (const char* nome : {"A", "B"}) {
    ClassDef c;
    c.name = nome;
    c.className = nome;
    c.methods.push_back({{"Um", {}, std::nullopt}, {}});
    c.methods.push_back({{"Dois", {}, std::nullopt}, {}});
    r.Register(std::move(c));
  }
  return r;
}

TEST(CallMetrics, EachMethodItsOwnCountsAndEachDurationItsBucket) {
  const ClassRegistry registro = Registro();
  CallMetrics m(registro);
  const ClassDef& b = *registro.Find("B");
  // Slot gives each class and method its own index, which every Record takes.
  const std::size_t bDois = m.Slot(b, *b.Find("Dois"));
  const std::size_t aUm = m.Slot(*registro.Find("A"), *registro.Find("A")->Find("Um"));
  EXPECT_NE(bDois, aUm);
  struct Caso {
    nanoseconds took;
    std::size_t bucket;  // index of the first bound it fits under
  };
  // Bounds are inclusive: 100 µs lands in bucket 0 but one nanosecond more moves it to bucket 1,
  // 250 µs still fits bucket 1, 11 s falls one bucket past 10 s, and a negative time counts in
  // bucket 0.
  const std::vector<Caso> casos = {
      {nanoseconds(0), 0},          {microseconds(100), 0},          {microseconds(100) + nanoseconds(1), 1},
      {microseconds(250), 1},       {std::chrono::milliseconds(1), 3}, {std::chrono::seconds(10), 15},
      {std::chrono::seconds(11), 16}, {nanoseconds(-5), 0},
  };
  for (const auto& c : casos) m.Record(bDois, /*failed=*/false, c.took);
  // Recorded after B.Dois yet listed first, since A comes first in the registry.
  m.Record(aUm, /*failed=*/true, microseconds(50));
  m.RecordUnknown();

  const CallMetrics::Snapshot s = m.Read();
  ASSERT_EQ(s.methods.size(), 2u);  // only what was called, in registry order
  EXPECT_EQ(s.methods[0].className + "." + s.methods[0].method, "A.Um");
  EXPECT_EQ(std::pair(s.methods[0].calls, s.methods[0].errors), std::pair(std::uint64_t{1}, std::uint64_t{1}));
  EXPECT_EQ(s.methods[1].className + "." + s.methods[1].method, "B.Dois");
  EXPECT_EQ(std::pair(s.methods[1].calls, s.methods[1].errors), std::pair(std::uint64_t{casos.size()}, std::uint64_t{0}));
  // The snapshot's buckets are cumulative, so the expected counts become running sums; bucket 0
  // ends with 4: 0 ns, 100 µs, -5 ns and A.Um's 50 µs.
  std::vector<std::uint64_t> esperado(CallMetrics::kBounds.size() + 1, 0);
  for (const auto& c : casos) ++esperado[c.bucket];
  ++esperado[0];  // A.Um's 50 µs
  for (std::size_t i = 1; i < esperado.size(); ++i) esperado[i] += esperado[i - 1];
  EXPECT_EQ(s.buckets, esperado);
  EXPECT_EQ(s.count, casos.size() + 1);
  // The sum leaves out the zero and the negative time; adding -5 ns would miss by more than the
  // 1e-9 tolerance.
  EXPECT_NEAR(s.sumSeconds, 0.00010 + 0.000100001 + 0.00025 + 0.001 + 10 + 11 + 0.00005, 1e-9);
  EXPECT_EQ(s.unknown, 1u);
}

TEST(CallMetrics, ThreadsRecordingAtOnceLoseNothing) {
  const ClassRegistry registro = Registro();
  CallMetrics m(registro);
  const ClassDef& a = *registro.Find("A");
  const std::size_t slot = m.Slot(a, *a.Find("Dois"));
  constexpr int kThreads = 8, kCalls = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Thread t fails a call when i % 4 equals t % 4, one call in four, so errors total 160000 /
      // 4 = 40000.
      for (int i = 0; i < kCalls; ++i) m.Record(slot, i % 4 == t % 4, microseconds(1));
    });
  for (auto& t : threads) t.join();
  const CallMetrics::Snapshot s = m.Read();
  ASSERT_EQ(s.methods.size(), 1u);
  EXPECT_EQ(s.methods[0].calls, std::uint64_t{kThreads} * kCalls);
  EXPECT_EQ(s.methods[0].errors, std::uint64_t{kThreads} * kCalls / 4);
  EXPECT_EQ(s.buckets.front(), std::uint64_t{kThreads} * kCalls);
  EXPECT_EQ(s.count, std::uint64_t{kThreads} * kCalls);
}

}  // namespace
}  // namespace qor::rpc
