#include "download/blob_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "download/names.hpp"

namespace blob_store {
namespace {

namespace fs = std::filesystem;

// Removes one file; a file already gone is not worth a word.
void remove_logged(const fs::path& path, const std::string& shown) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  std::fprintf(stderr, "[presenter] could not delete %s: %s\n", shown.c_str(),
               std::strerror(errno));
}

}  // namespace

nlohmann::ordered_json to_json(const store::StoredBlob& blob) {
  return {
      {"itemId", blob.item_id},
      {"versionId", blob.version_id},
      {"artifactId", blob.artifact_id},
      {"handle", blob.handle},
      {"sizeBytes", blob.size_bytes},
      {"checksumSha256", blob.checksum_sha256},
      {"mime", blob.mime},
      {"filename", blob.filename},
      {"verifiedAt", blob.verified_at},
  };
}

nlohmann::ordered_json to_json(const LocalPurge& purge) {
  return {{"files", purge.files}, {"bytes", purge.bytes}, {"filesLeft", purge.files_left}};
}

nlohmann::ordered_json list(store::Store& store) {
  // A failed first listing or prune only shortens the prune; the final listing decides.
  try {
    for (const auto& row : store.list_blobs()) {
      struct stat st;
      if (::stat(row.handle.c_str(), &st) != 0) store.delete_blob(row.handle);
    }
  } catch (const store::StoreError&) {
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : store.list_blobs()) out.push_back(to_json(row));
  return out;
}

void delete_blob(store::Store& store, const fs::path& blobs_dir, const std::string& handle) {
  store.delete_blob(handle);
  // Only a file directly inside the blobs folder may go, judged on the text of
  // the handle alone so that no link or ".." can lead elsewhere.
  fs::path file = download::entry_directly_inside(blobs_dir, handle);
  if (file.empty()) return;
  remove_logged(file, handle);
  fs::path cover = file;
  cover.replace_extension("thumb.jpg");
  remove_logged(cover, cover.string());
}

LocalPurge delete_item(store::Store& store, const fs::path& blobs_dir, const std::string& item_id) {
  store.delete_item_blobs(item_id);
  const std::string prefix = download::sanitize_component(item_id) + "-";
  LocalPurge purge;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(blobs_dir.c_str()));
  if (!dir) return purge;
  int dir_fd = ::dirfd(dir.get());
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    struct stat st;
    uint64_t size = 0;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      size = static_cast<uint64_t>(st.st_size);
    // unlinkat without AT_REMOVEDIR never removes a folder, and removes a
    // symbolic link itself rather than its target.
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++purge.files;
      purge.bytes += size;
    } else if (errno != ENOENT) {
      ++purge.files_left;
    }
  }
  return purge;
}

}  // namespace blob_store
