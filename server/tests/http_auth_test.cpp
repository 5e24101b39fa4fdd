// Sign-in, refresh and password change against the real server binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "support/fixture.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "util/clock.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

// Jonah and Marco share this password; the throttling and proxy tests also send it as the right
// password that must still be held back.
constexpr const char* kRepPassword = "Quiet-Harbour-42";

// Sends `request` from the loopback address `source` and reads the answer to the end of
// the connection.
RawAnswer exchange_from(const std::string& source, int port, const std::string& request) {
  // Each return path hands back this object. It keeps its initial values until a whole header
  // block has been read, so a caller comparing the status sees a mismatch rather than a crash.
  RawAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialising leaves the source port at 0, so bind fixes the address and the kernel picks
  // a free port.
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bind has to come before connect, because an unbound socket gets its source address from the
  // kernel and each caller would look like the same client. MSG_NOSIGNAL turns a connection closed
  // by the server into an error return instead of a signal that ends the test program. A partial
  // send counts as a failure and is not resumed.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    // The chain also lands here when socket itself failed, and then there is no descriptor to
    // close.
    if (fd >= 0) ::close(fd);
    // ADD_FAILURE records the failure without returning. The ASSERT macros cannot be used here,
    // since they return void from a function that must return an answer.
    ADD_FAILURE() << "could not send from " << source;
    return answer;
  }
  std::string bytes;
  char buf[4096];
  // Reading stops at 0, when the server closes, or at -1 on an error. The request therefore has to
  // ask for the connection to be closed, which with_json does; on a kept-alive connection this
  // loop would go on waiting after the full answer had arrived.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    bytes.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = bytes.find("\r\n\r\n");
  // A status line such as "HTTP/1.1 401" is 12 characters long, with the three digits at offset 9.
  // Anything shorter would make substr or stoi throw.
  if (bytes.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::stoi(bytes.substr(9, 3));
  // Skips the four bytes of the blank line. The rest is taken as it came, without undoing any
  // transfer encoding.
  answer.body = bytes.substr(end + 4);
  return answer;
}
// Password of the account created with the must-change flag set.
constexpr const char* kFreshPassword = "Given-By-Admin-7";

// Gives each test its own directory, accounts and server process. The accounts are written through
// fx_ first, then the server is started on the same directory, and the tests talk to it over HTTP.
// fx_ stays open, so a test can also change the stored data underneath the running server.
// Subclasses alter the server's settings by overriding env().
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    rep_id_ = fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kRepPassword);
    fx_->user("rep", "lena.okafor@example.com", "Lena Okafor", kFreshPassword, true);
    // The two flags are must-change and active: Lena has to choose a password, while Marco has a
    // good password on a disabled account.
    fx_->user("rep", "marco.bellini@example.com", "Marco Bellini", kRepPassword, false, false);
    // env() is called here and not in a constructor, so the subclass override is the one that runs
    // and the subclass members it reads, such as clock_, already exist.
    server_ = std::make_unique<ServerProcess>(data(), env());
  }
  virtual std::map<std::string, std::string> env() { return {}; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  // With no token the request carries no Authorization header at all, which is how the sign-in and
  // refresh calls are made.
  httplib::Result post(const std::string& path, const json& body, const std::string& token = "") {
    auto c = server_->client();
    return c.Post(path.c_str(), token.empty() ? httplib::Headers{} : bearer(token), body.dump(),
                  "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& token) {
    auto c = server_->client();
    return c.Get(path.c_str(), bearer(token));
  }
  // A request from another loopback address (127.0.0.0/8 is all this machine's).
  RawAnswer post_from(const std::string& source, const std::string& path, const json& body,
                      const std::map<std::string, std::string>& headers = {}) {
    // This goes through a raw socket because the source address has to be bound by hand.
    return exchange_from(source, server_->port(),
                         raw_request("POST", path, with_json(headers), body.dump()));
  }
  // emplace leaves an entry that is already there, so a caller's own Content-Type or Connection
  // would win. The map is taken by value and the caller's copy stays as it was.
  static std::map<std::string, std::string> with_json(std::map<std::string, std::string> h) {
    h.emplace("Content-Type", "application/json");
    h.emplace("Connection", "close");
    return h;
  }
  // The platform given here comes back in the device part of the sign-in answer, which the first
  // test checks.
  json login_body(const std::string& email, const std::string& password) {
    return {{"email", email},
            {"password", password},
            {"deviceName", "Linux desktop"},
            {"platform", "linux"}};
  }

  // Members are destroyed in reverse order, so the directory is removed after the server process
  // and the fixture that use it are gone.
  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  // Jonah's id, needed to compare the signed-in user and to disable the account directly in the
  // store.
  std::string rep_id_;
};

// The answer must not tell a stranger which addresses have accounts, so an unknown address and a
// wrong password have to match in status and in the whole body.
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
  // This fixture sets no token lifetime, so 900 seconds is the server's default; ShortTokens
  // lowers it to 1.
  EXPECT_EQ(j["accessTokenExpiresIn"], 900);
  EXPECT_EQ(j["device"]["platform"], "linux");
  // The whole object is compared, so a field added to the user answer fails here as well as a
  // missing or changed one.
  EXPECT_EQ(j["user"], json({{"id", rep_id_},
                             {"name", "Jonah Mercer"},
                             {"email", "jonah.mercer@example.com"},
                             {"role", "rep"},
                             {"mustChangePassword", false}}));
  // A disabled account hears so only after the right password.
  auto disabled_wrong =
      post("/api/auth/login", login_body("marco.bellini@example.com", "Not-The-Password-1"));
  auto disabled = post("/api/auth/login", login_body("marco.bellini@example.com", kRepPassword));
  // With a wrong password the disabled account gets the same 401 as any other. The 403 and its
  // reason appear only once the password has matched.
  EXPECT_EQ(disabled_wrong->status, 401);
  EXPECT_EQ(disabled->status, 403);
  EXPECT_EQ(json::parse(disabled->body)["error"],
            "This account is disabled. Ask an administrator to enable it.");
}

