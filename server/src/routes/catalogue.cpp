// The catalogue a laptop mirrors: the manifest, download grants and telemetry.
#include "http/json_body.hpp"
#include "routes/routes.hpp"
#include "util/clock.hpp"

namespace routes {

// Reads just the state first and reuses the cached copy when it matches. Otherwise it loads and
// compresses the document outside the lock, so other requests are not held up meanwhile; two of
// them may then build the same copy.
std::shared_ptr<const Services::CachedManifest> current_manifest(Services& s) {
  const auto state = s.catalogue.manifest_state();
  {
    std::lock_guard lock(s.manifest_mu);
    const auto& m = s.manifest;
    // All four fields must agree; an equal revision with another hash, build time or workspace is
    // built again.
    if (m && m->state.revision == state.revision && m->state.content_hash == state.content_hash &&
        m->state.built_at == state.built_at && m->state.workspace_id == state.workspace_id) {
      return m;
    }
  }
  auto [stored, document] = s.catalogue.manifest_document();
  auto fresh = std::make_shared<Services::CachedManifest>();
  // The state kept is the one returned with the document, not the one read at the top, which a
  // change may have outdated since.
  fresh->state = std::move(stored);
  // Compressed before the next line moves the document away.
  fresh->gzipped = http::gzip(document);
  fresh->document = std::move(document);
  std::lock_guard lock(s.manifest_mu);
  // A slow request must not put back an older manifest: if it built revision 7 while another
  // stored 8, 8 stays cached and 7 goes to its own caller only.
  if (!s.manifest || s.manifest->state.revision <= fresh->state.revision) s.manifest = fresh;
  return fresh;
}

namespace {

using http::Json;
using http::Refusal;

void get_manifest(Services& s, http::Context& ctx) {
  auto m = current_manifest(s);
  s.note_touch(ctx.device().id, clock_util::now_iso(), true);
  ctx.res.set_header("Cache-Control", "no-store");
  // The body differs with Accept-Encoding, so a cache must not give one client's form to another.
  ctx.res.set_header("Vary", "Accept-Encoding");
  const std::string enc = ctx.req.get_header_value("Accept-Encoding");
  const bool gz = enc.find("gzip") != std::string::npos;
  if (gz) ctx.res.set_header("Content-Encoding", "gzip");
  // A reference into the object `m` owns. The provider below captures `m` too, which keeps these
  // bytes alive until the answer is sent, even if the cache moves on to a newer manifest.
  const std::string& bytes = gz ? m->gzipped : m->document;
  ctx.res.status = 200;
  // Served straight from the shared cache, without a copy per request, and handed to the
  // connection whole: it sends as fast as the socket drains.
  ctx.res.set_content_provider(
      bytes.size(), "application/json; charset=utf-8",
      [m, &bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(bytes.data() + offset, length);
      });
}

void get_grant(Services& s, http::Context& ctx) {
  const std::string id = ctx.params["artifactId"];
  auto found = s.catalogue.artifact_context(id);
  // An unknown id and a file the caller may not have get the same answer, so a rep cannot tell
  // them apart.
  const Refusal gone{404, "That file is no longer in the catalogue.", {}, {}};
  if (!found) throw gone;
  const auto& a = found->artifact;
  // Administrators may fetch files of unpublished items and of other versions, provided the upload
  // finished.
  if (rules::is_admin_role(ctx.user().role)) {
    if (a.state != "ready") {
      throw Refusal{
          409, "That file's upload never finished, so there is nothing to download.", {}, {}};
    }
  } else {
    // Below admin: only what the current manifest lists, the file a rep presents and its cover
    // (which may be of a master being replaced, until its replacement can play).
    const bool listed = found->item.status == "published" && a.state == "ready" &&
                        found->served_version_id == a.version_id && found->handed;
    if (!listed) throw gone;
  }
  ctx.json(200, Json{{"url", grant_url(s, a.id)},
                     {"artifactId", a.id},
                     {"filename", a.filename},
                     {"mime", a.mime},
                     {"sizeBytes", a.size_bytes},
                     {"checksumSha256", a.checksum_sha256}});
}

void post_events(Services& s, http::Context& ctx) {
  const Json body = ctx.validated("events");
  std::vector<records::Viewing> viewings;
  for (const auto& e : body["events"]) {
    records::Viewing v;
    v.item_id = http::str(e, "itemId");
    v.version_id = http::opt_str(e, "versionId");
    v.run_of_show_id = http::opt_str(e, "runOfShowId");
    v.started_at = http::str(e, "startedAt");
    v.ended_at = http::str(e, "endedAt");
    // A missing dwell time is recorded as 0, while a missing rating stays empty and so differs
    // from a rating of 0.
    v.dwell_ms = http::opt_int(e, "dwellMs").value_or(0);
    v.rep_rating = http::opt_int(e, "repRating");
    viewings.push_back(std::move(v));
  }
  // Device and user come from the session, not from the body, so a laptop cannot report viewings
  // for someone else.
  s.telemetry.record_viewings(ctx.device().id, ctx.user().id, viewings, clock_util::now_iso());
  ctx.json(202, Json{{"accepted", viewings.size()}});
}

}  // namespace

// Reps are let in on all three routes; the stricter rule for files is applied inside get_grant.
void register_catalogue(http::App& app, Services& s) {
  using http::Access;
  app.route("GET", "/api/sync/manifest", Access::kRep,
            [&s](http::Context& c) { get_manifest(s, c); });
  app.route("GET", "/api/artifacts/{artifactId}/download", Access::kRep,
            [&s](http::Context& c) { get_grant(s, c); });
  app.route("POST", "/api/events", Access::kRep, [&s](http::Context& c) { post_events(s, c); });
}

}  // namespace routes
