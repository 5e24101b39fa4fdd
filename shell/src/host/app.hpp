#pragma once
// Our own window host over GTK 3 and WebKitGTK: a non-unique application,
// labelled windows each holding one web view, the page scheme and the
// application menu's accelerators. Nothing above this folder touches GTK or
// WebKit directly.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace host {

// Shown: a held window was shown (App::show_held) and is now open.
enum class WindowEvent { CloseRequested, Destroyed, Focused, Shown };

struct WindowOptions {
  std::string label;
  std::string title;
  std::string page = "/index.html";  // asset key to load
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool fullscreen = false;
  bool opaque_black = false;
  // Media may start playing with sound without a click in the page. WebKit's
  // default lets only silent media start by itself.
  bool autoplay = false;
  // Scripts run at document start in the top frame, before any page script.
  std::vector<std::string> init_scripts;
  // Built ahead and kept hidden: its page loads, but the window is never
  // mapped (nothing on the display, in a task bar or a window picker), and
  // `find` and `windows` do not answer it until `show_held` shows it.
  bool held = false;
};

struct Window {
  std::string label;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  // Whether the shell (or the user's full-screen key) put the window in full
  // screen: a page leaving element full screen must not take it out.
  bool keep_fullscreen = false;
  // How far a page's element full screen has put the window in full screen:
  // not at all (the window already was, or no element is shown), asked of the
  // window manager, or shown.
  enum class ElementFullscreen { None, Asked, Shown };
  ElementFullscreen element_fullscreen = ElementFullscreen::None;
  // The page left element full screen and the window's next full-screen
  // change is WebKit's last for it (taking the window out, or a late entry
  // arriving): after it the window goes back to the shell's wish.
  bool settle_after_element = false;
  // Its destruction is queued; `find` and `windows` no longer answer it.
  bool closing = false;
  // Built hidden and not yet shown (WindowOptions::held).
  bool held = false;
  // When it last took the keyboard focus, counted in focus changes.
  unsigned long focused_at = 0;
};

class App {
 public:
  explicit App(app_context::Context context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called on the main thread once the loop is ready, after the main window exists.
  void on_ready(std::function<void()> fn) { on_ready_ = std::move(fn); }
  void on_window_event(std::function<void(const std::string& label, WindowEvent)> fn) {
    on_window_event_ = std::move(fn);
  }
  // Called for every web view the host creates, before its page loads.
  void on_web_view_created(std::function<void(Window&)> fn) {
    on_web_view_created_ = std::move(fn);
  }

  // Runs every web process in WebKit's sandbox, where of the user's files it
  // sees only `folder` (read only), and lets the application's pages load
  // media from that folder by its file address (what else a page may load
  // from a file address, its policy says). Called before the loop runs, and
  // only where the sandbox is available (web_sandbox.hpp).
  void confine_web_processes(std::string folder) { media_folder_ = std::move(folder); }

  // Runs the loop; returns the exit status.
  int run();
  // Ends the loop; the process then exits with `status`.
  void exit(int status);

  Window& create_window(const WindowOptions& options);
  // The open window with this label; a window being closed is not found.
  Window* find(std::string_view label);
  // The open windows, in the order they were made.
  std::vector<Window*> windows();
  // Queues the window's destruction on the main loop. From now on it is no
  // longer found, so a window made under the same label at once is a new one.
  void close(Window& window);

  // The window the person is in, where the window actions (edit commands,
  // close, full screen) go: the shown window with the keyboard focus, else
  // the shown one that had it last; never a held or closing one.
  Window* focused_window();

  // The held window with this label, if any.
  Window* find_held(std::string_view label);
  // Whether this web view is in a held window.
  bool is_held(const WebKitWebView* view) const;
  // Shows a held window in full screen or not, as it was built, and gives it
  // the focus: from now on it is an open window like any other. The window
  // event Shown follows.
  void show_held(Window& window);

  const app_context::Context& context() const { return context_; }
  app_context::Context& context() { return context_; }
  WebKitWebContext* web_context() const { return web_context_; }
  GtkApplication* gtk_app() const { return app_; }

 private:
  struct Callbacks;
  void activate();
  void window_destroyed(GtkWindow* window);
  void emit(GtkWindow* window, WindowEvent event);

  app_context::Context context_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::function<void()> on_ready_;
  std::function<void(const std::string&, WindowEvent)> on_window_event_;
  std::function<void(Window&)> on_web_view_created_;
  std::string media_folder_;
  int exit_status_ = 0;
  unsigned long focus_count_ = 0;
  bool activated_ = false;
};

// Window operations; main thread only.
void show(Window& window);
void focus(Window& window);
// Enters or leaves window full screen, and remembers it as the shell's wish.
void set_fullscreen(Window& window, bool fullscreen);
void set_title(Window& window, const std::string& title);
// The address the web view shows; nothing while it has none.
std::optional<std::string> shown_uri(const Window& window);
bool is_visible(const Window& window);
std::string title_of(const Window& window);

// The page address of an asset key ("/index.html" → "app://localhost/index.html").
std::string page_url(std::string_view page);
// Whether an address is one of the application's own pages.
bool is_application_page(std::string_view uri);

}  // namespace host