TEST_F(Accounts, RepeatedFailuresAreThrottledPerAccountAndAddress) {
  // All ten wrong attempts must still be answered 401, so the limit first shows on the eleventh
  // request.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(
        post("/api/auth/login", login_body("jonah.mercer@example.com", "Wrong-Password-1"))->status,
        401);
  }
  // Even the right password waits now, from this address.
  auto res = post("/api/auth/login", login_body("jonah.mercer@example.com", kRepPassword));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  // stoi throws on a missing or non-numeric header, which also fails the test.
  EXPECT_GT(std::stoi(res->get_header_value("Retry-After")), 0);
  EXPECT_EQ(json::parse(res->body)["error"],
            "Too many sign-in attempts. Wait a few minutes, then try again.");
  // Another account from this address, and this account from another address, are not.
  EXPECT_EQ(post("/api/auth/login", login_body("lena.okafor@example.com", kFreshPassword))->status,
            200);
  // Account and password are the same as in the request that got 429; only the source address
  // differs. The count must therefore belong to the pair of account and address.
  EXPECT_EQ(post_from("127.0.0.2", "/api/auth/login",
                      login_body("jonah.mercer@example.com", kRepPassword))
                .status,
            200);
}

// Ten addresses that each fail once on a rep's account do not lock the rep out.
TEST_F(Accounts, FailuresFromManyAddressesLeaveTheOwnerSigningIn) {
  for (int i = 2; i <= 11; ++i) {
    EXPECT_EQ(post_from("127.0.0." + std::to_string(i), "/api/auth/login",
                        login_body("jonah.mercer@example.com", "Wrong-Password-1"))
                  .status,
              401);
  }
  const auto owner = post_from("127.0.0.12", "/api/auth/login",
                               login_body("jonah.mercer@example.com", kRepPassword));
  EXPECT_EQ(owner.status, 200) << owner.body;
}

