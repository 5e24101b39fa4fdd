/*
 * Turns items, versions and artifacts into the catalogue JSON that laptops receive, plus a SHA-256
 * over its content. served_version and served_files choose the files an item is handed out from,
 * falling back to older ones while newer ones cannot be played. project then serialises one
 * Candidate, build filters, orders and joins the results, and document wraps them with the
 * revision and time, which stay outside the hash. Functions that return artifact pointers point
 * into the caller's vector, so it must outlive them unchanged. Sorting must come before picking a
 * presentation or cover, because the first match wins.
 */
#include "domain/manifest.hpp"

#include <algorithm>
#include <tuple>

#include "domain/studio.hpp"
#include "domain/vocab.hpp"
#include "util/crypto.hpp"

namespace manifest {

using records::Json;

int role_order(std::string_view role) {
  // The order of the shared list of artifact roles; an unknown role sorts last.
  static const std::vector<std::string>& kOrder = vocab::list("artifactRoles");
  // The rank is a position in the list, so a role that is not found gets the list's length. With
  // five roles the known ones give 0 to 4 and every unknown one gives 5.
  const auto it = std::find(kOrder.begin(), kOrder.end(), role);
  return static_cast<int>(it - kOrder.begin());
}

void sort_artifacts(std::vector<records::Artifact>& artifacts) {
  std::stable_sort(artifacts.begin(), artifacts.end(),
                   [](const records::Artifact& a, const records::Artifact& b) {
                     // Role decides first, then creation time, then seq. The id settles what is
                     // left, so the same set of artifacts gives the same order, and so the same
                     // hash, whatever order it arrived in.
                     const int ra = role_order(a.role), rb = role_order(b.role);
                     if (ra != rb) return ra < rb;
                     if (a.created_at != b.created_at) return a.created_at < b.created_at;
                     if (a.seq != b.seq) return a.seq < b.seq;
                     return a.id < b.id;
                   });
}

namespace {

// Returns a pointer into the given vector. On sorted artifacts the first match is also the oldest
// of its role.
const records::Artifact* first_of(const std::vector<records::Artifact>& artifacts,
                                  std::string_view role) {
  for (const auto& a : artifacts) {
    if (a.role == role) return &a;
  }
  return nullptr;
}

// The roles an item of a kind is presented from, in the order they are preferred. A video only
// from the proxy the server made: its master may be cut short or in a codec the web view draws
// black.
std::vector<std::string_view> presentation_roles(std::string_view kind) {
  if (kind == "video") return {"proxy"};
  if (kind == "deck") return {"rendition", "source"};
  return {"source", "rendition"};
}

}  // namespace

bool can_present(std::string_view kind, const records::Artifact& a) {
  // Comes before the role rules, so a file the server has not opened is refused even when its role
  // fits.
  if (a.unreadable || !a.opened) return false;
  // The app draws a deck from a PDF and nothing else: a presentation's master waits for its
  // rendition.
  if (kind == "deck" && a.role == "source") return studio::is_pdf(a);
  const auto roles = presentation_roles(kind);
  return std::find(roles.begin(), roles.end(), a.role) != roles.end();
}

std::vector<const records::Artifact*> presentable_artifacts(
    std::string_view kind, const std::vector<records::Artifact>& artifacts) {
  std::vector<const records::Artifact*> out;
  // Roles form the outer loop, so preference outranks position: for a deck, a usable rendition at
  // index 3 comes out ahead of a PDF source at index 0.
  for (auto role : presentation_roles(kind)) {
    for (const auto& a : artifacts) {
      if (a.role == role && can_present(kind, a)) out.push_back(&a);
    }
  }
  return out;
}

const records::Artifact* presentation_artifact(std::string_view kind,
                                               const std::vector<records::Artifact>& artifacts) {
  const auto presentable = presentable_artifacts(kind, artifacts);
  // The local vector holds pointers into the caller's artifacts, so the one returned stays valid
  // after that vector is gone.
  return presentable.empty() ? nullptr : presentable.front();
}

// Tries the live files first, then one replaced master at a time. Take a video whose live master
// M2 has no proxy yet, whose retired master M1 has proxy P1, and which has an uploaded poster. M2
// and the poster alone cannot play, so the second pass gathers M1, P1 and the poster, and returns
// them with master M1 and replaced set.
ServedFiles served_files(std::string_view kind, const std::vector<records::Artifact>& committed) {
  // Sorts its own copy and answers with the whole set, not just the presentable files, so masters
  // and covers come along. An empty result means that nothing in the set can play.
  const auto playable = [&](std::vector<records::Artifact> files) {
    sort_artifacts(files);
    return presentable_artifacts(kind, files).empty() ? std::vector<records::Artifact>{} : files;
  };
  ServedFiles out;
  std::vector<records::Artifact> live;
  for (const auto& a : committed) {
    if (a.state == "ready" && !a.retired_at) live.push_back(a);
  }
  if (auto files = playable(live); !files.empty()) {
    for (const auto& a : files) {
      // The files are sorted, so if more than one source is live the newest is the one kept.
      if (a.role == "source") out.master = a;
    }
    out.artifacts = std::move(files);
    return out;
  }
  // The masters this version's live one replaced, newest first.
  std::vector<const records::Artifact*> replaced;
  for (const auto& a : committed) {
    if (a.role == "source" && a.state == "ready" && a.retired_at) replaced.push_back(&a);
  }
  std::sort(replaced.begin(), replaced.end(), [](const auto* x, const auto* y) {
    // The greater-than on the tied fields gives descending order, with seq and then id deciding
    // between equal times.
    return std::tie(x->created_at, x->seq, x->id) > std::tie(y->created_at, y->seq, y->id);
  });
  for (const auto* master : replaced) {
    std::vector<records::Artifact> files;
    for (const auto& a : committed) {
      if (a.state != "ready") continue;
      // The retired state is not checked here: what was made from a replaced master may be retired
      // with it and is still wanted. An empty derived_from never equals an id.
      const bool own = a.id == master->id || a.derived_from == master->id;
      // Leaves out files derived from another master, so a proxy of one master is never paired
      // with a different one.
      const bool shared = a.role != "source" && !a.derived_from && !a.retired_at;
      if (own || shared) files.push_back(a);
    }
    if (auto kept = playable(std::move(files)); !kept.empty()) {
      out.artifacts = std::move(kept);
      out.master = *master;
      out.replaced = true;
      return out;
    }
  }
  // Reached when no set can play: artifacts is empty, which callers test, and master is unset.
  return out;
}

std::optional<Served> served_version(const records::Item& item,
                                     const std::vector<VersionFiles>& versions) {
  // An item without a current version matches nothing here and so is not served at all.
  const auto current = std::find_if(versions.begin(), versions.end(), [&](const VersionFiles& v) {
    return v.version.id == item.current_version_id;
  });
  if (current == versions.end()) return std::nullopt;
  if (auto files = served_files(item.kind, current->artifacts); !files.artifacts.empty()) {
    return Served{current->version, std::move(files)};
  }
  std::optional<Served> served;
  for (const auto& v : versions) {
    // A version opened beside the current one was never meant for reps.
    if (v.version.version_no >= current->version.version_no || !v.version.made_current) continue;
    // The versions may come in any order, so the highest number found so far is kept and lower
    // ones skip the file search. If current version 5 cannot play, 4 was never made current, and 3
    // and 2 both can play, the answer is 3.
    if (served && v.version.version_no < served->version.version_no) continue;
    if (auto files = served_files(item.kind, v.artifacts); !files.artifacts.empty()) {
      served = Served{v.version, std::move(files)};
    }
  }
  return served;
}

const records::Artifact* cover_artifact(const std::vector<records::Artifact>& artifacts) {
  if (const auto* a = first_of(artifacts, "thumbnail")) return a;
  return first_of(artifacts, "poster");
}

std::vector<const records::Artifact*> handed_files(
    std::string_view kind, const std::vector<records::Artifact>& artifacts) {
  std::vector<const records::Artifact*> out;
  const auto* presentation = presentation_artifact(kind, artifacts);
  // A cover is never handed out alone: without a presentation the list stays empty.
  if (!presentation) return out;
  out.push_back(presentation);
  if (const auto* cover = cover_artifact(artifacts); cover && cover != presentation) {
    out.push_back(cover);
  }
  return out;
}

std::int64_t runtime_ms(std::string_view kind, const records::Artifact& presentation) {
  if (kind == "video") {
    // The length of the file the rep plays, as the server read it; never the master's, which
    // the studio measured and which may be longer than what plays.
    if (presentation.duration_ms && *presentation.duration_ms > 0) return *presentation.duration_ms;
    return 180000;
  }
  if (kind == "deck") {
    const std::int64_t pages =
        presentation.page_count && *presentation.page_count > 0 ? *presentation.page_count : 12;
    // Thirty seconds a page, capped at ten minutes, which 20 pages reach. An unknown or
    // non-positive page count is taken as 12 pages, giving 360000.
    return std::min<std::int64_t>(pages * 30000, 600000);
  }
  return 60000;
}

Json artifact_json(const records::Artifact& a) {
  // Absent measurements are written as null, so every artifact has the same keys.
  return Json{{"id", a.id},
              {"role", a.role},
              {"filename", a.filename},
              {"mime", a.mime},
              {"sizeBytes", a.size_bytes},
              {"checksumSha256", a.checksum_sha256},
              {"durationMs", records::or_null(a.duration_ms)},
              {"width", records::or_null(a.width)},
              {"height", records::or_null(a.height)},
              {"pageCount", records::or_null(a.page_count)}};
}

std::optional<Json> item_json(const Candidate& c) {
  if (c.item.status != "published") return std::nullopt;
  std::vector<records::Artifact> artifacts = c.artifacts;
  // The candidate is const, so a copy is sorted. Both the presentation and the cover are picked by
  // first match and depend on this.
  sort_artifacts(artifacts);
  const auto* presentation = presentation_artifact(c.item.kind, artifacts);
  if (!presentation) return std::nullopt;
  const auto* cover = cover_artifact(artifacts);
  Json list = Json::array();
  for (const auto* a : handed_files(c.item.kind, artifacts)) list.push_back(artifact_json(*a));
  // publishedAt is that of the served version, not of the item. payloadBytes counts the
  // presentation and the cover, if any: 5000 and 200 bytes give 5200.
  return Json{{"itemId", c.item.id},
              {"title", c.item.title},
              {"kind", c.item.kind},
              {"summary", records::or_null(c.item.summary)},
              {"clientName", records::or_null(c.item.client_name)},
              {"status", "published"},
              {"currentVersionId", c.version.id},
              {"versionNo", c.version.version_no},
              {"changelog", c.version.changelog},
              {"publishedAt", records::or_null(c.version.published_at)},
              {"updatedAt", c.item.updated_at},
              {"tags", records::normalise_tags(c.item.tags)},
              {"artifacts", std::move(list)},
              {"presentationArtifactId", presentation->id},
              {"payloadBytes", presentation->size_bytes + (cover ? cover->size_bytes : 0)},
              {"runtimeMs", runtime_ms(c.item.kind, *presentation)}};
}

std::optional<Projection> project(const Candidate& c) {
  auto j = item_json(c);
  if (!j) return std::nullopt;
  Projection p{c.item.id, c.version.published_at, j->dump(), {}};  // keys sorted: canonical
  // Hashes the very string that build later joins into the document, so the hash and the served
  // bytes cannot differ.
  p.hash = crypto::sha256_hex(p.json);
  return p;
}

bool listed_before(const Projection& a, const Projection& b) {
  if (a.published_at != b.published_at) {
    // Past the inequality test at most one date is missing, so these two checks put the undated
    // item last and make both dereferences below valid.
    if (!a.published_at) return false;
    if (!b.published_at) return true;
    return *a.published_at > *b.published_at;
  }
  return a.item_id < b.item_id;
}

std::string removed_json(std::vector<records::Removal> removals) {
  Json removed = Json::array();
  for (const auto& r : removals) {
    removed.push_back(Json{{"itemId", r.item_id}, {"title", r.title}, {"purgedAt", r.purged_at}});
  }
  return removed.dump();
}

std::string content_hash(const std::vector<std::string>& ordered_item_hashes,
                         const std::string& removed) {
  crypto::Sha256 h;
  for (const auto& item : ordered_item_hashes) {
    h.update(item.data(), item.size());
    // The newline ends each item hash and the label below opens the removals, so the two parts
    // cannot run together. An empty catalogue hashes the text removed:[].
    h.update("\n", 1);
  }
  h.update("removed:", 8);
  h.update(removed.data(), removed.size());
  return h.hex_digest();
}

Built build(std::vector<Candidate> candidates, std::vector<records::Removal> removals) {
  std::vector<Projection> listed;
  for (const auto& c : candidates) {
    if (auto p = project(c)) listed.push_back(std::move(*p));
  }
  std::sort(listed.begin(), listed.end(), listed_before);
  // Removals with equal times keep the order the caller gave them, and that order goes into the
  // hash.
  std::stable_sort(removals.begin(), removals.end(),
                   [](const records::Removal& a, const records::Removal& b) {
                     return a.purged_at < b.purged_at;
                   });
  Built out;
  std::vector<std::string> hashes;
  out.items = "[";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i) out.items += ',';
    // Each projection is already JSON, so the array is built by joining text, without parsing or
    // serialising again.
    out.items += listed[i].json;
    hashes.push_back(listed[i].hash);
  }
  out.items += ']';
  out.removed = removed_json(std::move(removals));
  // Must follow the line that fills out.removed, as the hash covers those bytes.
  out.content_hash = content_hash(hashes, out.removed);
  return out;
}

std::string document(const Built& built, std::int64_t revision, std::string_view generated_at,
                     std::string_view workspace_id) {
  std::string doc;
  doc.reserve(built.items.size() + built.removed.size() + 256);
  // The keys are appended by hand in alphabetical order, as in the item JSON. Plain strings go
  // through dump for quoting and escaping, while items and removed are JSON text already and go in
  // as they are.
  doc += "{\"contentHash\":" + Json(built.content_hash).dump();
  doc += ",\"generatedAt\":" + Json(std::string(generated_at)).dump();
  doc += ",\"items\":" + built.items;
  doc += ",\"removed\":" + built.removed;
  doc += ",\"revision\":" + std::to_string(revision);
  doc += ",\"workspaceId\":" + Json(std::string(workspace_id)).dump() + "}";
  return doc;
}

}  // namespace manifest
