#include "host/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "host/automation.hpp"
#include "host/navigation.hpp"
#include "host/page_scheme.hpp"
#include "host/web_data_folders.hpp"
#include "host/window_icon.hpp"

namespace host {

struct App::Callbacks {
  static void activate(GtkApplication*, gpointer self) { static_cast<App*>(self)->activate(); }

  static gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer self) {
    static_cast<App*>(self)->emit(GTK_WINDOW(widget), WindowEvent::CloseRequested);
    return FALSE;  // let the window close
  }

  static gboolean focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* app = static_cast<App*>(self);
    for (auto& w : app->windows_)
      if (w->gtk == GTK_WINDOW(widget)) w->focused_at = ++app->focus_count_;
    app->emit(GTK_WINDOW(widget), WindowEvent::Focused);
    return FALSE;
  }

  static void destroy(GtkWidget* widget, gpointer self) {
    static_cast<App*>(self)->window_destroyed(GTK_WINDOW(widget));
  }

  static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Pages never start downloads; the shell fetches media itself.
    webkit_download_cancel(download);
  }

  static void quit(GSimpleAction*, GVariant*, gpointer self) { static_cast<App*>(self)->exit(0); }

  static void close_window(GSimpleAction*, GVariant*, gpointer self) {
    if (Window* w = static_cast<App*>(self)->focused_window()) gtk_window_close(w->gtk);
  }

  static void toggle_fullscreen(GSimpleAction*, GVariant*, gpointer self) {
    if (Window* w = static_cast<App*>(self)->focused_window())
      set_fullscreen(*w, !shows_fullscreen(*w));
  }

  // A page entering element full screen (a video's own button) has WebKit put
  // the whole window in full screen, unless it already is; leaving, WebKit
  // takes it out again if it has seen it enter by then. Neither waits for the
  // window manager, so on a busy machine a page may enter and leave before
  // the entry reaches the window, which then arrives late and would stay.
  // Whichever way it goes, once WebKit's last change for the page reaches the
  // window, the window goes back to what the shell wants: in full screen when
  // the shell put it there (also while the element was shown), else not.
  static gboolean enter_fullscreen(WebKitWebView*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->element_fullscreen = shows_fullscreen(*window) ? Window::ElementFullscreen::None
                                                           : Window::ElementFullscreen::Asked;
    window->settle_after_element = false;
    return FALSE;
  }

  static gboolean leave_fullscreen(WebKitWebView*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    using Element = Window::ElementFullscreen;
    // Still asked: the entry has yet to arrive. Shown: WebKit now takes the
    // window out. Shown but already out (the user's key): nothing follows.
    window->settle_after_element =
        window->element_fullscreen == Element::Asked ||
        (window->element_fullscreen == Element::Shown && shows_fullscreen(*window));
    window->element_fullscreen = Element::None;
    return FALSE;
  }

  static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!(event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
    bool full = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    if (window->settle_after_element) {
      window->settle_after_element = false;
      if (full != window->keep_fullscreen)
        full ? gtk_window_unfullscreen(window->gtk) : gtk_window_fullscreen(window->gtk);
    } else if (full && window->element_fullscreen == Window::ElementFullscreen::Asked) {
      window->element_fullscreen = Window::ElementFullscreen::Shown;
    }
    return FALSE;
  }

  static bool shows_fullscreen(const Window& window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  }

  static void edit(GSimpleAction* action, GVariant*, gpointer self) {
    Window* window = static_cast<App*>(self)->focused_window();
    if (!window) return;
    std::string_view name = g_action_get_name(G_ACTION(action));
    const char* command = name == "undo"    ? WEBKIT_EDITING_COMMAND_UNDO
                          : name == "redo"  ? WEBKIT_EDITING_COMMAND_REDO
                          : name == "cut"   ? WEBKIT_EDITING_COMMAND_CUT
                          : name == "copy"  ? WEBKIT_EDITING_COMMAND_COPY
                          : name == "paste" ? WEBKIT_EDITING_COMMAND_PASTE
                                            : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(window->view, command);
  }
};

App::App(app_context::Context context) : context_(std::move(context)) {
  app_ =
      gtk_application_new(std::string(app_context::IDENTIFIER).c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "activate", G_CALLBACK(Callbacks::activate), this);
}

App::~App() {
  if (web_context_) g_object_unref(web_context_);
  g_object_unref(app_);
}

int App::run() {
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  return status != 0 ? status : exit_status_;
}

void App::exit(int status) {
  exit_status_ = status;
  g_application_quit(G_APPLICATION(app_));
}

