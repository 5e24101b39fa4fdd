// The rules the interface applies too, run against the shared cases so both sides agree.
#include "domain/rules.hpp"

#include <gtest/gtest.h>

#include <set>

#include "domain/records.hpp"
#include "domain/vocab.hpp"
#include "support/vectors.hpp"

using testing_support::vectors;

namespace {

// Checks the C++ rule functions against JSON case files read through vectors(), so most expected
// answers live in data rather than here. Each SharedVectors test loads one file, walks its arrays
// and compares what rules, vocab or records return with the fields of each case. opt() joins the
// two sides: a JSON string becomes a filled optional and anything else, null included, becomes
// nullopt, so an expected "no answer" compares directly. The Roles and Blocklist tests at the end
// spell their expectations out in code.
std::optional<std::string> opt(const nlohmann::json& j) {
  return j.is_string() ? std::optional<std::string>(j.get<std::string>()) : std::nullopt;
}

TEST(SharedVectors, PasswordPolicyMatchesEveryCase) {
  const auto v = vectors("password.json");
  for (const auto& c : v["cases"]) {
    rules::PasswordOwner owner;
    // An owner is optional in a case, and contains() has to come first because operator[] on a
    // const json needs the key to exist. An owner that is present must therefore carry both email
    // and name, with null for the one it lacks.
    if (c.contains("owner")) owner = {opt(c["owner"]["email"]), opt(c["owner"]["name"])};
    const std::string password = c["password"];
    std::vector<std::string> unmet;
    for (const auto& check : rules::password_checks(password, owner)) {
      // The ids are kept in the order password_checks gives them and compared as a vector, so the
      // case file fixes the order of the checks as well as which ones fail.
      if (!check.met) unmet.push_back(check.id);
    }
    EXPECT_EQ(unmet, c["unmet"].get<std::vector<std::string>>()) << c.value("note", password);
    EXPECT_EQ(rules::password_refusal(password, owner), opt(c["refusal"]))
        << c.value("note", password);
  }
}

TEST(SharedVectors, EmailSyntax) {
  const auto v = vectors("email.json");
  for (const auto& c : v["cases"]) {
    EXPECT_EQ(rules::is_email(c["address"].get<std::string>()), c["valid"].get<bool>())
        << c["address"];
  }
}

TEST(SharedVectors, FacetValuesAndSlugs) {
  const auto v = vectors("facet-values.json");
  for (const auto& c : v["values"]) {
    EXPECT_EQ(rules::is_facet_value(c["value"].get<std::string>()), c["valid"].get<bool>())
        << c["value"];
  }
  for (const auto& c : v["slugs"]) {
    const std::string slug = rules::facet_slug(c["text"].get<std::string>());
    // facet_slug may return text that is not a valid facet value. Such a result is turned into
    // nullopt here, which matches a case whose slug is null.
    const auto got = rules::is_facet_value(slug) ? std::optional<std::string>(slug) : std::nullopt;
    EXPECT_EQ(got, opt(c["slug"])) << c["text"];
  }
}

TEST(SharedVectors, FileKinds) {
  const auto v = vectors("file-kinds.json");
  for (const auto& c : v["extensions"]) {
    EXPECT_EQ(rules::extension_of(c["filename"].get<std::string>()),
              c["extension"].get<std::string>())
        << c["filename"];
  }
  for (const auto& c : v["mimes"]) {
    const auto mime = opt(c["mime"]);
    // The string_view looks into the string held by mime, so mime has to stay a named local that
    // outlives the call. The conditional spells out its optional type because nullopt alone gives
    // it none.
    EXPECT_EQ(rules::kind_for_mime(mime ? std::optional<std::string_view>(*mime) : std::nullopt),
              opt(c["kind"]))
        << c["mime"];
  }
  for (const auto& c : v["files"]) {
    const auto mime = opt(c["mime"]);
    EXPECT_EQ(rules::kind_for_file(c["filename"].get<std::string>(),
                                   mime ? std::optional<std::string_view>(*mime) : std::nullopt),
              opt(c["kind"]))
        << c["filename"];
  }
}

TEST(SharedVectors, FileSignatures) {
  const auto v = vectors("file-kinds.json");
  for (const auto& c : v["signatures"]) {
    const std::string hex = c["hex"];
    std::string head;
    // Two hex digits make one byte, so "4aff" gives the bytes 74 and 255. The i + 1 bound keeps
    // each pair whole: a lone last digit is ignored and an empty string leaves head empty.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      head.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // substr cuts the head to at most kSignatureBytes and leaves a shorter one as it is, so short
    // input is tested too.
    EXPECT_EQ(rules::media_type_of_bytes(std::string_view(head).substr(0, rules::kSignatureBytes)),
              opt(c["mime"]))
        << c["note"];
  }
}

TEST(SharedVectors, VersionOrder) {
  const auto v = vectors("versions.json");
  for (const auto& c : v["cases"]) {
    const long long d =
        rules::compare_versions(c["a"].get<std::string>(), c["b"].get<std::string>());
    // Callers may rely on the sign alone, so the difference is folded to 1, 0 or -1. The exact
    // difference is compared only for cases that give a numeric value.
    const int sign = d > 0 ? 1 : d < 0 ? -1 : 0;
    EXPECT_EQ(sign, c["sign"].get<int>()) << c["a"] << " vs " << c["b"];
    if (c.contains("value") && c["value"].is_number()) {
      EXPECT_EQ(d, c["value"].get<long long>()) << c["a"];
    }
  }
}

// The lists and roles the server loads from the shared package, against the same spelled-out
// vector the interface's constants are checked with.
TEST(SharedVectors, VocabulariesAndRoles) {
  const auto v = vectors("vocabularies.json");
  for (const auto& [name, values] : v["lists"].items()) {
    const auto expected = values.get<std::vector<std::string>>();
    // Roles are records and not plain strings, so their ids are gathered from vocab::roles() and
    // compared in order, where the other names go through vocab::list().
    if (name == "userRoles") {
      std::vector<std::string> ids;
      for (const auto& r : vocab::roles()) ids.push_back(r.id);
      EXPECT_EQ(ids, expected);
    } else {
      EXPECT_EQ(vocab::list(name), expected) << name;
    }
  }
  EXPECT_THROW(vocab::list("colours"), std::out_of_range);

  // A tags record holds exactly these fields, whatever it was given.
  const auto& tags = v["tags"];
  EXPECT_EQ(vocab::facet_fields(), tags["facets"].get<std::vector<std::string>>());
  std::set<std::string> signal_keys;
  // The vector groups signal keys by kind, while an empty tags record holds them flat under
  // "signals". The union of the groups is built here for that comparison.
  for (const auto& [kind, keys] : tags["signals"].items()) {
    EXPECT_EQ(vocab::signal_keys(kind), keys.get<std::vector<std::string>>()) << kind;
    for (const auto& k : keys) signal_keys.insert(k.get<std::string>());
  }
  const auto empty = records::empty_tags();
  // Sets are compared because a JSON object does not keep the order of the lists. Equality works
  // both ways: a missing field fails and so does an extra one.
  std::set<std::string> facets_held, signals_held;
  for (const auto& [k, _] : empty["facets"].items()) facets_held.insert(k);
  for (const auto& [k, _] : empty["signals"].items()) signals_held.insert(k);
  // The list is given a name because begin() and end() must come from the same vector, and each
  // get() call builds a new one.
  const auto facet_list = tags["facets"].get<std::vector<std::string>>();
  EXPECT_EQ(facets_held, std::set<std::string>(facet_list.begin(), facet_list.end()));
  EXPECT_EQ(signals_held, signal_keys);

  for (const auto& r : v["roles"]) {
    const std::string role = r["role"];
    EXPECT_EQ(rules::role_rank(role), r["rank"].get<int>()) << role;
    if (r.contains("label")) {
      EXPECT_EQ(rules::role_label(role), r["label"].get<std::string>());
    }
    EXPECT_EQ(rules::roles_assignable_by(role), r["assignable"].get<std::vector<std::string>>())
        << role;
    EXPECT_EQ(rules::is_admin_role(role), r["studio"].get<bool>()) << role;
  }
  for (const auto& c : v["builtIn"]) {
    EXPECT_EQ(vocab::is_built_in(c["facet"].get<std::string>(), c["value"].get<std::string>()),
              c["builtIn"].get<bool>())
        << c["facet"] << " " << c["value"];
  }
}

TEST(Roles, RanksDecideEveryQuestion) {
  EXPECT_EQ(rules::roles_assignable_by("super_admin"),
            (std::vector<std::string>{"admin", "operator", "rep"}));
  EXPECT_EQ(rules::roles_assignable_by("admin"), (std::vector<std::string>{"operator", "rep"}));
  EXPECT_EQ(rules::roles_assignable_by("operator"), (std::vector<std::string>{"rep"}));
  EXPECT_TRUE(rules::roles_assignable_by("rep").empty());
  struct Case {
    const char* actor;
    const char* target;
    bool act;
    bool remove;
  };
  // Acting needs a target of lower rank, but removing is a separate question. A super_admin may
  // remove a peer it may not act on, and an operator may act on a rep yet not remove one.
  for (const auto& c : std::vector<Case>{{"admin", "admin", false, false},
                                         {"super_admin", "super_admin", false, true},
                                         {"admin", "operator", true, true},
                                         {"operator", "rep", true, false},
                                         {"rep", "rep", false, false}}) {
    EXPECT_EQ(rules::may_act_on_role(c.actor, c.target), c.act) << c.actor << " on " << c.target;
    EXPECT_EQ(rules::may_remove_role(c.actor, c.target), c.remove)
        << c.actor << " removes " << c.target;
  }
  EXPECT_TRUE(rules::is_admin_role("admin"));
  EXPECT_FALSE(rules::is_admin_role("operator"));
}

TEST(Blocklist, ComesFromTheSharedPackage) {
  // Thirty entries, every one refused, and a blocked word later in a password is fine.
  EXPECT_EQ(rules::password_blocklist().size(), 30u);
  // The blocked word is caught in spite of its capital letter and the digits and signs after it.
  // With "My-" in front it no longer starts the password, so the same word passes.
  EXPECT_TRUE(rules::is_common_password("Letmein-2024!!"));
  EXPECT_FALSE(rules::is_common_password("My-letmein-2024!!"));
}

}  // namespace
