#pragma once
#include "http/app.hpp"
#include "services.hpp"

namespace routes {

// Every route of the catalogue server.
void register_all(http::App& app, Services& s);
// Bearer-token check in order: token known and unexpired, device open, account active.
records::Session authenticate(Services& s, http::Context& ctx);

void register_auth(http::App& app, Services& s);
void register_catalogue(http::App& app, Services& s);
void register_media(http::App& app, Services& s);
void register_downloads(http::App& app, Services& s);
void register_facets(http::App& app, Services& s);
void register_suggest(http::App& app, Services& s);
void register_studio(http::App& app, Services& s);
void register_uploads(http::App& app, Services& s);
void register_team(http::App& app, Services& s);

inline constexpr const char* kSessionExpired = "Session expired. Sign in again.";

// Whether a file could not be opened for want of descriptors (EMFILE, ENFILE): a moment's
// shortage, answered by out_of_descriptors(), never taken for a missing file.
bool lacks_descriptors(int error);
// 503 with Retry-After.
http::Refusal out_of_descriptors();

// Seconds since the epoch, for signatures.
std::int64_t now_s();
// The manifest laptops are served, rebuilt when the stored state has moved.
std::shared_ptr<const Services::CachedManifest> current_manifest(Services& s);
// A signed, absolute GET address of an artifact's bytes.
std::string grant_url(Services& s, const std::string& artifact_id);

}  // namespace routes