void App::emit(GtkWindow* gtk, WindowEvent event) {
  if (!on_window_event_) return;
  for (auto& w : windows_)
    if (w->gtk == gtk) {
      std::string label = w->label;  // the callback may close windows
      on_window_event_(label, event);
      return;
    }
}

void App::activate() {
  if (activated_) return;
  activated_ = true;

  // Before WebKit makes its folders: under the names it takes from the program
  // (GTK has set it by now).
  if (const char* program = g_get_prgname())
    make_web_data_folders_private(g_get_user_data_dir(), g_get_user_cache_dir(), program);
  web_context_ = webkit_web_context_new();
  if (!media_folder_.empty()) {
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    webkit_web_context_add_path_to_sandbox(web_context_, media_folder_.c_str(), TRUE);
  }
  register_page_scheme(web_context_, &context_, !media_folder_.empty());
  automation::install(*this, web_context_);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(Callbacks::download_started), this);

  static const GActionEntry actions[] = {
      {"quit", Callbacks::quit, nullptr, nullptr, nullptr, {}},
      {"close-window", Callbacks::close_window, nullptr, nullptr, nullptr, {}},
      {"fullscreen", Callbacks::toggle_fullscreen, nullptr, nullptr, nullptr, {}},
      {"undo", Callbacks::edit, nullptr, nullptr, nullptr, {}},
      {"redo", Callbacks::edit, nullptr, nullptr, nullptr, {}},
      {"cut", Callbacks::edit, nullptr, nullptr, nullptr, {}},
      {"copy", Callbacks::edit, nullptr, nullptr, nullptr, {}},
      {"paste", Callbacks::edit, nullptr, nullptr, nullptr, {}},
      {"select-all", Callbacks::edit, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app_), actions, G_N_ELEMENTS(actions), this);
  const std::pair<const char*, std::vector<const char*>> accels[] = {
      {"app.quit", {"<Primary>q", nullptr}},
      {"app.close-window", {"<Primary>w", nullptr}},
      {"app.fullscreen", {"F11", "<Primary><Super>f", nullptr}},
      {"app.undo", {"<Primary>z", nullptr}},
      {"app.redo", {"<Primary><Shift>z", nullptr}},
      {"app.cut", {"<Primary>x", nullptr}},
      {"app.copy", {"<Primary>c", nullptr}},
      {"app.paste", {"<Primary>v", nullptr}},
      {"app.select-all", {"<Primary>a", nullptr}},
  };
  for (const auto& [action, keys] : accels)
    gtk_application_set_accels_for_action(app_, action, keys.data());

  install_default_window_icon(context_.window_icon);

  const auto& def = context_.main_window;
  WindowOptions main;
  main.label = def.label;
  main.title = def.title;
  main.page = def.page;
  main.width = def.width;
  main.height = def.height;
  main.min_width = def.min_width;
  main.min_height = def.min_height;
  create_window(main);

  if (on_ready_) on_ready_();
}

Window& App::create_window(const WindowOptions& options) {
  auto window = std::make_unique<Window>();
  window->label = options.label;
  window->keep_fullscreen = options.fullscreen;

  GtkWidget* gtk = gtk_application_window_new(app_);
  window->gtk = GTK_WINDOW(gtk);
  gtk_window_set_title(window->gtk, options.title.c_str());
  gtk_window_set_default_size(window->gtk, options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window->gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : options.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", options.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND,
      nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, "website-policies",
                                            policies, "is-controlled-by-automation",
                                            static_cast<gboolean>(automation::allowed()), nullptr));
  g_object_unref(content);  // the view holds it
  g_object_unref(policies);
  window->view = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The application's scheme is a local one where pages play stored media
  // from the disk; WebKit would then give each of its files an origin of its
  // own (so the pages' module scripts would be foreign to them) unless local
  // pages may reach each other. What a page may load from a file address
  // stays what its policy says: media only.
  webkit_settings_set_allow_file_access_from_file_urls(settings, !media_folder_.empty());
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  if (options.opaque_black) {
    GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(window->view, &black);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #000; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(gtk), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  guard_navigation(window->view);
  gtk_container_add(GTK_CONTAINER(gtk), view);

  g_signal_connect(gtk, "delete-event", G_CALLBACK(Callbacks::delete_event), this);
  g_signal_connect(gtk, "focus-in-event", G_CALLBACK(Callbacks::focus_in), this);
  g_signal_connect(gtk, "destroy", G_CALLBACK(Callbacks::destroy), this);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(Callbacks::enter_fullscreen), window.get());
  g_signal_connect(view, "leave-fullscreen", G_CALLBACK(Callbacks::leave_fullscreen), window.get());
  g_signal_connect(gtk, "window-state-event", G_CALLBACK(Callbacks::window_state), window.get());

  Window& ref = *window;
  windows_.push_back(std::move(window));
  if (on_web_view_created_) on_web_view_created_(ref);

  webkit_web_view_load_uri(ref.view, page_url(options.page).c_str());
  if (options.held) {
    // The view is marked shown so that it draws once its window is; the
    // window itself is not, so it is never realized nor mapped.
    ref.held = true;
    gtk_widget_show(view);
    return ref;
  }
  // Asked before the window is shown, full screen is part of how it first
  // maps: the window manager never shows it at its own size first.
  if (options.fullscreen) gtk_window_fullscreen(ref.gtk);
  gtk_widget_show_all(gtk);
  gtk_window_present(ref.gtk);
  return ref;
}

