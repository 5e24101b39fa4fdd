#pragma once
// A small, valid Debian package made in memory: what the demo catalogue
// publishes as its newer Linux build, so that the update channel has a real
// package to offer and hand to the desktop's installer without a packaging
// tool at seed time. Members are uncompressed, which dpkg accepts.
#include <map>
#include <string>

namespace seed {

struct DebianPackage {
  std::string name;
  std::string version;
  std::string architecture = "all";
  std::string maintainer;
  std::string summary;                       // the description's first line
  std::string description;                   // the long description, one paragraph
  std::map<std::string, std::string> files;  // absolute path -> content, mode 0644
};

// The .deb file's bytes.
std::string debian_package_bytes(const DebianPackage& package);

}  // namespace seed
