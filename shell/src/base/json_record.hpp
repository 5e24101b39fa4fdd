#pragma once
// Reading the fields of a record that arrives as JSON (a command's argument).
// Each reader throws std::invalid_argument with one sentence naming the field
// at fault; the command registry turns it into the invalid-argument answer of
// the argument that held the record.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

// Throws unless `value` is an object; `what` names the record ("a download request").
inline void require_object(const nlohmann::json& value, std::string_view what) {
  if (!value.is_object())
    throw std::invalid_argument("invalid type: expected " + std::string(what) + " object");
}

inline const nlohmann::json& required_field(const nlohmann::json& record, std::string_view name) {
  auto it = record.find(name);
  // An explicit null stands for an absent value, as it does in the interface.
  if (it == record.end() || it->is_null())
    throw std::invalid_argument("missing field `" + std::string(name) + "`");
  return *it;
}

[[noreturn]] inline void wrong_type(std::string_view name, std::string_view expected) {
  throw std::invalid_argument("invalid type for `" + std::string(name) + "`: expected " +
                              std::string(expected));
}

inline std::string string_field(const nlohmann::json& record, std::string_view name) {
  const auto& field = required_field(record, name);
  if (!field.is_string()) wrong_type(name, "a string");
  return field.get<std::string>();
}

// Absent or null reads as nothing.
inline std::optional<std::string> optional_string_field(const nlohmann::json& record,
                                                        std::string_view name) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) wrong_type(name, "a string or null");
  return it->get<std::string>();
}

inline int64_t int64_field(const nlohmann::json& record, std::string_view name) {
  const auto& field = required_field(record, name);
  bool fits = field.is_number_integer() &&
              (!field.is_number_unsigned() || field.get<uint64_t>() <= INT64_MAX);
  if (!fits) wrong_type(name, "a 64-bit integer");
  return field.get<int64_t>();
}

inline uint64_t uint64_field(const nlohmann::json& record, std::string_view name) {
  const auto& field = required_field(record, name);
  bool fits =
      field.is_number_integer() && (field.is_number_unsigned() || field.get<int64_t>() >= 0);
  if (!fits) wrong_type(name, "an unsigned 64-bit integer");
  return field.get<uint64_t>();
}

}  // namespace base
