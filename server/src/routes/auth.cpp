// Sign-in, refresh and the password change.
#include "auth/passwords.hpp"
#include "http/client_address.hpp"
#include "http/json_body.hpp"
#include "routes/routes.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace routes {
namespace {

using http::Json;
using http::Refusal;

// The same sentence answers an unknown e-mail and a wrong password, so the reply does not tell
// which of the two was wrong.
constexpr const char* kNoMatch = "That email and password do not match an account.";
constexpr const char* kDisabled = "This account is disabled. Ask an administrator to enable it.";
constexpr std::size_t kPasswordCap = 1024;  // bounds the cost of hashing what was typed

// Both login and refresh send this object. The fields are picked one by one, so password_hash
// stays out of the reply; a new field on User reaches the app only when it is added here.
Json user_json(const records::User& u) {
  return Json{{"id", u.id},
              {"name", u.name},
              {"email", u.email},
              {"role", u.role},
              {"mustChangePassword", u.must_change_password}};
}

// The wait is in seconds, the unit Retry-After takes.
Refusal too_many(std::int64_t retry_after, const char* sentence) {
  return Refusal{429, sentence, {}, {{"Retry-After", std::to_string(retry_after)}}};
}

// Runs the cheap refusals first (shape, length, waits) and the costly hash check after them. A
// device with its pair of tokens is opened only once the password matched and the account is
// active.
void login(Services& s, http::Context& ctx) {
  // Addresses are matched trimmed, so surrounding white space is not a refusal.
  auto& raw = ctx.body();
  if (raw.is_object() && raw.contains("email") && raw["email"].is_string()) {
    raw["email"] = rules::trim(raw["email"].get<std::string>());
  }
  const Json body = ctx.validated("sign-in");
  const std::string email = rules::normalise_email(http::str(body, "email"));
  const std::string password = http::str(body, "password");
  // Checked before anything is counted or hashed, so an over-long password costs no attempt: 1024
  // passes, 1025 is refused.
  if (password.size() > kPasswordCap) {
    throw http::field_refusal(400, {{"password", "password must be at most 1024 characters"}});
  }
  const std::string client = http::client_address(ctx.req, s.settings.trusted_proxies);
  const std::string account_and_client = email + "\n" + client;
  const std::int64_t now = clock_util::now_ms();
  // The longer of the two waits is reported, so a client that obeys it is clear of both: 40 and 90
  // seconds give 90.
  const std::int64_t wait =
      std::max(s.sign_in_by_account_and_client.retry_after_s(account_and_client, now),
               s.sign_in_by_client.retry_after_s(client, now));
  if (wait > 0)
    throw too_many(wait, "Too many sign-in attempts. Wait a few minutes, then try again.");
  auto user = s.accounts.user_by_email(email);
  // An address that signed in to this account lately keeps the budget it has above and is
  // not held by the account's slowdown: whoever fails on the account from elsewhere, however
  // many places, cannot keep its owner out. Asked for an unknown e-mail too, to take the
  // same time.
  const bool known_address = s.accounts.signed_in_from(
      user ? user->id : std::string(), client, clock_util::iso(now - Services::kKnownAddressMs));
  // admit is not called for a known address. The key is the e-mail as typed, not the user's id, so
  // addresses without an account are slowed in the same way. A refusal here comes before the
  // password is looked at and adds no failure to the counters.
  if (const std::int64_t slowed = known_address ? 0 : s.sign_in_by_account.admit(email, now);
      slowed > 0) {
    throw Refusal{429,
                  "Too many sign-in attempts on this account. Wait " + std::to_string(slowed) +
                      (slowed == 1 ? " second" : " seconds") + ", then try again.",
                  {},
                  {{"Retry-After", std::to_string(slowed)}}};
  }

  // An unknown address is verified against a dummy hash: same sentence, same time.
  if (!passwords::verify(password, user ? user->password_hash : std::string())) {
    // One failure counts against all three keys, with the same `now` that the waits were judged
    // by.
    s.sign_in_by_account_and_client.fail(account_and_client, now);
    s.sign_in_by_client.fail(client, now);
    s.sign_in_by_account.fail(email, now);
    throw Refusal{401, kNoMatch, {}, {}};
  }
  // Success clears the pair alone. The client's own count stays, so signing in to one account does
  // not win back attempts spent on others.
  s.sign_in_by_account_and_client.clear(account_and_client);
  // `user` is dereferenced unchecked from here on, which holds as long as verify never accepts the
  // empty hash given for an unknown address. Coming after the check, the disabled sentence is
  // shown only to someone who typed the right password.
  if (!user->active) throw Refusal{403, kDisabled, {}, {}};
  // The plain password is at hand only during a sign-in, so this is where an outdated hash can be
  // replaced.
  if (passwords::needs_rehash(user->password_hash)) {
    auto upgraded = *user;
    upgraded.password_hash = passwords::hash(password);
    s.accounts.update_user(upgraded);
  }

  const std::string at = clock_util::iso(now);
  records::Device device;
  device.id = crypto::random_id();
  device.user_id = user->id;
  device.name = http::str(body, "deviceName");
  device.platform = http::str(body, "platform");
  device.app_version = http::opt_str(body, "appVersion");
  device.created_at = at;
  device.last_seen_at = at;
  const std::string refresh = crypto::random_token();
  const std::string access = crypto::random_token();
  // The store is handed the digests, while the plain tokens go out in the reply below. The
  // lifetime is in seconds and `now` in milliseconds, hence the factor: 900 s adds 900000.
  s.accounts.open_device(device, crypto::sha256_hex(refresh), crypto::sha256_hex(access),
                         clock_util::iso(now + s.settings.access_token_ttl_s * 1000), at, client);
  ctx.json(200, Json{{"accessToken", access},
                     {"accessTokenExpiresIn", s.settings.access_token_ttl_s},
                     {"refreshToken", refresh},
                     {"device",
                      {{"id", device.id}, {"name", device.name}, {"platform", device.platform}}},
                     {"user", user_json(*user)}});
}

// Finds the session by the refresh token's digest, rules out revoked, removed, disabled and idle
// ones in that order, then issues a new access token. The reply carries no refresh token, so the
// laptop goes on using the one it has.
void refresh(Services& s, http::Context& ctx) {
  const Json body = ctx.validated("refresh");
  auto session = s.accounts.session_by_refresh(crypto::sha256_hex(http::str(body, "refreshToken")));
  if (!session) throw Refusal{401, kSessionExpired, {}, {}};
  const auto& d = session->device;
  const auto& user = session->user;
  // Judged before the account itself, so that a laptop signed out for a known reason is told that
  // reason. A missing reason becomes an empty string and falls through to the account checks.
  if (d.revoked_at) {
    const std::string reason = d.revoked_reason.value_or("");
    if (reason == records::revoke_reason::kPasswordChanged) {
      throw Refusal{403,
                    "This laptop was signed out because the password was changed on another "
                    "device. Sign in again.",
                    {},
                    {}};
    }
    if (reason == records::revoke_reason::kPasswordReset) {
      throw Refusal{403,
                    "An administrator reset this account's password. Sign in with the password "
                    "they gave you.",
                    {},
                    {}};
    }
    if (reason == records::revoke_reason::kAccountRemoved || !user) {
      throw Refusal{403, "This account no longer exists.", {}, {}};
    }
    if (!user->active) throw Refusal{403, kDisabled, {}, {}};
    // Closed for a reason that no longer holds (an account enabled again): sign in anew.
    throw Refusal{401, kSessionExpired, {}, {}};
  }
  if (!user) throw Refusal{403, "This account no longer exists.", {}, {}};
  if (!user->active) throw Refusal{403, kDisabled, {}, {}};
  const std::int64_t now = clock_util::now_ms();
  auto seen = clock_util::parse_iso(d.last_seen_at);
  // An unreadable time counts as expired. The limit runs from when the device was last seen, not
  // from sign-in: with 3600 s and last seen at 10:00:00, a refresh at exactly 11:00:00 still
  // passes and a later one does not.
  if (!seen || *seen + s.settings.refresh_idle_s * 1000 < now)
    throw Refusal{401, kSessionExpired, {}, {}};

  const std::string access = crypto::random_token();
  s.accounts.add_access_token(d.id, crypto::sha256_hex(access),
                              clock_util::iso(now + s.settings.access_token_ttl_s * 1000));
  s.accounts.touch_device(d.id, clock_util::iso(now), std::nullopt);
  ctx.json(200, Json{{"accessToken", access},
                     {"accessTokenExpiresIn", s.settings.access_token_ttl_s},
                     {"user", user_json(*user)}});
}

void change_password(Services& s, http::Context& ctx) {
  const auto& user = ctx.user();
  // The account's e-mail and name go to the validation along with the body, so the rules for the
  // new password can take them into account.
  const Json body = ctx.validated("password-change", rules::PasswordOwner{user.email, user.name});
  const std::string client = http::client_address(ctx.req, s.settings.trusted_proxies);
  const std::int64_t now = clock_util::now_ms();
  const std::int64_t wait = std::max(s.password_by_account.retry_after_s(user.id, now),
                                     s.password_by_client.retry_after_s(client, now));
  if (wait > 0)
    throw too_many(wait, "Too many wrong passwords. Wait a few minutes, then try again.");
  const std::string current = http::str(body, "currentPassword");
  // The length test comes first, so an over-long entry is never hashed, yet it counts as a wrong
  // password.
  if (current.size() > kPasswordCap || !passwords::verify(current, user.password_hash)) {
    s.password_by_account.fail(user.id, now);
    s.password_by_client.fail(client, now);
    // A business refusal, never 401: that would make the app refresh and try again.
    throw http::field_refusal(400, {{"currentPassword", "That is not your current password"}});
  }
  s.password_by_account.clear(user.id);
  // The reason stored here is the one refresh looks for when it tells a laptop that the password
  // was changed on another device. The returned count goes out as otherDevicesSignedOut.
  const std::int64_t others = s.accounts.set_password(
      user.id, passwords::hash(http::str(body, "newPassword")), false, ctx.device().id,
      records::revoke_reason::kPasswordChanged, clock_util::iso(now));
  ctx.json(200, Json{{"otherDevicesSignedOut", others}});
}

}  // namespace

// Login and refresh are public because their callers may hold no valid access token. The handlers
// keep a reference to `s`, so it must outlive the app.
void register_auth(http::App& app, Services& s) {
  using http::Access;
  app.route("POST", "/api/auth/login", Access::kPublic, [&s](http::Context& c) { login(s, c); });
  app.route("POST", "/api/auth/refresh", Access::kPublic,
            [&s](http::Context& c) { refresh(s, c); });
  app.route("POST", "/api/auth/password", Access::kSignedIn,
            [&s](http::Context& c) { change_password(s, c); });
}

}  // namespace routes
