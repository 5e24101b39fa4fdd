#pragma once
// Lower-case hexadecimal text: digests, and the random secrets and tokens the
// shell hands out.
#include <openssl/rand.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace base {

inline std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

// `bytes` bytes from the system's cryptographic random source, as hex; nothing
// when the source fails.
inline std::optional<std::string> random_hex(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
  return hex_lower(random);
}

}  // namespace base
