#include "publish.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
      if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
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
  static bool write_all(int fd, const char* p, std::size_t left) {
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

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
                           owner + " (sudo -u " + owner +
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

[[noreturn]] void refuse_package(const Platform& platform) {
  throw std::runtime_error("a .deb is a Linux package: publish it with --platform linux (" +
                           platform.name + " takes a " + platform.extension + " file)");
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
  std::string ext = image == kStandardInput ? std::string() : rules::extension_of(image);
  if (ext.empty()) ext = platform.extension;
  for (char c : ext.substr(1)) {
    if (!text::is_lower_alnum(c)) throw std::runtime_error("the image's extension is not plain");
  }
  // A laptop takes only its own kind of build: a Linux one nothing but a package,
  // a Mac never a package.
  const bool package = ext == ".deb";
  if (package && platform.extension != ".deb") refuse_package(platform);
  if (!package && platform.extension == ".deb") {
    throw std::runtime_error("a " + platform.name + " build must be a " + platform.extension +
                             " file, not " + ext);
  }
  refuse_root_in_anothers_folder(downloads_dir);
  const std::string name = "presenter-" + version + ext;
  fs::create_directories(downloads_dir);
  const fs::path dir(downloads_dir);
  const fs::path part = dir / (".part-" + crypto::random_id());
  const fs::path target = dir / name;

  // 1: copy under a temporary name, flushed, then put in place.
  RemovedUnlessKept part_on_failure(part);
  source.copy_to(part);
  if (fs::file_size(part) == 0)
    throw std::runtime_error("the build " + source.shown() + " is empty");
  // Standard input has no name to tell a package by: its first bytes do.
  if (image == kStandardInput && !package && is_debian_package(part)) refuse_package(platform);
  // The app offers the manifest's version and the installer installs the package's: when
  // the two differ, the installer finds nothing newer and the offer comes back at every start.
  // The copy is read, since standard input can be read only once.
  if (package) {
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
  return out;
}

}  // namespace publish
