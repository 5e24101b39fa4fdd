#include "http/app.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace http {
namespace {

constexpr std::size_t kJsonLimit = 1 << 20;
constexpr const char* kInternal =
    "The console hit an internal error. Try again; if it keeps happening, tell an administrator.";

struct RequestStamp {
  std::string id;
  std::chrono::steady_clock::time_point start;
};
thread_local RequestStamp t_stamp;

}  // namespace

void logged_field(std::string& line, std::string_view field) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : field) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte > 0x20 && byte < 0x7f && ch != '"' && ch != '\\') {
      line += ch;
      continue;
    }
    line += "\\x";
    line += kHex[byte >> 4];
    line += kHex[byte & 0xf];
  }
}

namespace {

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;                                // paths begin with "/"
  if (path.empty() || path[0] != '/') return {"\x01"};  // matches nothing
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// An id that ties a request's log line to its answer. It needs to be unique, not secret:
// a generator per thread, seeded once, spares a system call per request.
std::string request_id() {
  thread_local std::mt19937_64 bits{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id(12, '0');
  std::uint64_t a = bits(), b = bits();
  for (std::size_t i = 0; i < 6; ++i, a /= 36, b /= 36) {
    id[i] = kDigits[a % 36];
    id[6 + i] = kDigits[b % 36];
  }
  return id;
}

// The path's segments as sent, each decoded on its own: an encoded "/" stays inside its
// segment (an id that holds one is an id the route refuses, not another address).
std::vector<std::string> request_segments(const httplib::Request& req) {
  const std::string raw = req.target.substr(0, req.target.find('?'));
  auto segments = split(raw);
  for (auto& s : segments) {
    if (s.find('%') != std::string::npos) s = httplib::detail::decode_url(s, false);
  }
  return segments;
}

// Whether JSON text opens more than `limit` arrays and objects inside one another. One
// pass, no recursion, so any body can be measured.
bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The sentence for a refusal that the HTTP library made before any route saw the request.
const char* sentence_for(int status) {
  switch (status) {
    case 400:
      return "The request could not be read.";
    case 408:
      return "The request took too long to arrive.";
    case 413:
      return "The request body is larger than 1 MiB.";
    case 414:
      return "The address is too long.";
    case 415:
      return "The request body is sent in an encoding this server does not read.";
    case 429:
      return "Too many connections from your address at once. Try again in a moment.";
    case 431:
      return "The request headers are too large.";
    case 503:
      return "The server is taking in as many uploads as it can at once. Try again in a moment.";
    default:
      return status >= 500 ? kInternal : "The request was refused.";
  }
}

bool accepts_gzip(const httplib::Request& req) {
  const std::string enc = text::ascii_lower(req.get_header_value("Accept-Encoding"));
  return enc.find("gzip") != std::string::npos;
}

// Text answers that a route did not compress itself go gzip-compressed to a client that
// accepts it.
void compress_if_text(const httplib::Request& req, httplib::Response& res) {
  if (res.body.empty() || res.content_provider_ || res.has_header("Content-Encoding")) return;
  const std::string type = res.get_header_value("Content-Type");
  const bool text = (type.rfind("text/", 0) == 0 && type != "text/event-stream") ||
                    type == "application/json" || type == "application/javascript" ||
                    type == "application/xml" || type == "image/svg+xml";
  if (!text || !accepts_gzip(req)) return;
  res.body = gzip(res.body);
  res.set_header("Content-Encoding", "gzip");
}

Json refusal_json(const Refusal& r) {
  Json j{{"error", r.error}};
  if (!r.details.empty()) {
    Json d = Json::array();
    for (const auto& x : r.details) d.push_back({{"path", x.path}, {"message", x.message}});
    j["details"] = d;
  }
  return j;
}

// Runs a route's code; what it throws becomes the answer. True when nothing was thrown.
bool guarded(Context& ctx, const std::function<void()>& run) {
  try {
    run();
    return true;
  } catch (const Refusal& r) {
    ctx.res.content_length_ = 0;
    ctx.res.content_provider_ = nullptr;
    for (const auto& [k, v] : r.headers) ctx.res.set_header(k, v);
    ctx.json(r.status, refusal_json(r));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s %s request failed: %s\n", clock_util::now_iso().c_str(),
                 t_stamp.id.c_str(), e.what());
    ctx.res.content_length_ = 0;
    ctx.res.content_provider_ = nullptr;
    ctx.json(500, Json{{"error", kInternal}});
  }
  return false;
}

}  // namespace

