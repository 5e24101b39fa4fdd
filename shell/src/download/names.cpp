/*
 * Turns ids into file names and checks that a path names an entry directly in a given folder. The
 * three ids are cleaned one by one and joined into a stem, and the blob, partial and cover paths
 * differ only in their suffix, so one artifact's files lie side by side. It works on text alone
 * and does not touch the disk.
 */
#include "download/names.hpp"

namespace download {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Length of the valid UTF-8 character at the start of `s`, or 1 for a byte
// that starts none.
size_t character_length(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  // The leading bits give the length: 0xE2 shifted right by 4 is 0xE, so three bytes. A
  // continuation byte such as 0xA9 gives 0. The caller must pass a non-empty view.
  size_t len = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  // Also covers a character cut off by the end of the text.
  if (len == 0 || len > s.size()) return 1;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return len;
}

std::filesystem::path strip_trailing_separator(std::filesystem::path p) {
  p = p.lexically_normal();
  // "/a/b/" has an empty file name and becomes "/a/b"; the root has no relative part and stays as
  // it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

std::string sanitize_component(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  while (!id.empty()) {
    size_t len = character_length(id);
    // Each replaced character gives one dash, however many bytes it has: "é/1" becomes "--1". Dots
    // and slashes are replaced too, so an id cannot add a folder level.
    out += len == 1 && kept(static_cast<unsigned char>(id[0])) ? id[0] : '-';
    id.remove_prefix(len);
  }
  return out;
}

std::string blob_stem(std::string_view item_id, std::string_view version_id,
                      std::string_view artifact_id) {
  return sanitize_component(item_id) + "-" + sanitize_component(version_id) + "-" +
         sanitize_component(artifact_id);
}

std::filesystem::path blob_path(const std::filesystem::path& blobs_dir, std::string_view item_id,
                                std::string_view version_id, std::string_view artifact_id) {
  return blobs_dir / (blob_stem(item_id, version_id, artifact_id) + ".bin");
}

std::filesystem::path part_path(const std::filesystem::path& blobs_dir, std::string_view item_id,
                                std::string_view version_id, std::string_view artifact_id) {
  return blobs_dir / (blob_stem(item_id, version_id, artifact_id) + ".part");
}

std::filesystem::path cover_path(const std::filesystem::path& blobs_dir, std::string_view item_id,
                                 std::string_view version_id, std::string_view artifact_id) {
  return blobs_dir / (blob_stem(item_id, version_id, artifact_id) + ".thumb.jpg");
}

// Answers the normalised path, or an empty path as refusal. For the folder "/d/blobs/",
// "/d/blobs/x/../a.bin" gives "/d/blobs/a.bin", while "/d/blobs/x/a.bin" is refused.
std::filesystem::path entry_directly_inside(const std::filesystem::path& dir,
                                            const std::filesystem::path& candidate) {
  if (!candidate.is_absolute() || !dir.is_absolute()) return {};
  auto normal = candidate.lexically_normal();
  auto name = normal.filename();
  // A candidate ending in a separator has no file name and is refused here.
  if (name.empty() || name == "." || name == "..") return {};
  // The normalised parent carries no trailing separator, so the folder must lose its own before
  // the comparison.
  if (normal.parent_path() != strip_trailing_separator(dir)) return {};
  return normal;
}

}  // namespace download
