/*
 * Turns a version text and an API base setting into the shell's start-up context, and answers from
 * compiled-in tables which built-in commands a page may call, what an embedded file holds and
 * which content policy a page gets. build() parses the version and reduces the API base to an
 * origin; policy_for_page() later joins that origin with the asset provider's script digests into
 * one policy string. Most bad input comes back as an empty result, but an invalid version throws.
 */
#include "context/app_context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

#include "context/embedded_assets.hpp"

namespace app_context {
namespace {

// from_chars stops at the first character that is not a digit, so the end check is what refuses
// "3a" or "3+5"; a value too large for unsigned comes back through ec. "0" passes, "01" does not.
std::optional<unsigned> parse_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

struct Group {
  std::string_view name;
  std::vector<std::string_view> defaults;
  std::vector<std::string_view> granted;
};

// The permission set as data. Only `event` and `global-shortcut` have bodies in
// this shell; the rest is granted so that the set matches what pages may ask.
const std::vector<Group>& permission_set() {
  static const std::vector<Group> groups = {
      {"app",
       {"name", "version", "identifier", "bundle_type", "shell_version",
        "supports_multiple_windows", "register_listener", "remove_listener"},
       {}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {"emit", "listen"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu",
        "set_as_help_menu",
        "is_checked",
        "set_checked",
        "set_icon"},
       {}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
        "set_icon_with_as_template"},
       {}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview_window"}},
      {"window",
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "is_visible_on_all_workspaces",
        "activity_state",     "internal_toggle_maximize"},
       {"close", "hide", "show", "set_fullscreen", "is_fullscreen"}},
      {"global-shortcut", {}, {"is_registered", "register", "unregister", "unregister_all"}},
  };
  return groups;
}

}  // namespace

// Cuts at the first dash, so "1.4.2-beta-1" gives the core "1.4.2" and the pre-release "beta-1".
// What follows the dash is kept as it stands and only has to be non-empty.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
  }
  std::array<unsigned*, 3> fields = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < fields.size(); ++i) {
    auto dot = core.find('.');
    bool last = i + 1 == fields.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(core.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    core = last ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

std::string api_base_url(std::string_view build_setting) {
  std::string base(build_setting.empty() ? DEFAULT_API_BASE_URL : build_setting);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Keeps scheme, host and port as written and drops the rest. The scheme comparison is
// case-sensitive, so "HTTPS" yields an empty string, as does an authority with user information.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return {};
  auto rest = url.substr(scheme_end + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return std::string(scheme) + "://" + std::string(authority);
}

std::string content_security_policy(const PolicyOrigins& origins,
                                    const std::vector<std::string>& script_sources) {
  // Empty sources are skipped, so an origin that could not be derived leaves no trace: "img-src"
  // with 'self', an empty text and data: becomes "img-src 'self' data:".
  auto join = [](std::string_view directive, const std::vector<std::string>& sources) {
    std::string out(directive);
    for (const auto& s : sources)
      if (!s.empty()) out += " " + s;
    return out;
  };
  // script-src has no 'unsafe-inline', so an inline script runs only when its hash is among
  // script_sources. Kinds of resource without a directive below, such as fonts, fall back to
  // default-src.
  std::vector<std::string> scripts = {"'self'"};
  scripts.insert(scripts.end(), script_sources.begin(), script_sources.end());
  const std::vector<std::string> directives = {
      join("default-src", {"'self'"}),
      join("img-src", {"'self'", "asset:", origins.media, "data:", "blob:", origins.catalogue}),
      join("media-src", {"'self'", "asset:", origins.media, origins.local_media, "blob:", "https:"}),
      join("style-src", {"'self'", "'unsafe-inline'"}),
      join("script-src", scripts),
      join("frame-src", {"'self'", "https:", "https://www.youtube.com", "https://player.vimeo.com",
                         "https://drive.google.com"}),
      join("connect-src",
           {"'self'", "ipc:", "http://ipc.localhost", "asset:", origins.media, origins.catalogue}),
  };
  std::string policy;
  for (const auto& d : directives) policy += (policy.empty() ? "" : "; ") + d;
  return policy;
}

// Both lists count alike, and a group or command not in the table is refused. For "window",
// "set_fullscreen" is found among the granted names, while "set_title" is in neither list, though
// "tray" has it.
bool built_in_command_allowed(std::string_view group, std::string_view command) {
  for (const auto& g : permission_set()) {
    if (g.name != group) continue;
    auto has = [&](const std::vector<std::string_view>& list) {
      return std::find(list.begin(), list.end(), command) != list.end();
    };
    return has(g.defaults) || has(g.granted);
  }
  return false;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// An unknown path and data that does not decompress both return nothing, so a caller cannot tell
// them apart.
std::optional<std::string> AssetProvider::get(std::string_view path) const {
  for (size_t i = 0; i < embedded::FILE_COUNT; ++i) {
    const auto& f = embedded::FILES[i];
    if (path != f.path) continue;
    std::string out(f.size, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written, hence the resize
    // further down. Should the recorded size be too small, the decoder reports no success and
    // nothing is returned.
    size_t out_size = out.size();
    if (BrotliDecoderDecompress(f.brotli_size, f.brotli, &out_size,
                                reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS)
      return std::nullopt;
    out.resize(out_size);
    return out;
  }
  return std::nullopt;
}

// Each file is decompressed just for its call, so fn must copy what it wants to keep. A file that
// does not decompress is passed over.
void AssetProvider::for_each(
    const std::function<void(std::string_view, const std::string&)>& fn) const {
  for (size_t i = 0; i < embedded::FILE_COUNT; ++i)
    if (auto bytes = get(embedded::FILES[i].path)) fn(embedded::FILES[i].path, *bytes);
}

// The page only decides between a list and nothing: every embedded page gets the same full list of
// digests.
std::optional<std::vector<std::string>> AssetProvider::script_digests(std::string_view page) const {
  bool embedded_page = false;
  for (size_t i = 0; i < embedded::FILE_COUNT; ++i)
    embedded_page |= page == embedded::FILES[i].path;
  if (!embedded_page) return std::nullopt;
  std::vector<std::string> out(embedded::SCRIPT_HASHES,
                               embedded::SCRIPT_HASHES + embedded::SCRIPT_HASH_COUNT);
  // No page carries inline scripts, so nothing is appended for /index.html.
  return out;
}

std::string Context::policy_for_page(std::string_view page) const {
  return content_security_policy(origins,
                                 assets.script_digests(page).value_or(std::vector<std::string>{}));
}

Context build(std::string_view api_base_setting, std::string_view version) {
  auto parsed = parse_semver(version);
  if (!parsed) throw std::runtime_error("invalid application version: " + std::string(version));
  Context ctx;
  ctx.version = *parsed;
  ctx.main_window = {"main", std::string(PRODUCT_NAME), "/index.html", 1400, 900, 1100, 720};
  // A setting without a usable http or https origin raises no error here; it leaves the catalogue
  // empty, and the policy is written without it.
  ctx.origins.catalogue = origin_of(api_base_url(api_base_setting));
  ctx.window_icon = default_window_icon();
  return ctx;
}

}  // namespace app_context