TEST_F(Accounts, MustChangeAccountGetsRefreshAndPasswordChangeOnly) {
  auto s = sign_in(*server_, "lena.okafor@example.com", kFreshPassword);
  EXPECT_EQ(s.user["mustChangePassword"], true);
  auto refreshed = post("/api/auth/refresh", {{"refreshToken", s.refresh}});
  ASSERT_EQ(refreshed->status, 200);
  EXPECT_EQ(json::parse(refreshed->body)["user"]["mustChangePassword"], true);
  // The rest of the test uses the token from the refresh, so it also shows that refreshing does
  // not lift the restriction.
  const std::string token = json::parse(refreshed->body)["accessToken"];
  // No item was created in this fixture, so the artifact id matches nothing. Getting 403 and not
  // 404 shows that the password rule is applied before the lookup.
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
  // Lena signed in once, and the refresh continued that session, so there is no other device to
  // sign out.
  EXPECT_EQ(json::parse(changed->body)["otherDevicesSignedOut"], 0);
  // The flag is cleared and the same token now reaches the catalogue.
  EXPECT_EQ(get("/api/sync/manifest", token)->status, 200);
  // This is the second use of the refresh token from the sign-in. A refresh must not use it up,
  // and the password change must spare the device that made it.
  EXPECT_EQ(json::parse(post("/api/auth/refresh", {{"refreshToken", s.refresh}})
                            ->body)["user"]["mustChangePassword"],
            false);
}

TEST_F(Accounts, PasswordChangeRefusesWithDetailsAndClosesOtherDevicesAtOnce) {
  auto laptop = sign_in(*server_, "jonah.mercer@example.com", kRepPassword, "Mac desktop");
  auto other = sign_in(*server_, "jonah.mercer@example.com", kRepPassword, "Windows desktop");
  // Shows that the second device's token works beforehand, so the 401 further down can be put down
  // to the password change.
  ASSERT_EQ(get("/api/sync/manifest", other.access)->status, 200);

  auto wrong = post("/api/auth/password",
                    {{"currentPassword", "Not-It-At-All-1"}, {"newPassword", "Brand-New-Pass-9"}},
                    laptop.access);
  EXPECT_EQ(wrong->status, 400);  // never 401: that would make the app refresh and retry
  EXPECT_EQ(json::parse(wrong->body)["details"],
            json::array(
                {{{"path", "currentPassword"}, {"message", "That is not your current password"}}}));
  // The new password is the rep's name with hyphens and a number, so comparing it for equality
  // with "Jonah Mercer" would not catch it.
  auto weak =
      post("/api/auth/password",
           {{"currentPassword", kRepPassword}, {"newPassword", "Jonah-Mercer-99"}}, laptop.access);
  EXPECT_EQ(weak->status, 400);
  EXPECT_EQ(json::parse(weak->body)["details"][0]["path"], "newPassword");
  EXPECT_EQ(json::parse(weak->body)["details"][0]["message"],
            "A password must not be your own name or email address");

  // The old password is still accepted as the current one, so the two refused attempts above
  // changed nothing.
  auto ok =
      post("/api/auth/password",
           {{"currentPassword", kRepPassword}, {"newPassword", "Brand-New-Pass-9"}}, laptop.access);
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["otherDevicesSignedOut"], 1);
  EXPECT_EQ(get("/api/sync/manifest", laptop.access)->status, 200);
  // The token is far from its 900 seconds, so the server cannot rely on expiry alone and has to
  // notice that the device was signed out.
  EXPECT_EQ(get("/api/sync/manifest", other.access)->status, 401);
  // The access token gets a bare 401, which sends the app to refresh; the refresh then answers 403
  // with the reason to show the user.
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
  // The change is made through the fixture's own store while the server is running, so the server
  // must pick up account changes it did not make itself.
  user.active = false;
  fx_->accounts().update_user(user);
  fx_->accounts().revoke_devices(rep_id_, std::nullopt, "disabled", clock_util::now_iso());
  EXPECT_EQ(get("/api/sync/manifest", s.access)->status, 401);
  auto refused = post("/api/auth/refresh", {{"refreshToken", s.refresh}});
  EXPECT_EQ(refused->status, 403);
  // The device was revoked here too, yet the text differs from the one after a password change:
  // the answer follows the reason for the revocation.
  EXPECT_EQ(json::parse(refused->body)["error"],
            "This account is disabled. Ask an administrator to enable it.");
  // A token the server does not know has no account to explain, so it gets 401 with a general
  // text. A body without the field is a malformed request and gets 400.
  auto unknown = post("/api/auth/refresh", {{"refreshToken", "not-a-token"}});
  EXPECT_EQ(unknown->status, 401);
  EXPECT_EQ(json::parse(unknown->body)["error"], "Session expired. Sign in again.");
  EXPECT_EQ(post("/api/auth/refresh", json::object())->status, 400);
}

