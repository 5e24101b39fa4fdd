#pragma once
// Short-lived media addresses: HMAC-SHA256 over "{METHOD}\n{artifactId}\n{exp}" with a key
// id for rotation. Keys come from MEDIA_SIGNING_KEY or a key file (mode 0600) created on
// first start; never from the source.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace signer {

class Signer {
 public:
  // Loads the keys: the setting when given, else the key file, created when absent.
  static Signer load(const std::optional<std::string>& setting, const std::string& key_file);
  Signer(std::string current_kid, std::map<std::string, std::string> keys)
      : current_(std::move(current_kid)), keys_(std::move(keys)) {}

  // "exp={exp}&kid={kid}&sig={sig}"
  std::string query(const std::string& method, const std::string& artifact_id,
                    std::int64_t exp) const;
  // Checks signature (in constant time) and expiry against now.
  bool verify(const std::string& method, const std::string& artifact_id, const std::string& exp,
              const std::string& kid, const std::string& sig, std::int64_t now_s) const;
  const std::string& current_kid() const { return current_; }

 private:
  std::string current_;
  std::map<std::string, std::string> keys_;  // kid -> raw key bytes
};

}  // namespace signer
