#pragma once
// The catalogue and what the studio edits in it: items, versions, artifacts, the workspace's
// facet values, removals and the served manifest. Every catalogue write recomputes the
// manifest before its transaction commits, bumping the revision when what laptops see changed.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/records.hpp"

namespace store {

// An artifact with what decides who may fetch it.
struct ArtifactContext {
  records::Artifact artifact;
  records::Item item;
  // The version laptops are given the item from (manifest::served_version), when one can play.
  std::optional<std::string> served_version_id;
  // Whether it is one of the files of that version a rep is handed (manifest::handed_files).
  bool handed = false;
};

// Where a page of the studio's item list starts: just after this item in the list's order.
struct ItemCursor {
  std::string updated_at;
  std::string id;
};

// What the studio's item list shows: the removed items (status "archived") or every other
// item, narrowed by status, by having no file a rep could play, and by a search of the title
// and the summary (`search` already lower-cased by rules::unicode_lower; empty for none).
struct ItemQuery {
  bool removed = false;
  std::optional<std::string> status;
  bool no_file = false;
  std::optional<std::set<std::string>> only;  // narrowed to these items (those reps are handed)
  std::string search;
  std::optional<ItemCursor> after;
  std::int64_t take = 50;
};

// One page of the studio's item list.
struct ItemPage {
  std::int64_t total = 0;    // the removed items, or every other item, before any narrowing
  std::int64_t matched = 0;  // what the narrowing leaves, before the page was cut
  std::vector<records::Item> items;
  std::optional<ItemCursor> next;  // where the next page starts; none after the last
};

// The storage objects a purge leaves to delete after its commit.
struct PurgeOutcome {
  records::Removal removal;
  std::int64_t versions = 0;
  std::int64_t viewings = 0;
  std::vector<std::string> storage_keys;
};

class CatalogueStore {
 public:
  virtual ~CatalogueStore() = default;

  virtual std::string workspace_id() = 0;

  // Reads ------------------------------------------------------------------------
  virtual records::ManifestState manifest_state() = 0;
  // The served manifest document with the state it belongs to.
  virtual std::pair<records::ManifestState, std::string> manifest_document() = 0;
  virtual std::optional<ArtifactContext> artifact_context(const std::string& artifact_id) = 0;
  virtual std::optional<records::Item> item(const std::string& id) = 0;
  virtual std::vector<records::Item> items() = 0;
  virtual std::vector<records::Version> versions_of(const std::string& item_id) = 0;
  virtual std::vector<records::Artifact> artifacts_of_version(const std::string& version_id) = 0;
  virtual std::optional<records::Artifact> artifact(const std::string& id) = 0;
  // A page of the studio's item list: newest change first, then by id.
  virtual ItemPage item_page(const ItemQuery& query) = 0;
  virtual std::vector<records::Item> items_with_status(const std::string& status) = 0;

  // Writes -----------------------------------------------------------------------
  virtual void insert_item(const records::Item& item) = 0;
  virtual void update_item(const records::Item& item) = 0;
  virtual void insert_version(const records::Version& version) = 0;
  virtual void update_version(const records::Version& version) = 0;
  virtual void insert_artifact(const records::Artifact& artifact) = 0;
  virtual void update_artifact(const records::Artifact& artifact) = 0;
  // Moves an artifact from one state to another only when it is still in `from`; false when
  // it is gone or was in another state.
  virtual bool transition_artifact(const std::string& artifact_id, const std::string& from,
                                   const std::string& to, const std::optional<std::string>& error,
                                   const std::optional<std::string>& committed_at) = 0;
  // Uploads started before `started_before` and never finished become failed.
  virtual std::int64_t fail_abandoned_uploads(const std::string& started_before,
                                              const std::string& error) = 0;
  virtual void note_publish(const std::string& at) = 0;  // lastPublishAt
  virtual void insert_removal(const records::Removal& removal) = 0;
  // Deletes the item with its versions, artifacts, viewings and counters, and lists it as
  // removed; the storage objects are left for the caller to delete after the commit.
  virtual std::optional<PurgeOutcome> purge_item(const std::string& item_id,
                                                 const std::string& now) = 0;
  virtual void note_stray_object(const std::string& storage_key, const std::string& now) = 0;
  // Masters committed before every master was read at its commit, oldest first: each is read
  // once more by today's rule, then marked read.
  virtual std::vector<std::string> masters_to_read_again() = 0;
  virtual void mark_read_again(const std::string& artifact_id) = 0;

  // Facet values a workspace added ------------------------------------------------
  virtual void add_facet_value(const std::string& facet, const std::string& value,
                               const std::string& now) = 0;
  // (facet, value) in the order they were added.
  virtual std::vector<std::pair<std::string, std::string>> facet_values() = 0;
  virtual bool remove_facet_value(const std::string& facet, const std::string& value) = 0;
  // Items of any status that carry the value in that facet.
  virtual std::int64_t items_carrying(const std::string& facet, const std::string& value) = 0;
};

}  // namespace store
