#pragma once
// Times: Unix milliseconds inside, ISO-8601 UTC with milliseconds on the wire and in the
// database ("2025-05-01T09:30:00.000Z"), which sorts as text in time order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clock_util {

std::int64_t now_ms();
// For tests: from now on the time is the number of Unix milliseconds written in `path`, read
// again at every look, instead of the system's clock, so that a test can set it and move it
// on. Throws when the file cannot be read or holds no such number.
void take_time_from(const std::string& path);
std::string iso(std::int64_t unix_ms);
std::string now_iso();
// Parses the form iso() writes (and the same without milliseconds); nullopt otherwise.
std::optional<std::int64_t> parse_iso(std::string_view text);

}  // namespace clock_util
