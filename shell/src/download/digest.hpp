#pragma once
// SHA-256 as lower-case hex, through OpenSSL (which uses the CPU's SHA instructions).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace download {

std::string sha256_bytes(std::span<const uint8_t> bytes);

// Reads the file from its first byte in 256 KiB pieces. Throws DownloadError (Io).
std::string sha256_file(const std::filesystem::path& path);

// The digest of a file that is still being appended to, read from the file by
// a thread of its own as it grows, so that hashing overlaps the transfer.
// Reads only below the length announced by `advance` until `finish`, which
// reads on to the end of the file and answers the digest of all of it.
class FileDigest {
 public:
  explicit FileDigest(std::filesystem::path path);
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // The file now holds at least `length` bytes.
  void advance(uint64_t length);
  // Throws DownloadError (Io) when the file could not be read.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The sha256_hex command's argument: {"data": [byte, ...]}.
struct HashPayload {
  std::vector<uint8_t> data;

  // Throws std::invalid_argument naming the fault when `data` is missing or
  // holds something that is not a byte.
  static HashPayload from_json(const nlohmann::json& value);
};

}  // namespace download
