#pragma once
// A stand-in for a macOS disk image: any content followed by the 512-byte trailer that
// ends every .dmg ("koly", version 4, the trailer's own size), which is all a server on
// Linux can tell a disk image by. What the demo catalogue publishes as its Mac build.
#include <string>

namespace seed {

inline std::string disk_image_bytes(std::string content) {
  std::string trailer(512, '\0');
  trailer.replace(0, 4, "koly");
  trailer[7] = 4;                             // version, big-endian
  trailer[10] = static_cast<char>(512 >> 8);  // the trailer's size, big-endian
  content += trailer;
  return content;
}

}  // namespace seed
