// Media in a local folder: objects/{key} holds the bytes, tmp/ the uploads in progress.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store/media_store.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace store {
namespace fs = std::filesystem;

namespace {

// Reads errno as it stands, so it has to be called before another library call can overwrite the
// failed call's error.
std::string errno_text() { return std::strerror(errno); }

// What a failed open throws: a shortage of descriptors passes.
[[noreturn]] void open_failed(const std::string& what) {
  // EMFILE and ENFILE mean the process or the system has run out of descriptors. MediaBusy derives
  // from MediaError, so a handler that treats the two differently must catch MediaBusy first.
  const std::string text = what + ": " + errno_text();
  if (errno == EMFILE || errno == ENFILE) throw MediaBusy(text);
  throw MediaError(text);
}

// Owns the descriptor it is given and closes it on destruction. The size is the one measured at
// open and is not refreshed.
class FileReader final : public ObjectReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }
  ~FileReader() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, char* buf, std::size_t len) override {
    while (true) {
      // pread takes the offset as an argument and leaves the descriptor's position alone, so reads
      // need no particular order. The count may be less than len; a signal (EINTR) only repeats
      // the call.
      const ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw MediaError("could not read a stored object: " + errno_text());
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
};

class FileWriter final : public ObjectWriter {
 public:
  FileWriter(fs::path part, fs::path objects)
      : part_(std::move(part)), objects_(std::move(objects)) {
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) open_failed("could not start an upload");
  }
  ~FileWriter() override { abort(); }

  void write(const char* data, std::size_t len) override {
    // One write may take only part of the data: of 10 bytes it may take 6, and the next round then
    // sends the 4 left, starting at data + 6.
    while (len > 0) {
      const ssize_t n = ::write(fd_, data, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw MediaError("could not write an upload: " + errno_text());
      }
      data += n;
      len -= static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
    }
  }

  std::uint64_t written() const override { return written_; }

  void commit(const std::string& key) override {
    if (!is_valid_key(key)) throw MediaError("refused a malformed storage key");
    // The bytes must be on disk before the rename, or a power cut could leave the key naming a
    // file with missing content.
    if (::fsync(fd_) != 0) throw MediaError("could not flush an upload: " + errno_text());
    ::close(fd_);
    // Keeps abort, which the destructor also calls, from closing the same descriptor twice.
    fd_ = -1;
    const fs::path target = objects_ / key;
    std::error_code ec;
    // The folders made here are entries of their parents, to be flushed as well.
    fs::path highest_made;
    // Must run before the folders are made, while the missing ones can still be told apart. For
    // key w/i/v/a with only objects/w present, it passes w/i/v and w/i, and highest_made ends as
    // w/i.
    for (fs::path dir = target.parent_path(); dir != objects_ && !fs::exists(dir, ec);
         dir = dir.parent_path())
      highest_made = dir;
    if (!files::make_private_folders(target.parent_path().string()))
      throw MediaError("could not store an upload: " + errno_text());
    // The rename shows the whole file under its key in one step. It works only within one file
    // system, so tmp and objects must share one.
    fs::rename(part_, target, ec);
    if (ec) throw MediaError("could not store an upload: " + ec.message());
    committed_ = true;
    // Until the folder's entries are on disk, a power cut could take the renamed file away
    // while the catalogue, committed next, names it.
    const fs::path last = highest_made.empty() ? target.parent_path() : highest_made.parent_path();
    // Flushes from the file's folder up to the parent of the highest new one: in the example above
    // w/i/v, w/i and then w, which holds the new entry i. With no new folder, only the file's own
    // is flushed.
    for (fs::path dir = target.parent_path();; dir = dir.parent_path()) {
      if (!files::sync_folder(dir.string()))
        throw MediaError("could not flush the media folder: " + errno_text());
      if (dir == last) break;
    }
  }

  // Can be called again, or after a commit: fd_ at -1 skips the close and committed_ skips the
  // removal.
  void abort() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (!committed_) {
      std::error_code ec;
      fs::remove(part_, ec);
      committed_ = true;  // nothing more to undo
    }
  }

 private:
  fs::path part_;
  fs::path objects_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool committed_ = false;
};

class LocalFolderStore final : public MediaStore {
 public:
  explicit LocalFolderStore(const std::string& root) : root_(root) {
    if (!files::make_private_folders((root_ / "objects").string()) ||
        !files::make_private_folders((root_ / "tmp").string())) {
      throw MediaError("could not create the media folder " + root + ": " + errno_text());
    }
  }

  std::unique_ptr<ObjectReader> open(const std::string& key) override {
    if (!is_valid_key(key)) return nullptr;
    const fs::path p = root_ / "objects" / key;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return nullptr;
      open_failed("could not open a stored object");
    }
    struct stat st {};
    // Opening a folder read-only succeeds on POSIX, so a key that names a folder is caught here
    // and answered like a missing object.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<FileReader>(fd, static_cast<std::uint64_t>(st.st_size));
  }

  std::unique_ptr<ObjectWriter> begin_upload(const std::string& upload_id) override {
    // Temporary names are ours alone: the id plus a random suffix.
    std::string name;
    for (char c : upload_id) {
      if (text::is_lower_alnum(c)) name.push_back(c);
    }
    name += "-" + crypto::random_id() + ".part";
    return std::make_unique<FileWriter>(root_ / "tmp" / name, root_ / "objects");
  }

  bool exists(const std::string& key) override {
    std::error_code ec;
    return is_valid_key(key) && fs::is_regular_file(root_ / "objects" / key, ec);
  }

  bool remove(const std::string& key) override {
    if (!is_valid_key(key)) return false;
    const fs::path p = root_ / "objects" / key;
    std::error_code ec;
    // A missing file sets no error, so it goes on and counts as removed.
    fs::remove(p, ec);
    if (ec) return false;
    // Drop folders left empty, up to the objects root.
    for (fs::path dir = p.parent_path(); dir != root_ / "objects" && dir.has_parent_path();
         dir = dir.parent_path()) {
      // Stops at the first folder that still holds something or cannot be read. Such a stop does
      // not change the answer, since the object itself is gone.
      if (!fs::is_empty(dir, ec) || ec) break;
      fs::remove(dir, ec);
    }
    return true;
  }

  std::optional<std::uint64_t> free_bytes() override {
    struct statvfs st {};
    if (::statvfs(root_.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4,096,000. The cast makes the product 64 bits wide.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  std::optional<std::string> local_path(const std::string& key) override {
    if (!is_valid_key(key)) return std::nullopt;
    return (root_ / "objects" / key).string();
  }

 private:
  fs::path root_;
};

}  // namespace

bool is_valid_key(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.back() == '/') return false;
  // Starting as if after a slash lets one test refuse both a leading slash and a doubled one, as
  // in "a//b".
  char prev = '/';
  for (char c : key) {
    const bool ok = text::is_lower_alnum(c) || c == '/';
    if (!ok || (c == '/' && prev == '/')) return false;
    prev = c;
  }
  return true;
}

std::string object_key(const std::string& workspace_id, const std::string& item_id,
                       const std::string& version_id, const std::string& artifact_id) {
  // Does not check its parts. An empty one leaves a doubled, leading or trailing slash, which
  // is_valid_key then refuses.
  return workspace_id + "/" + item_id + "/" + version_id + "/" + artifact_id;
}

std::unique_ptr<MediaStore> open_local_folder(const std::string& root) {
  return std::make_unique<LocalFolderStore>(root);
}

}  // namespace store
