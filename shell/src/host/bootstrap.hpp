#pragma once
// The page side of the command bridge: a script injected at document start
// into the top frame of every page of a bridged window. It defines
// `window.__SHELL_BRIDGE__` and keeps the page's secret in a closure, where
// no other script and no frame can read it.
#include <string>
#include <string_view>

namespace host {

// The name of the script message channel the bootstrap posts to.
inline constexpr std::string_view BRIDGE_CHANNEL = "kelvorBridge";

// `secret` is sent with every call; `media_base` is the stored-media server's
// address ("http://127.0.0.1:{port}/{token}"), empty while there is none.
std::string bootstrap_script(std::string_view secret, std::string_view media_base);

}  // namespace host
