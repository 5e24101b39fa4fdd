// The team routes over HTTP: the rank rules as a table, and what disabling, removing and
// resetting do to the person's laptops.
#include <gtest/gtest.h>

#include <thread>

#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/server_process.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

// Each test runs a real server process over a data folder that was first filled with six accounts,
// two super admins, two admins, an operator and a rep. Requests go over HTTP with tokens from real
// sign-ins, and what an answer cannot show is read through the fixture's own access to the stored
// data. Sessions are opened before the change under test, because their later refusal is what
// shows that disabling, removing or resetting took hold.
constexpr const char* kPassword = "Quiet-Harbour-42";
// Differs from the password every account starts with, so a sign-in that succeeds with it can only
// follow a reset.
constexpr const char* kNewPassword = "Fresh-Lantern-Cove-8";

class Team : public ::testing::Test {
 protected:
  // The accounts are written before the server starts on the same folder. The labels used as keys
  // here are the ones the tests and the rank table use; as() repeats the addresses and must be
  // kept in step.
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    ids_["super"] = fx_->user("super_admin", "amira.haddad@example.com", "Amira Haddad", kPassword);
    ids_["super2"] = fx_->user("super_admin", "noor.saleh@example.com", "Noor Saleh", kPassword);
    ids_["admin"] = fx_->user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    ids_["admin2"] = fx_->user("admin", "ines.duarte@example.com", "Ines Duarte", kPassword);
    ids_["operator"] = fx_->user("operator", "priya.raman@example.com", "Priya Raman", kPassword);
    ids_["rep"] = fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
    server_ = std::make_unique<ServerProcess>(
        data(), std::map<std::string, std::string>{{"DERIVATIONS", "0"}});
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  // Every call signs in anew, so calling it twice for one person gives two separate sessions,
  // which stand for two laptops. It sends the starting password and so no longer fits an account
  // whose password was reset. An unknown label throws from at().
  Session as(const std::string& who) {
    static const std::map<std::string, std::string> emails = {
        {"super", "amira.haddad@example.com"},    {"super2", "noor.saleh@example.com"},
        {"admin", "tomas.lindqvist@example.com"}, {"admin2", "ines.duarte@example.com"},
        {"operator", "priya.raman@example.com"},  {"rep", "jonah.mercer@example.com"}};
    return sign_in(*server_, emails.at(who), kPassword);
  }
  // Sends no access token: the refresh token in the body has to be enough, since this is called
  // when the access token is already refused.
  Answer refresh(const Session& s) {
    return call(*server_, "POST", "/api/auth/refresh", "", json{{"refreshToken", s.refresh}});
  }
  // A probe for whether the server still accepts the session's access token, and with which status
  // it refuses.
  Answer manifest(const Session& s) {
    return call(*server_, "GET", "/api/sync/manifest", s.access);
  }

  // Declared first and so destroyed last: the server and the fixture that work inside the folder
  // are gone before it is.
  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  std::map<std::string, std::string> ids_;
};

