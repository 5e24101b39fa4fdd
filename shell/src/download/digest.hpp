#pragma once
// SHA-256 as lower-case hex, through OpenSSL (which uses the CPU's SHA instructions).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace download {

std::string sha256_bytes(std::span<const uint8_t> bytes);

// Reads the file from its first byte in 256 KiB pieces. Throws DownloadError (Io).
std::string sha256_file(const std::filesystem::path& path);

// The body of the sha256_hex command: `payload` is {"data": [byte, ...]}.
// Throws std::invalid_argument with the reader's text when `data` is missing
// or holds something that is not a byte.
std::string sha256_hex(const nlohmann::json& payload);

}  // namespace download
