#pragma once
// Start-up of the local side: the data folder, presenter.db and ShellState.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "lib/shell_state.hpp"

namespace setup {

// A start-up failure; its text is the whole line written before exiting with 101.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $XDG_DATA_HOME/{identifier}, else $HOME/.local/share/{identifier}.
std::filesystem::path local_data_dir();

// Makes the folders, opens presenter.db and builds the shell state.
std::unique_ptr<shell::ShellState> open_local_state(const std::filesystem::path& data_dir);

// Writes "{message}" to standard error and ends the process with status 101.
[[noreturn]] void fail_start(const std::string& message);

}  // namespace setup