// The rows share one server and run in order, so what an allowed row does stays for the rows after
// it. The two actors are never changed by an allowed row, and the operator and the second super
// admin are removed last, after the rows that still need them.
TEST_F(Team, RankRulesHoldWhateverTheRequestSays) {
  const std::map<std::string, Session> sessions = {{"super", as("super")}, {"admin", as("admin")}};
  struct Case {
    const char* actor;
    const char* action;  // invite:{role}, disable, reset, remove
    const char* target;  // an account of the fixture, or the role for an invitation
    int status;
    const char* error;  // "" when the answer carries no sentence to check
  };
  // Acting on oneself answers 400 for disable and remove but 403 for reset. The rank sentence
  // names the target's role, not the actor's. Equal rank stops a super admin from disabling
  // another one, yet not from removing them.
  const std::vector<Case> cases = {
      // Inviting: only roles below one's own.
      {"admin", "invite", "super_admin", 400, "You cannot give an account the role super admin"},
      {"admin", "invite", "admin", 400, "You cannot give an account the role admin"},
      {"admin", "invite", "operator", 200, ""},
      {"super", "invite", "super_admin", 400, "You cannot give an account the role super admin"},
      {"super", "invite", "admin", 200, ""},
      // Changing somebody: only a lower rank, never oneself.
      {"admin", "disable", "admin2", 403, "Only a role above admin can change this account"},
      {"admin", "disable", "super", 403, "Only a role above super admin can change this account"},
      {"admin", "disable", "admin", 400,
       "This is your own account — use the menu beside your name"},
      {"super", "disable", "super2", 403, "Only a role above super admin can change this account"},
      {"admin", "reset", "admin2", 403, "Only a role above admin can change this account"},
      {"admin", "reset", "admin", 403, "This is your own account — use the menu beside your name"},
      {"super", "reset", "admin2", 200, ""},
      // Removing: a super admin removes anybody but themselves.
      {"admin", "remove", "admin2", 403,
       "You cannot remove another admin's account. Only a role above them can."},
      {"admin", "remove", "super", 403,
       "You cannot remove the account of super admin. Only a role above them can."},
      {"admin", "remove", "admin", 400, "This is your own account"},
      {"super", "remove", "super", 400, "This is your own account"},
      {"admin", "remove", "operator", 200, ""},
      {"super", "remove", "super2", 200, ""},
  };
  // Gives each invitation an address of its own, refused ones included, so a row can never fail as
  // a duplicate. The allowed ones are the third and the fifth, new3 and new5.
  int n = 0;
  for (const auto& k : cases) {
    const std::string token = sessions.at(k.actor).access;
    const std::string action = k.action;
    Answer a;
    if (action == "invite") {
      a = call(*server_, "POST", "/api/reps", token,
               json{{"email", "new" + std::to_string(++n) + "@example.com"},
                    {"name", "New Person"},
                    {"role", k.target},
                    {"password", "Bright-Orchard-Path-5"}});
    } else {
      // For everything but an invitation the target is a fixture label; at() throws on a mistyped
      // one rather than sending a request with an empty id.
      const std::string path = "/api/reps/" + ids_.at(k.target);
      if (action == "disable") a = call(*server_, "PATCH", path, token, json{{"active", false}});
      if (action == "reset") {
        a = call(*server_, "POST", path + "/password", token, json{{"password", kNewPassword}});
      }
      if (action == "remove") a = call(*server_, "DELETE", path, token);
    }
    const std::string label = std::string(k.actor) + " " + action + " " + k.target;
    EXPECT_EQ(a.status, k.status) << label << ": " << a.raw;
    // Looks at the first character only: an empty string ends at once, so the sentence is not
    // compared.
    if (*k.error) {
      EXPECT_EQ(a.error(), k.error) << label;
    }
    // A refused invitation must also point at the form field at fault. Refusals to change one's
    // own account are 400 too, but concern no field.
    if (k.status == 400 && action == "invite") {
      EXPECT_EQ(a.body["details"][0]["path"], "role") << label;
    }
  }
  // Only what the table allowed happened.
  const json users = call(*server_, "GET", "/api/reps", sessions.at("super").access).body["users"];
  std::map<std::string, json> by_id;
  for (const auto& u : users) by_id[u["id"]] = u;
  // count() comes first because operator[] would add an empty entry for a missing id. Still being
  // active shows that the refused attempt to disable this account changed nothing.
  EXPECT_TRUE(by_id.count(ids_["admin2"]) && by_id[ids_["admin2"]]["active"] == true);
  EXPECT_TRUE(by_id[ids_["admin2"]]["mustChangePassword"] == true);  // the one reset allowed
  EXPECT_FALSE(by_id.count(ids_["operator"]));
  EXPECT_FALSE(by_id.count(ids_["super2"]));
  EXPECT_TRUE(by_id.count(ids_["super"]) && by_id.count(ids_["admin"]));
  // The total catches an account created by an invitation that was answered with a refusal, which
  // the checks by id would not notice.
  EXPECT_EQ(users.size(), 6u);  // six, less two removed, plus two invited
}

// Both sign-ins happen before the threads start, so only the two removals race.
TEST_F(Team, TwoSuperAdminsCannotRemoveEachOther) {
  // Each removes the other at the same moment: the last super admin always stays.
  const Session a = as("super"), b = as("super2");
  Answer first, second;
  std::thread t1(
      [&] { first = call(*server_, "DELETE", "/api/reps/" + ids_["super2"], a.access); });
  std::thread t2(
      [&] { second = call(*server_, "DELETE", "/api/reps/" + ids_["super"], b.access); });
  // Both answers are written by the threads and may be read only after both joins.
  t1.join();
  t2.join();
  // Together these two checks demand exactly one success: not both removals, and not two refusals
  // either.
  EXPECT_FALSE(first.status == 200 && second.status == 200);
  EXPECT_TRUE(first.status == 200 || second.status == 200);
  for (const Answer* x : {&first, &second}) {
    // The loser's status depends on timing. It may meet the rule about the last super admin, or
    // find its own account already gone and be refused for that, so the sentence is checked only
    // for a 409.
    if (x->status == 409) {
      EXPECT_EQ(x->error(), "The last super admin cannot be removed.");
    }
  }
  int supers = 0;
  for (const auto& id : {ids_["super"], ids_["super2"]}) {
    // Adds 1 for an account that still exists and 0 otherwise. It is read from storage, since
    // either session may have ended with its account.
    supers += fx_->accounts().user_by_id(id).has_value();
  }
  EXPECT_EQ(supers, 1);
}

