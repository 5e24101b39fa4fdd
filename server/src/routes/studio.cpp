// The studio: the publish board, the item list and editor, archive and purge, new items and
// versions, upload tickets and commits. Every route here is for administrators only; the
// router checks that before a handler runs.
#include "domain/studio.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "derive/pdf.hpp"
#include "derive/worker.hpp"
#include "domain/board.hpp"
#include "domain/manifest.hpp"
#include "domain/rules.hpp"
#include "domain/vocab.hpp"
#include "http/json_body.hpp"
#include "routes/routes.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace routes {
namespace {

using http::Json;
using http::Refusal;

constexpr const char* kItemGone = "That item is not in the catalogue any more.";
constexpr const char* kChangedSince =
    "Someone else changed this item since you opened it. Load their changes, then save again.";
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::int64_t kAbandonAfterMs = 7 * kDayMs;
constexpr std::uint64_t kFreeSpaceMargin = 1ULL << 30;

records::Item load_item(Services& s, const std::string& id) {
  auto item = s.catalogue.item(id);
  if (!item) throw Refusal{404, kItemGone, {}, {}};
  return *item;
}

// An item's current version with its artifacts that are not retired.
struct CurrentVersion {
  std::optional<records::Version> version;
  std::vector<records::Artifact> live;   // any state but failed, in manifest order
  std::vector<records::Artifact> ready;  // committed, in manifest order
};

CurrentVersion current_of(Services& s, const records::Item& item) {
  CurrentVersion out;
  if (!item.current_version_id) return out;
  for (auto& v : s.catalogue.versions_of(item.id)) {
    if (v.id == *item.current_version_id) out.version = std::move(v);
  }
  if (!out.version) return out;
  for (auto& a : s.catalogue.artifacts_of_version(out.version->id)) {
    if (a.retired_at || a.state == "failed") continue;
    if (a.state == "ready") out.ready.push_back(a);
    out.live.push_back(std::move(a));
  }
  manifest::sort_artifacts(out.live);
  manifest::sort_artifacts(out.ready);
  return out;
}

// A failed conversion of the current version's master, as the editor says it.
Json conversion_failure(Services& s, const records::Item& item, const CurrentVersion& cv) {
  for (const auto& a : cv.live) {
    if (a.role != "source" || a.state != "ready") continue;
    // The file reps would play before its cover; the newest failure of either.
    const auto rank = [](const records::DerivationJob& j) {
      return std::make_tuple(j.target_role != "thumbnail", j.updated_at);
    };
    const records::DerivationJob* newest = nullptr;
    const auto jobs = s.derivations.jobs_of_source(a.id);
    for (const auto& job : jobs) {
      if (job.state == "failed" && (!newest || rank(job) > rank(*newest))) newest = &job;
    }
    if (newest) {
      return studio::conversion_failure(studio::master_kind(a, item.kind), newest->target_role,
                                        a.filename, newest->error.value_or(""));
    }
    // A master committed before the rule that did not open when it was read again says why.
    if (a.unreadable && a.error) return Json(*a.error);
  }
  return Json();
}

// The version reps are given the item from and the files they are handed of it, by the rule the
// manifest follows; nothing while none can play.
std::optional<manifest::Served> served_of(Services& s, const records::Item& item) {
  std::vector<manifest::VersionFiles> versions;
  for (auto& v : s.catalogue.versions_of(item.id)) {
    manifest::VersionFiles files{std::move(v), {}};
    for (auto& a : s.catalogue.artifacts_of_version(files.version.id)) {
      if (a.state == "ready") files.artifacts.push_back(std::move(a));
    }
    versions.push_back(std::move(files));
  }
  return manifest::served_version(item, versions);
}

// The items the served manifest lists, each with the file it hands reps to present it: what the
// board and the catalogue list call live for reps.
std::map<std::string, std::string> listed_items(Services& s) {
  std::map<std::string, std::string> out;
  const Json listed = Json::parse(current_manifest(s)->document, nullptr, false);
  if (!listed.is_object()) return out;
  for (const auto& entry : listed.value("items", Json::array())) {
    out.emplace(entry.value("itemId", ""), entry.value("presentationArtifactId", ""));
  }
  return out;
}

// Whether a master of the current version still owes a derivative that is being made.
bool converting(Services& s, const CurrentVersion& cv) {
  for (const auto& a : cv.live) {
    if (a.role != "source" || a.state != "ready") continue;
    for (const auto& job : s.derivations.jobs_of_source(a.id)) {
      if (job.state == "queued" || job.state == "running") return true;
    }
  }
  return false;
}

// The cover the studio shows: the one reps are handed with the item (of an earlier version or
// master while the current one cannot play), else the current version's.
Json cover_url(Services& s, const CurrentVersion& cv,
               const std::optional<manifest::Served>& served) {
  const records::Artifact* cover =
      served ? manifest::cover_artifact(served->files.artifacts) : nullptr;
  if (!cover) cover = manifest::cover_artifact(cv.ready);
  return cover ? Json(grant_url(s, cover->id)) : Json();
}

// `live`: whether the manifest lists the item.
Json studio_item_json(Services& s, const records::Item& item, bool live) {
  const auto cv = current_of(s, item);
  const auto* presentation = manifest::presentation_artifact(item.kind, cv.ready);
  return Json{{"id", item.id},
              {"title", item.title},
              {"kind", item.kind},
              {"status", item.status},
              {"clientName", records::or_null(item.client_name)},
              {"summary", records::or_null(item.summary)},
              {"versionNo", cv.version ? cv.version->version_no : 0},
              {"hasMedia", !cv.ready.empty()},
              {"coverUrl", cover_url(s, cv, served_of(s, item))},
              {"live", live},
              {"versionId", cv.version ? Json(cv.version->id) : Json()},
              {"presentationArtifactId", presentation ? Json(presentation->id) : Json()},
              {"updatedAt", item.updated_at}};
}

// Publish board -------------------------------------------------------------------------

void get_board(Services& s, http::Context& ctx) {
  const std::int64_t now = clock_util::now_ms();
  s.catalogue.fail_abandoned_uploads(clock_util::iso(now - kAbandonAfterMs), "abandoned upload");
  board::Facts facts;
  facts.state = s.catalogue.manifest_state();
  facts.counts_by_status = s.telemetry.item_counts_by_status();
  facts.published = s.catalogue.items_with_status("published");
  facts.listed = listed_items(s);
  facts.current_artifacts = s.telemetry.current_version_artifacts();
  facts.unfinished_and_failed = s.telemetry.artifacts_in_states({"pending", "uploaded", "failed"});
  facts.failed_derivations = s.derivations.failed_derivations();
  facts.most_shown = s.telemetry.most_shown(10);
  ctx.json(200, board::view(facts));
}

// Items -----------------------------------------------------------------------------------

// A page's cursor travels as "{updatedAt} {id}" of the page's last item.
std::string cursor_text(const store::ItemCursor& c) { return c.updated_at + " " + c.id; }

store::ItemCursor cursor_of(const std::string& text) {
  const auto space = text.rfind(' ');
  const bool ok = space != std::string::npos && space > 0 && space <= 40 &&
                  text.size() - space - 1 == 20 &&
                  std::all_of(text.begin() + static_cast<std::ptrdiff_t>(space) + 1, text.end(),
                              text::is_lower_alnum);
  if (!ok) throw Refusal{400, "after must be the next value of an earlier page.", {}, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

void list_items(Services& s, http::Context& ctx) {
  store::ItemQuery query;
  if (ctx.req.has_param("take")) {
    const std::string t = ctx.req.get_param_value("take");
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), query.take);
    if (ec != std::errc() || p != t.data() + t.size() || query.take < 1 || query.take > 200) {
      throw Refusal{400, "take must be a whole number from 1 to 200.", {}, {}};
    }
  }
  if (ctx.req.has_param("status")) {
    const std::string status = ctx.req.get_param_value("status");
    if (!vocab::contains(vocab::list("itemStatuses"), status)) {
      throw Refusal{400, "status must be draft, published, superseded or archived.", {}, {}};
    }
    // The removed items are a list of their own; any other status narrows the rest.
    if (status == "archived") {
      query.removed = true;
    } else {
      query.status = status;
    }
  }
  if (ctx.req.has_param("noFile")) {
    const std::string no_file = ctx.req.get_param_value("noFile");
    if (no_file != "true" && no_file != "false") {
      throw Refusal{400, "noFile must be true or false.", {}, {}};
    }
    query.no_file = no_file == "true";
  }
  if (ctx.req.has_param("live")) {
    const std::string live = ctx.req.get_param_value("live");
    if (live != "true" && live != "false") {
      throw Refusal{400, "live must be true or false.", {}, {}};
    }
    if (live == "true") {
      query.only.emplace();
      for (const auto& [id, file] : listed_items(s)) query.only->insert(id);
    }
  }
  if (ctx.req.has_param("q")) {
    query.search = rules::unicode_lower(rules::trim(ctx.req.get_param_value("q")));
  }
  if (ctx.req.has_param("after")) query.after = cursor_of(ctx.req.get_param_value("after"));
  const auto page = s.catalogue.item_page(query);
  Json items = Json::array();
  const auto listed = listed_items(s);
  for (const auto& item : page.items) {
    items.push_back(studio_item_json(s, item, listed.count(item.id) > 0));
  }
  ctx.json(200, Json{{"total", page.total},
                     {"matched", page.matched},
                     {"items", items},
                     {"next", page.next ? Json(cursor_text(*page.next)) : Json()}});
}

void get_item(Services& s, http::Context& ctx) {
  const auto item = load_item(s, ctx.params["id"]);
  const auto cv = current_of(s, item);
  Json current;
  if (cv.version) {
    Json artifacts = Json::array();
    for (const auto& a : cv.live) artifacts.push_back(manifest::artifact_json(a));
    current = Json{{"id", cv.version->id},
                   {"versionNo", cv.version->version_no},
                   {"changelog", cv.version->changelog},
                   {"isCurrent", true},
                   {"publishedAt", records::or_null(cv.version->published_at)},
                   {"artifacts", artifacts}};
  }
  // Files a rep can be given, by the rule the manifest and the board follow.
  const auto playable =
      static_cast<std::int64_t>(manifest::presentable_artifacts(item.kind, cv.ready).size());
  ctx.res.set_header("ETag", studio::item_etag(item));
  Json answer = studio::item_fields(item);
  answer["currentVersion"] = current;
  const auto served = served_of(s, item);
  answer["coverUrl"] = cover_url(s, cv, served);
  answer["playableArtifacts"] = playable;
  answer["converting"] = converting(s, cv);
  answer["conversionFailure"] = conversion_failure(s, item, cv);
  answer["servedVersionNo"] = served ? Json(served->version.version_no) : Json();
  // The master whose file reps keep while a newer one in the same version cannot play yet.
  const bool kept = served && served->files.replaced && served->files.master &&
                    served->version.id == item.current_version_id;
  answer["keptMaster"] = kept ? Json(served->files.master->filename) : Json();
  ctx.json(200, answer);
}

// Applies a status change inside an open write: the publish stamps and the board's
// lastPublishAt. Refuses to publish an item with no version at all.
void apply_status(Services& s, records::Item& item, const std::string& status,
                  const std::string& now) {
  if (status == item.status) return;
  if (status == "published") {
    if (!item.current_version_id) {
      throw Refusal{409,
                    "Upload a file first — a published item with nothing to play never reaches a "
                    "rep",
                    {},
                    {}};
    }
    if (!item.published_at) item.published_at = now;
    for (auto v : s.catalogue.versions_of(item.id)) {
      if (v.id == *item.current_version_id && !v.published_at) {
        v.published_at = now;
        s.catalogue.update_version(v);
      }
    }
    s.catalogue.note_publish(now);
  }
  item.status = status;
}

void patch_item(Services& s, http::Context& ctx) {
  const Json body = ctx.validated("item-change");
  const std::string id = ctx.params["id"];
  const std::string now = clock_util::now_iso();
  records::Item after;
  s.stores.batch([&] {
    const auto before = load_item(s, id);
    // A conditional save goes ahead only on the item as its sender last read it: a change made
    // since by someone else is never silently overwritten. Without the header, as before.
    if (const auto condition = ctx.req.get_header_value("If-Match");
        !condition.empty() && !studio::if_match_allows(condition, studio::item_etag(before))) {
      throw Refusal{412, kChangedSince, {}, {}};
    }
    after = before;
    if (body.contains("title")) after.title = http::str(body, "title");
    if (body.contains("summary")) after.summary = http::opt_str(body, "summary");
    if (body.contains("clientName")) after.client_name = http::opt_str(body, "clientName");
    if (body.contains("tags")) after.tags = records::normalise_tags(body["tags"]);
    if (body.contains("status")) apply_status(s, after, http::str(body, "status"), now);
    const bool changed =
        after.title != before.title || after.summary != before.summary ||
        after.client_name != before.client_name || after.status != before.status ||
        records::normalise_tags(after.tags) != records::normalise_tags(before.tags);
    if (!changed) return;  // a save that changes nothing leaves the time and the revision alone
    after.updated_at = now;
    s.catalogue.update_item(after);
  });
  ctx.res.set_header("ETag", studio::item_etag(after));
  ctx.json(200, Json{{"id", after.id}, {"status", after.status}});
}

void archive_item(Services& s, http::Context& ctx) {
  const std::string id = ctx.params["id"];
  s.stores.batch([&] {
    auto item = load_item(s, id);
    if (item.status == "archived") return;
    item.status = "archived";
    item.updated_at = clock_util::now_iso();
    s.catalogue.update_item(item);
  });
  ctx.json(200, Json{{"archived", true}});
}

void purge_item(Services& s, http::Context& ctx) {
  const std::int64_t now_ms = clock_util::now_ms();
  const std::string now = clock_util::iso(now_ms);
  auto outcome = s.catalogue.purge_item(ctx.params["id"], now);
  if (!outcome) throw Refusal{404, kItemGone, {}, {}};
  // Storage after the commit: the catalogue no longer names these objects whatever happens.
  std::int64_t files = 0, left = 0;
  for (const auto& key : outcome->storage_keys) {
    bool existed = false;
    bool removed = false;
    try {
      existed = s.media->exists(key);
      removed = !existed || s.media->remove(key);
    } catch (const std::exception&) {
      removed = false;
    }
    if (!removed) {
      ++left;
      try {
        s.catalogue.note_stray_object(key, now);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "could not note a stray object: %s\n", e.what());
      }
    } else if (existed) {
      ++files;
    }
  }
  const std::int64_t devices =
      s.accounts.active_devices(clock_util::iso(now_ms - s.settings.refresh_idle_s * 1000));
  ctx.json(200, Json{{"id", outcome->removal.item_id},
                     {"title", outcome->removal.title},
                     {"versions", outcome->versions},
                     {"files", files},
                     {"filesLeft", left},
                     {"viewings", outcome->viewings},
                     {"devices", devices}});
}

