/*
 * Builds the server's Settings from a settings file, the environment and explicit overrides, and
 * turns bad input into an Error that names the setting or file at fault. load() merges the sources
 * into one map of strings, later ones winning, and only then parses and checks the values. Files
 * that hold secrets must be closed to group and others before their contents are used. The two
 * warning functions take a finished Settings and return text for a questionable public address, or
 * an empty string when there is nothing to say.
 */
#include "settings.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "domain/rules.hpp"
#include "http/client_address.hpp"

namespace settings {
namespace {

// This set does two jobs: read_file refuses a key that is not in it, and load() looks up exactly
// these names in the environment. A new setting must be added here or neither source can supply
// it. Overrides are not checked against it.
const std::set<std::string> kKeys = {"LISTEN",
                                     "PUBLIC_BASE_URL",
                                     "DATA_DIR",
                                     "DATABASE_URL",
                                     "MEDIA_BACKEND",
                                     "MEDIA_ROOT",
                                     "MEDIA_KEY_FILE",
                                     "MEDIA_SIGNING_KEY",
                                     "DOWNLOADS_DIR",
                                     "ACCESS_TOKEN_TTL_SECONDS",
                                     "REFRESH_IDLE_DAYS",
                                     "GRANT_TTL_SECONDS",
                                     "UPLOAD_TTL_SECONDS",
                                     "UPLOAD_LIMIT_BYTES",
                                     "HTTP_THREADS",
                                     "HTTP_WRITE_TIMEOUT_SECONDS",
                                     "DERIVATIONS",
                                     "CORS_ALLOW_ORIGIN",
                                     "TRUSTED_PROXIES",
                                     "BROKEN_UPDATE",
                                     "CLOCK_FILE"};

// The mask 077 covers the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and
// fails. A file that cannot be examined also counts as not private.
bool owner_only(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

// An id without an account entry is shown as a number, such as #1001, so the message can still be
// built.
std::string user_named(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "#" + std::to_string(uid);
}

std::string group_named(gid_t gid) {
  if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
  return "#" + std::to_string(gid);
}

// Why a file holding a secret is refused: its owner and mode, and how to make it the server's
// user's alone. Run as root, that user is taken to be the file's group's namesake (the
// group a service user's settings are shared with), when there is one.
std::string not_private(const std::string& what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return what + " " + path + " could not be read";
  std::string user = user_named(::geteuid());
  if (::geteuid() == 0) {
    const std::string group = group_named(st.st_gid);
    user = ::getpwnam(group.c_str()) ? group : "USER";
  }
  // Masking with 07777 leaves at most four octal digits, which fit here with the terminator.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return what + " " + path +
         " holds a secret, so the user the server runs as must be the only "
         "one who may read it, but it belongs to " +
         user_named(st.st_uid) + ":" + group_named(st.st_gid) + " with mode " + mode +
         "; give it to that user alone (chown " + user + ":" + user + " " + path +
         " && chmod 0600 " + path + ")";
}

// Blank lines and lines starting with # are skipped, and a key given twice keeps its last value.
// Line numbers in errors count the skipped lines too, so they match what an editor shows.
std::map<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Error("could not read the settings file " + path);
  std::map<std::string, std::string> out;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = rules::trim(line);
    if (t.empty() || t.front() == '#') continue;
    // Only the first = splits the line, so a value may contain more: A=b=c gives key A and value
    // b=c.
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      throw Error("settings file " + path + " line " + std::to_string(number) +
                  ": expected KEY=VALUE");
    }
    const std::string key = rules::trim(t.substr(0, eq));
    if (!kKeys.count(key)) {
      throw Error("settings file " + path + " line " + std::to_string(number) +
                  ": unknown setting " + key);
    }
    out[key] = rules::trim(t.substr(eq + 1));
  }
  // Privacy is demanded only when the file itself carries the signing key; a settings file without
  // it may be readable by others.
  if (out.count("MEDIA_SIGNING_KEY") && !owner_only(path)) {
    throw Error(not_private("the settings file", path));
  }
  return out;
}

std::int64_t to_int(const std::string& key, const std::string& v, std::int64_t min) {
  try {
    std::size_t used = 0;
    const long long n = std::stoll(v, &used);
    // stoll stops quietly at the first character it cannot use: for 12s it reads 2 of 3
    // characters, and the size check catches that. This throw, and those of stoll for text or
    // overflow, all end in the one message below.
    if (used != v.size() || n < min) throw std::invalid_argument(v);
    return n;
  } catch (const std::exception&) {
    throw Error("setting " + key + " must be a whole number of at least " + std::to_string(min));
  }
}

