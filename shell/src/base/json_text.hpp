#pragma once
// Parsing a message from a page into JSON. Every command reaches the shell as
// one JSON text, whose strings can still run to tens of kilobytes (the
// longest travel beside it, see host/long_text.hpp); the JSON library's own
// parser reads strings a character at a time. This parser copies runs of plain characters
// whole and otherwise gives exactly what the library's strict parse gives
// (same values, same number kinds, the last of duplicate keys, invalid UTF-8
// refused), with one difference on purpose: the library takes a NUL byte
// outside a string as the end of the input and ignores whatever follows it
// ("{}\0junk" is read as {}), while this parser refuses such a text, as
// anything after the value is refused.
#include <nlohmann/json.hpp>
#include <string_view>

namespace base {

// The value of `text`, or a discarded value (is_discarded()) when `text` is
// not one complete JSON text, or nests deeper than `MAX_JSON_DEPTH`.
nlohmann::json parse_json(std::string_view text);

// Arrays and objects deeper than this are refused rather than recursed into.
inline constexpr int MAX_JSON_DEPTH = 512;

}  // namespace base
