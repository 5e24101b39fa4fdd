#pragma once
// The data folder before the stores open it: folders made private, the catalogue's files
// kept to their owner, an empty catalogue file beside stored media refused, and every
// failure named by its path and its cause.
#include <stdexcept>
#include <string>

#include "settings.hpp"

namespace cli {

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The data folder's file that a restore writes before it replaces anything and removes once
// all is in place: while it is there, a restore was cut short, and the server does not start.
inline constexpr const char* kRestoreMarker = "restore-unfinished";

// Creates `path` and its parents when missing; a folder made here is its owner's alone. With
// `data_dir`, a folder another user's names how to mend the data folder.
void make_private_folder(const std::string& path, const std::string& role,
                         const std::string& data_dir = "");

struct DataFolder {
  bool new_catalogue;  // no catalogue was there: opening it makes a new one
};

// Creates the data, media, work and downloads folders (tightening them to their owner),
// refuses files of the catalogue or the signing key this user may not use, removes the partial
// files of uploads a kill interrupted, refuses a zero-length catalogue file beside stored media
// objects, and tightens the catalogue's files to mode 0600 and the secrets folder to 0700.
DataFolder prepare_data_folder(const settings::Settings& s);

// A lock on the data folder, held for as long as this lives: shared by every server that
// serves the folder, exclusive while a restore replaces what is in it. The kernel drops it
// when its holder ends, however it ends.
class DataFolderLock {
 public:
  enum class Kind { serving, restoring };
  // False from held() when another holds it in a way that excludes this kind.
  DataFolderLock(const std::string& data_dir, Kind kind);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Why a file operation failed, for an operator: "the data folder is read-only", "the
// disk is full", ... `role` names the folder ("the data folder").
std::string cause_of(int err, const std::string& role);

// Rethrows an exception from opening the catalogue as a StartupError naming its path.
[[noreturn]] void catalogue_failure(const std::string& path);

}  // namespace cli