// Spelling is matched exactly, so On or TRUE is refused instead of being taken as off.
bool to_bool(const std::string& key, const std::string& v) {
  if (v == "1" || v == "true" || v == "on" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "off" || v == "no") return false;
  throw Error("setting " + key + " must be on or off");
}

// Comma-separated IP addresses; an empty list is allowed.
std::vector<std::string> ip_list(const std::string& key, const std::string& v) {
  std::vector<std::string> out;
  std::stringstream in(v);
  std::string entry;
  while (std::getline(in, entry, ',')) {
    entry = rules::trim(entry);
    // Empty entries are dropped, so a trailing or doubled comma does no harm.
    if (entry.empty()) continue;
    const auto ip = http::canonical_ip(entry);
    if (!ip) {
      throw Error("setting " + key + " must be a comma-separated list of IP addresses; " + entry +
                  " is not one");
    }
    // The form canonical_ip returns is stored, not the text as typed.
    out.push_back(*ip);
  }
  return out;
}

}  // namespace

// Needs an address with a scheme, which load() has already enforced; without "://" the offset
// would be meaningless.
std::string example_origin_warning(const Settings& s) {
  constexpr std::string_view kExampleHost = "catalogue.example.com";
  const auto host_at = s.public_base_url.find("://") + 3;
  // The host ends at a port or path. With neither, the search gives npos, and the count is still
  // larger than what remains, so substr takes the rest.
  std::string host =
      s.public_base_url.substr(host_at, s.public_base_url.find_first_of(":/", host_at) - host_at);
  // tolower is undefined for negative char values, hence the cast to unsigned char first.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host != kExampleHost) return "";
  return "PUBLIC_BASE_URL is " + s.public_base_url +
         ", the example in the shipped settings: every address this server hands out (covers, "
         "downloads, uploads) points there; set it to the https origin the laptops use, then "
         "restart the server";
}

