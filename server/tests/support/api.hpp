#pragma once
// JSON calls on a running server, for the tests of the studio, team and facet routes.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/server_process.hpp"

namespace testing_support {

struct Answer {
  int status = 0;       // 0: no answer at all
  nlohmann::json body;  // null when the body is empty or not JSON
  std::string raw;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// One request with a bearer token (none when empty) and an optional JSON body.
Answer call(const ServerProcess& server, const std::string& method, const std::string& path,
            const std::string& token, const std::optional<nlohmann::json>& body = std::nullopt);

// What the server said to one request, as an Answer.
Answer answer_of(const httplib::Result& res);

// The path and query of an absolute address the server handed out.
std::string path_of(const std::string& url);

}  // namespace testing_support