void App::window_destroyed(GtkWindow* gtk) {
  auto it =
      std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->gtk == gtk; });
  if (it == windows_.end()) return;
  std::unique_ptr<Window> gone = std::move(*it);
  windows_.erase(it);
  g_signal_handlers_disconnect_by_data(gtk, gone.get());
  g_signal_handlers_disconnect_by_data(gone->view, gone.get());
  if (on_window_event_) on_window_event_(gone->label, WindowEvent::Destroyed);
}

Window* App::find(std::string_view label) {
  for (auto& w : windows_)
    if (w->label == label && !w->closing && !w->held) return w.get();
  return nullptr;
}

std::vector<Window*> App::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_)
    if (!w->closing && !w->held) out.push_back(w.get());
  return out;
}

Window* App::focused_window() {
  // Not GTK's active window: that is merely the first of its list, where a
  // window is put when it is made, a held one too.
  Window* last = nullptr;
  for (auto& w : windows_) {
    if (w->closing || w->held || !gtk_widget_get_visible(GTK_WIDGET(w->gtk))) continue;
    if (gtk_window_has_toplevel_focus(w->gtk)) return w.get();
    if (!last || w->focused_at > last->focused_at) last = w.get();
  }
  return last;
}

Window* App::find_held(std::string_view label) {
  for (auto& w : windows_)
    if (w->label == label && !w->closing && w->held) return w.get();
  return nullptr;
}

bool App::is_held(const WebKitWebView* view) const {
  for (const auto& w : windows_)
    if (w->view == view) return w->held;
  return false;
}

void App::show_held(Window& window) {
  if (!window.held) return;
  window.held = false;
  if (window.keep_fullscreen) gtk_window_fullscreen(window.gtk);
  gtk_widget_show(GTK_WIDGET(window.gtk));
  gtk_window_present(window.gtk);
  if (on_window_event_) {
    std::string label = window.label;  // the callback may close windows
    on_window_event_(label, WindowEvent::Shown);
  }
}

void App::close(Window& window) {
  if (window.closing) return;
  window.closing = true;
  GtkWidget* gtk = GTK_WIDGET(window.gtk);
  g_object_ref(gtk);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        return G_SOURCE_REMOVE;
      },
      gtk, g_object_unref);
}

void show(Window& window) { gtk_widget_show(GTK_WIDGET(window.gtk)); }

void focus(Window& window) { gtk_window_present(window.gtk); }

void set_fullscreen(Window& window, bool fullscreen) {
  window.keep_fullscreen = fullscreen;
  // Asked after WebKit's change, this one is the window manager's last word.
  window.settle_after_element = false;
  fullscreen ? gtk_window_fullscreen(window.gtk) : gtk_window_unfullscreen(window.gtk);
}

void set_title(Window& window, const std::string& title) {
  gtk_window_set_title(window.gtk, title.c_str());
}

std::optional<std::string> shown_uri(const Window& window) {
  const char* uri = webkit_web_view_get_uri(window.view);
  if (!uri) return std::nullopt;
  return std::string(uri);
}

bool is_visible(const Window& window) { return gtk_widget_get_visible(GTK_WIDGET(window.gtk)); }

std::string title_of(const Window& window) {
  const char* title = gtk_window_get_title(window.gtk);
  return title ? title : "";
}

std::string page_url(std::string_view page) {
  return std::string(app_context::PAGE_ORIGIN) + std::string(page);
}

bool is_application_page(std::string_view uri) {
  std::string prefix = std::string(app_context::PAGE_ORIGIN) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

}  // namespace host
