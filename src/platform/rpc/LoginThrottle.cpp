/*
 * Turns recent failed logins per address into a wait: once an address holds limit_ failures in the
 * last minute, Admit hands out spaced slots, Failed records a failure and Succeeded forgets the
 * address. All work under one mutex and is skipped when limit_ is zero or less.
 */
#include "platform/rpc/LoginThrottle.h"

#include <algorithm>
#include <iterator>

namespace qor::rpc {
namespace {

constexpr auto kWindow = std::chrono::minutes(1);
constexpr std::size_t kMaxAddresses = 65536;  // beyond it, quiet addresses are forgotten

}  // namespace

void LoginThrottle::Forget(Entry& e, Clock::time_point now) const {
  while (!e.failures.empty() && now - e.failures.front() >= kWindow) e.failures.pop_front();
}

LoginThrottle::Clock::duration LoginThrottle::Admit(const std::string& address, Clock::time_point now) {
  if (limit_ <= 0) return Clock::duration::zero();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return Clock::duration::zero();
  Entry& e = it->second;
  Forget(e, now);
  // Below limit_ failures in the window there is no wait, and nextSlot is left untouched.
  if (e.failures.size() < static_cast<std::size_t>(limit_)) return Clock::duration::zero();
  const Clock::time_point slot = std::max(now, e.nextSlot);
  // Slots are a window divided by limit_ apart: with limit 5, three calls at one instant wait 0,
  // 12 s and 24 s.
  e.nextSlot = slot + std::chrono::duration_cast<Clock::duration>(kWindow) / limit_;
  return slot - now;
}

void LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  if (limit_ <= 0) return;
  std::lock_guard lock(mutex_);
  // A new address at the cap first sweeps entries with no failure left in the window and no slot
  // still pending.
  if (entries_.size() >= kMaxAddresses && !entries_.contains(address)) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      Forget(it->second, now);
      it = it->second.failures.empty() && it->second.nextSlot <= now ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= kMaxAddresses) entries_.clear();  // a flood from everywhere: start afresh
  }
  Entry& e = entries_[address];
  Forget(e, now);
  e.failures.push_back(now);
  // Only the newest limit_ failures matter to Admit, so the deque never grows past that.
  if (e.failures.size() > static_cast<std::size_t>(limit_)) e.failures.pop_front();
}

void LoginThrottle::Succeeded(const std::string& address) {
  if (limit_ <= 0) return;
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

}  // namespace qor::rpc
