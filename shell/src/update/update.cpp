/*
 * Finds out which build a site publishes and, on request, downloads, verifies and opens one.
 * update_check fetches the platform's manifest and answers with either a PublishedBuild or a
 * sentence saying why there is none. update_install carries such a build through a .part file, a
 * digest comparison, a rename and the opener, in that order, so that neither the final name nor
 * the opener is reached before the digest matches. Transfer and manifest failures are reworded as
 * Error sentences, which update_check returns as data and update_install throws. Installs exclude
 * one another through a single process-wide flag.
 */
#include "update/update.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "base/ascii.hpp"
#include "base/json_record.hpp"
#include "base/private_files.hpp"
#include "context/app_context.hpp"
#include "download/digest.hpp"
#include "download/error.hpp"
#include "download/http_fetch.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;

// The part of the last path segment after its last ".", in ASCII lower case
// (the whole segment when it has no ".").
std::string extension_of(std::string_view path) {
  // Cutting at the last slash first keeps a dot in a folder name from counting: "/v1.2/App.DMG"
  // gives "dmg" and "/v1.2/App" gives "app".
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return base::ascii_lower(
      std::string(dot == std::string_view::npos ? name : name.substr(dot + 1)));
}

// "~/…" for a path inside the home folder: what a rep reads and types.
std::string as_typed(const fs::path& path) {
  const char* home = g_get_home_dir();
  std::string text = path.string();
  // The slash belongs to the prefix so that "/home/ab" is not taken to contain "/home/abc/x". A
  // home of "/" would make the prefix "//", which is left out of the shortening.
  std::string prefix = home ? std::string(home) + "/" : std::string();
  if (!prefix.empty() && prefix != "//" && text.rfind(prefix, 0) == 0)
    return "~/" + text.substr(prefix.size());
  return text;
}

std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// Only the whole-request limit: no connect or stall limit of its own.
download::Limits limits_of(long time_limit_seconds) {
  download::Limits limits;
  limits.connect_timeout_seconds = 0;
  limits.stall_seconds = 0;
  limits.overall_timeout_seconds = time_limit_seconds;
  return limits;
}

// "{url}: {e}" for a failure of the transfer, "{url}: the site answered ..."
// for a status outside 200-299.
std::string transfer_sentence(const std::string& url, const download::DownloadError& e) {
  // Only a Status failure has an answer from the site to quote, for example "404 Not Found"; the
  // other kinds give their cause.
  if (e.kind() == download::DownloadError::Kind::Status)
    return url + ": the site answered " + status_text(e.status_code());
  return url + ": " + e.cause();
}

// The updates folder is shared by every install; the one running holds it.
class InstallSlot {
 public:
  InstallSlot() {
    // exchange sets the flag and returns its former value in one step, so of two threads arriving
    // together only one sees false. The refused one throws from the constructor, its destructor
    // does not run, and the holder's flag stays set.
    if (busy().exchange(true))
      throw Error("an update is already being installed; wait for it to finish");
  }
  ~InstallSlot() { busy() = false; }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;

 private:
  static std::atomic<bool>& busy() {
    static std::atomic<bool> flag{false};
    return flag;
  }
};

// Makes the folder; a symbolic link in its place is refused, so the build
// lands nowhere but in the application's own folder.
void make_updates_folder(const fs::path& dir) {
  std::error_code ec;
  base::make_private_folder(dir, ec);
  if (ec) throw Error("could not create " + dir.string() + ": " + ec.message());
  // symlink_status looks at the entry itself. Following the link would report a link to a folder
  // as a plain folder, and the next check would never refuse it.
  auto status = fs::symlink_status(dir, ec);
  if (ec) throw Error("could not create " + dir.string() + ": " + ec.message());
  if (fs::is_symlink(status))
    throw Error("could not create " + dir.string() + ": it is a symbolic link, not a folder");
  if (!fs::is_directory(status))
    throw Error("could not create " + dir.string() + ": something else has that name");
}

}  // namespace

nlohmann::ordered_json to_json(const PublishedBuild& build) {
  // Absent notes are written as null, so the key is present either way.
  return {{"version", build.version},
          {"notes", build.notes ? nlohmann::ordered_json(*build.notes) : nullptr},
          {"url", build.url},
          {"sha256", build.sha256},
          {"bytes", build.bytes}};
}

PublishedBuild PublishedBuild::from_json(const nlohmann::json& value) {
  base::require_object(value, "a published build");
  PublishedBuild build;
  build.version = base::string_field(value, "version");
  build.notes = base::optional_string_field(value, "notes");
  build.url = base::string_field(value, "url");
  build.sha256 = base::string_field(value, "sha256");
  build.bytes = base::uint64_field(value, "bytes");
  return build;
}

