/*
 * Reads, writes and deletes keyring entries filed under the application's identifier. Each of the
 * three operations refuses an empty key first, then makes its host call inside with_keyring, which
 * turns keyring errors into credentials::Error. A read also checks the text before handing it on.
 */
#include "lib/credentials.hpp"

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "host/keyring.hpp"

namespace credentials {
namespace {

void require_key(std::string_view key) {
  if (key.empty()) throw Error("credential store unavailable: the key is empty");
}

// Runs one keyring operation; `failed` names the step for anything but an
// unreachable store.
template <typename Fn>
auto with_keyring(std::string_view failed, Fn&& fn) {
  try {
    return fn();
  } catch (const host::keyring::Error& e) {
    // An unreachable store gets the same opening words whatever the step was; another failure
    // while deleting reads "could not delete credential: ..." instead.
    if (e.unavailable()) throw Error(std::string("credential store unavailable: ") + e.what());
    throw Error(std::string(failed) + ": " + e.what());
  }
}

// dump() throws type_error when a string is not valid UTF-8, so the JSON encoder serves as the
// validator.
bool valid_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> secret_get(std::string_view key) {
  require_key(key);
  auto value = with_keyring("could not read credential",
                            [&] { return host::keyring::lookup(app_context::IDENTIFIER, key); });
  // A key without an entry skips the check and comes back as nullopt.
  if (value && !valid_utf8(*value))
    throw Error("could not read credential: the stored secret is not valid UTF-8 text");
  return value;
}

void secret_set(std::string_view key, std::string_view value) {
  require_key(key);
  // The label names the entry for people looking at their keyring, never its value.
  std::string label = std::string(app_context::PRODUCT_NAME) + ": " + std::string(key);
  with_keyring("could not store credential",
               [&] { host::keyring::store(app_context::IDENTIFIER, key, label, value); });
}

void secret_delete(std::string_view key) {
  require_key(key);
  with_keyring("could not delete credential",
               [&] { host::keyring::clear(app_context::IDENTIFIER, key); });
}

}  // namespace credentials
