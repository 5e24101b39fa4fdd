// The current instant as text: formatted in parts and reused within a second, so it is
// checked against the plain formatter across second boundaries.
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Clock, NowReadsLikeAnyOtherInstantAcrossSeconds) {
  const std::int64_t until = clock_util::now_ms() + 2100;
  int checked = 0;
  for (std::int64_t before = clock_util::now_ms(); before < until;
       before = clock_util::now_ms(), ++checked) {
    const std::string text = clock_util::now_iso();
    const std::int64_t after = clock_util::now_ms();
    const auto parsed = clock_util::parse_iso(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_GE(*parsed, before) << text;
    ASSERT_LE(*parsed, after) << text;
    ASSERT_EQ(text, clock_util::iso(*parsed));
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
