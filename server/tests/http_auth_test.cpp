// Sign-in, refresh and password change against the real server binary.
#include <gtest/gtest.h>

#include <thread>

#include "support/fixture.hpp"
#include "support/server_process.hpp"
#include "util/clock.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

constexpr const char* kRepPassword = "Quiet-Harbour-42";
constexpr const char* kFreshPassword = "Given-By-Admin-7";

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    rep_id_ = fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kRepPassword);
    fx_->user("rep", "lena.okafor@example.com", "Lena Okafor", kFreshPassword, true);
    fx_->user("rep", "marco.bellini@example.com", "Marco Bellini", kRepPassword, false, false);
    server_ = std::make_unique<ServerProcess>(data(), env());
  }
  virtual std::map<std::string, std::string> env() { return {}; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  httplib::Result post(const std::string& path, const json& body, const std::string& token = "") {
    auto c = server_->client();
    return c.Post(path.c_str(), token.empty() ? httplib::Headers{} : bearer(token), body.dump(),
                  "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& token) {
    auto c = server_->client();
    return c.Get(path.c_str(), bearer(token));
  }
  json login_body(const std::string& email, const std::string& password) {
    return {{"email", email},
            {"password", password},
            {"deviceName", "Linux desktop"},
            {"platform", "linux"}};
  }

  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  std::string rep_id_;
};

TEST_F(Accounts, WrongPasswordAndUnknownAddressReadTheSame) {
  auto wrong =
      post("/api/auth/login", login_body("jonah.mercer@example.com", "Not-The-Password-1"));
  auto unknown = post("/api/auth/login", login_body("nobody@example.com", "Not-The-Password-1"));
  ASSERT_TRUE(wrong && unknown);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(unknown->status, 401);
  EXPECT_EQ(wrong->body, unknown->body);
  EXPECT_EQ(json::parse(wrong->body)["error"], "That email and password do not match an account.");
  // Matched after trimming and lower-casing.
  auto ok = post("/api/auth/login", login_body("  Jonah.Mercer@Example.COM ", kRepPassword));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  const json j = json::parse(ok->body);
  EXPECT_EQ(j["accessTokenExpiresIn"], 900);
  EXPECT_EQ(j["device"]["platform"], "linux");
  EXPECT_EQ(j["user"], json({{"id", rep_id_},
                             {"name", "Jonah Mercer"},
                             {"email", "jonah.mercer@example.com"},
                             {"role", "rep"},
                             {"mustChangePassword", false}}));
  // A disabled account hears so only after the right password.
  auto disabled_wrong =
      post("/api/auth/login", login_body("marco.bellini@example.com", "Not-The-Password-1"));
  auto disabled = post("/api/auth/login", login_body("marco.bellini@example.com", kRepPassword));
  EXPECT_EQ(disabled_wrong->status, 401);
  EXPECT_EQ(disabled->status, 403);
  EXPECT_EQ(json::parse(disabled->body)["error"],
            "This account is disabled. Ask an administrator to enable it.");
}

TEST_F(Accounts, RepeatedFailuresAreThrottledPerAddress) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(
        post("/api/auth/login", login_body("jonah.mercer@example.com", "Wrong-Password-1"))->status,
        401);
  }
  // Even the right password waits now.
  auto res = post("/api/auth/login", login_body("jonah.mercer@example.com", kRepPassword));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_GT(std::stoi(res->get_header_value("Retry-After")), 0);
  EXPECT_EQ(json::parse(res->body)["error"],
            "Too many sign-in attempts. Wait a few minutes, then try again.");
  // Another address is not affected.
  EXPECT_EQ(post("/api/auth/login", login_body("lena.okafor@example.com", kFreshPassword))->status,
            200);
}

TEST_F(Accounts, MustChangeAccountGetsRefreshAndPasswordChangeOnly) {
  auto s = sign_in(*server_, "lena.okafor@example.com", kFreshPassword);
  EXPECT_EQ(s.user["mustChangePassword"], true);
  auto refreshed = post("/api/auth/refresh", {{"refreshToken", s.refresh}});
  ASSERT_EQ(refreshed->status, 200);
  EXPECT_EQ(json::parse(refreshed->body)["user"]["mustChangePassword"], true);
  const std::string token = json::parse(refreshed->body)["accessToken"];
  for (const auto& path : {"/api/sync/manifest", "/api/artifacts/abcdefghij0123456789/download"}) {
    auto res = get(path, token);
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(json::parse(res->body)["error"],
              "Choose your own password first. The app asks for it before anything else works.");
  }
  const json event{{"itemId", "x"}, {"startedAt", "a"}, {"endedAt", "b"}, {"dwellMs", 1}};
  EXPECT_EQ(post("/api/events", {{"events", {event}}}, token)->status, 403);

  auto changed =
      post("/api/auth/password",
           {{"currentPassword", kFreshPassword}, {"newPassword", "Chosen-By-Me-2025"}}, token);
  ASSERT_EQ(changed->status, 200) << changed->body;
  EXPECT_EQ(json::parse(changed->body)["otherDevicesSignedOut"], 0);
  // The flag is cleared and the same token now reaches the catalogue.
  EXPECT_EQ(get("/api/sync/manifest", token)->status, 200);
  EXPECT_EQ(json::parse(post("/api/auth/refresh", {{"refreshToken", s.refresh}})
                            ->body)["user"]["mustChangePassword"],
            false);
}

