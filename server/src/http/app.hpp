#pragma once
// The HTTP face of the catalogue: routing by method and path pattern, access classes,
// CORS, JSON refusals, body limits and one log line per request.
#include <httplib.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.hpp"
#include "http/connection.hpp"
#include "rules/validator.hpp"

namespace http {

using Json = nlohmann::json;

// Who may call a route.
enum class Access {
  kPublic,     // P: no token; an authorization header is ignored
  kSignedIn,   // S: any valid session, must-change allowed
  kRep,        // R: any role, not on an administrator-set password
  kAdmin,      // M: admin or super admin, not must-change
  kSignedUrl,  // G: authorised by the signature in the address
};

// A refusal carried up to the router: {error, details?} with a status.
struct Refusal {
  int status;
  std::string error;
  std::vector<validation::Detail> details;
  std::vector<std::pair<std::string, std::string>> headers;
};

Refusal field_refusal(int status, std::vector<validation::Detail> details);

class Context {
 public:
  Context(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader)
      : req(req), res(res), reader_(reader) {}

  const httplib::Request& req;
  httplib::Response& res;
  std::map<std::string, std::string> params;  // from the path pattern
  std::optional<records::Session> session;    // set for S, R and M routes

  // The JSON body (at most 1 MiB; 413 beyond, 400 when it is not JSON or is nested
  // deeper than kJsonDepth).
  Json& body();
  // The body checked against the named request rules; refuses with 400 and details.
  Json validated(std::string_view request,
                 const std::optional<rules::PasswordOwner>& owner = std::nullopt);
  void json(int status, const Json& value);
  // Sends already-serialised JSON, compressed when the client accepts gzip.
  void json_text(int status, std::string text, const std::string* gzipped = nullptr);

  const records::User& user() const { return *session->user; }
  const records::Device& device() const { return session->device; }

 private:
  const httplib::ContentReader* reader_;
  std::optional<Json> body_;
};

using Handler = std::function<void(Context&)>;

// What a streaming route takes its body with, piece by piece as the pieces arrive (an
// upload): no worker waits for the next one.
class BodyReceiver {
 public:
  // Unless end() kept it, nothing of the body is kept.
  virtual ~BodyReceiver() = default;
  virtual void write(const char* data, std::size_t size) = 0;
  // The body is over: whole when `refusal` is 0, else refused with that status (400: cut
  // short or badly framed; 413: larger than the route takes). Answers through `ctx` (its
  // path parameters are set again), or throws a Refusal.
  virtual void end(Context& ctx, int refusal) = 0;
};
// Checks a request before any of its body is read or asked for (throwing a Refusal), and
// answers what takes the body.
using Opener = std::function<std::unique_ptr<BodyReceiver>(Context&)>;
// Checks a bearer token and answers the session, or throws the 401 Refusal.
using Authenticator = std::function<records::Session(Context&)>;

class App {
 public:
  App(Authenticator auth, std::string cors_origin);
  void route(const std::string& method, const std::string& pattern, Access access, Handler h);
  // A route that takes its body as it arrives, up to `largest` bytes, instead of whole
  // before it runs.
  void streaming_route(const std::string& method, const std::string& pattern, Access access,
                       std::uint64_t largest, Opener open);
  // Installs the catch-all handlers on a server.
  void install(Server& server);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Access access;
    Handler handler;
    Opener open;                 // a streaming route's, instead of a handler
    std::uint64_t streamed = 0;  // the largest body it takes as it arrives
  };
  class Streamed;
  // The route for a request, and its path parameters; null when none takes it, with the
  // methods the path takes in `allow`.
  const Route* find(const httplib::Request& req, std::map<std::string, std::string>& params,
                    std::string& allow) const;
  // Answers the request; with `run` false, only refuses it (true when nothing refused it).
  // A streaming route's request, let in, is given `sink` to take its body instead.
  bool dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader, bool run = true,
                std::unique_ptr<BodySink>* sink = nullptr);
  void check_access(Context& ctx, Access access);
  bool cors_path(const std::string& path) const;

  Authenticator auth_;
  std::string cors_origin_;
  std::vector<Route> routes_;
};

// No request the contract defines nests deeper than this; nothing recurses over a
// deeper body, because it is refused before it is parsed.
inline constexpr int kJsonDepth = 64;

// gzip-compresses bytes (for cached answers).
std::string gzip(const std::string& data);

// Access to the request id and start time of the request this thread is serving (log lines).
const std::string& current_request_id();

// Appends a field of the request log taken from the client (method, path, address) so that it
// reads as one field: spaces, control characters, quotes, backslashes and bytes outside
// printable ASCII are written as \xHH.
void logged_field(std::string& line, std::string_view field);

}  // namespace http
