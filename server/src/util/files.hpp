#pragma once
#include <cstddef>
#include <string>

namespace files {

// Why a file operation failed, for an operator: "the data folder is read-only", "the
// disk is full", ... `role` names the folder the operation was in ("the data folder").
std::string failure_cause(int err, const std::string& role);

// Flushes a folder's entries to disk, so that a file renamed into it stays there after a
// power cut. False (errno set) when the folder cannot be opened or flushed.
bool sync_folder(const std::string& path);

// Creates `path` and any missing parents, each folder made here its owner's alone (0700).
// False (errno set) when one cannot be made.
bool make_private_folders(const std::string& path);

// Writes all `size` bytes to `fd`, going on after a signal. False (errno set) on a failure.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace files