void create_item(Services& s, http::Context& ctx) {
  const Json body = ctx.validated("item-create");
  const std::string now = clock_util::now_iso();
  records::Item item;
  item.id = crypto::random_id();
  item.title = http::str(body, "title");
  item.kind = http::str(body, "kind");
  item.summary = http::opt_str(body, "summary");
  item.client_name = http::opt_str(body, "clientName");
  item.status = "draft";
  item.tags = records::normalise_tags(body.value("tags", records::empty_tags()));
  item.created_by = ctx.user().id;
  item.created_at = item.updated_at = now;
  s.catalogue.insert_item(item);
  ctx.json(200, Json{{"id", item.id}, {"title", item.title}});
}

void create_version(Services& s, http::Context& ctx) {
  const Json body = ctx.validated("version-create");
  const std::string item_id = ctx.params["itemId"];
  const std::string now = clock_util::now_iso();
  records::Version v;
  s.stores.batch([&] {
    auto item = load_item(s, item_id);
    std::int64_t highest = 0;
    for (const auto& existing : s.catalogue.versions_of(item.id)) {
      highest = std::max(highest, existing.version_no);
    }
    v.id = crypto::random_id();
    v.item_id = item.id;
    v.version_no = highest + 1;
    v.changelog = http::str(body, "changelog");
    v.created_by = ctx.user().id;
    v.created_at = now;
    v.made_current = body.value("makeCurrent", true);
    s.catalogue.insert_version(v);
    if (v.made_current) {
      // Laptops keep the version they have until this one has something to play.
      item.current_version_id = v.id;
      item.updated_at = now;
      s.catalogue.update_item(item);
    }
  });
  ctx.json(200, Json{{"id", v.id}, {"versionNo", v.version_no}});
}

