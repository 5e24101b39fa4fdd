#pragma once
// A private X display with a window manager, for tests that need windows to
// behave as on a desktop (full screen, focus, closing). Xvfb and openbox run
// as children of the test and end with it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/x11.hpp"

namespace support {

class PrivateDisplay {
 public:
  // `scratch` holds the servers' error output.
  explicit PrivateDisplay(const std::filesystem::path& scratch);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", empty when no display could be started.
  const std::string& name() const { return name_; }
  // The environment entry for a program that should show its windows here.
  std::string env() const { return "DISPLAY=" + name_; }

  // Runs xdotool on this display; its standard output without the final newline.
  std::string xdotool(const std::vector<std::string>& args) const;
  // The visible top-level windows of a process.
  std::vector<std::string> windows_of(pid_t pid) const;
  std::string title(const std::string& window) const;
  std::optional<Geometry> geometry(const std::string& window) const;
  // Whether the window manager shows the window in full screen.
  bool fullscreen(const std::string& window) const;
  // Activates the window and types a key combination into it.
  void press_in(const std::string& window, const std::string& keys) const;
  // Clicks the first mouse button at a point of the window.
  void click_in(const std::string& window, int x, int y) const;

  // Stops the window manager until the answer goes away: whatever a program
  // asks of it meanwhile waits, as on a machine too busy to run it at once.
  // Nothing may wait on the window manager while it is held.
  class HeldWindowManager {
   public:
    explicit HeldWindowManager(pid_t pid);
    ~HeldWindowManager();
    HeldWindowManager(const HeldWindowManager&) = delete;
    HeldWindowManager& operator=(const HeldWindowManager&) = delete;

   private:
    pid_t pid_;
  };
  [[nodiscard]] std::unique_ptr<HeldWindowManager> hold_window_manager() const;

 private:
  std::string name_;
  std::unique_ptr<Process> xvfb_, wm_;
};

// Every size a window is given from now on, as X reports each change: a size
// held for a moment only is not missed, as it may be between two looks.
class SizeHistory {
 public:
  SizeHistory(const PrivateDisplay& display, const std::string& window);
  ~SizeHistory();
  SizeHistory(const SizeHistory&) = delete;
  SizeHistory& operator=(const SizeHistory&) = delete;

  // The sizes given since it began, oldest first, without repeats.
  const std::vector<Geometry>& sizes();
  // Whether the window has been given this size since it began (or since `forget`).
  bool saw(int width, int height);
  void forget();

 private:
  Display* x_ = nullptr;
  std::vector<Geometry> sizes_;
};

// Polls `test` every 50 ms until it holds or `limit` has passed; answers its last result.
// The limit is generous: a loaded machine may take seconds to show a window.
template <typename Test>
bool eventually(Test&& test, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!test()) {
    if (std::chrono::steady_clock::now() >= end) return test();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace support
