#pragma once
// Looking at and typing into the X display the tests run under (the one
// xvfb-run provides), through xdotool and Xlib.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace support {

// X's modifier masks, so that tests need not include Xlib (its macros clash).
inline constexpr unsigned SHIFT_MASK = 1u << 0, CONTROL_MASK = 1u << 2, ALT_MASK = 1u << 3;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The visible top-level windows of a process, waiting up to `limit` for at
// least `count` of them.
std::vector<std::string> windows_of(pid_t pid, size_t count = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
std::string window_title(const std::string& window);
std::optional<Geometry> window_geometry(const std::string& window);

// Types a key combination, e.g. "ctrl+b", into the display.
bool press_keys(const std::string& combination);

// Holds a key grab on the root window from a connection of its own, as
// another program would; released when this goes away.
class KeyGrab {
 public:
  // `key` is an X keysym name ("F12"), `modifiers` an X modifier mask.
  KeyGrab(const std::string& key, unsigned modifiers);
  ~KeyGrab();
  KeyGrab(const KeyGrab&) = delete;
  KeyGrab& operator=(const KeyGrab&) = delete;
  bool held() const { return held_; }

 private:
  Display* display_ = nullptr;
  int keycode_ = 0;
  unsigned modifiers_ = 0;
  bool held_ = false;
};

}  // namespace support