// Uploads -------------------------------------------------------------------------------

void presign_upload(Services& s, http::Context& ctx) {
  const Json body = ctx.validated("artifact-upload");
  const Refusal gone{404, "That item or version is not in the catalogue.", {}, {}};
  auto item = s.catalogue.item(http::str(body, "itemId"));
  if (!item) throw gone;
  const std::string version_id = http::str(body, "versionId");
  const auto versions = s.catalogue.versions_of(item->id);
  if (std::none_of(versions.begin(), versions.end(),
                   [&](const records::Version& v) { return v.id == version_id; })) {
    throw gone;
  }
  const std::int64_t size = http::opt_int(body, "sizeBytes").value_or(0);
  if (static_cast<std::uint64_t>(size) > s.settings.upload_limit_bytes) {
    throw Refusal{413,
                  "That file is larger than this console accepts (" +
                      studio::format_bytes(s.settings.upload_limit_bytes) + ").",
                  {},
                  {}};
  }
  const auto free = s.media->free_bytes();
  if (free && *free < static_cast<std::uint64_t>(size) + kFreeSpaceMargin) {
    throw Refusal{507, "Storage is full.", {}, {}};
  }
  records::Artifact a;
  a.id = crypto::random_id();
  a.item_id = item->id;
  a.version_id = version_id;
  a.role = http::str(body, "role");
  a.filename = http::str(body, "filename");
  a.mime = http::str(body, "mime");
  a.size_bytes = size;
  a.checksum_sha256 = text::ascii_lower(http::str(body, "checksumSha256"));
  a.state = "pending";
  // Built from ids only: the file's own name never reaches a path.
  a.storage_key = store::object_key(s.catalogue.workspace_id(), a.item_id, a.version_id, a.id);
  a.created_at = clock_util::now_iso();
  s.catalogue.insert_artifact(a);
  const std::int64_t exp = now_s() + s.settings.upload_ttl_s;
  ctx.json(200, Json{{"artifactId", a.id},
                     {"storageKey", a.storage_key},
                     {"uploadUrl", s.settings.public_base_url + "/media/" + a.id + "?" +
                                       s.signer.query("PUT", a.id, exp)}});
}

