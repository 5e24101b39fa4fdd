#pragma once
// Request rules: the shared package's JSON Schemas (valijson), its message table, its
// defaults, and the checks that no schema can express (e-mail, password policy).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/rules.hpp"

namespace validation {

struct Detail {
  std::string path;  // dotted: "events.17.dwellMs"
  std::string message;
};

struct Result {
  std::vector<Detail> details;  // empty when the body keeps every rule
  nlohmann::json body;          // the body with the defaults filled in
};

// `request` is the request's name in the shared table ("sign-in", "events", ...). `owner`
// adds owner rules to a password check whose owner the body does not carry.
Result check(std::string_view request, const nlohmann::json& body,
             const std::optional<rules::PasswordOwner>& owner = std::nullopt);

// Names of the requests the shared table describes (tests use it).
std::vector<std::string> request_names();

}  // namespace validation
