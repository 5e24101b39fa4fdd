/*
 * Builds, shows, retitles and closes the fullscreen stage window, which may exist hidden before it
 * is needed. open shows a live window, else the one prepare built, else builds one itself.
 * page_mounted_ links them: a new build clears it, the page's report sets it, and later titles are
 * derived from it. Once prepare has been called, the window's destruction schedules another
 * prepare.
 */
#include "stage/stage.hpp"

#include <algorithm>

#include "context/app_context.hpp"
#include "host/app.hpp"
#include "host/main_loop.hpp"

namespace stage {

std::string title(bool mounted) {
  std::string out = std::string(app_context::PRODUCT_NAME) + " " +
                    std::string(app_context::VERSION) + " \u2014 Stage";
  // title(true) ends in "Stage — app loaded", while title(false) stops after "Stage".
  if (mounted) out += " \u2014 app loaded";
  return out;
}

bool closed_by_hand(std::string_view label, host::WindowEvent event) {
  return label == LABEL && event == host::WindowEvent::CloseRequested;
}

host::WindowOptions StageWindow::options(bool held) const {
  host::WindowOptions options;
  options.label = std::string(LABEL);
  options.title = title(false);
  options.page = app_.context().main_window.page;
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
  options.held = held;
  return options;
}

void StageWindow::open() {
  if (host::Window* window = app_.find(LABEL)) {
    host::show(*window);
    host::set_fullscreen(*window, true);
    host::focus(*window);
    return;
  }

  if (host::Window* ahead = app_.find_held(LABEL)) {
    // Its page may have reported itself already; the flag says whether.
    host::set_title(*ahead, title(page_mounted_));
    app_.show_held(*ahead);
    return;
  }

  // Cleared before the build, so a report from the previous page cannot title the new window as
  // loaded.
  page_mounted_ = false;
  host::Window* window = nullptr;
  try {
    window = &app_.create_window(options(false));
  } catch (const std::exception& e) {
    throw Error(std::string("could not open the stage window: ") + e.what());
  }
  host::focus(*window);
  // The callback keeps a bare `this`, so it relies on the object living through the loop.
  host::after(RETITLE_AFTER, [this] { apply_title(); });
}

void StageWindow::prepare() {
  // Set even when a window exists already or the build below fails, so that a later destruction
  // still leads to a rebuild.
  prepared_ = true;
  // An open window counts too: a deferred call that finds one built in the meantime does nothing.
  if (app_.find(LABEL) || app_.find_held(LABEL)) return;
  page_mounted_ = false;
  try {
    app_.create_window(options(true));
  } catch (const std::exception&) {
    // Nothing is lost: open builds the window then.
  }
}

void StageWindow::window_event(std::string_view label, host::WindowEvent event) {
  if (label != LABEL || event != host::WindowEvent::Destroyed || !prepared_) return;
  // Not while the application ends with its main window.
  host::defer([this] {
    if (app_.find("main")) prepare();
  });
}

nlohmann::ordered_json to_json(const CloseOutcome& outcome) {
  return {{"existed", outcome.existed}, {"labels", outcome.labels}};
}

CloseOutcome StageWindow::close() {
  CloseOutcome out;
  if (host::Window* window = app_.find(LABEL)) {
    out.existed = true;
    app_.close(*window);
  }
  for (const host::Window* window : app_.windows()) out.labels.push_back(window->label);
  std::sort(out.labels.begin(), out.labels.end());
  return out;
}

bool StageWindow::set_fullscreen(bool fullscreen) {
  host::Window* window = app_.find(LABEL);
  if (!window) throw Error("the stage window is not open");
  host::set_fullscreen(*window, fullscreen);
  return fullscreen;
}

void StageWindow::page_mounted() {
  page_mounted_ = true;
  apply_title();
}

void StageWindow::apply_title() {
  host::Window* window = app_.find(LABEL);
  // A held window is retitled as well, since its page can report itself while still hidden.
  if (!window) window = app_.find_held(LABEL);
  if (window) host::set_title(*window, title(page_mounted_));
}

}  // namespace stage
