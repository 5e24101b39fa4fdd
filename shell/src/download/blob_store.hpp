#pragma once
// The blob store's commands: list the stored files (dropping rows whose file
// has gone), delete one stored file, and purge every file of an item.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "store/store.hpp"

namespace blob_store {

// A row as the interface receives it (`StoredBlob`).
nlohmann::ordered_json to_json(const store::StoredBlob& blob);

struct LocalPurge {
  uint64_t files = 0;       // entries removed
  uint64_t bytes = 0;       // their sizes, regular files only
  uint64_t files_left = 0;  // entries found that could not be removed
};
nlohmann::ordered_json to_json(const LocalPurge& purge);

// blob_list: an array of StoredBlob. Throws store::StoreError.
nlohmann::ordered_json list(store::Store& store);

// blob_delete: removes the row, then the file and its cover when the handle is
// directly inside the blobs folder. Throws store::StoreError before touching a file.
void delete_blob(store::Store& store, const std::filesystem::path& blobs_dir,
                 const std::string& handle);

// blob_delete_item: removes the item's rows, then every entry of the blobs
// folder whose name begins with "{sanitized id}-". Throws store::StoreError
// before touching a file.
LocalPurge delete_item(store::Store& store, const std::filesystem::path& blobs_dir,
                       const std::string& item_id);

}  // namespace blob_store
