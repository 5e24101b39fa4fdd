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

namespace host {
class App;
}

namespace stage {

inline constexpr std::string_view LABEL = "stage";
inline constexpr std::string_view INIT_SCRIPT = "window.__KELVOR_STAGE__ = true;";
inline constexpr int WIDTH = 1440, HEIGHT = 810;
inline constexpr int MIN_WIDTH = 640, MIN_HEIGHT = 360;
// After each build the title is applied once more, so a page that never
// reported itself keeps the not-mounted title.
inline constexpr std::chrono::seconds RETITLE_AFTER{4};

// Whether the stage page reported itself since the window was last built.
// Read and written on the main thread only.
extern bool MOUNTED;

// A failure of a window operation; its text is the command's answer.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stage window's title for a load state. It names no content: titles show
// in the window pickers of meeting applications.
std::string title(bool mounted);

// Shows, fullscreens and focuses the stage window, building it first when
// there is none (MOUNTED false, the not-mounted title).
void open(host::App& app);

struct CloseOutcome {
  bool existed = false;
  std::vector<std::string> labels;  // of the windows still open, in byte order
};
nlohmann::ordered_json to_json(const CloseOutcome& outcome);

// Queues the stage window's destruction, if there is one.
CloseOutcome close(host::App& app);

// Throws Error "the stage window is not open" when there is none.
bool set_fullscreen(host::App& app, bool fullscreen);

// Gives the stage window, if any, the title of the present MOUNTED.
void apply_title(host::App& app);

}  // namespace stage
