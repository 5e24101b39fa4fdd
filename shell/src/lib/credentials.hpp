#pragma once
// Small secrets of the interface (tokens, the signed-in records) in the
// desktop's credential store, one entry per key under the application's
// identifier. Values are opaque: never parsed, logged or shown.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace credentials {

// Failures carry the command's error sentence.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stored text, or nothing when the key has no entry.
std::optional<std::string> secret_get(std::string_view key);
// Creates the entry or replaces its value.
void secret_set(std::string_view key, std::string_view value);
// Deleting a key without an entry is success.
void secret_delete(std::string_view key);

}  // namespace credentials
