#include "publish.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "domain/rules.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace publish {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStandardInput = "-";

void write_durably(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("could not write " + path.string());
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("could not write " + path.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    throw std::runtime_error("could not write " + path.string());
  }
  ::close(fd);
}

// The version a Debian package carries in its control file, as dpkg-deb reads it (dpkg is
// on every Debian system, and knows every compression a package's members may use).
// `shown` names the package in messages.
std::string debian_package_version(const std::string& package, const std::string& shown) {
  constexpr std::chrono::seconds limit{60};
  const auto run = process::run({"dpkg-deb", "--field", package, "Version"}, limit);
  if (!run.started || run.exit_status != 0) {
    throw std::runtime_error("could not read the version of the package " + shown + ": " +
                             process::describe_failure("dpkg-deb", run, limit));
  }
  const std::string version = rules::trim(run.output);
  if (version.empty()) throw std::runtime_error("the package " + shown + " names no version");
  return version;
}

std::string name_of_user(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "#" + std::to_string(uid);
}

// The build's bytes: the file named, or standard input for "-", which lets the service's
// user publish a package from a folder only the administrator may read.
class BuildSource {
 public:
  explicit BuildSource(const std::string& image) : shown_(image) {
    if (image == kStandardInput) {
      shown_ = "on standard input";
      if (::isatty(STDIN_FILENO)) {
        throw std::runtime_error(
            "--file - reads the build from standard input: give it as --file - < FILE");
      }
      fd_ = STDIN_FILENO;
      return;
    }
    fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      throw std::runtime_error("no image at " + image);
    }
    if (fd_ < 0 && (errno == EACCES || errno == EPERM)) {
      const std::string user = name_of_user(::geteuid());
      throw std::runtime_error(user + " may not read " + image +
                               "; give it on standard input instead: --file - < " + image);
    }
    if (fd_ < 0) throw std::runtime_error("could not read " + image + ": " + std::strerror(errno));
    owned_ = true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw std::runtime_error("no image at " + image);
    }
  }
  ~BuildSource() {
    if (owned_) ::close(fd_);
  }
  BuildSource(const BuildSource&) = delete;
  BuildSource& operator=(const BuildSource&) = delete;

  // "FILE", or "on standard input".
  const std::string& shown() const { return shown_; }

  // Copies every byte to a new file at `to`, flushed to disk.
  void copy_to(const fs::path& to) const {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
      throw std::runtime_error("could not copy the image: " +
                               files::failure_cause(errno, "the downloads folder"));
    }
    std::string failure;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = "could not read the image: " + std::string(std::strerror(errno));
        break;
      }
      if (n == 0) break;
      if (!files::write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
        failure =
            "could not copy the image: " + files::failure_cause(errno, "the downloads folder");
        break;
      }
    }
    if (failure.empty() && ::fsync(out) != 0) failure = "could not flush the copied image";
    ::close(out);
    if (!failure.empty()) throw std::runtime_error(failure);
  }

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::string shown_;
};

// Run by root in a folder of the service's user, publishing would leave files there that
// the service's user could not replace: refused, naming whom to run it as.
void refuse_root_in_anothers_folder(const std::string& downloads_dir) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  fs::path at = fs::absolute(downloads_dir, ec);
  if (ec) return;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    if (at == at.root_path()) return;
    at = at.parent_path();
  }
  if (st.st_uid == 0) return;
  const std::string owner = name_of_user(st.st_uid);
  throw std::runtime_error(at.string() + " belongs to " + owner + ": run publish-build as " +
                           owner + " (" + process::as_user(owner) +
                           " catalogue-server publish-build ...), so that what it writes "
                           "there stays " +
                           owner + "'s");
}

// Removes a file on the way out unless it was put in place.
class RemovedUnlessKept {
 public:
  explicit RemovedUnlessKept(fs::path path) : path_(std::move(path)) {}
  ~RemovedUnlessKept() {
    std::error_code ec;
    if (!kept_) fs::remove(path_, ec);
  }
  RemovedUnlessKept(const RemovedUnlessKept&) = delete;
  RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// A Debian package is an ar archive whose first member is "debian-binary".
bool is_debian_package(const fs::path& file) {
  constexpr std::string_view kStart = "!<arch>\ndebian-binary";
  std::string head(kStart.size(), '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in.gcount() == static_cast<std::streamsize>(kStart.size()) && head == kStart;
}

// A disk image ends with its 512-byte trailer: "koly", its version, then its own size.
bool is_disk_image(const fs::path& file) {
  constexpr std::uint64_t kTrailer = 512;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec || size < kTrailer) return false;
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - kTrailer));
  unsigned char head[12] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (in.gcount() != static_cast<std::streamsize>(sizeof head)) return false;
  const std::uint32_t trailer_size = (std::uint32_t{head[8]} << 24) |
                                     (std::uint32_t{head[9]} << 16) |
                                     (std::uint32_t{head[10]} << 8) | std::uint32_t{head[11]};
  return std::memcmp(head, "koly", 4) == 0 && trailer_size == kTrailer;
}

