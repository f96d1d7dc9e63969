#include "platform/rpc/CallThreads.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qor::rpc {
namespace asio = boost::asio;

namespace {
using Clock = std::chrono::steady_clock;

std::int64_t NowNs() { return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count()); }
}  // namespace

struct CallThreads::Slot {
  CallThreads* owner = nullptr;
  std::thread thread;
  std::atomic<std::int64_t> callSince{0};  // when the running call started; 0 outside a call
  std::atomic<std::uint64_t> calls{0};     // calls started, so that a long call is acted on once
  std::uint64_t actedOn = 0;               // the watchdog's own
};

thread_local CallThreads::Slot* CallThreads::current_ = nullptr;

CallThreads::CallScope::CallScope() : slot_(current_) {
  if (!slot_) return;
  slot_->calls.fetch_add(1, std::memory_order_relaxed);
  slot_->callSince.store(NowNs(), std::memory_order_relaxed);
  slot_->owner->CallStarted();
}

CallThreads::CallScope::~CallScope() {
  if (!slot_) return;
  slot_->callSince.store(0, std::memory_order_relaxed);
  slot_->owner->inCall_.fetch_sub(1);
}

CallThreads::CallThreads(asio::io_context& io, Limits limits, Log log)
    : io_(io), limits_(limits), log_(std::move(log)) {}

CallThreads::~CallThreads() { Join(); }

void CallThreads::Start() {
  std::unique_lock lock(mutex_);
  stopping_ = false;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.minThreads); ++i) AddThread(lock);
  watchdog_ = std::thread([this] { Watch(); });
}

void CallThreads::Join() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  watchdogWake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  std::list<std::unique_ptr<Slot>> living;
  std::vector<std::unique_ptr<Slot>> retired;
  {
    std::lock_guard lock(mutex_);
    living.swap(slots_);
    retired.swap(retired_);
  }
  for (auto& s : living) s->thread.join();
  for (auto& s : retired) s->thread.join();
  threads_ = 0;
}

void CallThreads::CallStarted() {
  // Sequentially consistent, like the watchdog's going to sleep: one of the two sees the other.
  inCall_.fetch_add(1);
  if (watchdogAsleep_.load()) {
    std::lock_guard lock(mutex_);
    watchdogWake_.notify_one();
  }
}

void CallThreads::AddThread(std::unique_lock<std::mutex>& lock) {
  Reap(lock);
  if (threads_.load() >= limits_.maxThreads) {
    if (!warnedAtMax_ && log_) log_("rpc: every one of the " + std::to_string(limits_.maxThreads) +
                                    " threads is inside a call; new calls wait for one to end");
    warnedAtMax_ = true;
    return;
  }
  auto slot = std::make_unique<Slot>();
  slot->owner = this;
  Slot* raw = slot.get();
  try {
    raw->thread = std::thread([this, raw] { Run(raw); });
  } catch (const std::system_error& e) {
    // No thread to spare right now: the calls wait for a running one.
    if (log_) log_(std::string("rpc: no new thread: ") + e.what());
    return;
  }
  slots_.push_back(std::move(slot));
  ++threads_;
  warnedAtMax_ = false;
}

void CallThreads::Reap(std::unique_lock<std::mutex>&) {
  // A retired thread has nothing left to do but return, so these joins are immediate.
  for (auto& s : retired_) s->thread.join();
  retired_.clear();
}

void CallThreads::Nudge() {
  // Wakes a sleeping thread, which then waits for the sockets' events in place of a busy one.
  asio::post(io_, [] {});
}

void CallThreads::Run(Slot* slot) {
  current_ = slot;
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = io_.run_for(limits_.idleRetire);
    } catch (const std::exception& e) {
      // A handler that throws must not end the transport for everyone.
      if (log_) log_(std::string("rpc transport: ") + e.what());
      ran = 1;
    } catch (...) {
      if (log_) log_("rpc transport: unknown exception");
      ran = 1;
    }
    if (io_.stopped()) return;
    if (ran == 0 && Retire(slot)) return;
  }
}

bool CallThreads::Retire(Slot* slot) {
  {
    std::lock_guard lock(mutex_);
    const std::size_t n = threads_.load();
    // Someone outside a call must stay to read: a thread inside one would leave the sockets unread.
    if (stopping_ || n <= std::max<std::size_t>(1, limits_.minThreads) || n - 1 <= inCall_.load()) return false;
    auto it = std::find_if(slots_.begin(), slots_.end(), [slot](const auto& s) { return s.get() == slot; });
    if (it == slots_.end()) return false;
    retired_.push_back(std::move(*it));
    slots_.erase(it);
    --threads_;
  }
  // This thread may have been the one waiting for events: a sleeping one takes over.
  Nudge();
  return true;
}

void CallThreads::Watch() {
  const auto tick = std::max<std::chrono::milliseconds>(limits_.takeover / 2, std::chrono::milliseconds(1));
  const std::int64_t late = std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.takeover).count();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Reap(lock);
    if (inCall_.load() == 0) {
      // Nothing to watch: sleep until a call starts (CallStarted sees the flag and wakes us).
      watchdogAsleep_.store(true);
      watchdogWake_.wait(lock, [this] { return stopping_ || inCall_.load() > 0; });
      watchdogAsleep_.store(false);
      continue;
    }
    watchdogWake_.wait_for(lock, tick);
    if (stopping_) break;
    const std::int64_t now = NowNs();
    bool someoneLate = false;
    for (auto& s : slots_) {
      const std::int64_t since = s->callSince.load(std::memory_order_relaxed);
      if (since == 0 || now - since < late) continue;
      const std::uint64_t call = s->calls.load(std::memory_order_relaxed);
      if (call == s->actedOn) continue;
      s->actedOn = call;
      someoneLate = true;
    }
    if (!someoneLate) continue;
    if (inCall_.load() >= threads_.load()) AddThread(lock);
    else Nudge();
  }
}

}  // namespace qor::rpc