// Behind a proxy named in the settings, the client is the address it forwarded for; a
// peer that is not such a proxy is known by its own address, whatever it claims.
class BehindAProxy : public Accounts {
  std::map<std::string, std::string> env() override {
    return {{"TRUSTED_PROXIES", "127.0.0.5, ::1"}};
  }
};

// Each case makes ten failures and then one attempt with the right password; 429 means that all
// eleven were counted as one client, 200 that the last was seen as another. The cases share one
// server and one account, so each needs client addresses the others have not used. Four cases make
// 40 failures, below the fifty after which KnownAddresses expects the whole account to be slowed.
TEST_F(BehindAProxy, ForwardedAddressesCountOnlyFromTheProxy) {
  const json wrong = login_body("jonah.mercer@example.com", "Wrong-Password-1");
  const json right = login_body("jonah.mercer@example.com", kRepPassword);
  struct Case {
    std::string name;
    std::string peer;
    // A function, because the last case forwards a new address on each attempt.
    std::function<std::string(int)> forwarded_for;  // for the i-th wrong attempt
    std::string last_forwarded_for;                 // for the right password after them
    int last_status;
  };
  const std::vector<Case> cases = {
      {"one client behind the proxy", "127.0.0.5", [](int) { return "203.0.113.7"; }, "203.0.113.7",
       429},
      {"another client behind the proxy", "127.0.0.5", [](int) { return "203.0.113.8"; },
       "203.0.113.9", 200},
      {"the proxy's own hop is skipped", "127.0.0.5", [](int) { return "198.51.100.4, 127.0.0.5"; },
       "198.51.100.4", 429},
      {"a client naming itself anew each time", "127.0.0.6",
       [](int i) { return "192.0.2." + std::to_string(i); }, "192.0.2.99", 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(
          post_from(c.peer, "/api/auth/login", wrong, {{"X-Forwarded-For", c.forwarded_for(i)}})
              .status,
          401);
    }
    const auto last =
        post_from(c.peer, "/api/auth/login", right, {{"X-Forwarded-For", c.last_forwarded_for}});
    EXPECT_EQ(last.status, c.last_status) << last.body;
    // The owner, from elsewhere, still signs in.
    if (last.status == 200) continue;
    // Sent without a forwarded header from a peer with no failures, to show that the 429 above
    // held one client and not the account.
    EXPECT_EQ(post_from("127.0.0.7", "/api/auth/login", right).status, 200);
  }
}

// Behind the proxy, someone who knows a rep's e-mail fails on it from one client address
// after another. The account is slowed for every address but those it signed in from in the
// last 30 days, which keep their own budget; the addresses are kept in the catalogue file.
class KnownAddresses : public Accounts {
 protected:
  std::map<std::string, std::string> env() override {
    // The test's own connections come from the listed proxy, so from() can appear as any client it
    // names. The second entry ties the server's time to clock_.
    return {{"TRUSTED_PROXIES", "127.0.0.1"}, clock_.setting()};
  }
  RawAnswer from(const std::string& client, const json& body) {
    return post_from("127.0.0.1", "/api/auth/login", body, {{"X-Forwarded-For", client}});
  }
  // Base members are built first, so dir_ is ready when this path is formed. The clock file lies
  // beside the data directory, not in it.
  ServerClock clock_{dir_.path() / "clock"};
};

