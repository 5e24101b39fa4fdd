#pragma once
// Publishing a build: the image is copied under a versioned name and checked, and only
// then is latest-macos.json replaced (atomically), so no laptop ever reads a manifest
// naming a missing or half-copied image.
#include <cstdint>
#include <optional>
#include <string>

namespace publish {

struct Published {
  std::string path;  // "/downloads/{name}"
  std::string sha256;
  std::uint64_t bytes;
};

Published publish_build(const std::string& downloads_dir, const std::string& image,
                        const std::string& version, const std::optional<std::string>& notes);

}  // namespace publish
