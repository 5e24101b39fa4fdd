/*
 * Inspects windows and sends keys by running xdotool and reading its output or exit status, while
 * key grabs go through Xlib on a connection of their own. No function takes a display: xdotool
 * inherits DISPLAY from the test's environment, and Xlib reads the same variable.
 */
#include "support/x11.hpp"

#include <X11/Xlib.h>

#include <sstream>
#include <thread>

#include "support/process.hpp"

namespace support {
namespace {

// Grabs must cover the lock modifiers too, or Caps Lock or Num Lock let the key through.
const unsigned LOCK_VARIANTS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// An Xlib error handler is process-wide and takes no user data, so the code is passed through a
// global. The default handler would end the test program.
int grab_error = 0;
int note_error(Display*, XErrorEvent* e) {
  grab_error = e->error_code;
  return 0;
}

}  // namespace

// When time runs out the last search is returned even if it found fewer than `count`, so callers
// must check the size.
std::vector<std::string> windows_of(pid_t pid, size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> ids;
  while (true) {
    ids.clear();
    auto found = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.push_back(line);
    if (ids.size() >= count || std::chrono::steady_clock::now() >= deadline) return ids;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string window_title(const std::string& window) {
  auto r = run({"xdotool", "getwindowname", window});
  std::string title = r.out;
  while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
  return title;
}

std::optional<Geometry> window_geometry(const std::string& window) {
  auto r = run({"xdotool", "getwindowgeometry", "--shell", window});
  if (r.status != 0) return std::nullopt;
  Geometry g;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // For "WIDTH=800" the key is "WIDTH" and the value 800. The number is parsed before the key is
    // compared, so each line with an "=" must hold an integer.
    int value = std::stoi(line.substr(eq + 1));
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

bool press_keys(const std::string& combination) {
  return run({"xdotool", "key", "--clearmodifiers", combination}).status == 0;
}

KeyGrab::KeyGrab(const std::string& key, unsigned modifiers) : modifiers_(modifiers) {
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  KeySym sym = XStringToKeysym(key.c_str());
  keycode_ = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
  // Keycode 0 means the name is unknown or no key produces it; nothing is grabbed and `held_`
  // stays false.
  if (!keycode_) return;
  grab_error = 0;
  auto previous = XSetErrorHandler(note_error);
  Window root = DefaultRootWindow(display_);
  // For CONTROL_MASK (4) this grabs masks 4, 6, 20 and 22.
  for (unsigned lock : LOCK_VARIANTS)
    XGrabKey(display_, keycode_, modifiers_ | lock, root, True, GrabModeAsync, GrabModeAsync);
  // Grab requests are only queued, and a refusal arrives later as an error event. The sync brings
  // it in while `note_error` is still installed.
  XSync(display_, False);
  XSetErrorHandler(previous);
  held_ = grab_error == 0;
}

KeyGrab::~KeyGrab() {
  if (!display_) return;
  // If just some variants were granted, `held_` is false and closing the connection drops them.
  if (held_) {
    Window root = DefaultRootWindow(display_);
    for (unsigned lock : LOCK_VARIANTS) XUngrabKey(display_, keycode_, modifiers_ | lock, root);
    XSync(display_, False);
  }
  XCloseDisplay(display_);
}

}  // namespace support