const std::string& current_request_id() { return t_stamp.id; }

// A streaming route's receiver as the connection's sink. Its pieces come on whichever worker
// is free; its answer is made as the route's others are, under the request's own id.
class App::Streamed final : public BodySink {
 public:
  Streamed(const App& app, const httplib::Request& req, std::map<std::string, std::string> params,
           std::unique_ptr<BodyReceiver> receiver)
      : req_(req),
        cors_origin_(app.cors_path(req.path) ? app.cors_origin_ : ""),
        params_(std::move(params)),
        receiver_(std::move(receiver)),
        stamp_(t_stamp) {}

  void write(const char* data, std::size_t size) override { receiver_->write(data, size); }

  void finish(int refusal, httplib::Response& res) override {
    t_stamp = stamp_;
    if (!cors_origin_.empty()) res.set_header("Access-Control-Allow-Origin", cors_origin_);
    res.set_header("X-Request-Id", t_stamp.id);
    Context ctx(req_, res, nullptr);
    ctx.params = params_;
    guarded(ctx, [&] { receiver_->end(ctx, refusal); });
    compress_if_text(req_, res);
  }

 private:
  const httplib::Request& req_;  // kept by the connection until the answer is out
  const std::string cors_origin_;
  const std::map<std::string, std::string> params_;
  const std::unique_ptr<BodyReceiver> receiver_;
  const RequestStamp stamp_;
};

Refusal field_refusal(int status, std::vector<validation::Detail> details) {
  std::string error;
  for (const auto& d : details) error += (error.empty() ? "" : ". ") + d.message;
  return Refusal{status, error, std::move(details), {}};
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("could not start gzip");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("could not gzip an answer");
  out.resize(zs.total_out);
  return out;
}

// Context ---------------------------------------------------------------------------

Json& Context::body() {
  if (body_) return *body_;
  std::string text;
  if (reader_) {
    // A larger body is not read: what is left of it is the connection's to drop.
    const std::string declared = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    const auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kJsonLimit)) {
      throw Refusal{413, "The request body is larger than 1 MiB.", {}, {}};
    }
    bool too_large = false;
    const bool whole = (*reader_)([&](const char* data, std::size_t len) {
      if (text.size() + len > kJsonLimit) {
        too_large = true;
        return false;
      }
      text.append(data, len);
      return true;
    });
    if (too_large) throw Refusal{413, "The request body is larger than 1 MiB.", {}, {}};
    // A body cut short or badly chunked is not taken for the part of it that arrived.
    if (!whole) throw Refusal{400, sentence_for(400), {}, {}};
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    body_ = Json::object();
  } else {
    if (nested_deeper_than(text, kJsonDepth)) {
      throw Refusal{400,
                    "The request body is nested too deeply (more than " +
                        std::to_string(kJsonDepth) + " levels).",
                    {},
                    {}};
    }
    body_ = Json::parse(text, nullptr, false);
    if (body_->is_discarded()) throw Refusal{400, "The request body is not valid JSON.", {}, {}};
  }
  return *body_;
}

Json Context::validated(std::string_view request,
                        const std::optional<rules::PasswordOwner>& owner) {
  auto result = validation::check(request, body(), owner);
  if (!result.details.empty()) throw field_refusal(400, std::move(result.details));
  return std::move(result.body);
}

void Context::json(int status, const Json& value) { json_text(status, value.dump()); }

