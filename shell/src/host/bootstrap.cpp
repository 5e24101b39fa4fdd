/*
 * Builds the JavaScript that gives a page its bridge to the shell: a fixed body, preceded by
 * constants that differ per call, inside one strict function. Running it defines two frozen
 * objects on window, one the page calls and one through which the shell delivers events and
 * shortcuts. Requests pass through one sender, which adds the secret, posts to the shell's channel
 * and turns the reply into a resolved or rejected promise. Listeners and shortcut handlers stay in
 * the page under numbers from a shared counter; the shell gets only the number or the event name.
 */
#include "host/bootstrap.hpp"

#include <nlohmann/json.hpp>

namespace host {
namespace {

// Everything the page's own scripts could replace later (JSON, Promise, the
// channel's postMessage) is taken while this runs, before any of them.
constexpr std::string_view BODY = R"js(
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[CHANNEL];
  const post = channel ? channel.postMessage.bind(channel) : null;
  const stringify = JSON.stringify, parse = JSON.parse;
  const PromiseCtor = Promise, encode = encodeURIComponent;
  const reject = (reason) => PromiseCtor.reject(reason);
  const reason = (e) => (typeof e === "string" ? e : String((e && e.message) || e));

  const keysOf = Object.keys, isArray = Array.isArray, assign = Object.assign, least = Math.min;

  // Long text arguments (the state document) travel beside the message's
  // text, not escaped inside it, and a long text sent again goes as the part
  // that changed since the last one: its common head and tail are named by
  // length (UTF-16 units) and kept by the shell.
  let lastLong = null;  // {id, text}: the last long text argument sent
  let nextLongId = 1;
  const isHigh = (unit) => unit >= 0xd800 && unit <= 0xdbff;
  const isLow = (unit) => unit >= 0xdc00 && unit <= 0xdfff;
  // Compared a slice at a time, each step a sixteenth of the one before.
  const sameHead = (a, b, most) => {
    let n = 0;
    for (let step = 65536; step >= 1; step >>= 4)
      while (n + step <= most && a.slice(n, n + step) === b.slice(n, n + step)) n += step;
    return n > 0 && isHigh(b.charCodeAt(n - 1)) ? n - 1 : n;
  };
  const sameTail = (a, b, most) => {
    let n = 0;
    for (let step = 65536; step >= 1; step >>= 4)
      while (n + step <= most &&
             a.slice(a.length - n - step, a.length - n) === b.slice(b.length - n - step, b.length - n))
        n += step;
    return n > 0 && isLow(b.charCodeAt(b.length - n)) ? n - 1 : n;
  };

  // The message to post and the pieces beside it; `whole` sends every long
  // text whole.
  const withLongTexts = (message, whole) => {
    const args = message.args;
    if (!args || typeof args !== "object" || isArray(args)) return {message, pieces: []};
    let kept = null;
    const entries = [], pieces = [];
    for (const key of keysOf(args)) {
      const text = args[key];
      if (typeof text !== "string" || text.length < BESIDE_FROM) continue;
      if (!kept) kept = assign({}, args);
      delete kept[key];
      const entry = {arg: key, id: nextLongId++};
      let piece = text;
      if (lastLong && !whole) {
        const was = lastLong.text;
        const head = sameHead(was, text, least(was.length, text.length));
        const tail = sameTail(was, text, least(was.length, text.length) - head);
        // A change smaller than the text, or the whole text.
        if (head + tail >= text.length / 2) {
          assign(entry, {base: lastLong.id, head, tail});
          piece = text.slice(head, text.length - tail);
        }
      }
      lastLong = {id: entry.id, text};
      entries.push(entry);
      pieces.push(piece);
    }
    if (!kept) return {message, pieces};
    return {message: assign({}, message, {args: kept, long: entries}), pieces};
  };

  const send = (message) => {
    if (!post) return reject("the shell bridge is not available in this page");
    message.secret = SECRET;
    const attempt = (whole) => {
      let text, pieces;
      try {
        const sending = withLongTexts(message, whole);
        pieces = sending.pieces;
        text = stringify(sending.message);
      } catch (e) {
        return reject("the arguments could not be sent: " + reason(e));
      }
      return post(pieces.length ? [text, ...pieces] : text).then(
        (reply) => reply && reply.ok === true ? reply.value
            : !whole && pieces.length && reply && reply.error === STALE_LONG_TEXT ? attempt(true)
            : reject(reply && typeof reply.error === "string" ? reply.error : "the shell gave no answer"),
        (e) => reject(reason(e)));
    };
    return attempt(false);
  };
  const invoke = (command, args) =>
      send({kind: "command", name: String(command), args: args === undefined ? {} : args});
  const call = (group, command, args) =>
      send({kind: "builtin", group: String(group), name: String(command),
            args: args === undefined ? {} : args});

