#include "publish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "domain/rules.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace publish {
namespace fs = std::filesystem;

namespace {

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
std::string debian_package_version(const std::string& package) {
  constexpr std::chrono::seconds limit{60};
  const auto run = process::run({"dpkg-deb", "--field", package, "Version"}, limit);
  if (!run.started || run.exit_status != 0) {
    throw std::runtime_error("could not read the version of the package " + package + ": " +
                             process::describe_failure("dpkg-deb", run, limit));
  }
  const std::string version = rules::trim(run.output);
  if (version.empty()) throw std::runtime_error("the package " + package + " names no version");
  return version;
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
  if (!fs::is_regular_file(image)) throw std::runtime_error("no image at " + image);
  std::string ext = rules::extension_of(image);
  if (ext.empty()) ext = platform.extension;
  for (char c : ext.substr(1)) {
    if (!text::is_lower_alnum(c)) throw std::runtime_error("the image's extension is not plain");
  }
  // A laptop takes only its own kind of build: a Linux one nothing but a package,
  // a Mac never a package.
  const bool package = ext == ".deb";
  if (platform.extension == ".deb" ? !package : package) {
    throw std::runtime_error("a " + platform.name + " build must be a " + platform.extension +
                             " file, not " + ext);
  }
  // The app offers the manifest's version and the installer installs the package's: when
  // the two differ, the installer finds nothing newer and the offer comes back at every start.
  if (package) {
    const std::string own = debian_package_version(image);
    if (own != version) {
      throw std::runtime_error("the package is version " + own + ", not " + version +
                               " as --version says; publish it as --version " + own +
                               ", or build the package for " + version);
    }
  }
  const std::string name = "presenter-" + version + ext;
  fs::create_directories(downloads_dir);
  const fs::path dir(downloads_dir);
  const fs::path part = dir / (".part-" + crypto::random_id());
  const fs::path target = dir / name;

  // 1: copy under a temporary name, flushed, then put in place.
  std::error_code ec;
  fs::copy_file(image, part, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("could not copy the image: " + ec.message());
  {
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      fs::remove(part, ec);
      throw std::runtime_error("could not flush the copied image");
    }
    ::close(fd);
  }
  // 2: digest and size of the bytes that will be served.
  Published out;
  out.sha256 = crypto::sha256_file(part.string());
  out.bytes = fs::file_size(part);
  fs::rename(part, target, ec);
  if (ec) throw std::runtime_error("could not put the image in place: " + ec.message());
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
