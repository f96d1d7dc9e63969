#include <gtest/gtest.h>

#include "platform/rpc/LoginThrottle.h"

namespace qor::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, AfterTheLimitAnAddressIsLetThroughOncePerItsShareOfAMinute) {
  LoginThrottle t(3);
  const Clock::time_point t0{};
  const auto at = [&](auto d) { return t0 + std::chrono::duration_cast<Clock::duration>(d); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.Admit("10.0.0.1", at(1s)), Clock::duration::zero());
    t.Failed("10.0.0.1", at(1s));
  }
  EXPECT_EQ(t.Admit("10.0.0.1", at(2s)), Clock::duration::zero());  // the next slot is now
  EXPECT_EQ(t.Admit("10.0.0.1", at(2s)), 20s);                       // then every 20 s
  EXPECT_EQ(t.Admit("10.0.0.1", at(2s)), 40s);
  EXPECT_EQ(t.Admit("10.0.0.2", at(2s)), Clock::duration::zero());  // other addresses are not slowed
  // A minute after the failures the address is free again; a success clears it at once.
  EXPECT_EQ(t.Admit("10.0.0.1", at(62s)), Clock::duration::zero());
  for (int i = 0; i < 3; ++i) t.Failed("10.0.0.3", at(1s));
  t.Succeeded("10.0.0.3");
  EXPECT_EQ(t.Admit("10.0.0.3", at(1s)), Clock::duration::zero());
  LoginThrottle off(0);
  for (int i = 0; i < 100; ++i) off.Failed("x", at(1s));
  EXPECT_EQ(off.Admit("x", at(1s)), Clock::duration::zero());
}

}  // namespace
}  // namespace qor::rpc
