/*
 * Sends one JSON request through a client made for that call and folds the outcome into an Answer,
 * so tests read plain values instead of a transport result. The method name picks the client call
 * in call(), and answer_of() reduces what comes back, including a request that got no answer.
 */
#include "support/api.hpp"

namespace testing_support {

Answer call(const ServerProcess& server, const std::string& method, const std::string& path,
            const std::string& token, const std::optional<nlohmann::json>& body) {
  auto c = server.client();
  httplib::Headers headers = token.empty() ? httplib::Headers{} : bearer(token);
  const std::string text = body ? body->dump() : std::string();
  const char* type = "application/json";
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return c.Get(path.c_str(), headers);
    if (method == "POST") return c.Post(path.c_str(), headers, text, type);
    if (method == "PATCH") return c.Patch(path.c_str(), headers, text, type);
    if (method == "PUT") return c.Put(path.c_str(), headers, text, type);
    // Any method not named above is sent as a DELETE, with a body only when one was given.
    if (body) return c.Delete(path.c_str(), headers, text, type);
    return c.Delete(path.c_str(), headers);
  };
  return answer_of(send());
}

Answer answer_of(const httplib::Result& res) {
  Answer a;
  if (!res) return a;
  a.status = res->status;
  a.raw = res->body;
  if (!a.raw.empty()) {
    // Parsing without exceptions marks bad JSON as discarded.
    a.body = nlohmann::json::parse(a.raw, nullptr, false);
    if (a.body.is_discarded()) a.body = nullptr;
  }
  return a;
}

std::string path_of(const std::string& url) {
  const auto at = url.find("/media/");
  return at == std::string::npos ? url : url.substr(at);
}

}  // namespace testing_support
