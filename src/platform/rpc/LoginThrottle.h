// Failed logins per peer address: after `limit` failures within a minute, further logins from that
// address are let through one per (60 / limit) seconds, so a password guesser slows to the limit
// while nobody else waits. Only a delay is handed out: the caller waits on a timer, holding no
// thread. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qor::rpc {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // limitPerMinute 0 or less: no throttling.
  explicit LoginThrottle(int limitPerMinute) : limit_(limitPerMinute) {}

  // How long a login from `address` waits before its password is checked (zero when allowed now).
  Clock::duration Admit(const std::string& address, Clock::time_point now);
  void Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // the last `limit_` of them at most
    Clock::time_point nextSlot{};
  };
  void Forget(Entry& e, Clock::time_point now) const;

  const int limit_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qor::rpc