// A laptop takes only its own kind of build, told by its bytes whatever its name says.
void refuse_other_kinds(const fs::path& copy, const std::string& shown, const Platform& platform) {
  const bool package = is_debian_package(copy);
  const bool image = !package && is_disk_image(copy);
  if (platform.name == "linux" && !package) {
    if (image) {
      throw std::runtime_error("the build " + shown +
                               " is a disk image (.dmg), a macOS build: publish it with "
                               "--platform macos (linux takes a .deb package)");
    }
    throw std::runtime_error("the build " + shown +
                             " is not a Debian package (its bytes do not start as a .deb's "
                             "do); linux takes the .deb package that make package builds");
  }
  if (platform.name == "macos" && !image) {
    if (package) {
      throw std::runtime_error(
          "a .deb is a Linux package: publish it with --platform linux (macos takes a .dmg "
          "file)");
    }
    throw std::runtime_error("the build " + shown +
                             " is not a disk image (it does not end with a .dmg's trailer); "
                             "macos takes a .dmg file");
  }
}

// The name of the build a platform's manifest names, or "" when there is none.
std::string build_named_by(const fs::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return "";
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string()) return "";
  const std::string path = doc["path"].get<std::string>();
  constexpr std::string_view kPrefix = "/downloads/";
  return path.rfind(kPrefix, 0) == 0 ? path.substr(kPrefix.size()) : "";
}

// Deletes the platform's builds other than `keep`; answers their names.
std::vector<std::string> remove_builds_but(const fs::path& dir, const Platform& platform,
                                           const std::vector<std::string>& keep) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code file_ec;
    const bool build = name.rfind("presenter-", 0) == 0 &&
                       name.size() > platform.extension.size() &&
                       name.compare(name.size() - platform.extension.size(),
                                    platform.extension.size(), platform.extension) == 0;
    if (!build || !it->is_regular_file(file_ec)) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (fs::remove(it->path(), file_ec)) removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace

Platform platform_named(const std::string& name) {
  if (name == "macos") return {"macos", "latest-macos.json", ".dmg"};
  if (name == "linux") return {"linux", "latest-linux.json", ".deb"};
  throw std::runtime_error("the platform must be macos or linux, not \"" + name + "\"");
}

Published publish_build(const std::string& downloads_dir, const std::string& image,
                        const std::string& version, const std::optional<std::string>& notes,
                        const Platform& platform) {
  if (version.empty() || version.size() > 40 || version.front() == '.') {
    throw std::runtime_error("a version of 1 to 40 characters is required");
  }
  for (char c : version) {
    const bool ok = text::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    if (!ok) throw std::runtime_error("a version may hold only letters, digits, '.', '-' and '_'");
  }
  const BuildSource source(image);
  refuse_root_in_anothers_folder(downloads_dir);
  const std::string name = "presenter-" + version + platform.extension;
  if (!files::make_private_folders(downloads_dir)) {
    throw std::runtime_error("could not create " + downloads_dir + ": " +
                             files::failure_cause(errno, "the downloads folder"));
  }
  const fs::path dir(downloads_dir);
  const fs::path part = dir / (".part-" + crypto::random_id());
  const fs::path target = dir / name;

  // 1: copy under a temporary name, flushed, then put in place.
  RemovedUnlessKept part_on_failure(part);
  source.copy_to(part);
  if (fs::file_size(part) == 0)
    throw std::runtime_error("the build " + source.shown() + " is empty");
  refuse_other_kinds(part, source.shown(), platform);
  // The app offers the manifest's version and the installer installs the package's: when
  // the two differ, the installer finds nothing newer and the offer comes back at every start.
  // The copy is read, since standard input can be read only once.
  if (platform.name == "linux") {
    const std::string own = debian_package_version(part.string(), source.shown());
    if (own != version) {
      throw std::runtime_error("the package is version " + own + ", not " + version +
                               " as --version says; publish it as --version " + own +
                               ", or build the package for " + version);
    }
  }
  // 2: digest and size of the bytes that will be served.
  Published out;
  out.sha256 = crypto::sha256_file(part.string());
  out.bytes = fs::file_size(part);
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) throw std::runtime_error("could not put the image in place: " + ec.message());
  part_on_failure.keep();
  // The image's name on disk before the manifest that names it.
  if (!files::sync_folder(dir.string()))
    throw std::runtime_error("could not flush the downloads folder");
  out.path = "/downloads/" + name;

  // 3: only now the manifest, replaced in one rename.
  const std::string served_before = build_named_by(dir / platform.manifest_name);
  nlohmann::ordered_json doc;
  doc["version"] = version;
  doc["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json();
  doc["sha256"] = out.sha256;
  doc["bytes"] = out.bytes;
  doc["path"] = out.path;
  const fs::path tmp = dir / (".latest-" + crypto::random_id());
  write_durably(tmp, doc.dump(2) + "\n");
  fs::rename(tmp, dir / platform.manifest_name, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("could not replace " + platform.manifest_name);
  }
  if (!files::sync_folder(dir.string()))
    throw std::runtime_error("could not flush the downloads folder");

  // 4: the build served before stays for laptops still downloading it; older ones go.
  if (!served_before.empty() && served_before != name) out.kept = served_before;
  if (served_before != name) out.removed = remove_builds_but(dir, platform, {name, out.kept});
  return out;
}

}  // namespace publish
