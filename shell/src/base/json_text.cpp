/*
 * Parses JSON text in one forward pass into a nlohmann::json value. The entry point hands the text
 * to a parser that reads one value and requires the text to end there; the first byte of a value
 * selects its reader, and objects and arrays call back into the same choice with their depth
 * counted. The readers share one cursor and return false at the first fault, which passes up
 * through every caller, so a half-built result is dropped and a discarded value returned.
 */
#include "base/json_text.hpp"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/utf8.hpp"

namespace base {
namespace {

using Json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string characters: the closing quote, an
// escape, a control character (never allowed raw) and the start of a
// multi-byte sequence (checked on its own).
struct StopTable {
  bool stop[256] = {};
  // Filled at compile time, so the scan of a string costs one lookup per byte. The index must be
  // an unsigned byte, since a plain char may be negative from 0x80 up.
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable STOPS;

// strtod in the "C" locale: GTK sets the user's locale, whose decimal mark
// may not be ".".
double c_strtod(const std::string& text) {
  // Created on the first call and kept for the life of the process, so later calls pay nothing for
  // it.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Holds pointers into the caller's text and copies none of it up front, so the text must outlive
// the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    // A byte order mark is allowed before the text, as the library allows it.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    skip_space();
    // Empty or blank text fails here, because a value needs at least one byte.
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Matches the word only as a prefix. In "truex" the x is left over, and the caller refuses it
  // because it expects a comma, a closing bracket or the end.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // The depth is the number of containers already open around this value; the outermost object or
  // array therefore runs at depth 1.
  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    // Bounds the recursion, and with it the stack that hostile or broken text can use. A container
    // at exactly MAX_JSON_DEPTH is still read.
    if (depth > MAX_JSON_DEPTH) return false;
    ++p_;
    out = Json::object();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      // Also reached after a comma, so a trailing comma as in {"a":1,} is refused.
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // A key given twice keeps its last value.
      Json& slot = out[std::move(key)];
      slot = Json();
      if (!value(slot, depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(Json& out, int depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    ++p_;
    out = Json::array();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The element is added as null first and then filled in place, which spares a move. The
      // reference stays good because the nested call changes only the inside of that element.
      out.push_back(Json());
      if (!value(out.back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  // Non-negative integers become unsigned, negative ones signed, and either
  // falls back to a double when it does not fit; a fraction or an exponent
  // makes a double, and one too large for a double is refused.
  bool number(Json& out) {
    // Kept so that the conversions below see the whole token, minus sign included, once the
    // grammar has been checked.
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return false;
    // A leading zero stands alone: in "01" the 1 is left over and the caller refuses it.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    // The largest unsigned value, 18446744073709551615, stays an integer; one more overflows
    // from_chars, and the same token is then read as a double.
    if (integral) {
      if (negative) {
        int64_t v = 0;
        auto [at, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && at == p_) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto [at, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && at == p_) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto [at, ec] = std::from_chars(start, p_, d);
    // from_chars reports the same error for too large and too small and leaves d unset, so strtod
    // decides: 1e400 becomes infinity and is refused below, while 1e-400 becomes 0 and is kept.
    if (ec == std::errc::result_out_of_range) {
      d = c_strtod(std::string(start, p_));
    } else if (ec != std::errc() || at != p_) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; p_ is on the "u".
  bool code_unit(uint32_t& unit) {
    // Five bytes are needed, the "u" and its four digits, so the reads up to p_[4] stay inside the
    // text.
    if (end_ - p_ < 5) return false;
    unit = 0;
    for (int i = 1; i <= 4; ++i) {
      int d = hex_digit(p_[i]);
      if (d < 0) return false;
      unit = unit * 16 + static_cast<uint32_t>(d);
    }
    p_ += 5;
    return true;
  }

  // Each continuation byte carries six bits: U+20AC becomes E2 82 AC. Surrogate halves do not get
  // here, since the caller refuses or joins them first.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // p_ is on the backslash.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t unit = 0;
        if (!code_unit(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low half alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high half must be followed at once by an escaped low half.
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          // Steps over the backslash, because code_unit expects to stand on the "u".
          ++p_;
          uint32_t low = 0;
          if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200, which is
          // 0x1F600.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        return true;
      }
      default:
        return false;
    }
    ++p_;
    return true;
  }

  // One multi-byte UTF-8 sequence, well formed, copied as it is; p_ is on its lead.
  bool utf8(std::string& out) {
    std::size_t length = utf8_sequence_length(p_, end_);
    if (length == 0) return false;
    out.append(p_, length);
    p_ += length;
    return true;
  }

  // p_ is on the opening quote.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      // Plain characters are gathered into a run and appended at once, not byte by byte. The loop
      // stops only at a byte that needs a decision or at the end of the text, which means an
      // unclosed string.
      const char* run = p_;
      while (p_ < end_ && !STOPS.stop[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (!utf8(out)) {
        return false;
      }
    }
  }

  // The next unread byte; it never passes end_, which is one past the last byte and must not be
  // read.
  const char* p_;
  const char* end_;
};

}  // namespace

// Malformed text gives a discarded value and not an exception, so callers must test
// is_discarded(). That differs from null, which is the proper result for the text "null".
nlohmann::json parse_json(std::string_view text) {
  Json out;
  Parser parser(text);
  if (!parser.document(out)) return Json(Json::value_t::discarded);
  return out;
}

}  // namespace base
