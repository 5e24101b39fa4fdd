#pragma once
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace testing_support {

// A file of shared cases that the interface's tests run too.
inline nlohmann::json vectors(const std::string& name) {
  std::ifstream in(std::string(SHARED_VECTORS_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing shared vectors " + name);
  return nlohmann::json::parse(in);
}

}  // namespace testing_support
