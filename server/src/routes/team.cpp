// The team: who can sign in, with the rank rules enforced here whatever the interface shows.
// Nobody acts on themselves or on an equal or higher rank, nobody gives a role at or above
// their own, and the last super admin stays.
#include <algorithm>

#include "auth/passwords.hpp"
#include "http/json_body.hpp"
#include "routes/routes.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace routes {
namespace {

using http::Json;
using http::Refusal;

// Lower case because the label is set in the middle of a sentence.
std::string role_words(const std::string& role) {
  return text::ascii_lower(rules::role_label(role));
}

// The account as the interface receives it. Fields are named one by one, so password_hash stays
// out of the answer and a new field of User appears only when added here.
Json user_json(const records::User& u) {
  return Json{{"id", u.id},
              {"email", u.email},
              {"name", u.name},
              {"role", u.role},
              {"active", u.active},
              {"createdAt", u.created_at},
              {"lastLoginAt", records::or_null(u.last_login_at)},
              {"mustChangePassword", u.must_change_password}};
}

// Ends the request with a 404 for an unknown id, so callers go on with a record that was found. It
// is a copy: changes to it reach the store only through update_user.
records::User load_user(Services& s, const std::string& id) {
  auto user = s.accounts.user_by_id(id);
  if (!user) throw Refusal{404, "That account does not exist any more.", {}, {}};
  return *user;
}

// The refusal for changing (resetting, disabling, enabling) somebody, or nothing.
void check_may_change(const records::User& actor, const records::User& target, int self_status) {
  // Tested before the rank, so that acting on oneself gets its own sentence and the status the
  // caller chose: 400 from set_active, 403 from reset_password.
  if (actor.id == target.id) {
    throw Refusal{self_status, "This is your own account — use the menu beside your name", {}, {}};
  }
  if (!rules::may_act_on_role(actor.role, target.role)) {
    throw Refusal{
        403, "Only a role above " + role_words(target.role) + " can change this account", {}, {}};
  }
}

// Highest rank first, then by name, with the address settling equal names so the order does not
// vary between calls. Names compare byte by byte, which puts "Zoe" before "adam".
void list_users(Services& s, http::Context& ctx) {
  auto users = s.accounts.users();
  std::sort(users.begin(), users.end(), [](const records::User& a, const records::User& b) {
    const int ra = rules::role_rank(a.role), rb = rules::role_rank(b.role);
    if (ra != rb) return ra > rb;
    if (a.name != b.name) return a.name < b.name;
    return a.email < b.email;
  });
  Json list = Json::array();
  for (const auto& u : users) list.push_back(user_json(u));
  ctx.json(200, Json{{"users", list}});
}

void invite(Services& s, http::Context& ctx) {
  // The rule trims the name and the address, as the form does.
  const Json body = ctx.validated("rep-invite");
  const std::string role = http::str(body, "role", "rep");
  // The roles on offer depend on who is asking, so the list is worked out again here and does not
  // rely on what the form showed.
  const auto assignable = rules::roles_assignable_by(ctx.user().role);
  if (std::find(assignable.begin(), assignable.end(), role) == assignable.end()) {
    throw http::field_refusal(
        400, {{"role", "You cannot give an account the role " + role_words(role)}});
  }
  records::User u;
  u.id = crypto::random_id();
  u.email = rules::normalise_email(http::str(body, "email"));
  u.name = http::str(body, "name");
  u.role = role;
  u.password_hash = passwords::hash(http::str(body, "password"));
  u.active = true;
  // The inviter chose this password and knows it, hence the flag that it must be changed.
  u.must_change_password = true;
  u.created_at = clock_util::now_iso();
  // The insert itself reports a taken address. A look-up beforehand would leave a gap in which two
  // invitations for one address could both pass.
  try {
    s.accounts.insert_user(u);
  } catch (const store::Conflict&) {
    throw http::field_refusal(409,
                              {{"email", "There is already an account with that email address"}});
  }
  ctx.json(200, Json{{"id", u.id}});
}

void set_active(Services& s, http::Context& ctx) {
  // No shared rule covers this body: one required boolean.
  const Json& body = ctx.body();
  if (!body.is_object() || !body.contains("active") || !body["active"].is_boolean()) {
    throw http::field_refusal(400, {{"active", "active must be true or false"}});
  }
  const bool active = body["active"].get<bool>();
  const std::string id = ctx.params["id"];
  // Loading, checking and writing share one batch, so the rank rule is applied to the same record
  // that is then updated.
  s.stores.batch([&] {
    auto target = load_user(s, id);
    check_may_change(ctx.user(), target, 400);
    // Leaves only the lambda: an account already in the requested state is not written again, its
    // devices are not revoked again, and the answer is still 200.
    if (target.active == active) return;
    target.active = active;
    s.accounts.update_user(target);
    // Closed on the next request, not when the token runs out.
    if (!active) {
      s.accounts.revoke_devices(target.id, std::nullopt, records::revoke_reason::kDisabled,
                                clock_util::now_iso());
    }
  });
  ctx.json(200, Json{{"id", id}, {"active", active}});
}

void remove(Services& s, http::Context& ctx) {
  const std::string id = ctx.params["id"];
  // Declared outside the batch because the answer names the account after it has been deleted.
  records::User target;
  std::int64_t closed = 0;
  s.stores.batch([&] {
    target = load_user(s, id);
    const auto& actor = ctx.user();
    // Removal does not go through check_may_change: it has its own rank rule, may_remove_role, and
    // its own wording.
    if (actor.id == target.id) throw Refusal{400, "This is your own account", {}, {}};
    if (!rules::may_remove_role(actor.role, target.role)) {
      const std::string words = role_words(target.role);
      throw Refusal{
          403,
          actor.role == target.role
              ? "You cannot remove another " + words + "'s account. Only a role above them can."
              : "You cannot remove the account of " + words + ". Only a role above them can.",
          {},
          {}};
    }
    if (target.role == "super_admin") {
      // Counted inside the write, so two super admins cannot remove each other at once.
      const auto users = s.accounts.users();
      const auto supers = std::count_if(users.begin(), users.end(), [](const records::User& u) {
        return u.role == "super_admin";
      });
      // The target is part of the count. With two super admins it is 2 and the removal goes on;
      // with one it is 1 and the answer is 409.
      if (supers <= 1) throw Refusal{409, "The last super admin cannot be removed.", {}, {}};
    }
    closed = s.accounts.delete_user(target.id, clock_util::now_iso());
  });
  ctx.json(200, Json{{"id", target.id},
                     {"name", target.name},
                     {"email", target.email},
                     {"devicesRemoved", closed}});
}

// Rank is settled before the new password is looked at, so somebody without the right to reset
// learns nothing about the password rules from the answer.
void reset_password(Services& s, http::Context& ctx) {
  const auto target = load_user(s, ctx.params["id"]);
  check_may_change(ctx.user(), target, 403);
  // The target's address and name go along as the owner, since the password is judged against the
  // person who will use it and not against the one who sets it.
  const Json body = ctx.validated("rep-password", rules::PasswordOwner{target.email, target.name});
  const std::int64_t closed = s.accounts.set_password(
      target.id, passwords::hash(http::str(body, "password")), true, std::nullopt,
      records::revoke_reason::kPasswordReset, clock_util::now_iso());
  ctx.json(200, Json{{"id", target.id}, {"devicesSignedOut", closed}});
}

}  // namespace

// Access::kAdmin is only the first gate; the comparison of ranks happens in the handlers. The
// lambdas hold s by reference, so Services has to outlive the app.
void register_team(http::App& app, Services& s) {
  using http::Access;
  app.route("GET", "/api/reps", Access::kAdmin, [&s](http::Context& c) { list_users(s, c); });
  app.route("POST", "/api/reps", Access::kAdmin, [&s](http::Context& c) { invite(s, c); });
  app.route("PATCH", "/api/reps/{id}", Access::kAdmin,
            [&s](http::Context& c) { set_active(s, c); });
  app.route("DELETE", "/api/reps/{id}", Access::kAdmin, [&s](http::Context& c) { remove(s, c); });
  app.route("POST", "/api/reps/{id}/password", Access::kAdmin,
            [&s](http::Context& c) { reset_password(s, c); });
}

}  // namespace routes
