#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the test ends.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.hpp"

namespace testing_support {

// One kind of private test folder for every shell test.
using TempDir = support::Scratch;

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of `p` itself (a link's own, not its target's).
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The usual umask of a desktop session, which lets every account read what a
// program makes, for the test's length.
class ReadableByOthersUmask {
 public:
  ReadableByOthersUmask() : saved_(::umask(022)) {}
  ~ReadableByOthersUmask() { ::umask(saved_); }
  ReadableByOthersUmask(const ReadableByOthersUmask&) = delete;
  ReadableByOthersUmask& operator=(const ReadableByOthersUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace testing_support
