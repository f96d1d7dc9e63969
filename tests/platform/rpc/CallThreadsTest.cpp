#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/rpc/CallThreads.h"
#include "platform/rpc/WorkerPool.h"

namespace qor::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct Context {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  CallThreads threads;

  explicit Context(CallThreads::Limits limits) : threads(io, limits, nullptr) { threads.Start(); }
  ~Context() {
    work.reset();
    io.stop();
    threads.Join();
  }
  // A call on one of the context's threads that holds it until `released`.
  void Block(std::shared_future<void> released, std::atomic<int>& inside) {
    asio::post(io, [released, &inside] {
      CallThreads::CallScope call;
      ++inside;
      released.wait();
    });
  }
};

// A call that lasts hands the reading over: a timer (the reactor's work) still fires, the context
// grows only while every thread is inside a call, never past its bound, and shrinks back when idle.
TEST(CallThreads, ALastingCallHandsTheReadingOverAndTheThreadsComeBackWhenIdle) {
  CallThreads::Limits limits;
  limits.maxThreads = 3;
  limits.takeover = 20ms;
  limits.idleRetire = 300ms;
  Context c(limits);
  EXPECT_EQ(c.threads.Threads(), 1u);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0};
  for (int i = 0; i < 4; ++i) c.Block(released, inside);
  ASSERT_TRUE(Eventually([&] { return inside == 3; })) << inside;
  EXPECT_EQ(c.threads.Threads(), 3u);  // the bound: the fourth call waits
  EXPECT_EQ(c.threads.Busy(), 3u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inside.load(), 3);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return inside == 4; }));
  ASSERT_TRUE(Eventually([&] { return c.threads.Busy() == 0; }));

  // One call blocks the only free thread; the timer is served by a thread that takes over.
  std::promise<void> release2;
  std::atomic<int> inside2{0};
  ASSERT_TRUE(Eventually([&] { return c.threads.Threads() == 1; })) << c.threads.Threads();
  c.Block(release2.get_future().share(), inside2);
  ASSERT_TRUE(Eventually([&] { return inside2 == 1; }));
  std::promise<void> fired;
  asio::steady_timer timer(c.io, 5ms);
  timer.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(c.threads.Threads(), 2u);
  release2.set_value();
  EXPECT_TRUE(Eventually([&] { return c.threads.Threads() == 1 && c.threads.Busy() == 0; }));
}

// Short calls run on the thread that reads them, one after another: no other thread starts.
TEST(CallThreads, ShortCallsRunWhereTheyAreReadAndStartNoThread) {
  CallThreads::Limits limits;
  limits.takeover = 10s;  // a preempted call on a busy machine must not count as a lasting one
  Context c(limits);
  std::mutex mutex;
  std::set<std::thread::id> ran;
  std::promise<void> done;
  std::atomic<int> left{1000};
  for (int i = 0; i < 1000; ++i)
    asio::post(c.io, [&] {
      CallThreads::CallScope call;
      {
        std::lock_guard lock(mutex);
        ran.insert(std::this_thread::get_id());
      }
      if (--left == 0) done.set_value();
    });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(c.threads.Threads(), 1u);
  // The last call signals from inside its scope; it leaves the scope just after.
  ASSERT_TRUE(Eventually([&] { return c.threads.Busy() == 0; }));
  CallThreads::CallScope outside;  // not one of the context's threads: counts nothing
  EXPECT_EQ(c.threads.Busy(), 0u);
}

// A session's task runs here when the session has nothing else running or queued, else in turn.
TEST(SerialQueue, RunOrPostRunsHereOnlyWhenTheQueueIsIdle) {
  WorkerPool pool(4, 1s, nullptr);
  auto queue = std::make_shared<SerialQueue>(pool);
  const auto here = std::this_thread::get_id();
  std::thread::id where;
  queue->RunOrPost([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, here);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  queue->Post([&] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  std::vector<int> order;
  std::promise<void> second;
  queue->RunOrPost([&] {
    order.push_back(2);
    second.set_value();
  });
  EXPECT_TRUE(order.empty());  // queued behind the running task, not run here
  release.set_value();
  ASSERT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, std::vector<int>{2});

  // What is posted while a task runs here follows it, in order.
  std::promise<void> followed;
  queue->RunOrPost([&] {
    queue->Post([&] { followed.set_value(); });
    order.push_back(3);
  });
  EXPECT_EQ(followed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace qor::rpc
