#pragma once
// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace base {

// The length of the multi-byte sequence that starts at `p` (its lead byte is
// not ASCII), or 0 when it is not well formed or runs past `end`.
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  auto byte = [&](int i) { return static_cast<unsigned char>(p[i]); };
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  unsigned char lead = byte(0);
  std::ptrdiff_t left = end - p;
  if (in(lead, 0xC2, 0xDF)) return left >= 2 && in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Pages count text in UTF-16 code units; these two map such a count onto
// UTF-8 text the shell holds. A sequence of four bytes is two units, every
// other sequence one. Both expect well-formed UTF-8.

// The byte offset in `text` at which its first `units` UTF-16 code units end,
// or nothing when `text` is shorter or the count ends inside a character
// that is two units.
inline std::optional<std::size_t> utf8_offset_of_units(std::string_view text, std::size_t units) {
  std::size_t offset = 0, counted = 0;
  while (counted < units) {
    // Runs of ASCII are one unit a byte.
    while (counted + 8 <= units && offset + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + offset, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      offset += 8;
      counted += 8;
    }
    if (counted == units) break;
    if (offset >= text.size()) return std::nullopt;
    unsigned char lead = static_cast<unsigned char>(text[offset]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::size_t width = length == 4 ? 2 : 1;
    if (counted + width > units || offset + length > text.size()) return std::nullopt;
    offset += length;
    counted += width;
  }
  return offset;
}

// The byte offset in `text` at which its last `units` UTF-16 code units
// begin, on the same terms.
inline std::optional<std::size_t> utf8_offset_of_last_units(std::string_view text,
                                                            std::size_t units) {
  std::size_t offset = text.size(), counted = 0;
  while (counted < units) {
    while (counted + 8 <= units && offset >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + offset - 8, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      offset -= 8;
      counted += 8;
    }
    if (counted == units) break;
    // Back over continuation bytes to the character's lead.
    std::size_t start = offset;
    do {
      if (start == 0) return std::nullopt;
      --start;
    } while ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && offset - start < 4);
    unsigned char lead = static_cast<unsigned char>(text[start]);
    std::size_t width = lead >= 0xF0 ? 2 : 1;
    if (counted + width > units) return std::nullopt;
    offset = start;
    counted += width;
  }
  return offset;
}

}  // namespace base
