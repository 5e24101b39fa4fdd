#pragma once
// The shared package's JSON rule files, compiled into the server.
#include <optional>
#include <string_view>
#include <vector>

namespace shared_data {

struct File {
  std::string_view path;  // inside packages/shared, e.g. "schemas/login.json"
  std::string_view content;
};

const std::vector<File>& files();

inline std::optional<std::string_view> find(std::string_view path) {
  for (const auto& f : files()) {
    if (f.path == path) return f.content;
  }
  return std::nullopt;
}

}  // namespace shared_data