// Speaks only when the address was set explicitly; the one load() derives from LISTEN is passed
// over.
std::string plain_http_warning(const Settings& s) {
  if (!s.public_base_url_given || s.public_base_url.rfind("http://", 0) != 0) return "";
  const auto host_at = std::string_view("http://").size();
  std::string host;
  if (s.public_base_url.compare(host_at, 1, "[") == 0) {
    host = s.public_base_url.substr(host_at, s.public_base_url.find(']', host_at) + 1 - host_at);
  } else {
    host =
        s.public_base_url.substr(host_at, s.public_base_url.find_first_of(":/", host_at) - host_at);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool loopback = host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
  if (loopback) return "";
  return "PUBLIC_BASE_URL is " + s.public_base_url +
         ", plain HTTP to another machine: the signed download and upload addresses this server "
         "hands out, and the media, cross the network unencrypted; set it to the https origin "
         "of the proxy in front of the server, then restart the server";
}

// Returns the bytes exactly as stored, including a final newline if there is one. Permissions are
// checked before opening, so a missing file is reported through not_private.
std::string read_secret_file(const std::string& path) {
  if (!owner_only(path)) throw Error(not_private("the secret file", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("could not read the secret file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Precedence, from weakest to strongest: settings file, environment, overrides. Keys found in none
// of them leave the defaults of Settings in place, apart from the paths and address derived below.
Settings load(const std::map<std::string, std::string>& overrides,
              const std::optional<std::string>& file) {
  std::map<std::string, std::string> v;
  std::optional<std::string> path = file;
  if (!path) {
    // The environment names the file only when the caller gave none.
    if (const char* env = std::getenv("CATALOGUE_SETTINGS"); env && *env) path = env;
  }
  if (path) v = read_file(*path);
  for (const auto& key : kKeys) {
    // An empty variable counts as unset, so it cannot blank out a value from the file. Overrides
    // are copied even when empty.
    if (const char* env = std::getenv(key.c_str()); env && *env) v[key] = env;
  }
  for (const auto& [key, value] : overrides) v[key] = value;

  Settings s;
  if (v.count("LISTEN")) {
    const std::string l = v["LISTEN"];
    // Splitting at the last colon keeps an IPv6 host whole: [::1]:8080 gives [::1] and 8080. A
    // colon in first place means there is no host.
    const auto colon = l.rfind(':');
    if (colon == std::string::npos || colon == 0) throw Error("setting LISTEN must be HOST:PORT");
    s.listen_host = l.substr(0, colon);
    s.listen_port = static_cast<int>(to_int("LISTEN", l.substr(colon + 1), 0));
    if (s.listen_port > 65535) throw Error("setting LISTEN has a port above 65535");
  }
  if (!v.count("DATA_DIR") || v["DATA_DIR"].empty()) {
    throw Error("no data folder: give --data DIR or the setting DATA_DIR");
  }
  s.data_dir = v["DATA_DIR"];
  s.public_base_url_given = v.count("PUBLIC_BASE_URL") != 0;
  // The fallback uses the listen host and port, so LISTEN must be parsed before this.
  s.public_base_url = v.count("PUBLIC_BASE_URL")
                          ? v["PUBLIC_BASE_URL"]
                          : "http://" + s.listen_host + ":" + std::to_string(s.listen_port);
  while (!s.public_base_url.empty() && s.public_base_url.back() == '/')
    s.public_base_url.pop_back();
  if (s.public_base_url.rfind("http://", 0) != 0 && s.public_base_url.rfind("https://", 0) != 0) {
    throw Error("setting PUBLIC_BASE_URL must start with http:// or https://");
  }

  s.database_path = s.data_dir + "/catalogue.db";
  if (v.count("DATABASE_URL")) {
    const std::string url = v["DATABASE_URL"];
    if (url.rfind("sqlite:", 0) != 0) {
      throw Error("setting DATABASE_URL: only sqlite:PATH is built into this server");
    }
    // Seven is the length of sqlite: and the rest is the path, so sqlite:/srv/a.db opens
    // /srv/a.db.
    s.database_path = url.substr(7);
  }
  if (v.count("MEDIA_BACKEND") && v["MEDIA_BACKEND"] != "local") {
    throw Error("setting MEDIA_BACKEND: only local is built into this server");
  }
  s.media_root = v.count("MEDIA_ROOT") ? v["MEDIA_ROOT"] : s.data_dir + "/media";
  s.key_file =
      v.count("MEDIA_KEY_FILE") ? v["MEDIA_KEY_FILE"] : s.data_dir + "/secrets/media-signing.key";
  if (v.count("MEDIA_SIGNING_KEY")) s.signing_key = v["MEDIA_SIGNING_KEY"];
  s.downloads_dir = v.count("DOWNLOADS_DIR") ? v["DOWNLOADS_DIR"] : s.data_dir + "/downloads";
  if (v.count("ACCESS_TOKEN_TTL_SECONDS")) {
    s.access_token_ttl_s = to_int("ACCESS_TOKEN_TTL_SECONDS", v["ACCESS_TOKEN_TTL_SECONDS"], 1);
  }
  if (v.count("REFRESH_IDLE_DAYS")) {
    // Given in days but kept in seconds: 30 becomes 2592000.
    s.refresh_idle_s = to_int("REFRESH_IDLE_DAYS", v["REFRESH_IDLE_DAYS"], 1) * 24 * 3600;
  }
  if (v.count("GRANT_TTL_SECONDS"))
    s.grant_ttl_s = to_int("GRANT_TTL_SECONDS", v["GRANT_TTL_SECONDS"], 1);
  if (v.count("UPLOAD_TTL_SECONDS"))
    s.upload_ttl_s = to_int("UPLOAD_TTL_SECONDS", v["UPLOAD_TTL_SECONDS"], 1);
  if (v.count("UPLOAD_LIMIT_BYTES")) {
    s.upload_limit_bytes =
        static_cast<std::uint64_t>(to_int("UPLOAD_LIMIT_BYTES", v["UPLOAD_LIMIT_BYTES"], 1));
  }
  if (v.count("HTTP_THREADS"))
    s.http_threads = static_cast<int>(to_int("HTTP_THREADS", v["HTTP_THREADS"], 2));
  if (v.count("HTTP_WRITE_TIMEOUT_SECONDS")) {
    s.http_write_timeout_s =
        to_int("HTTP_WRITE_TIMEOUT_SECONDS", v["HTTP_WRITE_TIMEOUT_SECONDS"], 1);
  }
  if (v.count("DERIVATIONS")) s.derivations = to_bool("DERIVATIONS", v["DERIVATIONS"]);
  if (v.count("CORS_ALLOW_ORIGIN")) s.cors_allow_origin = v["CORS_ALLOW_ORIGIN"];
  if (v.count("TRUSTED_PROXIES"))
    s.trusted_proxies = ip_list("TRUSTED_PROXIES", v["TRUSTED_PROXIES"]);
  if (v.count("BROKEN_UPDATE")) s.broken_update = to_bool("BROKEN_UPDATE", v["BROKEN_UPDATE"]);
  if (v.count("CLOCK_FILE")) s.clock_file = v["CLOCK_FILE"];
  return s;
}

}  // namespace settings
