#pragma once
// File names in the blobs folder. Every file of an artifact is named from its
// sanitized item, version and artifact ids joined by "-", so an item's files
// all begin with "{item}-".
#include <filesystem>
#include <string>
#include <string_view>

namespace download {

// Keeps ASCII letters, digits, "-" and "_"; every other character (a UTF-8
// character, not a byte; a byte that starts no valid character counts as one)
// becomes one "-".
std::string sanitize_component(std::string_view id);

// "{item}-{version}-{artifact}" without extension.
std::string blob_stem(std::string_view item_id, std::string_view version_id,
                      std::string_view artifact_id);

// The stored file: "{stem}.bin" in the blobs folder.
std::filesystem::path blob_path(const std::filesystem::path& blobs_dir, std::string_view item_id,
                                std::string_view version_id, std::string_view artifact_id);
// The partial file beside it: "{stem}.part".
std::filesystem::path part_path(const std::filesystem::path& blobs_dir, std::string_view item_id,
                                std::string_view version_id, std::string_view artifact_id);
// The cover beside it: "{stem}.thumb.jpg".
std::filesystem::path cover_path(const std::filesystem::path& blobs_dir, std::string_view item_id,
                                 std::string_view version_id, std::string_view artifact_id);

// The path with "." and ".." resolved lexically when it names an entry directly
// inside `dir` (which is itself compared lexically); empty otherwise. No file
// system access, so a symbolic link on the way cannot lead the answer outside.
std::filesystem::path entry_directly_inside(const std::filesystem::path& dir,
                                            const std::filesystem::path& candidate);

}  // namespace download
