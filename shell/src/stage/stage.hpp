#pragma once
// The stage window: the second top-level window, which the rep shares into a
// meeting while the cockpit stays on the main window. Every function here runs
// on the main thread, where GTK wants every window operation.
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace stage {

inline constexpr std::string_view LABEL = "stage";
// The page's stage flag. The shell builds this window only for Present (shown
// by it, or built ahead for the next one, which only Present shows), so the
// page takes the flag also to mean that an item is on its way: it draws black,
// without words, until its first state arrives.
inline constexpr std::string_view INIT_SCRIPT = "window.__KELVOR_STAGE__ = true;";
inline constexpr int WIDTH = 1440, HEIGHT = 810;
inline constexpr int MIN_WIDTH = 640, MIN_HEIGHT = 360;
// After each build the title is applied once more, so a page that never
// reported itself keeps the not-mounted title.
inline constexpr std::chrono::seconds RETITLE_AFTER{4};

// The event every page hears when the rep closes the stage window by hand
// (its close button, the window manager's close key), so that the cockpit
// stops saying it shares a window that is gone. No payload.
inline constexpr std::string_view CLOSED_EVENT = "stage-closed";

// Whether a window event is the stage window closed by hand. Only a close
// asked of the window itself counts: the shell's own close destroys it
// without asking.
bool closed_by_hand(std::string_view label, host::WindowEvent event);

// A failure of a window operation; its text is the command's answer.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stage window's title for a load state. It names no content: titles show
// in the window pickers of meeting applications.
std::string title(bool mounted);

struct CloseOutcome {
  bool existed = false;
  std::vector<std::string> labels;  // of the windows still open, in byte order
};
nlohmann::ordered_json to_json(const CloseOutcome& outcome);

// The stage window and what the shell knows of the page inside it: whether it
// reported itself. One per process, made with the command host and living
// through the loop; every member runs on the main thread.
class StageWindow {
 public:
  explicit StageWindow(host::App& app) : app_(app) {}
  StageWindow(const StageWindow&) = delete;
  StageWindow& operator=(const StageWindow&) = delete;

  // Shows, fullscreens and focuses the stage window. When there is none, the
  // one built ahead (`prepare`) is shown, or else one is built (the page not
  // mounted, the not-mounted title).
  void open();
  // Builds the stage window ahead, hidden, its page loading, so that the next
  // `open` only has to show it: a new window and its web process take over a
  // second to reach a mounted page. Nothing when a stage window is open or one
  // is built ahead already. Once asked, a new one is built ahead each time
  // the stage window goes, for the next open.
  void prepare();
  // A window event from the host, for the rebuild above. Main thread.
  void window_event(std::string_view label, host::WindowEvent event);
  // Queues the stage window's destruction, if there is one.
  CloseOutcome close();
  // Throws Error "the stage window is not open" when there is none.
  bool set_fullscreen(bool fullscreen);

  // The stage page reported itself: the title says so from now on, whether or
  // not a stage window is open.
  void page_mounted();
  // Whether the stage page reported itself since the window was last built
  // (shown or built ahead).
  // Closing the window leaves it as it is.
  bool page_is_mounted() const { return page_mounted_; }
  // Gives the stage window, if any, the title of the page's present state.
  void apply_title();

 private:
  // The options of a new stage window, shown or built ahead.
  host::WindowOptions options(bool held) const;

  host::App& app_;
  bool page_mounted_ = false;
  bool prepared_ = false;
};

}  // namespace stage
