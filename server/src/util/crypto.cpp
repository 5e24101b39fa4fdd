/*
 * Wraps libsodium and OpenSSL behind functions that take and return plain strings. libsodium
 * supplies the random bytes, base64url, HMAC and comparison, while OpenSSL computes the SHA-256
 * digests. Ids and tokens start from random bytes and end as text; digests go through hex(), but
 * hmac_sha256() returns raw bytes. A digest can be made in one call, piece by piece with Sha256,
 * or from a file, which feeds Sha256 in blocks.
 */
#include "util/crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace crypto {

void init() {
  // sodium_init() returns 1 when it has already run, so only a negative result is a failure and
  // calling this again does no harm.
  if (sodium_init() < 0) throw std::runtime_error("could not initialise libsodium");
}

std::string random_id() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id(20, '0');
  // randombytes_uniform draws each index without the bias that a random byte modulo 36 would have,
  // since 256 is not a multiple of 36.
  for (auto& c : id) c = kAlphabet[randombytes_uniform(36)];
  return id;
}

std::string random_base64url(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base64url(raw);
}

std::string random_token() { return random_base64url(32); }

std::string base64url(std::string_view bytes) {
  // The length counts the terminating NUL: 32 bytes need 43 characters, so len is 44 and the last
  // one is cut off below.
  const std::size_t len =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
  out.assign(text.size(), '\0');
  std::size_t bin_len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium stops at the first character outside the alphabet
  // and still reports success; comparing end with the end of the text is what rejects trailing
  // junk. The output can start at the text's size, as decoding only shrinks it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &bin_len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    out.clear();
    return false;
  }
  out.resize(bin_len);
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned char, so that bytes from 0x80 up do not turn into negative indexes: 0xAF
  // gives 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

// Fetched once: looking the algorithm up costs more than hashing a token.
const EVP_MD* sha256_md() {
  // Shared by all threads and kept for the life of the process. A failed fetch is kept too, so
  // every digest after it throws.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !sha256_md() ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    throw std::runtime_error("could not start a SHA-256 digest");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

// Finalising ends the context's use: call this once, after the last update().
std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md.data(), &len);
  return hex(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string sha256_hex(std::string_view data) {
  // Every signed-in request hashes its token: a context per thread, started again for each
  // digest, spares allocating and freeing one each time.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (!ctx || !sha256_md() || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
    throw std::runtime_error("could not compute a SHA-256 digest");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string sha256_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + path);
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block usually comes up short and sets the fail state, yet its bytes count. A file
    // of 2.5 MiB takes three reads, the third giving half a block.
    if (in.gcount() > 0) h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The loop ends at the end of the file as well as on an error; only bad() tells a failed read
  // apart, so that a partial digest is not returned.
  if (in.bad()) throw std::runtime_error("could not read " + path);
  return h.hex_digest();
}

// Returns the 32 raw bytes of the MAC, not text. The key may have any length, as it goes through
// the init call that takes one.
std::string hmac_sha256(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state st;
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The state is derived from the key, so it is wiped; sodium_memzero is not optimised away as a
  // plain memset could be.
  sodium_memzero(&st, sizeof st);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Differing lengths return at once, so the time taken may reveal the length but not where the
  // contents differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Takes upper-case digits too, although hex() writes only lower case; equal digests may therefore
// differ as text.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace crypto
