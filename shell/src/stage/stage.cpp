#include "stage/stage.hpp"

#include <algorithm>

#include "host/app.hpp"
#include "host/main_loop.hpp"
#include "lib/app_context.hpp"

namespace stage {

bool MOUNTED = false;

std::string title(bool mounted) {
  std::string out = std::string(app_context::PRODUCT_NAME) + " " +
                    std::string(app_context::VERSION) + " \u2014 Stage";
  if (mounted) out += " \u2014 app loaded";
  return out;
}

void open(host::App& app) {
  if (host::Window* window = app.find(LABEL)) {
    host::show(*window);
    host::set_fullscreen(*window, true);
    host::focus(*window);
    return;
  }

  MOUNTED = false;
  host::WindowOptions options;
  options.label = std::string(LABEL);
  options.title = title(false);
  options.page = app.context().main_window.page;
  options.width = WIDTH;
  options.height = HEIGHT;
  options.min_width = MIN_WIDTH;
  options.min_height = MIN_HEIGHT;
  options.fullscreen = true;
  options.opaque_black = true;
  // The rep presses Present in the other window, so no click ever reaches this
  // one: without this a video with sound would wait on black for a click.
  options.autoplay = true;
  options.init_scripts = {std::string(INIT_SCRIPT)};
  host::Window* window = nullptr;
  try {
    window = &app.create_window(options);
  } catch (const std::exception& e) {
    throw Error(std::string("could not open the stage window: ") + e.what());
  }
  host::focus(*window);
  host::after(RETITLE_AFTER, [&app] { apply_title(app); });
}

nlohmann::ordered_json to_json(const CloseOutcome& outcome) {
  return {{"existed", outcome.existed}, {"labels", outcome.labels}};
}

CloseOutcome close(host::App& app) {
  CloseOutcome out;
  if (host::Window* window = app.find(LABEL)) {
    out.existed = true;
    app.close(*window);
  }
  for (const host::Window* window : app.windows()) out.labels.push_back(window->label);
  std::sort(out.labels.begin(), out.labels.end());
  return out;
}

bool set_fullscreen(host::App& app, bool fullscreen) {
  host::Window* window = app.find(LABEL);
  if (!window) throw Error("the stage window is not open");
  host::set_fullscreen(*window, fullscreen);
  return fullscreen;
}

void apply_title(host::App& app) {
  if (host::Window* window = app.find(LABEL)) host::set_title(*window, title(MOUNTED));
}

}  // namespace stage