// The commit's answer: still processing while a derivative of this master is owed.
std::string commit_status(Services& s, const records::Artifact& a) {
  for (const auto& job : s.derivations.jobs_of_source(a.id)) {
    if (job.state == "queued" || job.state == "running") return "processing";
  }
  return "ready";
}

// The first bytes of a stored master that is still to be committed; nothing for any other file,
// or when they cannot be read.
std::optional<std::string> master_head(Services& s, const std::string& artifact_id) {
  const auto a = s.catalogue.artifact(artifact_id);
  if (!a || a->role != "source" || a->state != "uploaded") return std::nullopt;
  try {
    auto reader = s.media->open(a->storage_key);
    if (!reader) return std::nullopt;
    std::string head(rules::kSignatureBytes, '\0');
    head.resize(reader->read_at(0, head.data(), head.size()));
    return head;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not read the start of %s: %s\n", artifact_id.c_str(), e.what());
    return std::nullopt;
  }
}

// A master whose bytes are a PDF, opened as a rep's laptop will need it: nothing when it is not
// one. Its pages are what the manifest tells reps.
std::optional<derive::PdfReading> open_pdf_master(Services& s, const std::string& artifact_id,
                                                  const std::optional<std::string>& head) {
  if (!head || head->rfind("%PDF", 0) != 0) return std::nullopt;
  const auto a = s.catalogue.artifact(artifact_id);
  // Only a master a rep would be given as a PDF: one named or typed as one, or as nothing.
  if (!a || !(studio::is_pdf(*a) || !rules::kind_for_file(a->filename, a->mime))) {
    return std::nullopt;
  }
  if (auto local = s.media->local_path(a->storage_key)) return derive::read_pdf(*local);
  // A store that keeps no files: a copy of its own, removed after the reading.
  const auto copy = std::filesystem::path(s.settings.data_dir) / "work" / ("commit-" + a->id);
  std::filesystem::create_directories(copy.parent_path());
  derive::PdfReading reading;
  {
    auto reader = s.media->open(a->storage_key);
    std::ofstream out(copy, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (std::uint64_t at = 0; reader;) {
      const auto n = reader->read_at(at, buf.data(), buf.size());
      if (n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(n));
      at += n;
    }
  }
  reading = derive::read_pdf(copy);
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  return reading;
}

void commit_artifact(Services& s, http::Context& ctx) {
  const Json body = ctx.validated("artifact-commit");
  const std::string id = ctx.params["artifactId"];
  const std::string now = clock_util::now_iso();
  // Read before the write begins: no file is read while the catalogue is held.
  const auto head = master_head(s, id);
  const auto pdf = open_pdf_master(s, id, head);
  if (pdf && !pdf->pages) {
    const auto a = s.catalogue.artifact(id);
    const std::string name = a ? a->filename : "The file";
    if (!pdf->unreadable) {
      // Nothing wrong with the file: committing it again later may succeed.
      throw Refusal{503, name + " could not be opened here: " + pdf->problem + ".", {}, {}};
    }
    s.catalogue.transition_artifact(id, "uploaded", "failed", pdf->problem, std::nullopt);
    throw Refusal{422,
                  name + " did not open as a PDF: " + pdf->problem +
                      ". Reps get nothing from it; export the PDF again and upload the whole file.",
                  {},
                  {}};
  }
  bool queued = false;
  records::Artifact a;
  s.stores.batch([&] {
    auto found = s.catalogue.artifact(id);
    if (!found) throw Refusal{404, "That upload is not in the catalogue any more.", {}, {}};
    a = *found;
    if (a.state == "pending") {
      throw Refusal{409, "The file has not arrived in storage yet. Upload it again.", {}, {}};
    }
    if (a.state == "failed") {
      throw Refusal{409, "That upload failed; upload the file again.", {}, {}};
    }
    if (a.state == "ready") return;  // committed before: the same answer again
    if (a.retired_at) {
      throw Refusal{409, "A newer upload replaced that file; upload it again to use it.", {}, {}};
    }

    auto item = load_item(s, a.item_id);
    const auto before = item;
    const bool current = item.current_version_id == a.version_id;
    const bool was_presentable = current && s.presentable(item, a.version_id);

    studio::merge_measurement(a.duration_ms, http::opt_int(body, "durationMs"));
    studio::merge_measurement(a.width, http::opt_int(body, "width"));
    studio::merge_measurement(a.height, http::opt_int(body, "height"));
    studio::merge_measurement(a.page_count, http::opt_int(body, "pageCount"));
    if (pdf && pdf->pages) {
      // The server's own count of the pages of the file a rep gets.
      a.page_count = pdf->pages;
      a.opened = true;
    }
    a.state = "ready";
    a.committed_at = now;

    if (a.role == "source") {
      // A master whose name and type say nothing of its kind (a PDF saved without an extension,
      // say) is recorded as the type its first bytes announce, so every later rule (the kind,
      // what it owes, how it is served) reads the file for what it is.
      if (head && !rules::kind_for_file(a.filename, a.mime)) {
        if (auto sniffed = rules::media_type_of_bytes(*head)) a.mime = *sniffed;
      }
      if (auto kind = rules::kind_for_file(a.filename, a.mime)) item.kind = *kind;
      // Judged from the commit on, not once a conversion fails: a master whose bytes are nothing
      // the app shows as it is never reaches a rep (what is converted from it may).
      // (Whether the server has opened the file yet is not the question here.)
      auto as_opened = a;
      as_opened.opened = true;
      if (head && manifest::can_present(item.kind, as_opened) &&
          !studio::shows_as_is(item.kind, *head)) {
        a.unreadable = true;
      }
      // One live master per version: earlier ones go, with what was made from them. A master
      // started later and still on its way stays; its own commit retires this one.
      std::vector<std::string> retired;
      const auto siblings = s.catalogue.artifacts_of_version(a.version_id);
      for (auto other : siblings) {
        if (other.id == a.id || other.role != "source" || other.retired_at) continue;
        if (std::tie(other.created_at, other.seq) > std::tie(a.created_at, a.seq)) continue;
        other.retired_at = now;
        retired.push_back(other.id);
        s.catalogue.update_artifact(other);
      }
      for (auto other : siblings) {
        if (other.retired_at || !other.derived_from) continue;
        if (std::find(retired.begin(), retired.end(), *other.derived_from) == retired.end()) {
          continue;
        }
        other.retired_at = now;
        s.catalogue.update_artifact(other);
      }
      for (const auto& role : studio::owed_roles(a, item.kind)) {
        s.derivations.queue_derivation(a.id, role, "queued", std::nullopt, now);
        queued = true;
      }
    }
    s.catalogue.update_artifact(a);

    if (item.kind != before.kind) {
      item.updated_at = now;
      s.catalogue.update_item(item);
    }
    s.note_first_playable(item, a.version_id, was_presentable, now);
  });
  if (queued) derive::wake();
  ctx.json(200, Json{{"id", a.id}, {"status", commit_status(s, a)}});
}

}  // namespace

void register_studio(http::App& app, Services& s) {
  using http::Access;
  auto route = [&](const char* method, const char* path, void (*fn)(Services&, http::Context&)) {
    app.route(method, path, Access::kAdmin, [&s, fn](http::Context& c) { fn(s, c); });
  };
  route("GET", "/api/publish-board", get_board);
  route("GET", "/api/items", list_items);
  route("POST", "/api/items", create_item);
  route("GET", "/api/items/{id}", get_item);
  route("PATCH", "/api/items/{id}", patch_item);
  route("DELETE", "/api/items/{id}", archive_item);
  route("DELETE", "/api/items/{id}/purge", purge_item);
  route("POST", "/api/items/{itemId}/versions", create_version);
  route("POST", "/api/artifacts/upload", presign_upload);
  route("POST", "/api/artifacts/{artifactId}/commit", commit_artifact);
}

}  // namespace routes
