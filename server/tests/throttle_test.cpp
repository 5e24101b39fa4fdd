// The account-wide slowdown of sign-in failures, driven by explicit instants.
#include "auth/throttle.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Slowdown, SpacesAttemptsOnlyPastTheFreeFailuresAndNeverForTheWholeWindow) {
  constexpr std::int64_t kMinute = 60 * 1000;
  // 3 free failures in an hour; then a second more per failure, at most 5 s.
  throttle::Slowdown slow(3, 60 * kMinute, 1000, 5000);
  std::int64_t now = 1'000'000;
  const auto fail_once = [&] {
    EXPECT_EQ(slow.admit("rep@example.com", now), 0) << "at " << now;
    slow.fail("rep@example.com", now);
  };
  for (int i = 0; i < 3; ++i) fail_once();
  // Three failures are free: the next attempt comes at once.
  EXPECT_EQ(slow.admit("rep@example.com", now), 0);
  slow.fail("rep@example.com", now);
  struct Step {
    std::int64_t after_ms;  // since the last attempt let through
    std::int64_t retry_after_s;
  };
  // Four failures: one second between attempts.
  for (const auto& s : std::vector<Step>{{0, 1}, {400, 1}, {999, 1}, {1000, 0}}) {
    EXPECT_EQ(slow.admit("rep@example.com", now + s.after_ms), s.retry_after_s) << s.after_ms;
  }
  now += 1000;
  slow.fail("rep@example.com", now);
  // Five: two seconds; and so on up to the longest gap, however many more fail.
  EXPECT_EQ(slow.admit("rep@example.com", now + 1500), 1);
  EXPECT_EQ(slow.admit("rep@example.com", now + 2000), 0);
  now += 2000;
  for (int i = 0; i < 20; ++i) slow.fail("rep@example.com", now);
  EXPECT_EQ(slow.admit("rep@example.com", now), 5);
  EXPECT_EQ(slow.admit("rep@example.com", now + 5000), 0);
  // Other keys are untouched.
  EXPECT_EQ(slow.admit("other@example.com", now), 0);
  // When the failures leave the window, attempts come freely again.
  now += 61 * kMinute;
  EXPECT_EQ(slow.admit("rep@example.com", now), 0);
  EXPECT_EQ(slow.admit("rep@example.com", now), 0);
}

}  // namespace
