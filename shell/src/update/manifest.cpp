// The strict reading of the published manifest.
#include <iterator>
#include <set>

#include "update/update.hpp"

namespace update {
namespace {

// An iterator over the text that records how far the JSON reader has read,
// so that a sentence about a key can name its line and column.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser copies iterators freely, so the mark lives outside them and is reached by pointer;
  // every copy moves the same one.
  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const {
    // Marks the position just after the character read, so the mark equals the count of characters
    // consumed. It only moves forward: a copy that lags behind cannot pull it back.
    if (at_ + 1 > *furthest_) *furthest_ = at_ + 1;
    return *at_;
  }
  TrackingIterator& operator++() {
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

enum class Want { Text, TextOrNull, Unsigned, Anything };

// Applies to keys of the manifest object itself; value() does not consult it for nested values.
Want rule_for(const std::string& key) {
  if (key == "version" || key == "sha256" || key == "path") return Want::Text;
  if (key == "notes") return Want::TextOrNull;
  if (key == "bytes") return Want::Unsigned;
  return Want::Anything;  // other keys are ignored
}

const char* describe(Want want) {
  switch (want) {
    case Want::Text:
      return "text";
    case Want::TextOrNull:
      return "text or null";
    case Want::Unsigned:
      return "an unsigned whole number";
    case Want::Anything:
      break;
  }
  return "a value";
}

// The kinds of value as the JSON reader reports them. It hands a whole number without a minus sign
// to number_unsigned and one with it to number_integer, hence Negative. A whole number too large
// for 64 bits arrives as a Float, so it does not fit Unsigned.
enum class Got { Null, Boolean, Negative, Unsigned, Float, Text, Object, Array, Binary };

bool fits(Want want, Got got) {
  switch (want) {
    case Want::Text:
      return got == Got::Text;
    case Want::TextOrNull:
      return got == Got::Text || got == Got::Null;
    case Want::Unsigned:
      return got == Got::Unsigned;
    case Want::Anything:
      return true;
  }
  return false;
}

// Receives the parser's events in document order and fills the manifest as they come. A handler
// that returns false stops the parse, with the reason left in error_. depth_ is 0 outside the
// document, 1 directly inside the manifest object and more inside nested values; only depth 1 is
// checked and stored.
class Reader {
 public:
  using json = nlohmann::json;

  Reader(std::string_view text, const char* const* furthest) : text_(text), furthest_(furthest) {}

  bool null() { return value(Got::Null); }
  bool boolean(bool) { return value(Got::Boolean); }
  bool number_integer(json::number_integer_t) { return value(Got::Negative); }
  bool number_unsigned(json::number_unsigned_t n) {
    if (!value(Got::Unsigned)) return false;
    if (depth_ == 1 && key_ == "bytes") manifest_.bytes = n;
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) { return value(Got::Float); }
  bool string(json::string_t& s) {
    // The type check comes before any assignment. An empty text passes here; update_check is what
    // refuses it.
    if (!value(Got::Text)) return false;
    if (depth_ != 1) return true;
    if (key_ == "version") manifest_.version = s;
    if (key_ == "notes") manifest_.notes = s;
    if (key_ == "sha256") manifest_.sha256 = s;
    if (key_ == "path") manifest_.path = s;
    return true;
  }
  bool binary(json::binary_t&) { return value(Got::Binary); }
  bool start_object(std::size_t) {
    // The outermost object has no key to be checked against, so value() is skipped at depth 0,
    // where it would refuse everything.
    if (depth_ > 0 && !value(Got::Object)) return false;
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    // Nested keys are neither recorded nor checked for duplicates, so key_ keeps naming the
    // top-level key. For example {"extra":{"path":1}} does not count as giving `path`.
    if (depth_ != 1) return true;
    if (!seen_.insert(k).second) return fail("duplicate field `" + k + "`");
    key_ = k;
    return true;
  }
  bool end_object() {
    // Only the close of the outermost object brings the depth to 0, and by then all its keys are
    // in seen_. `notes` and `bytes` may be absent.
    if (--depth_ > 0) return true;
    for (const char* required : {"version", "sha256", "path"})
      if (!seen_.count(required)) return fail(std::string("missing field `") + required + "`");
    return true;
  }
  bool start_array(std::size_t) {
    if (!value(Got::Array)) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The reader's own sentence, without its "[json.exception...] " tag.
    std::string text = e.what();
    if (auto tag_end = text.find("] ");
        text.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos)
      text.erase(0, tag_end + 2);
    error_ = text;
    return false;
  }

  const std::string& error() const { return error_; }
  const Manifest& manifest() const { return manifest_; }

 private:
  // Judges a value by the key before it. At depth 0 the document is not an object, such as a bare
  // number or an array, and is refused; deeper than 1 it belongs to a key whose own value was
  // already accepted.
  bool value(Got got) {
    if (depth_ == 0) return fail("invalid type: expected an object");
    if (depth_ > 1) return true;
    Want want = rule_for(key_);
    if (!fits(want, got))
      return fail("invalid type for `" + key_ + "`: expected " + describe(want));
    if (key_ == "notes" && got == Got::Null) manifest_.notes.reset();
    return true;
  }

  bool fail(const std::string& what) {
    size_t offset = static_cast<size_t>(*furthest_ - text_.data());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset && i < text_.size(); ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    // When the last character read is a newline, as after a number that ends its line, the offset
    // equals line_start and the column is given as 1, not 0.
    size_t column = offset > line_start ? offset - line_start : 1;
    error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  std::string_view text_;
  const char* const* furthest_;
  int depth_ = 0;
  std::string key_;
  std::set<std::string> seen_;
  Manifest manifest_;
  std::string error_;
};

// The length of a valid UTF-8 sequence starting at `at`, or the length of
// the maximal invalid prefix to replace (at least 1) with `valid` false.
size_t sequence(std::string_view s, size_t at, bool& valid) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  valid = false;
  if (lead < 0x80) {
    valid = true;
    return 1;
  }
  size_t length = 0;
  // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
  // values above U+10FFFF (after F4). C0, C1 and F5 upwards can start no sequence and are replaced
  // singly.
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead == 0xE0)
    length = 3, low = 0xA0;
  else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
    length = 3;
  else if (lead == 0xED)
    length = 3, high = 0x9F;
  else if (lead == 0xF0)
    length = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3)
    length = 4;
  else if (lead == 0xF4)
    length = 4, high = 0x8F;
  else
    return 1;
  for (size_t i = 1; i < length; ++i) {
    // A sequence cut short by the end of the text or by a wrong byte yields the length before the
    // break, so the breaking byte is examined afresh. E2 82 41 gives 2: one replacement, then the
    // letter A is kept.
    if (at + i >= s.size()) return i;
    unsigned char b = byte(at + i);
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return i;
  }
  valid = true;
  return length;
}

}  // namespace

// The JSON reader refuses ill-formed UTF-8, so bad bytes are replaced by U+FFFD first. The result
// can be longer than the input: each replacement takes three bytes, even for a single bad one.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    bool valid = false;
    size_t n = sequence(bytes, at, valid);
    if (valid)
      out.append(bytes.substr(at, n));
    else
      out += "\xEF\xBF\xBD";
    at += n;
  }
  return out;
}

// Reader keeps a view of `text` and a pointer to `furthest`, so both must outlive it. Positions in
// error sentences count bytes of the repaired text, not of the input.
Manifest parse_manifest(std::string_view bytes) {
  std::string text = valid_utf8(bytes);
  const char* furthest = text.data();
  Reader reader(text, &furthest);
  TrackingIterator first(text.data(), &furthest), last(text.data() + text.size(), &furthest);
  if (!nlohmann::json::sax_parse(first, last, &reader)) throw std::runtime_error(reader.error());
  return reader.manifest();
}

}  // namespace update
