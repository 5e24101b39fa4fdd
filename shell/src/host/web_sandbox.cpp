#include "host/web_sandbox.hpp"

#include <glib.h>

#include <cstdlib>
#include <string_view>

namespace host {

bool web_process_sandbox_available() {
  // WebKit leaves its sandbox off with this set to anything but "0" (an empty
  // value too), whatever the shell asks.
  const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  if (off && std::string_view(off) != "0") return false;
  const char* argv[] = {"bwrap",    "--unshare-all", "--die-with-parent", "--new-session",
                        "--ro-bind", "/",            "/",                 "--proc",
                        "/proc",    "--dev",         "/dev",              "true",
                        nullptr};
  gint status = -1;
  GError* error = nullptr;
  gboolean spawned = g_spawn_sync(
      nullptr, const_cast<char**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                               G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, nullptr, nullptr, &status, &error);
  if (!spawned) {
    g_error_free(error);
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

}  // namespace host
