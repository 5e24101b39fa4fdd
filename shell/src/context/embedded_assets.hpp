#pragma once
// The interface's build output, compressed at build time (see tools/embed_assets.cpp).
#include <cstddef>

namespace embedded {

struct File {
  const char* path;  // key from the build output's root, e.g. "/index.html"
  const unsigned char* brotli;
  size_t brotli_size;
  size_t size;  // decompressed
};

extern const File FILES[];
extern const size_t FILE_COUNT;
// Each script's SHA-256 as a policy hash source, sorted.
extern const char* const SCRIPT_HASHES[];
extern const size_t SCRIPT_HASH_COUNT;

}  // namespace embedded
