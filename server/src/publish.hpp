#pragma once
// Publishing a build: the image is copied under a versioned name and checked, and only
// then is the platform's manifest (latest-macos.json, latest-linux.json) replaced
// (atomically), so no laptop ever reads a manifest naming a missing or half-copied image.
// A macOS build is a disk image, a Linux build a Debian package, each known by its bytes;
// neither platform's manifest ever names another kind of file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace publish {

struct Published {
  std::string path;  // "/downloads/{name}"
  std::string sha256;
  std::uint64_t bytes;
  std::string kept;                  // the platform's build served before, when another
  std::vector<std::string> removed;  // the platform's older builds, now deleted
};

// The platforms a build is published for: "macos" and "linux".
struct Platform {
  std::string name;           // as given to publish-build
  std::string manifest_name;  // "latest-{name}.json"
  std::string extension;      // the build's file extension, with its dot
};
// Throws std::runtime_error naming the platforms when `name` is none of them.
Platform platform_named(const std::string& name);

// `image` is the build's file, or "-" for standard input; its bytes must be the platform's
// kind of file. The platform's build served until now stays in the folder (a laptop may be
// downloading it); its older ones are deleted. Run as root, it refuses a downloads folder of
// another user's.
Published publish_build(const std::string& downloads_dir, const std::string& image,
                        const std::string& version, const std::optional<std::string>& notes,
                        const Platform& platform);

}  // namespace publish
