#pragma once
// Accounts, their devices and the tokens that open them (stored as hashes only).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/records.hpp"

namespace store {

// A write that breaks a uniqueness rule (an e-mail address already taken, ...).
class Conflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Accounts -------------------------------------------------------------------
  virtual std::optional<records::User> user_by_email(const std::string& email) = 0;
  virtual std::optional<records::User> user_by_id(const std::string& id) = 0;
  virtual std::vector<records::User> users() = 0;
  virtual void insert_user(const records::User& user) = 0;  // Conflict on a taken e-mail
  virtual void update_user(const records::User& user) = 0;  // Conflict on a taken e-mail
  // Deletes the account; its devices stay, closed, so a laptop learns why at its refresh.
  // Items, versions and viewings keep their rows with the author link cleared.
  // Answers how many open devices were closed.
  virtual std::int64_t delete_user(const std::string& user_id, const std::string& now) = 0;

  // Devices and tokens -----------------------------------------------------------
  // A sign-in: the new device with its refresh token, the first access token, the
  // account's lastLoginAt and the client address it came from, in one transaction.
  virtual void open_device(const records::Device& device, const std::string& refresh_hash,
                           const std::string& access_hash, const std::string& access_expires_at,
                           const std::string& login_at, const std::string& address) = 0;
  // Whether the account signed in from the client address at or after `since`.
  virtual bool signed_in_from(const std::string& user_id, const std::string& address,
                              const std::string& since) = 0;
  // Forgets the addresses that no sign-in came from since `since`; answers how many.
  virtual std::int64_t forget_sign_in_addresses(const std::string& since) = 0;
  virtual std::optional<records::Session> session_by_access(const std::string& access_hash) = 0;
  virtual std::optional<records::Session> session_by_refresh(const std::string& refresh_hash) = 0;
  virtual void add_access_token(const std::string& device_id, const std::string& access_hash,
                                const std::string& expires_at) = 0;
  virtual void touch_device(const std::string& device_id, const std::string& seen_at,
                            const std::optional<std::string>& synced_at) = 0;
  // Revokes every open device of the account but `except_device`, and drops their access
  // tokens. Returns how many were closed.
  virtual std::int64_t revoke_devices(const std::string& user_id,
                                      const std::optional<std::string>& except_device,
                                      const std::string& reason, const std::string& now) = 0;
  // Replaces the password hash, sets the must-change flag, and revokes devices as above, in
  // one transaction. Returns how many devices were closed.
  virtual std::int64_t set_password(const std::string& user_id, const std::string& hash,
                                    bool must_change,
                                    const std::optional<std::string>& except_device,
                                    const std::string& reason, const std::string& now) = 0;
  virtual std::int64_t delete_expired_access_tokens(const std::string& now) = 0;
  // Devices not revoked, of an active account, seen at or after `seen_since`.
  virtual std::int64_t active_devices(const std::string& seen_since) = 0;
};

}  // namespace store
