#pragma once
// Random ids and tokens, digests and signatures.
#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

// Must run once before any other function here (libsodium set-up).
void init();

// 20 random characters of [0-9a-z]: never contains "-", ":", "/" or ".".
std::string random_id();
// 32 random bytes, base64url without padding.
std::string random_token();
// n random bytes, base64url without padding.
std::string random_base64url(std::size_t bytes);

std::string base64url(std::string_view bytes);
// Empty optional-like result: returns false on malformed input.
bool base64url_decode(std::string_view text, std::string& out);

std::string hex(std::string_view bytes);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 (OpenSSL EVP, which uses the CPU's SHA instructions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex_digest();  // finishes the digest

 private:
  void* ctx_;
};

// SHA-256 of a whole file, lower-case hex; throws std::runtime_error on a read failure.
std::string sha256_file(const std::string& path);

std::string hmac_sha256(std::string_view key, std::string_view message);
bool constant_time_equal(std::string_view a, std::string_view b);

bool is_hex64(std::string_view s);

}  // namespace crypto
