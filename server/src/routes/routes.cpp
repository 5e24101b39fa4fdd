/*
 * Registers the server's route groups on one app and gives their handlers shared helpers for time
 * in seconds, signed media addresses, session checks and descriptor shortages.
 */
#include "routes/routes.hpp"

#include <cerrno>

#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace routes {

// Whole seconds, fraction dropped: 1999 ms gives 1.
std::int64_t now_s() { return clock_util::now_ms() / 1000; }

bool lacks_descriptors(int error) { return error == EMFILE || error == ENFILE; }

http::Refusal out_of_descriptors() {
  return {503,
          "The server has too many files open at once. Try again in a moment.",
          {},
          {{"Retry-After", "5"}}};
}

std::string grant_url(Services& s, const std::string& artifact_id) {
  // In seconds, because get_media verifies the expiry against now_s(): at 1000 with a lifetime of
  // 600, the address carries 1600.
  const std::int64_t exp = now_s() + s.settings.grant_ttl_s;
  return s.settings.public_base_url + "/media/" + artifact_id + "?" +
         s.signer.query("GET", artifact_id, exp);
}

records::Session authenticate(Services& s, http::Context& ctx) {
  const std::string header = ctx.req.get_header_value("Authorization");
  // "bearer " is seven characters, so a header no longer than that holds no token.
  if (header.size() <= 7 || !text::istarts_with(header, "bearer ")) {
    throw http::Refusal{401, kSessionExpired, {}, {}};
  }
  const std::string token = rules::trim(header.substr(7));
  auto session = s.accounts.session_by_access(crypto::sha256_hex(token));
  // The null test must come first, as the later ones dereference the session; a token expiring
  // exactly now is already refused.
  if (!session || session->token_expires_at <= clock_util::now_iso() ||
      session->device.revoked_at || !session->user || !session->user->active) {
    throw http::Refusal{401, kSessionExpired, {}, {}};
  }
  return std::move(*session);
}

void register_all(http::App& app, Services& s) {
  register_auth(app, s);
  register_catalogue(app, s);
  register_media(app, s);
  register_downloads(app, s);
  register_facets(app, s);
  register_suggest(app, s);
  register_studio(app, s);
  register_uploads(app, s);
  register_team(app, s);
}

}  // namespace routes
