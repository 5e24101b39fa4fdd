// Sessions, facet values and the manifest's state are kept in memory between commits. Every
// change to what they answer for must be seen by the very next request on a connection that
// already used them, whether this server made the change or another process wrote the file
// (an admin command on the same data folder; here the test's own connection to it).
#include <gtest/gtest.h>

#include <functional>

#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/server_process.hpp"
#include "util/clock.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

constexpr const char* kPassword = "Quiet-Harbour-42";
constexpr const char* kNewPassword = "Fresh-Lantern-Cove-8";
constexpr const char* kRepEmail = "jonah.mercer@example.com";

// A data folder with an administrator, a rep and one published item, the server on it, and
// the rep on one kept-alive connection: the one whose session is kept.
struct World {
  World() {
    admin_id = fx.user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    rep_id = fx.user("rep", kRepEmail, "Jonah Mercer", kPassword);
    fx.item("Hotel app", "image", "published",
            {{.role = "source", .bytes = "png", .mime = "image/png"}});
    server = std::make_unique<ServerProcess>(
        data(), std::map<std::string, std::string>{{"DERIVATIONS", "0"}});
    admin = sign_in(*server, "tomas.lindqvist@example.com", kPassword);
    rep = sign_in(*server, kRepEmail, kPassword);
    rep_conn = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    rep_conn->set_keep_alive(true);
  }
  std::filesystem::path data() const { return dir.path() / "data"; }

  Answer rep_get(const std::string& path) {
    return answer_of(rep_conn->Get(path.c_str(), bearer(rep.access)));
  }
  // Uses the rep's session and the kept rows a few times, as a laptop would.
  void warm() {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(rep_get("/api/facets").status, 200);
      ASSERT_EQ(rep_get("/api/sync/manifest").status, 200);
    }
  }
  records::User rep_user() { return *fx.accounts().user_by_id(rep_id); }

  TempDir dir;
  Fixture fx{data()};
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<httplib::Client> rep_conn;
  std::string admin_id, rep_id;
  Session admin, rep;
};

TEST(FreshReads, AChangedSessionIsSeenByTheNextRequest) {
  struct Case {
    const char* change;
    std::function<void(World&)> apply;
    const char* path;  // what the rep asks next
    int status;
  };
  const std::vector<Case> cases = {
      // Through this server.
      {"disabled by an administrator",
       [](World& t) {
         ASSERT_EQ(call(*t.server, "PATCH", "/api/reps/" + t.rep_id, t.admin.access,
                        json{{"active", false}})
                       .status,
                   200);
       },
       "/api/facets", 401},
      {"password reset by an administrator",
       [](World& t) {
         ASSERT_EQ(call(*t.server, "POST", "/api/reps/" + t.rep_id + "/password", t.admin.access,
                        json{{"password", kNewPassword}})
                       .status,
                   200);
       },
       "/api/facets", 401},
      {"password changed on another laptop",
       [](World& t) {
         const auto other = sign_in(*t.server, kRepEmail, kPassword, "Second laptop");
         ASSERT_EQ(call(*t.server, "POST", "/api/auth/password", other.access,
                        json{{"currentPassword", kPassword}, {"newPassword", kNewPassword}})
                       .status,
                   200);
       },
       "/api/sync/manifest", 401},
      {"account removed by an administrator",
       [](World& t) {
         ASSERT_EQ(call(*t.server, "DELETE", "/api/reps/" + t.rep_id, t.admin.access).status, 200);
       },
       "/api/facets", 401},
      // By another process writing the same file.
      {"device revoked elsewhere",
       [](World& t) {
         t.fx.accounts().revoke_devices(t.rep_id, std::nullopt, "disabled", clock_util::now_iso());
       },
       "/api/facets", 401},
      {"account disabled elsewhere",
       [](World& t) {
         auto u = t.rep_user();
         u.active = false;
         t.fx.accounts().update_user(u);
       },
       "/api/sync/manifest", 401},
      {"password reset elsewhere (must change before anything else)",
       [](World& t) {
         auto u = t.rep_user();
         u.must_change_password = true;
         t.fx.accounts().update_user(u);
       },
       "/api/facets", 403},
      {"promoted to administrator elsewhere",
       [](World& t) {
         auto u = t.rep_user();
         u.role = "admin";
         t.fx.accounts().update_user(u);
       },
       "/api/reps", 200},
      {"account removed elsewhere",
       [](World& t) { t.fx.accounts().delete_user(t.rep_id, clock_util::now_iso()); },
       "/api/facets", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    World w;
    w.warm();
    // Before the change the rep is a plain rep with a working session.
    ASSERT_EQ(w.rep_get("/api/reps").status, 403);
    c.apply(w);
    EXPECT_EQ(w.rep_get(c.path).status, c.status);
  }
}

TEST(FreshReads, CatalogueRowsAreSeenByTheNextRequest) {
  World w;
  w.warm();
  // Facet values added through this server and by another process.
  ASSERT_EQ(call(*w.server, "POST", "/api/facets", w.admin.access,
                 json{{"facet", "sectors"}, {"value", "Space industry"}})
                .status,
            200);
  EXPECT_EQ(w.rep_get("/api/facets").body["added"]["sectors"], json::array({"space-industry"}));
  w.fx.catalogue().add_facet_value("regions", "north-africa", clock_util::now_iso());
  EXPECT_EQ(w.rep_get("/api/facets").body["added"]["regions"], json::array({"north-africa"}));
  ASSERT_TRUE(w.fx.catalogue().remove_facet_value("sectors", "space-industry"));
  EXPECT_EQ(w.rep_get("/api/facets").body["added"]["sectors"], json::array());

  // An item published by another process is in the very next manifest.
  const auto before = w.rep_get("/api/sync/manifest").body;
  w.fx.item("Stadium deck", "image", "published",
            {{.role = "source", .bytes = "png", .mime = "image/png"}});
  const auto after = w.rep_get("/api/sync/manifest").body;
  EXPECT_GT(after["revision"].get<std::int64_t>(), before["revision"].get<std::int64_t>());
  EXPECT_EQ(after["items"].size(), before["items"].size() + 1);
}

}  // namespace