TEST_F(KnownAddresses, FailuresFromRotatingAddressesLeaveTheOwnersRecentAddressSigningIn) {
  using std::chrono::hours, std::chrono::seconds;
  const json wrong = login_body("jonah.mercer@example.com", "Wrong-Password-1");
  const json right = login_body("jonah.mercer@example.com", kRepPassword);
  // The sign-ins are placed on either side of the 30-day limit: last_month on day 0 and office on
  // day 2, with the failures on day 31. By then they are 31 and 29 days old.
  const std::string office = "198.51.100.20", last_month = "198.51.100.30",
                    elsewhere = "198.51.100.40";
  EXPECT_EQ(from(last_month, right).status, 200);
  clock_.advance(hours(2 * 24));
  EXPECT_EQ(from(office, right).status, 200);
  clock_.advance(hours(29 * 24));
  // Known across a restart.
  server_.reset();
  // The old process is stopped before the new one opens the same directory. Passing env() again
  // keeps the new server on the test's clock.
  server_ = std::make_unique<ServerProcess>(data(), env());

  // Fifty failures are free; the next ones are spaced out, for every address alike.
  for (int i = 1; i <= 51; ++i) {
    // Each address fails once, so the limit of ten per address plays no part. The 51st attempt is
    // still checked and gets 401; its failure is what makes the next one wait.
    EXPECT_EQ(from("203.0.113." + std::to_string(i), wrong).status, 401) << i;
  }
  struct Case {
    const char* what;
    std::string client;
    int status;
  };
  const auto attempts = [&](const std::vector<Case>& cases) {
    for (const auto& k : cases) {
      const auto a = from(k.client, k.client == "203.0.113.99" ? wrong : right);
      EXPECT_EQ(a.status, k.status) << k.what << ": " << a.body;
    }
  };
  attempts({
      {"another attacker at once", "203.0.113.99", 429},
      {"the owner at the address of 29 days ago", office, 200},
      {"the owner at the address of 31 days ago", last_month, 429},
      {"the owner at a new address", elsewhere, 429},
  });
  // Once the account's next attempt is due, whoever asks first takes it; the owner's known
  // address never waited for it.
  clock_.advance(seconds(1));
  // One second makes a single attempt due. The attacker's is checked, hence 401 and not 429, and
  // its failure starts the next wait, which holds the owner at a new address even with the right
  // password.
  attempts({
      {"an attacker first", "203.0.113.99", 401},
      {"the owner at the known address after", office, 200},
      {"the owner at a new address after", elsewhere, 429},
  });
  // The text tells the two limits apart: this one speaks of the account, while the limit per
  // address, checked below, has the general wording.
  EXPECT_NE(from(elsewhere, right).body.find("on this account"), std::string::npos);

  // The known address has its own budget of failures.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(from(office, wrong).status, 401) << i;
  // Ten failures use up the known address's own budget. Being exempt from the account's wait does
  // not exempt it from the limit per address.
  const auto held = from(office, right);
  EXPECT_EQ(held.status, 429);
  EXPECT_NE(held.body.find("Too many sign-in attempts. Wait a few minutes"), std::string::npos)
      << held.body;
}

class ShortTokens : public Accounts {
 protected:
  // A lifetime of one second together with a clock the test moves lets expiry be checked to the
  // millisecond without sleeping.
  std::map<std::string, std::string> env() override {
    return {{"ACCESS_TOKEN_TTL_SECONDS", "1"}, clock_.setting()};
  }
  ServerClock clock_{dir_.path() / "clock"};
};

TEST_F(ShortTokens, AnExpiredAccessTokenIs401AndRefreshRenewsIt) {
  auto s = sign_in(*server_, "jonah.mercer@example.com", kRepPassword);
  EXPECT_EQ(get("/api/sync/manifest", s.access)->status, 200);
  // At 999 ms the token is still good and at exactly 1000 ms it is refused, so it holds while its
  // age is below the lifetime. Real time passing between the calls would make this check
  // unreliable.
  clock_.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(get("/api/sync/manifest", s.access)->status, 200);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(get("/api/sync/manifest", s.access)->status, 401);
  auto refreshed = post("/api/auth/refresh", {{"refreshToken", s.refresh}});
  ASSERT_EQ(refreshed->status, 200);
  // The refresh token outlives the access token, and the new access token counts its second from
  // the refresh.
  EXPECT_EQ(
      get("/api/sync/manifest", json::parse(refreshed->body)["accessToken"].get<std::string>())
          ->status,
      200);
}

}  // namespace
