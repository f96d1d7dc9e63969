// The threads of the I/O context, which also run the calls whose frames they read: no hand-off to
// another thread, no wake-up, no context switch between reading a call and running it. One thread
// at a time waits for the sockets' events; the others sleep. When a call lasts longer than
// `takeover`, a watchdog wakes a sleeping thread (or starts one when every thread is inside a call)
// to go on reading for everyone else, so a call blocked on the database delays nobody. Threads
// that ran nothing for `idleRetire` end, down to `minThreads`; idle sessions hold no thread.
// The context must be made with concurrency hint 1, so that finishing a handler never wakes a
// sleeping thread: only the watchdog and posts from outside do. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qor::rpc {

class CallThreads {
  struct Slot;

 public:
  using Log = std::function<void(std::string_view)>;
  struct Limits {
    std::size_t minThreads = 1;
    std::size_t maxThreads = 1024;
    std::chrono::milliseconds takeover{2};
    std::chrono::milliseconds idleRetire{30000};
  };

  CallThreads(boost::asio::io_context& io, Limits limits, Log log);
  ~CallThreads();  // Join()
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Starts the first threads and the watchdog.
  void Start();
  // Ends the watchdog and waits for every thread, which end once the context is stopped.
  void Join();

  std::size_t Threads() const { return threads_.load(); }
  std::size_t Busy() const { return inCall_.load(); }

  // Marks the running thread inside a call for the scope's length; nothing on other threads.
  class CallScope {
   public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    Slot* slot_;
  };

 private:
  friend class CallScope;
  void AddThread(std::unique_lock<std::mutex>& lock);
  void Run(Slot* slot);
  bool Retire(Slot* slot);
  void Watch();
  void Reap(std::unique_lock<std::mutex>& lock);
  void Nudge();
  void CallStarted();

  static thread_local Slot* current_;  // the pool's slot of the running thread, if it has one

  boost::asio::io_context& io_;
  const Limits limits_;
  Log log_;
  std::mutex mutex_;
  std::condition_variable watchdogWake_;
  std::list<std::unique_ptr<Slot>> slots_;     // the living threads
  std::vector<std::unique_ptr<Slot>> retired_;  // ended threads, joined by the watchdog or Join
  std::thread watchdog_;
  std::atomic<std::size_t> threads_{0};
  std::atomic<std::size_t> inCall_{0};
  std::atomic<bool> watchdogAsleep_{false};
  bool stopping_ = false;
  bool warnedAtMax_ = false;
};

}  // namespace qor::rpc
