#pragma once
// The page side of the command bridge: a script injected at document start
// into the top frame of every page of a bridged window. It defines
// `window.__SHELL_BRIDGE__` and keeps the page's secret in a closure, where
// no other script and no frame can read it.
//
// What a page finds on `window.__SHELL_BRIDGE__` (a frozen object):
//   invoke(name, args)             one of the application's commands; resolves
//                                  with its answer, rejects with its error
//                                  sentence (a string)
//   listen(event, handler)         resolves with a function that stops it; the
//                                  handler gets each payload, also of events
//                                  this page emitted
//   emit(event, payload)           to every listening page of every window
//   emitTo(label, event, payload)  to the listening pages of one window
//   registerShortcut(accelerator or [accelerators], handler)
//                                  a system-wide hot key; the handler gets
//                                  ("pressed", accelerator) on each press
//   unregisterShortcut(accelerator or [accelerators]), unregisterAllShortcuts(),
//   isShortcutRegistered(accelerator)
//   fileUrl(path)                  the stored-media server's address of a file
//   playableUrl(path)              the address a video or sound element plays
//                                  a stored file from: its file address where
//                                  the shell allows it, else as fileUrl
//   call(group, command, args)     a built-in command by name, behind the
//                                  permission set (the calls above use it)
#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// The name of the script message channel the bootstrap posts to.
inline constexpr std::string_view BRIDGE_CHANNEL = "kelvorBridge";

// A text argument this long or longer (the state document) is posted beside
// the message's own text rather than escaped inside it: the message is then
// [text, piece...], and its member `long` says which argument each piece is.
// A page that sends such a text again sends only the part that changed.
inline constexpr std::size_t BESIDE_FROM = 64 * 1024;

// The shell's refusal of a change of a long text it no longer holds; the page
// then sends the whole text.
inline constexpr std::string_view STALE_LONG_TEXT =
    "the shell no longer holds the text this call changes";

// `secret` is sent with every call; `media_base` is the stored-media server's
// address ("http://127.0.0.1:{port}/{token}"), empty while there is none;
// `local_media_folder` is the folder whose files play from their file address,
// empty where none does.
std::string bootstrap_script(std::string_view secret, std::string_view media_base,
                             std::string_view local_media_folder);

}  // namespace host
