#pragma once
// The shell's local side, made once when the loop is ready: the local data
// folder, its blobs folder, presenter.db and the ShellState the commands share.
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "lib/shell_state.hpp"

namespace local_state {

// A failure to make the local side; its text is the whole line written before
// the process ends with status 101.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $XDG_DATA_HOME/{identifier}, else $HOME/.local/share/{identifier}.
std::filesystem::path data_dir();

// The folder of the stored files inside a data folder.
std::filesystem::path blobs_dir(const std::filesystem::path& data_dir);

// Makes the data folder and its blobs folder where they are missing, each
// 0700 (the data folder's missing parents as the system makes them).
void make_folders(const std::filesystem::path& data_dir);

// Makes the folders, opens presenter.db, makes the folder private (everything
// an earlier version left open to other accounts included) and builds the
// shell state.
std::unique_ptr<shell::ShellState> open(const std::filesystem::path& data_dir);

}  // namespace local_state
