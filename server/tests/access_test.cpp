// Access classes, checked in order, on an in-process router with a stand-in token table.
#include <gtest/gtest.h>

#include <thread>

#include "http/app.hpp"

using nlohmann::json;

namespace {

struct Account {
  const char* role;
  bool must_change;
};

// Serves one GET route per access class on a loopback port, with a new server and session table
// for each test. The session lookup given to App is a plain map search that throws a 401 refusal
// when it finds nothing.
class AccessClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<http::App>(
        [this](http::Context& ctx) {
          // The whole header value is the key, "Bearer " included, so no token is parsed here.
          auto it = sessions_.find(ctx.req.get_header_value("Authorization"));
          if (it == sessions_.end())
            throw http::Refusal{401, "Session expired. Sign in again.", {}, {}};
          return it->second;
        },
        "*");
    // The routes share one handler body, so a different status can come only from the access
    // class.
    for (auto [cls, path] :
         std::vector<std::pair<http::Access, const char*>>{{http::Access::kPublic, "/api/p"},
                                                           {http::Access::kSignedIn, "/api/s"},
                                                           {http::Access::kRep, "/api/r"},
                                                           {http::Access::kAdmin, "/api/m"}}) {
      app_->route("GET", path, cls, [](http::Context& c) { c.json(200, json{{"ok", true}}); });
    }
    add("Bearer rep", {"rep", false});
    add("Bearer operator", {"operator", false});
    add("Bearer admin", {"admin", false});
    add("Bearer super", {"super_admin", false});
    add("Bearer fresh-admin", {"admin", true});
    app_->install(server_);
    // Binding comes before the thread starts, so port_ is already set when a test builds its
    // client.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    // Stopping makes listen_after_bind return so that join can finish; destroying a thread that is
    // still joinable would end the test program.
    server_.stop();
    thread_.join();
  }
  void add(const std::string& header, Account a) {
    records::Session s;
    s.device.id = "d";
    records::User u;
    u.role = a.role;
    u.must_change_password = a.must_change;
    s.user = u;
    sessions_[header] = s;
  }

  // Filled before the server thread starts and only read afterwards, so it needs no lock.
  std::map<std::string, records::Session> sessions_;
  std::unique_ptr<http::App> app_;
  // A lambda called on the spot lets the member initializer change workers and leave the other
  // limits at their defaults.
  http::Server server_{[] {
    http::ConnectionLimits limits;
    limits.workers = 4;
    return limits;
  }()};
  std::thread thread_;
  int port_ = 0;
};

// Walks a table of token and path pairs through the checks in order: a session first, then the
// password change, then the role. The fresh admin shows the order: /api/s answers 200, while
// /api/r and /api/m are both refused with the password sentence.
TEST_F(AccessClasses, EachClassAdmitsItsRolesInOrder) {
  const char* kMustChange =
      "Choose your own password first. The app asks for it before anything else works.";
  const char* kAdminOnly = "Only an administrator can do that.";
  struct Case {
    const char* token;  // nullptr: no header
    const char* path;
    int status;
    const char* error;
  };
  // A null error means the body is not checked. An unknown token still gets 200 on the public
  // path, where no session is needed.
  const std::vector<Case> cases = {
      {nullptr, "/api/p", 200, nullptr},
      {"Bearer nonsense", "/api/p", 200, nullptr},
      {nullptr, "/api/s", 401, nullptr},
      {nullptr, "/api/r", 401, nullptr},
      {nullptr, "/api/m", 401, nullptr},
      {"Bearer nonsense", "/api/m", 401, nullptr},
      {"Bearer rep", "/api/s", 200, nullptr},
      {"Bearer rep", "/api/r", 200, nullptr},
      {"Bearer rep", "/api/m", 403, kAdminOnly},
      {"Bearer operator", "/api/m", 403, kAdminOnly},
      {"Bearer admin", "/api/m", 200, nullptr},
      {"Bearer super", "/api/m", 200, nullptr},
      {"Bearer fresh-admin", "/api/s", 200, nullptr},
      {"Bearer fresh-admin", "/api/r", 403, kMustChange},
      // Must-change is checked before the role.
      {"Bearer fresh-admin", "/api/m", 403, kMustChange},
  };
  httplib::Client c("127.0.0.1", port_);
  for (const auto& k : cases) {
    httplib::Headers h;
    if (k.token) h.emplace("Authorization", k.token);
    auto res = c.Get(k.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << (k.token ? k.token : "no token") << " " << k.path;
    // Expected on refusals as well as successes, since a browser would otherwise hide the error
    // body from a page of another origin.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    if (k.error) {
      EXPECT_EQ(json::parse(res->body)["error"], k.error);
    }
  }
}

TEST_F(AccessClasses, UnknownPathsAreEmptyAndWrongMethodsNameTheAllowedOnes) {
  httplib::Client c("127.0.0.1", port_);
  auto missing = c.Get("/api/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // An unknown path gets a bare 404, unlike the 405 below, whose body is JSON with an error.
  EXPECT_TRUE(missing->body.empty());
  auto wrong = c.Post("/api/p", "{}", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  // Only GET was registered for this path; HEAD and OPTIONS are expected alongside it.
  EXPECT_EQ(wrong->get_header_value("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_TRUE(json::parse(wrong->body).contains("error"));
  // Sent without a token to the admin path: browsers leave credentials out of a preflight, so it
  // must succeed before any access check.
  auto preflight = c.Options("/api/m");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"),
            "authorization, content-type, if-match, range");
  // This list is wider than the route's own methods, as /api/m is registered for GET alone.
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"),
            "GET, POST, PATCH, DELETE, PUT, OPTIONS");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Max-Age"), "600");
}

}  // namespace
