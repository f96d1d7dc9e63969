#include "platform/rpc/WorkerPool.h"

#include <algorithm>
#include <exception>
#include <string>

namespace qor::rpc {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleRetire, Log log)
    : max_(std::max<std::size_t>(1, maxThreads)), idleRetire_(idleRetire), log_(std::move(log)) {}

WorkerPool::~WorkerPool() { Join(); }

bool WorkerPool::Post(Task task) {
  std::unique_lock lock(mutex_);
  if (stopping_ && alive_ == 0) return false;
  ReapRetired(lock);
  queue_.push_back(std::move(task));
  if (!stopping_ && queue_.size() > idle_ && alive_ < max_) {
    try {
      threads_.emplace_back([this] { Run(); });
      ++alive_;
    } catch (const std::system_error& e) {
      // No thread to spare right now: the task waits for one that is running.
      if (log_) log_(std::string("rpc: no new worker thread: ") + e.what());
    }
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Join() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  allGone_.wait(lock, [this] { return alive_ == 0; });
  ReapRetired(lock);
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t WorkerPool::Busy() const {
  std::lock_guard lock(mutex_);
  return alive_ - idle_;
}

void WorkerPool::ReapRetired(std::unique_lock<std::mutex>&) {
  // A retired thread has nothing left to do but return, so these joins are immediate.
  for (auto& t : retired_) t.join();
  retired_.clear();
}

void WorkerPool::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        if (log_) log_(std::string("rpc: a task failed: ") + e.what());
      } catch (...) {
        if (log_) log_("rpc: a task failed with an unknown exception");
      }
      task = nullptr;  // whatever it holds is released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idleRetire_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle long enough: retire
  }
  const auto self = std::find_if(threads_.begin(), threads_.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self != threads_.end()) {
    retired_.push_back(std::move(*self));
    threads_.erase(self);
  }
  --alive_;
  allGone_.notify_all();
}

void SerialQueue::Post(WorkerPool::Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
  }
  if (!pool_.Post([self = shared_from_this()] { self->Drain(); })) Drain();
}

void SerialQueue::RunOrPost(WorkerPool::Task task) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      tasks_.push_back(std::move(task));
      return;
    }
    running_ = true;
  }
  try {
    task();
  } catch (...) {
    AfterRunningHere();
    throw;
  }
  AfterRunningHere();
}

void SerialQueue::AfterRunningHere() {
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) {
      running_ = false;
      return;
    }
  }
  // Still marked running: the rest goes on in order on the pool, or here once the pool has ended.
  if (!pool_.Post([self = shared_from_this()] { self->Drain(); })) Drain();
}

void SerialQueue::Drain() {
  for (;;) {
    WorkerPool::Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The pool catches what a task throws, but the rest of the queue must still run.
    try {
      task();
    } catch (...) {
      std::lock_guard lock(mutex_);
      running_ = false;
      if (!tasks_.empty()) {
        running_ = true;
        // Refused only once the pool has ended: the rest of the queue is then lost with it.
        if (!pool_.Post([self = shared_from_this()] { self->Drain(); })) running_ = false;
      }
      throw;
    }
  }
}

}  // namespace qor::rpc