void Context::json_text(int status, std::string text, const std::string* gzipped) {
  res.status = status;
  res.set_header("Vary", "Accept-Encoding");
  if (accepts_gzip(req) && (gzipped || text.size() > 1024)) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipped ? *gzipped : gzip(text), "application/json; charset=utf-8");
    return;
  }
  res.set_content(std::move(text), "application/json; charset=utf-8");
}

// App ---------------------------------------------------------------------------------

App::App(Authenticator auth, std::string cors_origin)
    : auth_(std::move(auth)), cors_origin_(std::move(cors_origin)) {}

void App::route(const std::string& method, const std::string& pattern, Access access, Handler h) {
  routes_.push_back({method, split(pattern), access, std::move(h), nullptr, 0});
}

void App::streaming_route(const std::string& method, const std::string& pattern, Access access,
                          std::uint64_t largest, Opener open) {
  routes_.push_back({method, split(pattern), access, nullptr, std::move(open), largest});
}

bool App::cors_path(const std::string& path) const {
  return path.rfind("/api/", 0) == 0 || path.rfind("/media/", 0) == 0;
}

void App::check_access(Context& ctx, Access access) {
  if (access == Access::kPublic || access == Access::kSignedUrl) return;
  ctx.session = auth_(ctx);  // throws the 401
  if (access == Access::kSignedIn) return;
  if (ctx.user().must_change_password) {
    throw Refusal{403,
                  "Choose your own password first. The app asks for it before anything else works.",
                  {},
                  {}};
  }
  if (access == Access::kAdmin && !rules::is_admin_role(ctx.user().role)) {
    throw Refusal{403, "Only an administrator can do that.", {}, {}};
  }
}

const App::Route* App::find(const httplib::Request& req, std::map<std::string, std::string>& params,
                            std::string& allow) const {
  const auto segments = request_segments(req);
  const Route* found = nullptr;
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      const auto& s = r.segments[i];
      const bool param = s.size() > 2 && s.front() == '{' && s.back() == '}';
      match = param ? !segments[i].empty() : s == segments[i];
    }
    if (!match) continue;
    if (r.method == method) {
      if (!found) found = &r;
    } else if (allow.find(r.method) == std::string::npos) {
      allow += (allow.empty() ? "" : ", ") + r.method;
    }
  }
  if (found) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& s = found->segments[i];
      if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
        params[s.substr(1, s.size() - 2)] = segments[i];
      }
    }
  }
  return found;
}

bool App::dispatch(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader, bool run,
                   std::unique_ptr<BodySink>* sink) {
  const bool cors = cors_path(req.path);
  if (cors) {
    res.set_header("Access-Control-Allow-Origin", cors_origin_);
    // A page on another origin reads an item's entity tag to make its save conditional.
    res.set_header("Access-Control-Expose-Headers", "ETag");
  }
  res.set_header("X-Request-Id", t_stamp.id);

  if (req.method == "OPTIONS") {
    if (!cors) {
      res.status = 404;
      return false;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, PUT, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "authorization, content-type, if-match, range");
    res.set_header("Access-Control-Max-Age", "600");
    return true;
  }

  std::map<std::string, std::string> params;
  std::string allow;
  const Route* found = find(req, params, allow);

  // No route here at all: an empty 404, which the app reads as "nothing is served there".
  if (!found && allow.empty()) {
    res.status = 404;
    return false;
  }

  Context ctx(req, res, reader);
  return guarded(ctx, [&] {
    if (!found) {
      if (allow.find("GET") != std::string::npos) allow += ", HEAD";
      allow += ", OPTIONS";
      throw Refusal{
          405, "This address does not take " + req.method + " requests.", {}, {{"Allow", allow}}};
    }
    ctx.params = std::move(params);
    check_access(ctx, found->access);
    if (!run) return;
    if (!found->open) {
      found->handler(ctx);
      return;
    }
    // Its body is taken as it arrives, never through a reader.
    if (!sink) throw std::logic_error("a streaming route was asked to answer without its body");
    auto receiver = found->open(ctx);
    *sink = std::make_unique<Streamed>(*this, req, ctx.params, std::move(receiver));
  });
}

