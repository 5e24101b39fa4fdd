#pragma once
// ASCII text helpers: case and character classes of protocol words, ids, slugs and file
// extensions. Text a person typed is lower-cased with rules::unicode_lower instead.
#include <string>
#include <string_view>

namespace text {

// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view s);
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// Equal when compared with ASCII letters in either case.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);

inline bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// [0-9a-z]: what ids, slugs and our own file extensions are made of.
inline bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace text
