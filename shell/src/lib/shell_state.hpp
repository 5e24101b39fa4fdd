#pragma once
// The native state the commands share, made once when the loop is ready.
#include <filesystem>
#include <memory>

#include "download/cancel_set.hpp"
#include "store/store.hpp"

namespace shell {

struct ShellState {
  std::unique_ptr<store::Store> store;
  std::filesystem::path blobs_dir;
  download::CancelSet cancel_set;
};

}  // namespace shell
