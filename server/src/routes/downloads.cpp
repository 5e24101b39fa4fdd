// Published builds: each platform's update manifest and the builds they name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "publish.hpp"
#include "routes/routes.hpp"
#include "util/text.hpp"

namespace routes {
namespace {

using http::Json;
using http::Refusal;

// Keeps a requested name inside the downloads folder: no slash is allowed, and a leading dot rules
// out ".." and hidden files. "app-1.2.0.dmg" passes; "../app.dmg" and ".app.dmg" do not.
bool is_published_name(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  for (char c : name) {
    const bool ok = text::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The whole of a small file, or nullopt when it cannot be read. Read afresh on every
// request, so that a publish is seen at once.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Running out of descriptors is thrown as its own refusal; as nullopt it would tell laptops
    // that no build is published.
    if (lacks_descriptors(errno)) throw out_of_descriptors();
    return std::nullopt;
  }
  std::string text;
  char chunk[16 * 1024];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  // A read that fails midway drops what was gathered, so half a manifest is never returned.
  if (n < 0) return std::nullopt;
  return text;
}

// The published build's manifest, read again only when the file changes (a publish
// replaces it), so that a request costs one stat.
std::optional<std::string> published_manifest(const std::string& path) {
  struct Cached {
    std::string path;
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns;
    std::string text;
  };
  // Guards `caches`, which all requests share. It is released while the file is read.
  static std::mutex mu;
  static std::map<std::string, Cached> caches;  // one per manifest
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mu);
    auto cached = caches.find(path);
    // Device and inode are compared as well as size and time, so a replacing file of equal length
    // and time stamp is still noticed by its new inode.
    if (cached != caches.end() && cached->second.dev == st.st_dev &&
        cached->second.ino == st.st_ino && cached->second.size == st.st_size &&
        cached->second.mtime_ns == mtime_ns) {
      return cached->second.text;
    }
  }
  // Read after the stat on purpose. If a publish falls between the two, new text is stored under
  // the old file's stamp, the next request finds a mismatch and reads again. In the other order
  // old text could stay under the new stamp.
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  std::lock_guard lock(mu);
  caches[path] = Cached{path, st.st_dev, st.st_ino, st.st_size, mtime_ns, *text};
  return text;
}

void latest(Services& s, http::Context& ctx, const std::string& manifest_name) {
  auto read = published_manifest(s.settings.downloads_dir + "/" + manifest_name);
  if (!read) throw Refusal{404, "No build is published.", {}, {}};
  std::string text = std::move(*read);
  if (s.settings.broken_update) {
    // Test switch: announce a digest that the image cannot match.
    auto doc = Json::parse(text, nullptr, false);
    if (doc.is_object() && doc.contains("sha256") && doc["sha256"].is_string()) {
      std::string digest = doc["sha256"];
      // Changing one digit keeps the length and still makes a different digest: "0ab" becomes
      // "1ab", "9ab" becomes "0ab".
      if (!digest.empty()) digest[0] = digest[0] == '0' ? '1' : '0';
      doc["sha256"] = digest;
      text = doc.dump(2);
    }
  }
  ctx.res.set_header("Cache-Control", "no-cache");
  ctx.res.status = 200;
  ctx.res.set_content(text, "application/json");
}

// Checks the name, opens the file and streams it in pieces from the open descriptor, so a build
// deleted by a later publish can still be sent to its end.
void image(Services& s, http::Context& ctx) {
  const std::string name = ctx.params["name"];
  const Refusal missing{404, "That file is not published here.", {}, {}};
  if (!is_published_name(name)) throw missing;
  const std::string path = s.settings.downloads_dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw lacks_descriptors(errno) ? out_of_descriptors() : missing;
  struct stat st {};
  // Asked of the descriptor, not the path, so type and size belong to the very file being sent.
  // Folders and other special files are answered as missing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw missing;
  }
  // The provider runs after this function has returned, so it shares ownership of the descriptor,
  // which closes when the last copy is gone.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  auto ends_with = [&](const char* ext) {
    const std::size_t n = std::strlen(ext);
    return name.size() > n && name.compare(name.size() - n, n, ext) == 0;
  };
  const std::string mime = ends_with(".dmg")   ? "application/x-apple-diskimage"
                           : ends_with(".deb") ? "application/vnd.debian.binary-package"
                                               : "application/octet-stream";
  ctx.res.status = 200;
  // Clients may keep the answer for a year without asking again, so a published name must never be
  // given other contents.
  ctx.res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  if (st.st_size == 0) {
    ctx.res.set_content("", mime);
    return;
  }
  ctx.res.set_content_provider(
      static_cast<std::size_t>(st.st_size), mime,
      [file](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        // One buffer per worker, not per answer: an answer its client reads slowly keeps none.
        thread_local std::vector<char> buffer(256 * 1024);
        // pread takes its own offset and moves no shared position. One call sends at most 256 KiB,
        // so 1 MiB takes at least four.
        const ssize_t n = ::pread(*file, buffer.data(), std::min(want, buffer.size()),
                                  static_cast<off_t>(offset));
        // A read error, or a file now shorter than the announced size, ends the transfer.
        if (n <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(n));
      });
}

}  // namespace

void register_downloads(http::App& app, Services& s) {
  using http::Access;
  // A manifest's name would also pass image's name check, but there it would go out cacheable for
  // a year and laptops would miss new builds; hence routes of their own.
  for (const char* platform : {"macos", "linux"}) {
    // Captured by value below, since this string ends with each turn of the loop.
    const std::string manifest_name = publish::platform_named(platform).manifest_name;
    app.route("GET", "/downloads/" + manifest_name, Access::kPublic,
              [&s, manifest_name](http::Context& c) { latest(s, c, manifest_name); });
  }
  app.route("GET", "/downloads/{name}", Access::kPublic, [&s](http::Context& c) { image(s, c); });
}

}  // namespace routes
