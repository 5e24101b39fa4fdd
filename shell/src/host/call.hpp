#pragma once
// One application command from a page, and its one answer: a JSON value, or
// one error sentence. The bridge makes the call; the command registry answers it.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace host {

struct Answer {
  bool ok = true;
  nlohmann::json value;  // when ok
  std::string error;     // when not ok

  static Answer of(nlohmann::json value) { return {true, std::move(value), {}}; }
  static Answer failure(std::string error) { return {false, nullptr, std::move(error)}; }
};

// Answers the page that sent a call. May be called from any thread; only the
// first call counts.
using Respond = std::function<void(Answer)>;

struct Call {
  std::string name;
  nlohmann::json args;  // the command's keyed arguments
  Respond respond;
  std::string window = {};  // the label of the sending window
};

}  // namespace host
