#pragma once
// The server's settings: defaults, then a settings file, then the environment, then
// the command line. Secrets (the media signing key) come only from the environment or
// from files readable by their owner alone, and are never printed.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace settings {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string listen_host = "127.0.0.1";
  int listen_port = 3000;
  std::string public_base_url;         // without a trailing "/"
  bool public_base_url_given = false;  // set, rather than derived from LISTEN
  std::string data_dir;
  std::string database_path;
  std::string media_root;
  std::string key_file;
  std::optional<std::string> signing_key;  // MEDIA_SIGNING_KEY, a secret
  std::string downloads_dir;
  std::int64_t access_token_ttl_s = 900;
  std::int64_t refresh_idle_s = 90LL * 24 * 3600;
  std::int64_t grant_ttl_s = 3600;
  std::int64_t upload_ttl_s = 7200;
  std::uint64_t upload_limit_bytes = 20ULL << 30;
  int http_threads = 64;
  // A client that takes nothing of its answer for this long is closed.
  std::int64_t http_write_timeout_s = 60;
  bool derivations = true;
  std::string cors_allow_origin = "*";
  // Proxies whose X-Forwarded-For names the client (TRUSTED_PROXIES), in canonical form.
  std::vector<std::string> trusted_proxies;
  bool broken_update = false;
  // For tests: a file that holds the time (Unix milliseconds) the server takes for its clock.
  std::string clock_file;
};

// Keys are the setting names (LISTEN, PUBLIC_BASE_URL, DATA_DIR, ...). `overrides` are
// the command-line values; `file` a settings file of KEY=VALUE lines.
Settings load(const std::map<std::string, std::string>& overrides,
              const std::optional<std::string>& file);

// The warning for a PUBLIC_BASE_URL left at the shipped settings' example origin, whose
// host is nobody's server; empty when it names another.
std::string example_origin_warning(const Settings& s);

// The warning for an http:// PUBLIC_BASE_URL whose host is not this machine's loopback: what
// it hands out would cross the network unencrypted. Empty otherwise.
std::string plain_http_warning(const Settings& s);

// Reads a file that holds a secret, refusing one that group or others may read.
std::string read_secret_file(const std::string& path);

}  // namespace settings
