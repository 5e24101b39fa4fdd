/*
 * Computes SHA-256 as lower-case hex, over bytes in memory, over a whole file, or over a file that
 * is still being written. For the last, FileDigest starts a reader thread that follows the writer:
 * advance() announces how far the file has grown, finish() lets the reader run to the end and
 * waits for its result. Both sides meet in State, whose mutex guards the progress, the flags and
 * the result.
 */
#include "download/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/json_record.hpp"
#include "download/error.hpp"

namespace download {
namespace {

constexpr size_t READ_SIZE = 262144;

// Good for one digest: hex() finalises the context, after which update() must not be called.
struct Hasher {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

  Hasher() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("sha-256 unavailable");
  }
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return base::hex_lower({digest, len});
  }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string sha256_bytes(std::span<const uint8_t> bytes) {
  Hasher h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

std::string sha256_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw DownloadError::io(std::strerror(errno));
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Hasher h;
  std::vector<char> buffer(READ_SIZE);
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw DownloadError::io(std::strerror(errno));
    }
    if (n == 0) break;
    h.update(buffer.data(), static_cast<size_t>(n));
  }
  return h.hex();
}

struct FileDigest::State {
  std::filesystem::path path;
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t available = 0;
  bool ended = false;    // finish() was called: read to the end of the file
  bool stopped = false;  // abandoned: stop reading
  bool done = false;
  std::string digest;
  std::string error;
  std::thread reader;

  void run() {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return conclude({}, std::strerror(errno));
    Hasher h;
    std::vector<char> buffer(READ_SIZE);
    uint64_t offset = 0;
    for (;;) {
      bool to_end;
      uint64_t limit;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped || ended || available > offset; });
        if (stopped) return;
        to_end = ended;
        limit = available;
      }
      // Before finish(), the wait guarantees available > offset, so the subtraction cannot wrap,
      // and bytes not yet announced are left unread: with 600000 announced, full reads take
      // 262144, 262144 and 75712. After finish(), whole buffers are asked for until the file ends.
      size_t want = to_end ? buffer.size()
                           : static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - offset));
      ssize_t n = ::pread(file.fd, buffer.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return conclude({}, std::strerror(errno));
      if (n == 0) {
        // Announced but not there: the file was cut short under us.
        if (offset < limit) return conclude({}, "the file is shorter than what was written");
        return conclude(h.hex(), {});
      }
      h.update(buffer.data(), static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
  }

  void conclude(std::string hex, std::string failure) {
    std::lock_guard lock(mutex);
    digest = std::move(hex);
    error = std::move(failure);
    done = true;
    changed.notify_all();
  }
};

FileDigest::FileDigest(std::filesystem::path path) : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->reader = std::thread([s = state_.get()] {
    // An exception leaving a thread ends the process, so a failed allocation or digest set-up is
    // handed to finish() as an error.
    try {
      s->run();
    } catch (const std::exception& e) {
      s->conclude({}, e.what());
    }
  });
}

FileDigest::~FileDigest() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->changed.notify_all();
  }
  // State must outlive the reader, which holds a bare pointer to it. A read under way completes
  // first; the reader then sees stopped and returns.
  state_->reader.join();
}

// The length is the total written so far, not an increment, and a smaller value is ignored. The
// bytes must already be in the file, or the reader finds it short and fails.
void FileDigest::advance(uint64_t length) {
  std::lock_guard lock(state_->mutex);
  if (length > state_->available) state_->available = length;
  state_->changed.notify_all();
}

// Call it once all writing is over, since the reader then takes the first empty read as the end. A
// second call returns the same result at once.
std::string FileDigest::finish() {
  std::unique_lock lock(state_->mutex);
  state_->ended = true;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->done; });
  if (!state_->error.empty()) throw DownloadError::io(state_->error);
  return state_->digest;
}

HashPayload HashPayload::from_json(const nlohmann::json& value) {
  base::require_object(value, "a payload");
  const auto& data = base::required_field(value, "data");
  if (!data.is_array()) base::wrong_type("data", "a sequence of bytes");
  HashPayload payload;
  payload.data.reserve(data.size());
  for (const auto& v : data) {
    // The integer check comes first so that 1.5 or a text never reaches get(). Unsigned values
    // beyond int64_t turn negative there and are refused too.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255)
      throw std::invalid_argument("invalid value in `data`: expected a byte from 0 to 255");
    payload.data.push_back(static_cast<uint8_t>(v.get<int64_t>()));
  }
  return payload;
}

}  // namespace download
