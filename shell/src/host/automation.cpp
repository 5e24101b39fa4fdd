#include "host/automation.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "host/app.hpp"

namespace host::automation {
namespace {

void view_gone(gpointer data, GObject* view);

// One driver session: which of the application's views it holds.
struct Session {
  App* app = nullptr;
  // Views already handed to the driver, each handed out once. A view that
  // goes leaves the list, so a later view at the same address is not taken
  // for it.
  std::vector<WebKitWebView*> given;

  explicit Session(App* app) : app(app) {}
  ~Session() {
    for (WebKitWebView* view : given) g_object_weak_unref(G_OBJECT(view), view_gone, this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void give(WebKitWebView* view) {
    given.push_back(view);
    g_object_weak_ref(G_OBJECT(view), view_gone, this);
  }
  bool holds(WebKitWebView* view) const {
    return std::find(given.begin(), given.end(), view) != given.end();
  }
};

void view_gone(gpointer data, GObject* view) {
  std::erase(static_cast<Session*>(data)->given, reinterpret_cast<WebKitWebView*>(view));
}

// The driver asks for a browsing context when its session starts and again on
// every "new window" request. The application opens its windows itself, so
// the answer is the next of its own views the driver does not hold yet, or
// none, which the driver reports as a failed request.
WebKitWebView* next_view(WebKitAutomationSession*, gpointer data) {
  auto* session = static_cast<Session*>(data);
  for (std::string_view label : {std::string_view("main"), std::string_view("stage")}) {
    Window* window = session->app->find(label);
    if (!window || !window->view || session->holds(window->view)) continue;
    session->give(window->view);
    return window->view;
  }
  return nullptr;
}

void started(WebKitWebContext*, WebKitAutomationSession* automation, gpointer data) {
  auto* session = new Session(static_cast<App*>(data));
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(app_context::PRODUCT_NAME).c_str());
  const auto& version = session->app->context().version;
  webkit_application_info_set_version(info, version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(automation, info);
  webkit_application_info_unref(info);

  g_signal_connect(automation, "create-web-view", G_CALLBACK(next_view), session);
  g_object_weak_ref(
      G_OBJECT(automation), [](gpointer data, GObject*) { delete static_cast<Session*>(data); },
      session);
}

}  // namespace

void install(App& app, WebKitWebContext* context) {
  if constexpr (!allowed()) return;
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(started), &app);
}

}  // namespace host::automation
