#pragma once
// Publishing a build: the image is copied under a versioned name and checked, and only
// then is the platform's manifest (latest-macos.json, latest-linux.json) replaced
// (atomically), so no laptop ever reads a manifest naming a missing or half-copied image.
// A macOS build is a disk image, a Linux build a Debian package; neither platform's
// manifest ever names the other's kind of file.
#include <cstdint>
#include <optional>
#include <string>

namespace publish {

struct Published {
  std::string path;  // "/downloads/{name}"
  std::string sha256;
  std::uint64_t bytes;
};

// The platforms a build is published for: "macos" and "linux".
struct Platform {
  std::string name;           // as given to publish-build
  std::string manifest_name;  // "latest-{name}.json"
  std::string extension;      // the build's file extension, with its dot
};
// Throws std::runtime_error naming the platforms when `name` is none of them.
Platform platform_named(const std::string& name);

// `image` is the build's file, or "-" for standard input (its kind then the platform's).
// Run as root, it refuses a downloads folder of another user's.
Published publish_build(const std::string& downloads_dir, const std::string& image,
                        const std::string& version, const std::optional<std::string>& notes,
                        const Platform& platform = platform_named("macos"));

}  // namespace publish
