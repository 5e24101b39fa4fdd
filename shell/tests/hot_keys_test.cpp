/*
 * Checks how shortcut text is parsed and what happens when a shortcut is bound with no display.
 * Two table-driven tests feed host::parse_accelerator, one comparing the canonical form and the
 * other the full error sentence. The last test drives a HotKeys object through a failed bind and
 * the calls that may follow it.
 */
#include "host/hot_keys.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HotKeys, AcceleratorsReadAsTheirGtkForm) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      // "CommandOrControl" is Control here, in any of its spellings.
      {"CommandOrControl+B", "<Control>b"},
      {"CmdOrCtrl+b", "<Control>b"},
      {"Ctrl+B", "<Control>b"},
      {"CommandOrControl+Right", "<Control>Right"},
      {"CommandOrControl+Left", "<Control>Left"},
      {"commandorcontrol+arrowleft", "<Control>Left"},
      // Modifier order does not matter; the form is one.
      {"Shift+Alt+F10", "<Shift><Alt>F10"},
      {"Alt+Shift+F10", "<Shift><Alt>F10"},
      {"Super+Space", "<Super>space"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+Plus", "<Control>plus"},
      {"F24", "F24"},
      {"Ctrl+7", "<Control>7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Catching the error here turns a refusal into a failure for that entry alone, so the rest of
    // the table still runs.
    try {
      EXPECT_EQ(host::parse_accelerator(c.text).canonical, c.canonical);
    } catch (const host::HotKeyError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(HotKeys, WhatIsNotAnAcceleratorIsRefusedWithASentence) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The messages quote the text as it was given, so an empty one leaves nothing before the colon.
  // Only the last part may be a key: in "Ctrl+B+C" the B is judged as a modifier. F25 is one past
  // the F24 accepted above.
  const Case cases[] = {
      {"CommandOrControl+Nope", "invalid shortcut CommandOrControl+Nope: unknown key \"Nope\""},
      {"Hyper+B", "invalid shortcut Hyper+B: unknown modifier \"Hyper\""},
      {"Ctrl+", "invalid shortcut Ctrl+: it names no key"},
      {"", "invalid shortcut : it names no key"},
      {"Ctrl+Shift", "invalid shortcut Ctrl+Shift: it names no key besides its modifiers"},
      {"F25", "invalid shortcut F25: unknown key \"F25\""},
      {"Ctrl+B+C", "invalid shortcut Ctrl+B+C: unknown modifier \"B\""},
      {"Ctrl+\u00e9", "invalid shortcut Ctrl+\u00e9: unknown key \"\u00e9\""},
  };
  for (const auto& c : cases) {
    try {
      host::parse_accelerator(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const host::HotKeyError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// This process never opens a display: binding must refuse with a sentence,
// not crash in the key-grab library.
TEST(HotKeys, WithoutAnX11DisplayRegistrationFailsWithASentence) {
  host::HotKeys keys;
  try {
    keys.bind("CommandOrControl+B", nullptr, [] {});
    ADD_FAILURE() << "bound without a display";
  } catch (const host::HotKeyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "global shortcuts are not available: the display offers no X11 key grabs");
  }
  // "Ctrl+B" and the "CommandOrControl+B" tried above share the form <Control>b, so this asks
  // about the very shortcut whose binding failed.
  EXPECT_FALSE(keys.is_bound("Ctrl+B"));
  EXPECT_NO_THROW(keys.unbind("Ctrl+B"));
  EXPECT_NO_THROW(keys.unbind_all());
}

}  // namespace
