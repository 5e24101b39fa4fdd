#pragma once
// The catalogue as laptops see it: which items are listed, what each carries, and
// the canonical bytes whose SHA-256 is the content hash. Pure functions, shared by
// every catalogue-store backend.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.hpp"

namespace manifest {

// One published item with the version it is served from (served_version) and that version's
// committed, live artifacts.
struct Candidate {
  records::Item item;
  records::Version version;
  std::vector<records::Artifact> artifacts;
};

int role_order(std::string_view role);
// Fixed order: source, proxy, rendition, thumbnail, poster, then by creation.
void sort_artifacts(std::vector<records::Artifact>& artifacts);

// Whether an artifact is a file a rep can be given to present an item of this kind: one of the
// kind's presentation roles (a video only its proxy), a deck's master only when it is a PDF,
// only a file the server has opened, never a master marked unreadable (bytes the app does not
// show, or the converters could not read).
bool can_present(std::string_view kind, const records::Artifact& a);
// The artifacts that can present an item of this kind, in the order they are preferred (by
// role, then as given).
std::vector<const records::Artifact*> presentable_artifacts(
    std::string_view kind, const std::vector<records::Artifact>& artifacts);
// The first of them; artifacts must be sorted. Null when the item cannot be played.
const records::Artifact* presentation_artifact(std::string_view kind,
                                               const std::vector<records::Artifact>& artifacts);

// One of an item's versions with its committed artifacts, those retired by a newer master
// included: until that master has made something a rep can play, the files it replaces are
// still what reps are handed.
struct VersionFiles {
  records::Version version;
  std::vector<records::Artifact> artifacts;
};

// The files of a version reps are handed from: those of its live master (with what was made
// from it) once they hold a file a rep can play, else those of the newest master it replaced
// that did, so that replacing a master takes nothing away from the reps until the replacement
// has been made and opened. Files not made from a master (uploaded covers) go with every
// master. Sorted; empty when nothing of the version can play.
struct ServedFiles {
  std::vector<records::Artifact> artifacts;
  // The master the files are from, when they have one; `replaced` when a newer master of the
  // version has since taken its place and not yet made a file a rep can play.
  std::optional<records::Artifact> master;
  bool replaced = false;
};
ServedFiles served_files(std::string_view kind, const std::vector<records::Artifact>& committed);

// The version laptops are given an item from, with the files they are handed of it.
struct Served {
  records::Version version;
  ServedFiles files;
};
// Its current version once that has a file a rep can play, and until then the newest earlier one
// that was made current and has one, so that opening a new version takes nothing away from the
// reps. Nothing when none has.
std::optional<Served> served_version(const records::Item& item,
                                     const std::vector<VersionFiles>& versions);

// First thumbnail, else first poster.
const records::Artifact* cover_artifact(const std::vector<records::Artifact>& artifacts);
// The files a rep is handed of a version: its presentation artifact and its cover; nothing when
// it cannot be played. Artifacts must be sorted. The manifest lists only these, and a rep is
// granted only these.
std::vector<const records::Artifact*> handed_files(std::string_view kind,
                                                   const std::vector<records::Artifact>& artifacts);
std::int64_t runtime_ms(std::string_view kind, const records::Artifact& presentation);

records::Json artifact_json(const records::Artifact& a);
// The listed item, or nullopt when it is not presentable (not published, or no presentation
// artifact).
std::optional<records::Json> item_json(const Candidate& c);

// One listed item, serialised once and kept until the item changes.
struct Projection {
  std::string item_id;
  std::optional<std::string> published_at;  // of the served version: the sort key
  std::string json;                         // canonical
  std::string hash;                         // SHA-256 of json
};

std::optional<Projection> project(const Candidate& c);
// Manifest order: publishedAt descending (never-published last), then itemId.
bool listed_before(const Projection& a, const Projection& b);
std::string removed_json(std::vector<records::Removal> removals);
// The content hash over what laptops see: the ordered item hashes and the removals.
std::string content_hash(const std::vector<std::string>& ordered_item_hashes,
                         const std::string& removed);

struct Built {
  std::string items;    // canonical JSON array
  std::string removed;  // canonical JSON array
  std::string content_hash;
};

// Orders the listed items (publishedAt descending, then itemId) and the removals (oldest first).
Built build(std::vector<Candidate> candidates, std::vector<records::Removal> removals);

// The served document.
std::string document(const Built& built, std::int64_t revision, std::string_view generated_at,
                     std::string_view workspace_id);

}  // namespace manifest
