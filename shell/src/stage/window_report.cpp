/*
 * Turns the host's open windows into rows sorted by label, and those rows into JSON. The caller
 * passes in whether the stage page has reported itself, because the host's window list does not
 * carry it.
 */
#include "stage/window_report.hpp"

#include <algorithm>

#include "host/app.hpp"
#include "stage/stage.hpp"

namespace shell {

std::vector<WindowInfo> window_report(host::App& app, bool stage_page_mounted) {
  std::vector<WindowInfo> rows;
  for (const host::Window* window : app.windows()) {
    WindowInfo row;
    row.label = window->label;
    row.url = host::shown_uri(*window).value_or("unknown");
    row.visible = host::is_visible(*window);
    row.title = host::title_of(*window);
    // Stays false for every other label, whatever the flag says.
    row.mounted = window->label == stage::LABEL && stage_page_mounted;
    rows.push_back(std::move(row));
  }
  // std::string compares bytes as unsigned, so a prefix sorts first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const WindowInfo& a, const WindowInfo& b) { return a.label < b.label; });
  return rows;
}

// ordered_json keeps the fields in the order written here; no rows give an empty array, not null.
nlohmann::ordered_json to_json(const std::vector<WindowInfo>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : rows)
    out.push_back({{"label", row.label},
                   {"url", row.url},
                   {"visible", row.visible},
                   {"title", row.title},
                   {"mounted", row.mounted}});
  return out;
}

}  // namespace shell
