#include "download/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "download/error.hpp"

namespace download {
namespace {

constexpr size_t READ_SIZE = 262144;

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
    static const char* DIGITS = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
      out += DIGITS[digest[i] >> 4];
      out += DIGITS[digest[i] & 0xF];
    }
    return out;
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

std::string sha256_hex(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("data"))
    throw std::invalid_argument("missing field `data`");
  const auto& data = payload["data"];
  if (!data.is_array())
    throw std::invalid_argument("invalid type for `data`: expected a sequence of bytes");
  std::vector<uint8_t> bytes;
  bytes.reserve(data.size());
  for (const auto& v : data) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255)
      throw std::invalid_argument("invalid value in `data`: expected a byte from 0 to 255");
    bytes.push_back(static_cast<uint8_t>(v.get<int64_t>()));
  }
  return sha256_bytes(bytes);
}

}  // namespace download
