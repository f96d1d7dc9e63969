// Threads that run calls, logins and session ends. The pool grows when every thread is busy (up to
// a bound) and idle threads retire, so a call blocked on the database never delays anyone else and
// idle sessions cost no thread. A SerialQueue runs its tasks one at a time, in order, on a pool:
// one per session. Both are thread-safe; every task's exceptions are caught and logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace qor::rpc {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  using Log = std::function<void(std::string_view)>;

  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleRetire, Log log);
  ~WorkerPool();  // Join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks. While Join() runs, tasks are still taken as long as a thread is left to run
  // them; false when the task was refused (the pool has ended).
  bool Post(Task task);
  // Runs what is queued, then ends every thread and waits for them.
  void Join();

  std::size_t Threads() const;
  std::size_t Busy() const;

 private:
  void Run();
  void ReapRetired(std::unique_lock<std::mutex>& lock);

  const std::size_t max_;
  const std::chrono::milliseconds idleRetire_;
  Log log_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable allGone_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended threads, joined by the next Post or Join
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  bool stopping_ = false;
};

// Tasks run one at a time and in the order posted, each on some thread of the pool, or on the
// posting thread once the pool has ended (so that nothing posted is ever lost).
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(WorkerPool& pool) : pool_(pool) {}
  void Post(WorkerPool::Task task);
  // Runs `task` here and now when nothing of the queue is queued or running (a call on the thread
  // that read it), else queues it like Post. What is posted meanwhile runs after it, on the pool.
  void RunOrPost(WorkerPool::Task task);

 private:
  void Drain();
  void AfterRunningHere();

  WorkerPool& pool_;
  std::mutex mutex_;
  std::deque<WorkerPool::Task> tasks_;
  bool running_ = false;
};

}  // namespace qor::rpc
