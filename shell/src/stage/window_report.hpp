#pragma once
// The window report: one row per open window, so that a test or a support
// session can see what the shell shows without looking at the screen.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace host {
class App;
}

namespace shell {

struct WindowInfo {
  std::string label;
  std::string url;  // "unknown" when the web view shows none
  bool visible = false;
  std::string title;
  bool mounted = false;  // only the stage row, while its page has reported itself
};

// The rows ordered by label, in byte order. `stage_page_mounted` is what the
// stage window knows of its page.
std::vector<WindowInfo> window_report(host::App& app, bool stage_page_mounted);
nlohmann::ordered_json to_json(const std::vector<WindowInfo>& rows);

}  // namespace shell
