// The sandbox probe says no wherever WebKit would leave its sandbox off: the
// pages then never get file addresses that nothing confines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/web_sandbox.hpp"

namespace {

constexpr const char* SWITCH = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

TEST(WebSandbox, WebKitsOwnSwitchTurnsTheProbeOffForAnyValueButZero) {
  const char* old = std::getenv(SWITCH);
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  unsetenv(SWITCH);
  const bool available = host::web_process_sandbox_available();
  for (const char* value : {"1", "", "yes"}) {
    setenv(SWITCH, value, 1);
    EXPECT_FALSE(host::web_process_sandbox_available()) << "set to \"" << value << "\"";
  }
  setenv(SWITCH, "0", 1);
  EXPECT_EQ(host::web_process_sandbox_available(), available);

  if (saved)
    setenv(SWITCH, saved->c_str(), 1);
  else
    unsetenv(SWITCH);
}

}  // namespace
