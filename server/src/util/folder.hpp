#pragma once
// A folder held open by descriptor: every name is taken relative to it and no symbolic link
// is followed, so that whoever else writes in the folder cannot send an operation elsewhere.
// Meeting a link is refused with a sentence that names it.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace files {

class LinkMet : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Folder {
 public:
  // The folder at `path`, as an administrator gave it (links on the way to it are theirs).
  static Folder open(const std::string& path);
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string path_of(const std::string& name) const;

  // What is at `name`, the link itself for a link; nothing when there is nothing.
  std::optional<struct stat> stat(const std::string& name) const;
  std::optional<struct stat> stat_self() const;
  // As stat(), but a link there is refused.
  std::optional<struct stat> stat_no_link(const std::string& name) const;

  // The same folder, opened again.
  Folder reopen() const;
  // The folder at `name`; a link or a file there is refused.
  Folder sub(const std::string& name) const;
  // The folder at `name`, made (mode 0700) when missing.
  Folder make_sub(const std::string& name) const;
  // Makes a new folder at `name`: false when something (a link included) is there already.
  bool make_new_sub(const std::string& name) const;

  // A descriptor to read the regular file at `name`; a link or anything else is refused.
  int open_read(const std::string& name) const;
  // A new file at `name` (mode 0600) to write; refused when anything is there.
  int create(const std::string& name) const;

  // The names it holds, "." and ".." left out.
  std::vector<std::string> names() const;

  // Renames `name` to `to_name` in `to`. With `replace` false, nothing already there is
  // replaced: false (errno EEXIST) then, and on any other failure (errno set).
  bool rename(const std::string& name, const Folder& to, const std::string& to_name,
              bool replace) const;
  // Removes the entry at `name`, a folder with all it holds; links are removed, never followed.
  void remove_tree(const std::string& name) const;
  // Files and bytes under `name` (links counted as nothing).
  struct Size {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };
  Size size_of(const std::string& name) const;

  bool sync() const;

 private:
  Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  [[noreturn]] void refuse_link(const std::string& name) const;
  int fd_ = -1;
  std::string path_;
};

}  // namespace files
