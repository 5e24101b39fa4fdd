/*
 * Fills a data folder with accounts, items, versions, artifacts and their stored objects by
 * calling the stores directly, without any HTTP request. The constructor opens the database and
 * the media folder that the other methods write to. item() returns the ids it made, and
 * sparse_artifact() takes them to hang one more file on the same version. Both derive the object
 * key from the workspace, item, version and artifact ids, so row and object agree.
 */
#include "support/fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "auth/passwords.hpp"
#include "util/crypto.hpp"

namespace testing_support {

Fixture::Fixture(const std::filesystem::path& data) : data_(data) {
  crypto::init();
  std::filesystem::create_directories(data);
  stores_ = store::open_sqlite((data / "catalogue.db").string());
  media_ = store::open_local_folder((data / "media").string());
}

std::string Fixture::user(const std::string& role, const std::string& email,
                          const std::string& name, const std::string& password, bool must_change,
                          bool active) {
  records::User u;
  u.id = crypto::random_id();
  u.email = email;
  u.name = name;
  u.role = role;
  u.password_hash = passwords::hash(password);
  u.active = active;
  u.must_change_password = must_change;
  u.created_at = "2025-01-01T00:00:00.000Z";
  stores_.accounts->insert_user(u);
  return u.id;
}

std::string mp4_bytes(std::string_view rest) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, which a plain C string would end at. The first four bytes
  // give the box length, 0x18 or 24: 4 for the length itself, 12 for the next literal and 8 for
  // "isomavc1". The literals are split because the f of "ftyp" is a hex digit and would be read as
  // part of \x18.
  return "\0\0\0\x18"s + "ftypisom\0\0\x02\0"s + "isomavc1"s + std::string(rest);
}

BuiltItem Fixture::item(const std::string& title, const std::string& kind,
                        const std::string& status, const std::vector<FileSpec>& files,
                        const std::string& published_at) {
  BuiltItem out;
  records::Item item;
  item.id = out.item_id = crypto::random_id();
  item.title = title;
  item.kind = kind;
  item.status = status;
  item.created_at = item.updated_at = "2025-01-01T00:00:00.000Z";
  // For any other status the published_at argument is ignored, here and on the version.
  if (status == "published") item.published_at = published_at;
  records::Version v;
  v.id = out.version_id = crypto::random_id();
  v.item_id = item.id;
  v.version_no = 1;
  v.changelog = "First version.";
  v.created_at = "2025-01-01T00:00:00.000Z";
  v.made_current = true;
  if (status == "published") v.published_at = published_at;
  item.current_version_id = v.id;
  const std::string ws = stores_.catalogue->workspace_id();
  stores_.batch([&] {
    // The item row already names its current version, whose row follows directly after it.
    stores_.catalogue->insert_item(item);
    stores_.catalogue->insert_version(v);
    for (const auto& f : files) {
      records::Artifact a;
      a.id = crypto::random_id();
      a.item_id = item.id;
      a.version_id = v.id;
      a.role = f.role;
      a.filename = f.role + ".bin";
      a.mime = f.mime;
      a.size_bytes = static_cast<std::int64_t>(f.bytes.size());
      a.checksum_sha256 = crypto::sha256_hex(f.bytes);
      a.duration_ms = f.duration_ms;
      a.width = f.width;
      a.height = f.height;
      a.page_count = f.page_count;
      a.state = f.state;
      a.opened = f.opened;
      a.storage_key = store::object_key(ws, item.id, v.id, a.id);
      a.created_at = f.created_at;
      // In other states the row still carries a storage key, but no object is written under it.
      if (f.state == "ready" || f.state == "uploaded") {
        auto w = media_->begin_upload(a.id);
        w->write(f.bytes.data(), f.bytes.size());
        w->commit(a.storage_key);
      }
      stores_.catalogue->insert_artifact(a);
      // emplace leaves an existing entry alone, so a repeated role keeps its first id while the
      // later artifacts are still inserted.
      out.artifact_ids.emplace(f.role, a.id);
    }
  });
  return out;
}

std::string Fixture::sparse_artifact(const BuiltItem& built, const std::string& role,
                                     std::uint64_t size) {
  records::Artifact a;
  a.id = crypto::random_id();
  a.item_id = built.item_id;
  a.version_id = built.version_id;
  a.role = role;
  a.filename = "large.mp4";
  a.mime = "video/mp4";
  a.size_bytes = static_cast<std::int64_t>(size);
  a.checksum_sha256 = std::string(64, '0');
  a.state = "ready";
  a.opened = true;
  a.storage_key =
      store::object_key(stores_.catalogue->workspace_id(), built.item_id, built.version_id, a.id);
  a.created_at = "2025-01-02T00:00:00.000Z";
  // The object is created at its final path without going through begin_upload(), so this needs a
  // store with local paths, and the parent folders have to be made here.
  const auto path = *media_->local_path(a.storage_key);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // ftruncate stretches the empty file to its full length without writing data, so even a very
  // large size takes next to no disk space where the file system supports holes.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("no sparse file");
  ::close(fd);
  stores_.catalogue->insert_artifact(a);
  return a.id;
}

}  // namespace testing_support
