#pragma once
// The command bridge between the pages and the shell: a script message
// channel with reply on each window's own content manager, the bootstrap
// script with its per-page secret, the shell's built-in commands (events and
// global hot keys) behind the permission set, and the event relay.
//
// A call is answered only when it carries the secret of the page now shown,
// comes from the window labelled exactly "main" or "stage", and that window
// shows an application page. Frames never get the bootstrap, so they never
// learn the secret.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/hot_keys.hpp"

typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace host {

class Bridge {
 public:
  explicit Bridge(App& app);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Handles the application's commands; returns false for a name it does not
  // know, which the bridge then refuses as not found.
  void on_command(std::function<bool(Call&)> handler) { on_command_ = std::move(handler); }
  // The text a refused unknown name gets.
  void on_not_found(std::function<std::string(std::string_view)> text) {
    not_found_ = std::move(text);
  }

  // Gives a window's web view the channel and the bootstrap; call it before
  // the view's first load (App::on_web_view_created).
  void attach(Window& window);

  // Sends an event to every page listening for it, in every window. Main thread.
  void emit(const std::string& event, const nlohmann::json& payload);
  // The same, to the windows with this label only. Main thread.
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);
  // Callable from any thread; the event leaves from the main loop.
  void emit_from_any_thread(std::string event, nlohmann::json payload);
  // A held window was shown: the events its page sent while held leave now,
  // in the order sent. Until then a held page hears no event and its own are
  // kept back, so a window nobody sees takes no part in the conversation.
  // Main thread.
  void window_shown(const std::string& label);

  // The stored-media server's address ("http://127.0.0.1:{port}/{token}") for
  // the pages' file addresses. Documents created from now on get it: called
  // from setup, that includes the main window's first page. Main thread.
  void set_media_base(std::string base);
  // The folder whose files the pages play from the disk (`playableUrl`): set
  // only where the web processes are confined to it. As `set_media_base`.
  void set_local_media_folder(std::string folder);

  HotKeys& hot_keys() { return hot_keys_; }

 private:
  struct Page;
  struct Callbacks;

  void install_bootstrap(Page& page);
  void renew_pending_bootstraps();
  void page_committed(Page& page);
  void page_gone(Page& page);
  void receive(Page& page, JSCValue* message, WebKitScriptMessageReply* reply);
  Answer builtin(Page& page, const std::string& group, const std::string& name,
                 const nlohmann::json& args);
  void deliver_event(Page& page, const std::string& event, const std::string& payload_text);
  // Sends an event a page emitted (to one label, or to all), or keeps it back while the page is
  // held.
  void emit_from(Page& page, const std::string* target, const std::string& event,
                 const nlohmann::json& payload);
  void deliver_shortcut(WebKitWebView* view, int64_t handler, const std::string& shortcut);
  bool may_call(Page& page, const nlohmann::json& message) const;

  App& app_;
  std::function<bool(Call&)> on_command_;
  std::function<std::string(std::string_view)> not_found_;
  std::string media_base_;
  std::string local_media_folder_;
  HotKeys hot_keys_;
  std::map<WebKitWebView*, std::unique_ptr<Page>> pages_;
  // Expires with the bridge, so work queued for the main loop can tell.
  std::shared_ptr<Bridge*> alive_;
};

}  // namespace host
