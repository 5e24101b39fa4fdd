#pragma once
// The desktop's credential store (the Secret Service, through libsecret): one
// generic item per (service, account), its secret as bytes.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host::keyring {

class Error : public std::runtime_error {
 public:
  // `unavailable`: the store itself could not be reached; otherwise the
  // operation on it failed.
  Error(bool unavailable, const std::string& cause)
      : std::runtime_error(cause), unavailable_(unavailable) {}
  bool unavailable() const { return unavailable_; }

 private:
  bool unavailable_;
};

// The secret of the item, or nothing when there is no such item.
std::optional<std::string> lookup(std::string_view service, std::string_view account);
// Creates the item or replaces the secret of the existing one. `label` is what
// keyring managers show; it must never hold the secret.
void store(std::string_view service, std::string_view account, std::string_view label,
           std::string_view secret);
// Removing an item that does not exist is success.
void clear(std::string_view service, std::string_view account);

}  // namespace host::keyring