TEST_F(Accounts, PasswordChangeRefusesWithDetailsAndClosesOtherDevicesAtOnce) {
  auto laptop = sign_in(*server_, "jonah.mercer@example.com", kRepPassword, "Mac desktop");
  auto other = sign_in(*server_, "jonah.mercer@example.com", kRepPassword, "Windows desktop");
  ASSERT_EQ(get("/api/sync/manifest", other.access)->status, 200);

  auto wrong = post("/api/auth/password",
                    {{"currentPassword", "Not-It-At-All-1"}, {"newPassword", "Brand-New-Pass-9"}},
                    laptop.access);
  EXPECT_EQ(wrong->status, 400);  // never 401: that would make the app refresh and retry
  EXPECT_EQ(json::parse(wrong->body)["details"],
            json::array(
                {{{"path", "currentPassword"}, {"message", "That is not your current password"}}}));
  auto weak =
      post("/api/auth/password",
           {{"currentPassword", kRepPassword}, {"newPassword", "Jonah-Mercer-99"}}, laptop.access);
  EXPECT_EQ(weak->status, 400);
  EXPECT_EQ(json::parse(weak->body)["details"][0]["path"], "newPassword");
  EXPECT_EQ(json::parse(weak->body)["details"][0]["message"],
            "A password must not be your own name or email address");

  auto ok =
      post("/api/auth/password",
           {{"currentPassword", kRepPassword}, {"newPassword", "Brand-New-Pass-9"}}, laptop.access);
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["otherDevicesSignedOut"], 1);
  EXPECT_EQ(get("/api/sync/manifest", laptop.access)->status, 200);
  EXPECT_EQ(get("/api/sync/manifest", other.access)->status, 401);
  auto refused = post("/api/auth/refresh", {{"refreshToken", other.refresh}});
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::parse(refused->body)["error"],
            "This laptop was signed out because the password was changed on another device. Sign "
            "in again.");
  EXPECT_EQ(post("/api/auth/login", login_body("jonah.mercer@example.com", kRepPassword))->status,
            401);
  EXPECT_EQ(
      post("/api/auth/login", login_body("jonah.mercer@example.com", "Brand-New-Pass-9"))->status,
      200);
}

TEST_F(Accounts, ClosedAccountsMeet401ThenTheReasonAtRefresh) {
  auto s = sign_in(*server_, "jonah.mercer@example.com", kRepPassword);
  // What an administrator's "disable" does: the account off, its devices revoked.
  auto user = *fx_->accounts().user_by_id(rep_id_);
  user.active = false;
  fx_->accounts().update_user(user);
  fx_->accounts().revoke_devices(rep_id_, std::nullopt, "disabled", clock_util::now_iso());
  EXPECT_EQ(get("/api/sync/manifest", s.access)->status, 401);
  auto refused = post("/api/auth/refresh", {{"refreshToken", s.refresh}});
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::parse(refused->body)["error"],
            "This account is disabled. Ask an administrator to enable it.");
  auto unknown = post("/api/auth/refresh", {{"refreshToken", "not-a-token"}});
  EXPECT_EQ(unknown->status, 401);
  EXPECT_EQ(json::parse(unknown->body)["error"], "Session expired. Sign in again.");
  EXPECT_EQ(post("/api/auth/refresh", json::object())->status, 400);
}

class ShortTokens : public Accounts {
  std::map<std::string, std::string> env() override { return {{"ACCESS_TOKEN_TTL_SECONDS", "1"}}; }
};

TEST_F(ShortTokens, AnExpiredAccessTokenIs401AndRefreshRenewsIt) {
  auto s = sign_in(*server_, "jonah.mercer@example.com", kRepPassword);
  EXPECT_EQ(get("/api/sync/manifest", s.access)->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(get("/api/sync/manifest", s.access)->status, 401);
  auto refreshed = post("/api/auth/refresh", {{"refreshToken", s.refresh}});
  ASSERT_EQ(refreshed->status, 200);
  EXPECT_EQ(
      get("/api/sync/manifest", json::parse(refreshed->body)["accessToken"].get<std::string>())
          ->status,
      200);
}

}  // namespace