  let nextId = 1;
  const listeners = new Map();  // event name -> Map(handler id -> handler)
  const listen = (event, handler) => {
    if (typeof handler !== "function") return reject("listen needs a handler function");
    event = String(event);
    const id = nextId++;
    // Added before the shell knows, so nothing sent meanwhile is missed.
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    const drop = () => {
      set.delete(id);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
    return call("event", "listen", {event, handler: id}).then(
      () => () => {
        drop();
        call("event", "unlisten", {event, handler: id}).catch(() => {});
      },
      (e) => {
        drop();
        return reject(e);
      });
  };
  const emit = (event, payload) =>
      call("event", "emit", {event: String(event), payload: payload === undefined ? null : payload})
          .then(() => undefined);
  const emitTo = (target, event, payload) =>
      call("event", "emit_to", {target: String(target), event: String(event),
                                payload: payload === undefined ? null : payload})
          .then(() => undefined);

  const shortcutHandlers = new Map();  // handler id -> handler
  const registerShortcut = (shortcuts, handler) => {
    if (typeof handler !== "function") return reject("registerShortcut needs a handler function");
    const id = nextId++;
    shortcutHandlers.set(id, handler);
    return call("global-shortcut", "register", {shortcuts, handler: id}).then(
      () => undefined,
      (e) => {
        shortcutHandlers.delete(id);
        return reject(e);
      });
  };
  const unregisterShortcut = (shortcuts) =>
      call("global-shortcut", "unregister", {shortcuts}).then(() => undefined);
  const unregisterAllShortcuts = () =>
      call("global-shortcut", "unregister_all", {}).then(() => undefined);
  const isShortcutRegistered = (shortcut) =>
      call("global-shortcut", "is_registered", {shortcut});

  const fileUrl = (path) => {
    if (!MEDIA_BASE) throw "stored media is not available in this shell";
    return MEDIA_BASE + "/" + encode(String(path));
  };
  // Only a file directly inside the folder the web processes are confined to
  // plays from the disk; anything else goes through the stored-media server.
  const playableUrl = (path) => {
    const file = String(path), name = file.slice(LOCAL_MEDIA_FOLDER.length + 1);
    if (LOCAL_MEDIA_FOLDER && file.startsWith(LOCAL_MEDIA_FOLDER + "/") && name !== "" &&
        !name.includes("/") && name !== "." && name !== "..")
      return "file://" + LOCAL_MEDIA_FOLDER.split("/").map(encode).join("/") + "/" + encode(name);
    return fileUrl(file);
  };

  // The shell reaches the page through these two, with its values passed as
  // arguments of a function call.
  const deliverEvent = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = parse(payloadText);
    for (const handler of [...set.values()]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  const deliverShortcut = (id, shortcut) => {
    const handler = shortcutHandlers.get(id);
    if (!handler) return;
    try {
      handler("pressed", shortcut);
    } catch (e) {
      console.error(e);
    }
  };

  const bridge = Object.freeze({
    invoke, call, listen, emit, emitTo, registerShortcut, unregisterShortcut,
    unregisterAllShortcuts, isShortcutRegistered, fileUrl, playableUrl,
  });
  Object.defineProperty(window, "__SHELL_BRIDGE__", {value: bridge, enumerable: false});
  Object.defineProperty(window, "__SHELL_BRIDGE_DELIVER__", {
    value: Object.freeze({event: deliverEvent, shortcut: deliverShortcut}),
    enumerable: false,
  });
)js";

}  // namespace

// The constants come before the body because the body reads CHANNEL as soon as it runs, and a
// const read before its declaration throws. Text arguments must be valid UTF-8, since the JSON
// library's dump throws on anything else.
std::string bootstrap_script(std::string_view secret, std::string_view media_base,
                             std::string_view local_media_folder) {
  // The enclosing function keeps SECRET and the other constants out of the page's global scope;
  // only the closures made inside it can read them.
  std::string script = "(() => {\n  \"use strict\";\n";
  // Dumping as JSON yields a quoted, escaped literal, so a value such as a"b becomes "a\"b" and
  // cannot end the string early. The sender sets the secret on the outer message, while page
  // arguments sit one level down in args, so an argument named secret does not collide with it.
  script += "  const SECRET = " + nlohmann::json(std::string(secret)).dump() + ";\n";
  // Given without a trailing slash, as fileUrl adds one. The whole path is encoded as a single
  // component: /a/b.mp4 becomes the base followed by /%2Fa%2Fb.mp4. When empty, fileUrl throws at
  // once instead of returning a rejected promise.
  script += "  const MEDIA_BASE = " + nlohmann::json(std::string(media_base)).dump() + ";\n";
  script += "  const LOCAL_MEDIA_FOLDER = " +
            nlohmann::json(std::string(local_media_folder)).dump() + ";\n";
  // Looked up once, while the script runs: the message handler must already be registered under
  // this name, or every request from this page is rejected.
  script += "  const CHANNEL = " + nlohmann::json(std::string(BRIDGE_CHANNEL)).dump() + ";\n";
  // Written as a bare number because it is compared with a text's length in UTF-16 units, not
  // bytes; a text of exactly this length already travels beside the message. If 10 units in the
  // middle of a 100000-unit text change, head and tail together cover 99990, at least half, so
  // only those 10 are posted. The tail search is limited to what the head left, so the two never
  // overlap in repetitive text.
  script += "  const BESIDE_FROM = " + std::to_string(BESIDE_FROM) + ";\n";
  // Must equal the error text the shell replies with, as the comparison is exact. That reply makes
  // the sender post once more with every long text whole; a second such reply rejects, so there is
  // no loop.
  script += "  const STALE_LONG_TEXT = " + nlohmann::json(std::string(STALE_LONG_TEXT)).dump() + ";\n";
  // Meant to run once per document: both window properties are defined as neither writable nor
  // configurable, so a second run would throw on redefining them.
  script += BODY;
  script += "})();\n";
  return script;
}

}  // namespace host