// Two sessions of one person are opened, so that closing only one of them would be noticed.
TEST_F(Team, DisablingClosesEveryLaptopAtOnce) {
  const Session admin = as("admin"), laptop = as("rep"), desktop = as("rep");
  // Shows that the token worked beforehand; without this the 401 further down could have another
  // cause.
  ASSERT_EQ(manifest(laptop).status, 200);
  auto off =
      call(*server_, "PATCH", "/api/reps/" + ids_["rep"], admin.access, json{{"active", false}});
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, json({{"id", ids_["rep"]}, {"active", false}}));
  for (const Session* s : {&laptop, &desktop}) {
    EXPECT_EQ(manifest(*s).status, 401);  // the next request, not the token's expiry
    // The access token gets a plain 401, while the refresh gets a 403 with a sentence that tells
    // the person why.
    auto r = refresh(*s);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error(), "This account is disabled. Ask an administrator to enable it.");
  }
  // A string is not taken for a boolean, a missing field is reported by name, and an id that
  // belongs to no account is a 404.
  EXPECT_EQ(
      call(*server_, "PATCH", "/api/reps/" + ids_["rep"], admin.access, json{{"active", "no"}})
          .status,
      400);
  EXPECT_EQ(call(*server_, "PATCH", "/api/reps/" + ids_["rep"], admin.access, json::object())
                .body["details"][0]["path"],
            "active");
  EXPECT_EQ(call(*server_, "PATCH", "/api/reps/abcdefghij0123456789", admin.access,
                 json{{"active", true}})
                .status,
            404);

  // Enabled again: the old laptops sign in anew; a fresh sign-in works.
  ASSERT_EQ(
      call(*server_, "PATCH", "/api/reps/" + ids_["rep"], admin.access, json{{"active", true}})
          .status,
      200);
  // Now 401 instead of 403: the account is in order again, but the session ended when it was
  // disabled and enabling does not bring it back.
  EXPECT_EQ(refresh(laptop).status, 401);
  EXPECT_EQ(manifest(as("rep")).status, 200);
}

// The admin signs in twice, which is where the two removed devices in the answer come from.
TEST_F(Team, RemovingSomebodyKeepsWhatTheyMade) {
  const Session super = as("super"), admin = as("admin"), admin_laptop = as("admin");
  // Made before the removal, so that there is an item whose author disappears.
  auto made = call(*server_, "POST", "/api/items", admin.access,
                   json{{"title", "Made by Tomas"}, {"kind", "video"}});
  ASSERT_EQ(made.status, 200);
  auto removed = call(*server_, "DELETE", "/api/reps/" + ids_["admin"], super.access);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body, json({{"id", ids_["admin"]},
                                {"name", "Tomas Lindqvist"},
                                {"email", "tomas.lindqvist@example.com"},
                                {"devicesRemoved", 2}}));
  EXPECT_EQ(manifest(admin).status, 401);
  auto r = refresh(admin_laptop);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "This account no longer exists.");
  auto item = fx_->catalogue().item(made.body["id"]);
  // Has to stop the test on failure, because the next line reads through the optional.
  ASSERT_TRUE(item.has_value());
  // The item outlives its author and names nobody, rather than keeping the id of an account that
  // is gone.
  EXPECT_FALSE(item->created_by.has_value());
  EXPECT_EQ(call(*server_, "DELETE", "/api/reps/" + ids_["admin"], super.access).status, 404);
}

