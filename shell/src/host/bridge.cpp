/*
 * Answers calls that web pages post over a script message channel, and pushes events and hot key
 * presses back into those pages. Bridge::attach ties a Page record to each web view; a message
 * then goes through receive, which reads it, checks the sender, and hands it to the application's
 * handler or to builtin. The answer travels back through a ReplySlot, which may be used from
 * another thread. The Page records are shared by the signal callbacks, the calls and the event
 * delivery without a lock, so that work belongs on the main loop. Each load replaces the page's
 * secret in two steps, pending at its start and current at its commit, and the commit also drops
 * what the former document had registered.
 */
#include "host/bridge.hpp"

#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <memory>
#include <optional>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "context/app_context.hpp"
#include "host/bootstrap.hpp"
#include "host/long_text.hpp"
#include "host/main_loop.hpp"

namespace host {
namespace {

using Json = nlohmann::json;

// One sentence serves several cases: a message that is not a JSON object, a sender that may_call
// turns down, a long-text refusal other than Stale, and an unknown kind.
constexpr const char* REFUSED =
    "the shell refused the call: it did not come from the application's own page";

// Gives compact JSON on one line. With the library's default error handler, a bad byte would throw
// out of the caller instead of being replaced.
std::string dump(const Json& value) {
  // Text that is not UTF-8 can only come from a body; it must not stop the answer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string fresh_secret() {
  auto secret = base::random_hex(32);
  if (!secret) {
    // Without randomness no page could be told from a forged one.
    std::fprintf(stderr, "no random source for the command bridge\n");
    std::abort();
  }
  return *secret;
}

// An empty expected secret matches nothing. That matters because page.secret is empty before the
// first commit and pending_secret is empty after each one, so an empty text would otherwise pass.
// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides; its running time does not depend on where they differ.
bool same_secret(const std::string& sent, const std::string& expected) {
  return !expected.empty() && sent.size() == expected.size() &&
         CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

// Gives a discarded value for anything but a string. A discarded value is not an object, so
// receive refuses it without a separate error path.
Json message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return Json(Json::value_t::discarded);
  char* text = jsc_value_to_string(value);
  Json message = base::parse_json(text);
  g_free(text);
  return message;
}

// A message as it arrived: its JSON text, or [text, piece...] when long text
// arguments travel beside the text (see BESIDE_FROM).
struct Message {
  Json json;
  std::vector<std::string> pieces;
};

// An array needs its text and at least one piece. [text, a, b] has length 3: index 0 is parsed as
// the JSON and indexes 1 and 2 become pieces[0] and pieces[1]. An array of length 1, or one with a
// piece that is not a string, makes the whole message discarded.
Message read_message(JSCValue* value) {
  Message m;
  if (!jsc_value_is_array(value)) {
    m.json = message_text(value);
    return m;
  }
  // The property getters return a new reference, which this wrapper gives up at the end of the
  // expression or scope that uses it.
  auto owned = [](JSCValue* v) {
    return std::unique_ptr<JSCValue, decltype(&g_object_unref)>(v, g_object_unref);
  };
  int32_t length = jsc_value_to_int32(owned(jsc_value_object_get_property(value, "length")).get());
  m.json = length >= 2 ? message_text(owned(jsc_value_object_get_property_at_index(value, 0)).get())
                       : Json(Json::value_t::discarded);
  // Does not run at all when the text was unreadable, so no long piece is copied for a message
  // that will be refused.
  for (int32_t i = 1; i < length && !m.json.is_discarded(); ++i) {
    auto piece = owned(jsc_value_object_get_property_at_index(value, static_cast<unsigned>(i)));
    if (!jsc_value_is_string(piece.get())) {
      m.json = Json(Json::value_t::discarded);
      break;
    }
    char* text = jsc_value_to_string(piece.get());
    m.pieces.emplace_back(text);
    g_free(text);
  }
  return m;
}

// The reply is made in the context the message arrived in.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Answer& answer) {
  // The page gets {"ok": true, "value": ...} or {"ok": false, "error": "..."}, with only the
  // member that belongs to the outcome.
  Json wire = answer.ok ? Json{{"ok", true}, {"value", answer.value}}
                        : Json{{"ok", false}, {"error", answer.error}};
  std::string text = dump(wire);
  JSCValue* value = jsc_value_new_from_json(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  // The reply does not take over the value, so the reference made above is released here.
  g_object_unref(value);
}

// The one answer to one message. The copies of a Respond share it; whichever
// thread answers, the reply leaves from the main loop, and a call that nobody
// answered is rejected rather than left pending for ever.
class ReplySlot {
 public:
  // Takes its own references because WebKit lends the reply and the context only for the length of
  // the signal, while the answer may come much later.
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  // Runs when the last copy of the Respond is gone. If an answer was given, the references already
  // belong to finish and nothing is left to do.
  ~ReplySlot() {
    if (!answered_.exchange(true))
      finish(reply_, context_, Answer::failure("the shell dropped the call without an answer"));
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  void answer(Answer answer) {
    // The exchange tests and sets in one step, so of two threads answering at once only the first
    // goes on. A second finish would reply twice and release both references twice.
    if (answered_.exchange(true)) return;
    finish(reply_, context_, std::move(answer));
  }

 private:
  // Both references are given up on the main thread, where WebKit wants them.
  static void finish(WebKitScriptMessageReply* reply, JSCContext* context, Answer answer) {
    // Captures the raw pointers and not the slot, which may already be destroyed when the main
    // loop gets to this.
    run_on_main([reply, context, answer = std::move(answer)] {
      send_reply(reply, context, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  // Once true, reply_ and context_ have been handed to finish and must not be used through this
  // slot.
  std::atomic<bool> answered_{false};
};

// Argument reading for the built-in commands, with the same sentences as the
// application's commands.
struct BuiltinArgs {
  // Both members refer to the caller's objects, so a BuiltinArgs must not outlive the call it was
  // made for.
  const std::string& command;
  const Json& args;

  // An absent key, a null value and arguments that are not an object all count as missing. The
  // pointer leads into args and is valid only as long as args is.
  const Json* find(const char* key) const {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
  }
  std::runtime_error missing(const char* key) const {
    return std::runtime_error("missing argument " + std::string(key) + " for command " + command);
  }
  std::runtime_error invalid(const char* key, const std::string& why) const {
    return std::runtime_error("invalid argument " + std::string(key) + " for command " + command +
                              ": " + why);
  }
  std::string string(const char* key) const {
    const Json* v = find(key);
    if (!v) throw missing(key);
    if (!v->is_string()) throw invalid(key, "expected a string");
    return v->get<std::string>();
  }
  // Accepts only a JSON integer: 7 passes, while 7.0 and "7" are refused.
  int64_t handler(const char* key) const {
    const Json* v = find(key);
    if (!v) throw missing(key);
    if (!v->is_number_integer()) throw invalid(key, "expected an integer");
    return v->get<int64_t>();
  }
  // Reads the name as a string first, so a missing or wrongly typed one gets its own sentence.
  // "state/a:b" passes; an empty name or "a b" is refused. The cast to unsigned char is needed
  // because std::isalnum is undefined for negative values.
  std::string event(const char* key) const {
    std::string name = string(key);
    bool ok = !name.empty();
    for (char c : name)
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
                  c == '_');
    if (!ok)
      throw invalid(key, "an event name holds only letters, digits, \"-\", \"/\", \":\" and \"_\"");
    return name;
  }
  // One accelerator or a list of them.
  std::vector<std::string> shortcuts(const char* key) const {
    const Json* v = find(key);
    if (!v) throw missing(key);
    std::vector<std::string> out;
    if (v->is_string()) {
      out.push_back(v->get<std::string>());
      return out;
    }
    if (!v->is_array()) throw invalid(key, "expected an accelerator or a list of them");
    // One item that is not a string refuses the whole list. An empty list is accepted and gives an
    // empty result.
    for (const auto& item : *v) {
      if (!item.is_string()) throw invalid(key, "expected an accelerator or a list of them");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

}  // namespace

// The state of one attached web view. Its address is the data of the signal handlers, so it lives
// on the heap behind a unique_ptr, and the handlers must be disconnected before it is freed.
struct Bridge::Page {
  Bridge* bridge = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // An owned reference to the script now installed, or null. It is kept so that exactly this
  // script can be removed later.
  WebKitUserScript* script = nullptr;
  std::string label;
  std::string secret;                                   // the shown document's
  std::string pending_secret;                           // the document being loaded
  std::set<std::pair<std::string, int64_t>> listeners;  // (event, handler id)
  LongTextBase long_text;  // the shown document's
  struct KeptEvent {
    std::optional<std::string> target;  // a label, or every window
    std::string event;
    Json payload;
  };
  // Holds only events this page sent. Events meant for a held page are not stored here or
  // elsewhere in the bridge.
  std::vector<KeptEvent> kept;  // sent while its window was held

  bool listens_to(const std::string& event) const {
    // The set is ordered by event, then by id, so the search lands on the first entry of that
    // event if there is one. With ("a", 5) and ("b", 2), looking for "a" finds ("a", 5); looking
    // for "aa" lands on ("b", 2), whose name differs, and gives false.
    auto it = listeners.lower_bound({event, INT64_MIN});
    return it != listeners.end() && it->first == event;
  }
};

struct Bridge::Callbacks {
  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* page = static_cast<Page*>(data);
    page->bridge->receive(*page, value, reply);
    // TRUE tells WebKit that the message is handled, even when the reply itself comes later.
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* page = static_cast<Page*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // Each document gets a secret of its own; the one shown keeps working
      // until the new one commits.
      page->pending_secret = fresh_secret();
      page->bridge->install_bootstrap(*page);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // From here on calls with the former document's secret are refused.
      page->bridge->page_committed(*page);
    }
  }

  static void destroyed(GtkWidget*, gpointer data) {
    auto* page = static_cast<Page*>(data);
    // Frees the Page, so nothing may use it after this call.
    page->bridge->page_gone(*page);
  }
};

Bridge::Bridge(App& app) : app_(app), alive_(std::make_shared<Bridge*>(this)) {
  // Key grabs need X11; under Wayland GDK then takes its X11 backend where
  // there is one. Only effective before GTK starts, which App::run does.
  gdk_set_allowed_backends("x11,*");
}

Bridge::~Bridge() {
  // Comes first so that work still queued by emit_from_any_thread finds its weak pointer expired
  // and does nothing.
  alive_.reset();
  for (auto& [view, page] : pages_) {
    // The view and its content manager can live on after the bridge, so no handler may keep a
    // pointer to a Page that is about to be freed.
    g_signal_handlers_disconnect_by_data(page->content, page.get());
    g_signal_handlers_disconnect_by_data(page->view, page.get());
    if (page->script) webkit_user_script_unref(page->script);
  }
}

// Fills a Page, connects the signals and installs a first bootstrap. That one already carries a
// pending secret, which the start of the first load then replaces.
void Bridge::attach(Window& window) {
  auto page = std::make_unique<Page>();
  page->bridge = this;
  page->view = window.view;
  page->label = window.label;
  page->content = webkit_web_view_get_user_content_manager(window.view);
  page->pending_secret = fresh_secret();

  // A document restored from the back-forward cache would keep a secret that
  // is no longer valid.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(window.view), FALSE);

  // The signal's detail is the channel name, so the handler hears this channel only. It is
  // connected before the channel is registered so that no message can arrive without a receiver.
  std::string signal = "script-message-with-reply-received::" + std::string(BRIDGE_CHANNEL);
  g_signal_connect(page->content, signal.c_str(), G_CALLBACK(Callbacks::message), page.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      page->content, std::string(BRIDGE_CHANNEL).c_str(), nullptr);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(Callbacks::load_changed), page.get());
  g_signal_connect(window.view, "destroy", G_CALLBACK(Callbacks::destroyed), page.get());
  install_bootstrap(*page);
  // Moving the unique_ptr leaves the Page where it is, so the pointers given to the signals above
  // stay valid.
  pages_.emplace(window.view, std::move(page));
}

void Bridge::set_media_base(std::string base) {
  media_base_ = std::move(base);
  renew_pending_bootstraps();
}

void Bridge::set_local_media_folder(std::string folder) {
  local_media_folder_ = std::move(folder);
  renew_pending_bootstraps();
}

// A pending secret that is not empty marks a page between attach or load start and commit. A page
// already shown keeps its old values until its next load start, which builds a new script anyway.
void Bridge::renew_pending_bootstraps() {
  // A page still loading has not run its bootstrap yet; give it the new one.
  for (auto& [view, page] : pages_)
    if (!page->pending_secret.empty()) install_bootstrap(*page);
}

// The secret and both media settings are written into the script's source, so a change to one of
// them needs a new script. The old one has to go first, or the next document would run two
// bootstraps, one of them with an outdated secret.
void Bridge::install_bootstrap(Page& page) {
  if (page.script) {
    webkit_user_content_manager_remove_script(page.content, page.script);
    webkit_user_script_unref(page.script);
  }
  std::string source = bootstrap_script(page.pending_secret, media_base_, local_media_folder_);
  // The two null lists set no limit on addresses, so the script goes into the top frame of
  // whatever is loaded. It is may_call that checks the address.
  page.script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(page.content, page.script);
}

void Bridge::page_committed(Page& page) {
  // Moves the pending secret into place and leaves the pending one empty, which also tells
  // renew_pending_bootstraps that this page is no longer loading.
  page.secret = std::exchange(page.pending_secret, std::string());
  page.long_text = {};
  // Listeners and hot keys last as long as the page that made them.
  page.listeners.clear();
  page.kept.clear();
  hot_keys_.unbind_owner(page.view);
}

// The hot keys and signal handlers go while the Page still exists, because both are found through
// its members. The erase must stay last.
void Bridge::page_gone(Page& page) {
  hot_keys_.unbind_owner(page.view);
  g_signal_handlers_disconnect_by_data(page.content, &page);
  g_signal_handlers_disconnect_by_data(page.view, &page);
  if (page.script) {
    webkit_user_content_manager_remove_script(page.content, page.script);
    webkit_user_script_unref(page.script);
    page.script = nullptr;
  }
  pages_.erase(page.view);  // destroys `page`
}

// Tests the window's label, then the address the view shows, then the secret. The pending secret
// counts too, so a call from a new document is not refused merely because its commit has not been
// handled yet.
bool Bridge::may_call(Page& page, const Json& message) const {
  if (page.label != "main" && page.label != "stage") return false;
  const char* uri = webkit_web_view_get_uri(page.view);
  if (!uri || !is_application_page(uri)) return false;
  auto secret = message.find("secret");
  if (secret == message.end() || !secret->is_string()) return false;
  const auto& sent = secret->get_ref<const std::string&>();
  return same_secret(sent, page.secret) || same_secret(sent, page.pending_secret);
}

void Bridge::receive(Page& page, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
  // Each copy of this function shares the slot. A handler may keep a copy and answer later; if it
  // drops every copy unanswered, the slot's destructor sends the failure.
  Respond respond = [slot](Answer answer) { slot->answer(std::move(answer)); };

  Message read = read_message(value);
  Json& message = read.json;
  if (!message.is_object() || !may_call(page, message)) return respond(Answer::failure(REFUSED));
  // Comes after may_call so that a refused sender cannot touch the long text kept for this page.
  // Stale has its own sentence because the page reacts to it by sending the whole text.
  if (auto refusal = take_long_texts(page.long_text, message, std::move(read.pieces)))
    return respond(Answer::failure(std::string(
        *refusal == LongTextRefusal::Stale ? STALE_LONG_TEXT : std::string_view(REFUSED))));

  // A missing member and one that is not a string both read as empty. An empty kind matches
  // neither branch below and is refused.
  auto text_of = [&](const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string kind = text_of("kind");
  std::string name = text_of("name");
  // Taken out, not copied: it may hold the whole state document.
  auto found = message.find("args");
  Json args = found != message.end() ? std::move(*found) : Json::object();

  if (kind == "command") {
    Call call{name, std::move(args), respond, page.label};
    // A false result means the name is unknown, and the bridge answers in the handler's place.
    // With no handler set, each command ends here.
    if (!on_command_ || !on_command_(call))
      respond(Answer::failure(not_found_ ? not_found_(name) : "command " + name + " not found"));
  } else if (kind == "builtin") {
    respond(builtin(page, text_of("group"), name, args));
  } else {
    respond(Answer::failure(REFUSED));
  }
}

// Checks the permission before it reads an argument. Errors thrown while reading arguments or
// binding keys become the failure's text, and a permitted name that no branch handles reaches the
// last line.
Answer Bridge::builtin(Page& page, const std::string& group, const std::string& name,
                       const Json& args) {
  if (!app_context::built_in_command_allowed(group, name))
    return Answer::failure(app_context::acl_refusal(name));
  BuiltinArgs a{name, args};
  try {
    if (group == "event") {
      if (name == "listen") {
        std::string event = a.event("event");
        // The ids serve only to count who still listens: a pair sent twice is stored once, and the
        // page gets each event once however many of its handlers want it.
        page.listeners.insert({event, a.handler("handler")});
        return Answer::of(nullptr);
      }
      if (name == "unlisten") {
        std::string event = a.event("event");
        page.listeners.erase({event, a.handler("handler")});
        return Answer::of(nullptr);
      }
      if (name == "emit") {
        std::string event = a.event("event");
        const Json* payload = a.find("payload");
        // A missing payload is sent as JSON null.
        emit_from(page, nullptr, event, payload ? *payload : Json(nullptr));
        return Answer::of(nullptr);
      }
      if (name == "emit_to") {
        std::string target = a.string("target");
        std::string event = a.event("event");
        const Json* payload = a.find("payload");
        emit_from(page, &target, event, payload ? *payload : Json(nullptr));
        return Answer::of(nullptr);
      }
    } else if (group == "global-shortcut") {
      if (name == "register") {
        auto shortcuts = a.shortcuts("shortcuts");
        int64_t handler = a.handler("handler");
        // What has been bound so far, for the undo below. If the third of three accelerators
        // fails, the first two are unbound and the page gets the error.
        std::vector<std::string> done;
        try {
          for (const auto& text : shortcuts) {
            // The callback keeps the view and not the Page, which may be gone when the key is
            // pressed; deliver_shortcut looks the view up again. The view is also the owner that
            // unbind_owner goes by.
            WebKitWebView* view = page.view;
            hot_keys_.bind(text, view,
                           [this, view, handler, text] { deliver_shortcut(view, handler, text); });
            done.push_back(text);
          }
        } catch (const HotKeyError&) {
          // A list is registered whole or not at all.
          for (const auto& text : done) hot_keys_.unbind(text);
          throw;
        }
        return Answer::of(nullptr);
      }
      if (name == "unregister") {
        for (const auto& text : a.shortcuts("shortcuts")) hot_keys_.unbind(text);
        return Answer::of(nullptr);
      }
      if (name == "unregister_all") {
        // No view is passed here, unlike in page_committed, so this is not limited to the hot keys
        // of the asking page.
        hot_keys_.unbind_all();
        return Answer::of(nullptr);
      }
      if (name == "is_registered") {
        return Answer::of(hot_keys_.is_bound(a.string("shortcut")));
      }
    }
  } catch (const std::exception& e) {
    return Answer::failure(e.what());
  }
  return Answer::failure("command " + name + " is not available in this shell");
}

// Turns the payload into text once for all receivers. A page that is held or has no listener for
// the event misses it for good.
void Bridge::emit(const std::string& event, const Json& payload) {
  std::string text = dump(payload);
  // Delivery never changes the set of pages, but collect first all the same.
  std::vector<Page*> targets;
  for (auto& [view, page] : pages_)
    if (page->listens_to(event) && !app_.is_held(view)) targets.push_back(page.get());
  for (Page* page : targets) deliver_event(*page, event, text);
}

void Bridge::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::string text = dump(payload);
  for (auto& [view, page] : pages_)
    if (page->label == label && page->listens_to(event) && !app_.is_held(view))
      deliver_event(*page, event, text);
}

void Bridge::emit_from(Page& page, const std::string* target, const std::string& event,
                       const Json& payload) {
  if (app_.is_held(page.view)) {
    // Copies the target, event and payload, because the caller's objects end with the call while
    // the kept event waits for window_shown.
    page.kept.push_back(
        {target ? std::optional<std::string>(*target) : std::nullopt, event, payload});
    return;
  }
  target ? emit_to(*target, event, payload) : emit(event, payload);
}

// Must be called once the application no longer reports the window as held; before that nothing is
// taken. The events are collected and the lists cleared before sending, so a second call does not
// send them again.
void Bridge::window_shown(const std::string& label) {
  std::vector<Page::KeptEvent> kept;
  for (auto& [view, page] : pages_)
    if (page->label == label && !app_.is_held(view)) {
      for (auto& e : page->kept) kept.push_back(std::move(e));
      page->kept.clear();
    }
  for (const auto& e : kept)
    e.target ? emit_to(*e.target, e.event, e.payload) : emit(e.event, e.payload);
}

void Bridge::emit_from_any_thread(std::string event, Json payload) {
  // A weak pointer, because a shared one would keep the pointer alive after the bridge itself is
  // gone. If the bridge ends first, the event is dropped.
  std::weak_ptr<Bridge*> alive = alive_;
  run_on_main([alive, event = std::move(event), payload = std::move(payload)] {
    if (auto bridge = alive.lock()) (*bridge)->emit(event, payload);
  });
}

void Bridge::deliver_event(Page& page, const std::string& event, const std::string& payload_text) {
  // The name and payload are passed as arguments and never pasted into this source, so quotes in
  // them need no escaping. The test for deliver makes the call do nothing in a document without
  // the bootstrap.
  static const char* body =
      "const deliver = window.__SHELL_BRIDGE_DELIVER__;"
      "if (deliver) deliver.event(name, payload);";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
  // The payload goes over as JSON text. GVariant strings must be UTF-8, which dump ensures by
  // replacing bad bytes.
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  // No callback is given, so an error in the page is not reported back here.
  webkit_web_view_call_async_javascript_function(page.view, body, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void Bridge::deliver_shortcut(WebKitWebView* view, int64_t handler, const std::string& shortcut) {
  // The window may have closed since the key was bound, and then the view pointer must not be
  // used.
  if (!pages_.count(view)) return;
  static const char* body =
      "const deliver = window.__SHELL_BRIDGE_DELIVER__;"
      "if (deliver) deliver.shortcut(id, shortcut);";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // JavaScript numbers are doubles, so the id is sent as one: 7 arrives as 7, and whole numbers
  // are exact up to 2^53.
  g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(static_cast<double>(handler)));
  g_variant_builder_add(&builder, "{sv}", "shortcut", g_variant_new_string(shortcut.c_str()));
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&builder),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace host
