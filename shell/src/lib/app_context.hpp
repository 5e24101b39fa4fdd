#pragma once
// The application's fixed description: identity, the main window, the content
// security policy, the permission set for the shell's built-in commands and
// the embedded interface files. Everything here is settled at build time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

inline constexpr std::string_view PRODUCT_NAME = "Kelvor Zuzozeviz";
inline constexpr std::string_view VERSION = "0.1.15";
inline constexpr std::string_view IDENTIFIER = "vov.evadovozureve.dovoderad";
inline constexpr std::string_view PACKAGE_NAME = "kelvor-presenter";
inline constexpr std::string_view DESCRIPTION =
    "Kelvor Zuzozeviz \u2014 guided portfolio presentation for sales calls";
inline constexpr std::string_view DEFAULT_API_BASE_URL = "http://127.0.0.1:3000";
// Pages are served from this scheme and host; nothing else is an application page.
inline constexpr std::string_view PAGE_SCHEME = "app";
inline constexpr std::string_view PAGE_ORIGIN = "app://localhost";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
};
// major.minor.patch with an optional pre-release, no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowDefinition {
  std::string label;
  std::string title;
  std::string page;  // asset key of the start page
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

// The catalogue server's base address as the build fixed it, one trailing "/" dropped.
std::string api_base_url(std::string_view build_setting);
// "scheme://host[:port]" of an absolute http(s) address; empty when it is not one.
std::string origin_of(std::string_view url);

struct PolicyOrigins {
  std::string catalogue;  // the catalogue server's full origin
  std::string media;      // the shell's stored-media origin; empty before it listens
};
std::string content_security_policy(const PolicyOrigins& origins,
                                    const std::vector<std::string>& script_sources);

// The shell's built-in commands ("group", "command") that pages may call.
bool built_in_command_allowed(std::string_view group, std::string_view command);
std::string acl_refusal(std::string_view command);

class AssetProvider {
 public:
  // The decompressed bytes under the key, or nothing.
  std::optional<std::string> get(std::string_view path) const;
  void for_each(const std::function<void(std::string_view path, const std::string& bytes)>& fn) const;
  // The embedded scripts' hash sources followed by the page's own inline-script
  // digests (none for /index.html); nothing for a page that is not embedded.
  std::optional<std::vector<std::string>> script_digests(std::string_view page) const;
};

struct Context {
  SemVer version;
  WindowDefinition main_window;
  PolicyOrigins origins;
  AssetProvider assets;

  // The policy header sent with an HTML page.
  std::string policy_for_page(std::string_view page) const;
};

// Builds the context; throws std::runtime_error when the version is not valid.
Context build(std::string_view api_base_setting, std::string_view version = VERSION);

}  // namespace app_context