TEST_F(Team, ResettingAPasswordSignsThePersonOut) {
  const Session admin = as("admin"), rep = as("rep");
  // The policy applies with the person reset as the owner.
  auto personal = call(*server_, "POST", "/api/reps/" + ids_["rep"] + "/password", admin.access,
                       json{{"password", "Mercer-Harbour-42"}});
  // The refused password contains the rep's surname and nothing of the admin's name, so the
  // refusal shows whose details it was compared with.
  EXPECT_EQ(personal.status, 400);
  EXPECT_EQ(personal.body["details"][0],
            json({{"path", "password"},
                  {"message", "A password must not be your own name or email address"}}));

  auto reset = call(*server_, "POST", "/api/reps/" + ids_["rep"] + "/password", admin.access,
                    json{{"password", kNewPassword}});
  ASSERT_EQ(reset.status, 200) << reset.raw;
  // One device, the rep's only session: the refused attempt before had not signed it out, and the
  // admin's own session is not counted.
  EXPECT_EQ(reset.body, json({{"id", ids_["rep"]}, {"devicesSignedOut", 1}}));
  EXPECT_EQ(manifest(rep).status, 401);
  EXPECT_EQ(refresh(rep).error(),
            "An administrator reset this account's password. Sign in with the password they gave "
            "you.");
  // Calls sign_in directly because as() would send the old password.
  const Session again = sign_in(*server_, "jonah.mercer@example.com", kNewPassword);
  EXPECT_EQ(again.user["mustChangePassword"], true);
  // A 403, not a 401: the sign-in is valid, but the manifest stays closed while the password is
  // one somebody else chose.
  EXPECT_EQ(manifest(again).status, 403);  // until they choose their own
}

// The first invitation has padding, capitals and no role, and the checks at the end look at what
// became of each. The refused ones in between must leave no trace in the list.
TEST_F(Team, InvitationsAreCheckedAndListedByRank) {
  const Session admin = as("admin");
  auto added = call(*server_, "POST", "/api/reps", admin.access,
                    json{{"email", "  Zoe.Quinn@Example.com "},
                         {"name", " Zoe Quinn "},
                         {"password", "Bright-Orchard-Path-5"}});
  ASSERT_EQ(added.status, 200) << added.raw;
  struct Case {
    json body;
    int status;
    const char* path;
    const char* message;
  };
  // Each body has a single fault, because only the first entry of the details is compared. The
  // duplicate is written in lower case and without spaces, so it is caught only if the first
  // address was tidied before it was compared.
  for (const auto& k : std::vector<Case>{
           {{{"email", "zoe.quinn@example.com"},
             {"name", "Zoe"},
             {"password", "Bright-Orchard-Path-5"}},
            409,
            "email",
            "There is already an account with that email address"},
           {{{"email", "a@example.com"}, {"name", "   "}, {"password", "Bright-Orchard-Path-5"}},
            400,
            "name",
            "A name is required"},
           {{{"email", "a@example"}, {"name", "A Person"}, {"password", "Bright-Orchard-Path-5"}},
            400,
            "email",
            "That is not a valid email address"},
           {{{"email", "   "}, {"name", "A Person"}, {"password", "Bright-Orchard-Path-5"}},
            400,
            "email",
            "An email is required"},
           {{{"name", "A Person"}, {"password", "Bright-Orchard-Path-5"}},
            400,
            "email",
            "An email is required"},
           {{{"email", "a@example.com"},
             {"name", std::string(121, 'n')},
             {"password", "Bright-Orchard-Path-5"}},
            400,
            "name",
            "That name is too long"},
           {{{"email", "quinlan@example.com"},
             {"name", "A Person"},
             {"password", "Quinlan-Path-55"}},
            400,
            "password",
            "A password must not be your own name or email address"}}) {
    auto a = call(*server_, "POST", "/api/reps", admin.access, k.body);
    EXPECT_EQ(a.status, k.status) << k.body.dump();
    ASSERT_TRUE(a.body.contains("details")) << a.raw;
    EXPECT_EQ(a.body["details"][0], json({{"path", k.path}, {"message", k.message}}));
  }

  const json users = call(*server_, "GET", "/api/reps", admin.access).body["users"];
  std::vector<std::string> order;
  for (const auto& u : users) order.push_back(u["name"]);
  // Highest rank first, then by name: Ines comes before Tomas although she was added after him.
  // Comparing the whole list also shows that no refused invitation added an account.
  EXPECT_EQ(order, (std::vector<std::string>{"Amira Haddad", "Noor Saleh", "Ines Duarte",
                                             "Tomas Lindqvist", "Priya Raman", "Jonah Mercer",
                                             "Zoe Quinn"}));
  // Relies on the order above, where the last name among the reps comes last.
  const json zoe = users.back();
  EXPECT_EQ(zoe["email"], "zoe.quinn@example.com");
  // No role was sent, so this is the default.
  EXPECT_EQ(zoe["role"], "rep");
  EXPECT_EQ(zoe["active"], true);
  EXPECT_EQ(zoe["mustChangePassword"], true);
  EXPECT_TRUE(zoe["lastLoginAt"].is_null());
  EXPECT_FALSE(zoe["createdAt"].get<std::string>().empty());
}

}  // namespace
