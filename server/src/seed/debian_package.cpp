/*
 * Builds a .deb in memory as an ar archive of three members: the format version, a tar with the
 * control text, and a tar with the files. The tar and ar helpers append to one growing string, so
 * call order is byte order. A fixed time and sorted containers make equal input give equal bytes.
 */
#include "seed/debian_package.hpp"

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace seed {
namespace {

// A fixed date, so that the same package is the same bytes (and digest).
constexpr long kMtime = 1700000000;

std::string octal(unsigned long value, std::size_t width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lo", static_cast<int>(width), value);
  return buf;
}

// Writes no terminator and checks no length: text must fit its field, whose remainder keeps the
// NULs or spaces set beforehand.
void put(char* field, const std::string& text) { std::memcpy(field, text.data(), text.size()); }

// One ustar entry: a folder when `folder`, else a file holding `content`.
void tar_entry(std::string& out, const std::string& name, bool folder, const std::string& content) {
  if (name.size() >= 100) throw std::runtime_error("a package path is too long: " + name);
  char h[512] = {};
  put(h, name);
  put(h + 100, octal(folder ? 0755 : 0644, 7));
  put(h + 108, octal(0, 7));
  put(h + 116, octal(0, 7));
  put(h + 124, octal(folder ? 0 : content.size(), 11));
  put(h + 136, octal(kMtime, 11));
  // The checksum is summed with its own field full of spaces; afterwards six digits and a NUL
  // replace seven of the eight.
  std::memset(h + 148, ' ', 8);
  h[156] = folder ? '5' : '0';
  put(h + 257, std::string("ustar\0", 6));
  put(h + 263, "00");
  put(h + 265, "root");
  put(h + 297, "root");
  unsigned long sum = 0;
  for (unsigned char c : h) sum += c;
  put(h + 148, octal(sum, 6));
  h[154] = '\0';
  out.append(h, sizeof h);
  if (folder) return;
  out += content;
  // Pads to a 512-byte block: 700 bytes get 324 more, while 1024 or none get nothing, thanks to
  // the outer modulo.
  out.append((512 - content.size() % 512) % 512, '\0');
}

// A tar of the files under "./", with every folder above them listed first.
std::string tar_of(const std::map<std::string, std::string>& files) {
  std::set<std::string> folders{"./"};
  for (const auto& [path, content] : files) {
    // Starting at 1 skips the leading slash: /usr/bin/x adds ./usr/ and ./usr/bin/, which the set
    // sorts parent first.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      folders.insert("." + path.substr(0, at + 1));
  }
  std::string out;
  for (const auto& folder : folders) tar_entry(out, folder, true, "");
  for (const auto& [path, content] : files) tar_entry(out, "." + path, false, content);
  out.append(1024, '\0');
  return out;
}

void ar_member(std::string& out, const std::string& name, const std::string& content) {
  char h[60];
  std::memset(h, ' ', sizeof h);
  put(h, name);
  put(h + 16, std::to_string(kMtime));
  put(h + 28, "0");
  put(h + 34, "0");
  put(h + 40, "100644");
  put(h + 48, std::to_string(content.size()));
  put(h + 58, "`\n");
  out.append(h, sizeof h);
  out += content;
  // ar members start at even offsets; the size field leaves this pad byte out.
  if (content.size() % 2) out += '\n';
}

}  // namespace

std::string debian_package_bytes(const DebianPackage& p) {
  std::size_t bytes = 0;
  for (const auto& [path, content] : p.files) bytes += content.size();
  // Installed-Size counts KiB, rounded up: 1025 bytes give 2.
  const std::string control =
      "Package: " + p.name + "\nVersion: " + p.version + "\nArchitecture: " + p.architecture +
      "\nMaintainer: " + p.maintainer +
      "\nInstalled-Size: " + std::to_string((bytes + 1023) / 1024) + "\nSection: misc" +
      "\nPriority: optional\nDescription: " + p.summary + "\n " + p.description + "\n";
  std::string out = "!<arch>\n";
  ar_member(out, "debian-binary", "2.0\n");
  ar_member(out, "control.tar", tar_of({{"/control", control}}));
  ar_member(out, "data.tar", tar_of(p.files));
  return out;
}

}  // namespace seed
