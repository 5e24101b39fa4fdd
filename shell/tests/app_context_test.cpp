#include "lib/app_context.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppContext, VersionParsesAndInvalidVersionsAreRefused) {
  EXPECT_NO_THROW(app_context::build("", "0.1.15"));
  for (const char* bad : {"1.2", "01.2.3", "1.2.3.4", "", "1.x.3", "1.2.3-"})
    EXPECT_THROW(app_context::build("", bad), std::runtime_error) << bad;
}

}  // namespace