// In a check made by update_check exactly one of `build` and `unavailable` is set; the other is
// written as null.
nlohmann::ordered_json to_json(const UpdateCheck& check) {
  return {
      {"running", check.running},
      {"build", check.build ? to_json(*check.build) : nullptr},
      {"unavailable", check.unavailable ? nlohmann::ordered_json(*check.unavailable) : nullptr}};
}

nlohmann::ordered_json to_json(const UpdateOutcome& outcome) {
  return {{"kind", outcome.kind}, {"filename", outcome.filename}, {"path", outcome.path}};
}

// The extension is in lower case and without its dot because launch compares it with the result of
// extension_of.
Channel channel_of(Platform platform) {
  if (platform == Platform::Linux) return {"latest-linux.json", "deb", "package"};
  return {"latest-macos.json", "dmg", "disk-image"};
}

bool offered_on(Platform platform, std::string_view path) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
  std::string name = base::ascii_lower(path.substr(path.rfind('/') + 1));
  // The length test means that a bare ".deb" does not count as a package. On macOS any other name
  // is offered here, and launch checks for "dmg" later.
  bool debian = name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0;
  return platform == Platform::Linux ? debian : !debian;
}

std::string manifest_url(std::string_view base_url, Platform platform) {
  return std::string(without_trailing_slashes(base_url)) + "/downloads/" +
         std::string(channel_of(platform).manifest_name);
}

