/*
 * Exercises WorkerPool, which is built with a thread bound, an idle timeout and a log callback,
 * and SerialQueue, which takes a pool and runs the tasks posted to it one at a time. Growth is
 * observed by blocking tasks on a shared future and a latch. The bound is observed through an
 * atomic high-water mark. A throwing task must be logged and must not stop the tasks after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <vector>

#include "platform/rpc/WorkerPool.h"

namespace qor::rpc {
namespace {

using namespace std::chrono_literals;

// Blocked tasks never keep a new one waiting: the pool grows up to its bound, and idle threads go.
TEST(WorkerPool, GrowsWhileEveryThreadIsBusyAndRetiresIdleOnes) {
  // A bound of 64 leaves room for the 40 blocked tasks plus one more. The 200 ms idle timeout lets
  // threads retire well before the polling loop below gives up.
  WorkerPool pool(64, 200ms, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(40);
  for (int i = 0; i < 40; ++i)
    pool.Post([&] {
      started.count_down();
      released.wait();
    });
  // If the pool only queued tasks behind busy threads, the 41st task would wait for a release that
  // comes only after its check.
  started.wait();  // all 40 run at once
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(pool.Threads(), 41u);
  release.set_value();
  // Polls up to 100 times at 20 ms, about 2 s, long past the 200 ms idle timeout.
  for (int i = 0; i < 100 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Threads(), 0u);
  std::promise<void> again;  // and it grows again from nothing
  pool.Post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(WorkerPool, NeverMoreThreadsThanTheBoundAndATaskThatThrowsIsLogged) {
  std::atomic<int> logged{0};
  WorkerPool pool(2, 1s, [&](std::string_view) { ++logged; });
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 20; ++i)
    pool.Post([&] {
      const int now = ++running;
      int m = most.load();
      // Raises most to now unless a higher value is already stored. On a failed exchange, m is
      // reloaded with the current value and the loop compares again.
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      ++done;
    });
  pool.Post([] { throw std::runtime_error("boom"); });
  pool.Join();
  EXPECT_EQ(done.load(), 20);
  // With a bound of 2, at most two tasks may have been running together.
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(logged.load(), 1);
}

TEST(SerialQueue, RunsInOrderOneAtATimeEvenAfterAThrow) {
  WorkerPool pool(8, 1s, [](std::string_view) {});
  auto queue = std::make_shared<SerialQueue>(pool);
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::promise<void> end;
  for (int i = 0; i < 200; ++i)
    queue->Post([&, i] {
      // order is a plain vector written without a lock, so the test relies on the queue never
      // running two of its tasks at once.
      if (++inside > 1) overlapped = true;
      order.push_back(i);
      --inside;
      // Task 100 throws after recording itself, and the 99 tasks after it must still run in order.
      if (i == 100) throw std::runtime_error("one task fails");
    });
  queue->Post([&] { end.set_value(); });
  ASSERT_EQ(end.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace qor::rpc