void App::install(Server& server) {
  server.service.begin = [] {
    t_stamp.id = request_id();
    t_stamp.start = std::chrono::steady_clock::now();
  };
  server.service.carry = [] {
    return std::function<void()>([stamp = t_stamp] { t_stamp = stamp; });
  };
  server.service.answer = [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader* body) {
    dispatch(req, res, body);
    compress_if_text(req, res);
  };
  server.service.streamed_body = [this](const httplib::Request& req) -> std::uint64_t {
    std::map<std::string, std::string> params;
    std::string allow;
    const Route* found = find(req, params, allow);
    return found ? found->streamed : 0;
  };
  server.service.open_body = [this](const httplib::Request& req,
                                    httplib::Response& res) -> std::unique_ptr<BodySink> {
    std::unique_ptr<BodySink> sink;
    if (!dispatch(req, res, nullptr, true, &sink)) compress_if_text(req, res);
    return sink;
  };
  server.service.admit = [this](const httplib::Request& req, httplib::Response& res) {
    if (dispatch(req, res, nullptr, false)) return true;
    compress_if_text(req, res);
    return false;
  };
  // Requests refused before any route saw them (an address too long, a request line that
  // cannot be read) carry a sentence like every other refusal.
  server.service.refuse = [this](const httplib::Request& req, httplib::Response& res) {
    // A page reading the sentence needs the same origin header as for any other answer.
    if (cors_path(req.path)) res.set_header("Access-Control-Allow-Origin", cors_origin_);
    res.set_header("X-Request-Id", t_stamp.id);
    res.set_content(Json{{"error", sentence_for(res.status)}}.dump(),
                    "application/json; charset=utf-8");
  };

  // One line per request, with the bytes of its body the client took and the client's
  // address: never the query, a token, a signature or a body.
  server.service.log = [](const httplib::Request& req, const httplib::Response& res,
                          const Delivery& delivery) {
    // A line written once its client acknowledged the answer tells when it was sent.
    const auto steady_now = std::chrono::steady_clock::now();
    const auto ended = delivery.sent.value_or(steady_now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended - t_stamp.start).count();
    const auto since_ended =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_now - ended).count();
    // Written with one call, so that lines from several workers never interleave; the
    // date is formatted once a second, not once a request.
    thread_local std::int64_t second = -1;
    thread_local char date[32];
    const std::int64_t now_ms = clock_util::now_ms() - since_ended;
    if (now_ms / 1000 != second) {
      second = now_ms / 1000;
      const std::string iso = clock_util::iso(second * 1000);
      std::snprintf(date, sizeof date, "%.20s", iso.c_str());  // up to and with the "."
    }
    // Kept per thread, so a line costs no allocation once the first has been written.
    thread_local std::string line;
    line.clear();
    auto number = [&](long long value) {
      char digits[24];
      line.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    line.append(date);
    const int milli = static_cast<int>(now_ms % 1000);
    line += static_cast<char>('0' + milli / 100);
    line += static_cast<char>('0' + milli / 10 % 10);
    line += static_cast<char>('0' + milli % 10);
    line += "Z ";
    line += t_stamp.id;
    line += ' ';
    // A head refused before its request line was read has neither: each is written "-".
    if (req.method.empty()) line += '-';
    logged_field(line, std::string_view(req.method).substr(0, 16));
    line += ' ';
    if (req.path.empty()) line += '-';
    logged_field(line, std::string_view(req.path).substr(0, kLoggedPathBytes));
    line += ' ';
    number(res.status);
    line += ' ';
    number(static_cast<long long>(delivery.body_bytes));
    line += "B ";
    number(static_cast<long long>(ms));
    line += "ms ";
    logged_field(line, delivery.client);
    line += '\n';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  };
}

}  // namespace http