// Puts exactly one slash at the joint: "host//" with "a/b" or "/a/b" gives "host/a/b". The path is
// appended even when it looks like a full address, so the result starts with the base.
std::string absolute(std::string_view base_url, std::string_view path) {
  std::string out(without_trailing_slashes(base_url));
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

// The name becomes a file in the updates folder and part of a command the user may type, so only
// ASCII letters, digits, "-", "." and "_" are let through. A query such as "app.deb?x" is
// therefore refused.
std::string file_name_of(std::string_view url) {
  auto slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  // A URL ending in a slash has no name. This must come before front(), which needs a non-empty
  // string.
  if (name.empty()) throw Error("the manifest names no file: " + std::string(url));
  // Refusing a leading dot rules out "." and ".." as well as hidden files.
  bool plain = name.front() != '.';
  for (char c : name)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_');
  if (!plain) throw Error("the manifest names a file this app will not write: " + name);
  return name;
}

std::string status_text(long code) {
  static const std::pair<long, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Pads to the three digits of a status line, so 7 becomes "007". A code not in the table, such
  // as 299, gives "299 <unknown status code>".
  std::string digits = std::to_string(code);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  for (const auto& [known, phrase] : phrases)
    if (known == code) return digits + " " + phrase;
  return digits + " <unknown status code>";
}

Manifest fetch_manifest(const std::string& url, long time_limit_seconds) {
  std::string body;
  try {
    body = download::fetch_to_memory(url, {}, limits_of(time_limit_seconds));
  } catch (const download::DownloadError& e) {
    throw Error(transfer_sentence(url, e));
  }
  // The parser's sentences know nothing of where the text came from, so the URL is put in front
  // here.
  try {
    return parse_manifest(body);
  } catch (const std::runtime_error& e) {
    throw Error(url + ": " + e.what());
  }
}

// Reports the running version beside the published build without comparing them; that is left to
// the caller.
UpdateCheck update_check(std::string_view base_url, long time_limit_seconds, Platform platform) {
  UpdateCheck check;
  check.running = std::string(app_context::VERSION);
  std::string url = manifest_url(base_url, platform);
  try {
    Manifest manifest = fetch_manifest(url, time_limit_seconds);
    // parse_manifest ensures that these three keys are present, not that their texts are
    // non-empty.
    if (manifest.version.empty() || manifest.sha256.empty() || manifest.path.empty())
      throw Error(url + ": the manifest is missing a field");
    if (!offered_on(platform, manifest.path))
      throw Error(url + ": the published build is not a ." +
                  std::string(channel_of(platform).extension) + " file");
    check.build =
        PublishedBuild{manifest.version, manifest.notes, absolute(base_url, manifest.path),
                       manifest.sha256, manifest.bytes};
  } catch (const std::exception& e) {
    // `build` is assigned last in the block, so a failure at any step leaves it unset.
    check.unavailable = e.what();
  }
  return check;
}

// Does what it can: a file that cannot be removed is passed over, and an error in reading the
// folder ends the loop quietly. unlink removes a symbolic link itself, not what it points to.
void clear_previous(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    ::unlink(it->path().c_str());  // a sub-folder is not a file: it stays
}

void open_with_desktop(const fs::path& file) {
  // Copies the message before freeing the error that holds it, and copes with a failure that set
  // no error.
  auto take = [](GError* error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
  };
  GFile* target = g_file_new_for_path(file.c_str());
  GError* error = nullptr;
  GAppInfo* handler = g_file_query_default_handler(target, nullptr, &error);
  // Having no program for the file type gets its own exception, because launch answers it with
  // different advice from a program that fails to start.
  if (!handler) {
    g_object_unref(target);
    throw NoHandler(take(error));
  }
  // A one-element list on the stack: it borrows `target` and needs no freeing, but `target` must
  // stay referenced until the launch call returns.
  GList files{target, nullptr, nullptr};
  bool started = g_app_info_launch(handler, &files, nullptr, &error);
  g_object_unref(handler);
  g_object_unref(target);
  // Success means that the handler was started, not that the package has been installed.
  if (!started) throw std::runtime_error(take(error));
}

void launch(const fs::path& image, const Opener& opener, Platform platform) {
  std::string name = image.filename().string();
  std::string extension = extension_of(name);
  if (platform == Platform::Macos) {
    auto cannot_start = [&](const std::string& reason) {
      return Error("the build is downloaded and verified at " + image.string() +
                   ", but could not be started: " + reason);
    };
    // The type is checked before the opener is called, so a file of another kind is never handed
    // to it.
    if (extension != channel_of(platform).extension)
      throw cannot_start("there is nothing this app knows how to do with a ." + extension +
                         " file");
    try {
      opener(image);
    } catch (const std::exception& e) {
      throw cannot_start(e.what());
    }
    return;
  }
  // Linux: the rep is told the file's name, not the whole path, and how to
  // install it by hand when the desktop cannot.
  std::string lead = "The update is downloaded and verified as " + name + ", but ";
  if (extension != channel_of(platform).extension)
    throw Error(lead + "it is not a Debian package, so this app will not open it.");
  // The "./" makes apt take the name as a local file and not as a package to look up. The name
  // needs no quoting when it comes from file_name_of, which admits no spaces or shell characters.
  std::string by_hand = " To install it, open a terminal in " + as_typed(image.parent_path()) +
                        " and run: sudo apt install ./" + name;
  try {
    // NoHandler is caught first because the clauses are tried in order and the general one would
    // otherwise take it.
    opener(image);
  } catch (const NoHandler&) {
    throw Error(lead + "no program on this computer is set up to install packages." + by_hand);
  } catch (const std::exception& e) {
    throw Error(lead + "the program that installs packages could not be started (" + e.what() +
                ")." + by_hand);
  }
}

UpdateOutcome update_install(const fs::path& data_dir, const PublishedBuild& build,
                             const InstallOptions& options) {
  // Taken before the folder is touched, since clear_previous would delete the .part file of an
  // install still running. It is held until the function leaves, the launch included.
  InstallSlot slot;
  fs::path dir = data_dir / UPDATES_FOLDER;
  make_updates_folder(dir);
  clear_previous(dir);

  std::string name = file_name_of(build.url);
  // The .part file lies in the same folder as the final one, so the later rename is a change of
  // name within one file system, not a copy.
  fs::path part = dir / (name + ".part");
  fs::path image = dir / name;
  auto cannot_write = [&](const std::string& e) {
    return Error("could not write " + part.string() + ": " + e);
  };

  download::PartTransfer transfer;
  transfer.url = build.url;
  transfer.part = part;
  transfer.limits = limits_of(options.time_limit_seconds);
  try {
    download::stream_to_file(transfer);
  } catch (const download::DownloadError& e) {
    // A local write failure names the file on disk; blaming the URL would point at the wrong end.
    if (e.kind() == download::DownloadError::Kind::Io) throw cannot_write(e.cause());
    throw Error(transfer_sentence(build.url, e));
  }

  std::string computed;
  try {
    // The digest is computed from the file after the transfer, so it covers what was written to
    // disk.
    computed = download::sha256_file(part);
  } catch (const download::DownloadError& e) {
    throw Error(e.what());
  }
  // Hex digits may come in either case: "AB12" and "ab12" are the same digest.
  if (!base::equal_ignoring_ascii_case(computed, build.sha256)) {
    // A failure to delete must not hide the mismatch; the next install tries again in
    // clear_previous.
    std::error_code ignored;
    fs::remove(part, ignored);
    throw Error("the build that arrived is not the build that was published (expected " +
                build.sha256 + ", got " + computed + "). Nothing was installed.");
  }

  std::error_code ec;
  fs::rename(part, image, ec);
  if (ec) throw Error("could not put the build at " + image.string() + ": " + ec.message());

  // If this throws, the verified file stays under its final name, which the by-hand instructions
  // rely on. The next install clears it.
  launch(image, options.opener, options.platform);
  return {std::string(channel_of(options.platform).kind), name, image.string()};
}

}  // namespace update
