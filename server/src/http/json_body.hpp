/*
 * Looks up one field of a body by key, treating a missing key and a value of the wrong type (null
 * included) alike: neither throws.
 */
#pragma once
// Small helpers over a JSON request body that the request rules already checked.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace http {

using Json = nlohmann::json;

inline std::string str(const Json& body, const char* key, std::string fallback = {}) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Unlike `str` with its default fallback, tells an empty string from an absent one.
inline std::optional<std::string> opt_str(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it != body.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

inline std::optional<std::int64_t> opt_int(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it != body.end() && it->is_number_integer()) return it->get<std::int64_t>();
  if (it != body.end() && it->is_number_float()) {
    const double d = it->get<double>();
    // 3.0 survives the round trip and gives 3; 3.5 truncates to 3, differs, and gives nothing.
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace http
