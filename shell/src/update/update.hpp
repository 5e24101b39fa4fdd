#pragma once
// Self-update: reading the published build manifest beside the catalogue
// server's API, and fetching, verifying and opening the build it names.
// Both entry points block on the network; they run on the worker pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace update {

inline constexpr std::string_view UPDATES_FOLDER = "updates";

// Which build a machine takes: a disk image on macOS, a Debian package on
// Linux. Each reads its own manifest, so neither is ever offered the other's.
enum class Platform { Macos, Linux };
#ifdef __APPLE__
inline constexpr Platform THIS_PLATFORM = Platform::Macos;
#else
inline constexpr Platform THIS_PLATFORM = Platform::Linux;
#endif

struct Channel {
  std::string_view manifest_name;  // beside the API, under /downloads/
  std::string_view extension;      // of the build it opens, lower case, no dot
  std::string_view kind;           // UpdateOutcome::kind
};
Channel channel_of(Platform platform);

// Whether a build at `path` may be offered on `platform`: on Linux only a
// Debian package; on macOS anything but a Debian package.
bool offered_on(Platform platform, std::string_view path);
// Whole-request limits, from the start of the request to the body's last byte.
inline constexpr long CHECK_TIME_LIMIT_SECONDS = 10;
inline constexpr long INSTALL_TIME_LIMIT_SECONDS = 600;

// A failure of the install; its text is the command's answer.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The published manifest, read strictly.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::string sha256;
  uint64_t bytes = 0;
  std::string path;
};

// Reads the manifest's bytes (invalid UTF-8 replaced by U+FFFD first). A key
// given twice, a value of the wrong type or a required key absent makes it
// unreadable: throws std::runtime_error with a sentence naming line and column.
Manifest parse_manifest(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

struct PublishedBuild {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string sha256;
  uint64_t bytes = 0;

  // Reads the update_install command's `build` argument. Throws
  // std::invalid_argument naming the first missing or ill-typed field.
  static PublishedBuild from_json(const nlohmann::json& value);
};
nlohmann::ordered_json to_json(const PublishedBuild& build);

struct UpdateCheck {
  std::string running;
  std::optional<PublishedBuild> build;     // exactly one of these two is set
  std::optional<std::string> unavailable;  // why there is no build
};
nlohmann::ordered_json to_json(const UpdateCheck& check);

struct UpdateOutcome {
  std::string kind = "disk-image";
  std::string filename;
  std::string path;
};
nlohmann::ordered_json to_json(const UpdateOutcome& outcome);

// "{base}/downloads/latest-{platform}.json", trailing "/" of the base dropped.
std::string manifest_url(std::string_view base_url, Platform platform = THIS_PLATFORM);
// The base without its trailing "/", then `path` (a "/" put between when it lacks one).
std::string absolute(std::string_view base_url, std::string_view path);
// The part of `url` after its last "/"; throws Error when it is empty or not a
// plain file name (letters, digits, "-", "." and "_", not beginning with ".").
std::string file_name_of(std::string_view url);
// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

// GETs and reads the manifest; throws Error "{url}: {e}" and the like.
Manifest fetch_manifest(const std::string& url, long time_limit_seconds);

// Never fails: every reason there is no build becomes `unavailable`. Whether
// the build is newer than the running one is the caller's decision.
UpdateCheck update_check(std::string_view base_url,
                         long time_limit_seconds = CHECK_TIME_LIMIT_SECONDS,
                         Platform platform = THIS_PLATFORM);

// Removes every entry of `dir` that is a file (or a link); errors are ignored.
void clear_previous(const std::filesystem::path& dir);

// Hands a file to the desktop; throws std::runtime_error with the system's sentence.
using Opener = std::function<void(const std::filesystem::path&)>;
// The desktop has no program set to open files of this type.
class NoHandler : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The desktop's default handler for the file, started through GIO with the
// file as its one argument (never a shell line), not waited for. Throws
// NoHandler when there is none.
void open_with_desktop(const std::filesystem::path& file);

// Opens a verified build of the platform's kind. On macOS any other
// extension, or a failure to start, throws Error "the build is downloaded and
// verified at {path}, but could not be started: {reason}"; on Linux the
// sentence names the file and says how to install it by hand.
void launch(const std::filesystem::path& image, const Opener& opener = open_with_desktop,
            Platform platform = THIS_PLATFORM);

struct InstallOptions {
  long time_limit_seconds = INSTALL_TIME_LIMIT_SECONDS;
  Opener opener = open_with_desktop;
  Platform platform = THIS_PLATFORM;
};

// Downloads the build into "{data_dir}/updates" through "{name}.part",
// verifies its digest, moves it to its name and opens it. One install at a
// time per process: a second one while the first runs throws Error at once.
UpdateOutcome update_install(const std::filesystem::path& data_dir, const PublishedBuild& build,
                             const InstallOptions& options = {});

}  // namespace update
