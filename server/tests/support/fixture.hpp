#pragma once
// Builds small catalogues straight through the stores, for tests that need exact rows.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/media_store.hpp"
#include "store/stores.hpp"

namespace testing_support {

struct FileSpec {
  std::string role;
  std::string bytes;  // stored as the object's content
  std::string mime = "application/octet-stream";
  std::optional<std::int64_t> duration_ms{}, width{}, height{}, page_count{};
  std::string state = "ready";
  std::string created_at = "2025-01-01T00:00:00.000Z";
  // Read through by the server, as every file it hands out is.
  bool opened = true;
};

struct BuiltItem {
  std::string item_id;
  std::string version_id;
  std::map<std::string, std::string> artifact_ids;  // by role (the first of each)
};

// Bytes that begin as an MP4 file does (its ftyp box), then `rest`: enough for the server's
// reading of a master's first bytes, though no player could play them.
std::string mp4_bytes(std::string_view rest);

class Fixture {
 public:
  explicit Fixture(const std::filesystem::path& data);
  store::Stores& stores() { return stores_; }
  store::AccountStore& accounts() { return *stores_.accounts; }
  store::CatalogueStore& catalogue() { return *stores_.catalogue; }
  store::TelemetryStore& telemetry() { return *stores_.telemetry; }
  store::DerivationStore& derivations() { return *stores_.derivations; }
  store::MediaStore& media() { return *media_; }

  std::string user(const std::string& role, const std::string& email, const std::string& name,
                   const std::string& password, bool must_change = false, bool active = true);
  BuiltItem item(const std::string& title, const std::string& kind, const std::string& status,
                 const std::vector<FileSpec>& files,
                 const std::string& published_at = "2025-03-01T00:00:00.000Z");
  // An artifact whose stored object is a sparse file of `size` bytes.
  std::string sparse_artifact(const BuiltItem& item, const std::string& role, std::uint64_t size);

 private:
  std::filesystem::path data_;
  store::Stores stores_;
  std::unique_ptr<store::MediaStore> media_;
};

}  // namespace testing_support
