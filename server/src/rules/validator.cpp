/*
 * Checks request bodies against named rule sets and words each failure as a sentence for the
 * person who sent it. The rule sets are built once from the compiled-in JSON files and then shared
 * by all threads. A check trims a copy of the body, runs the schema over it and translates
 * valijson's errors, preferring the sentences of the rule set to the general ones. Oversized
 * numbers and tests written in code add their own sentences, at most one per path in total.
 * Defaults go in last, and only when nothing was refused.
 */
#include "rules/validator.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "rules/shared_data.hpp"

namespace validation {
namespace {

using Json = nlohmann::json;

// The first rule that fits wins, in file order, so a rule with "*" has to stand after the more
// specific ones it would otherwise hide.
struct MessageRule {
  std::string path;     // dotted, "*" matching one segment
  std::string keyword;  // "*" for any
  std::string message;
};

// A test done in code after the schema. Besides the two names below, check() also handles
// "visible", and a name it does not know tests nothing. The owner fields are dotted paths into the
// same body, telling where the password's owner is to be read.
struct CodeCheck {
  std::string path;
  std::string check;  // "email" or "password"
  std::optional<std::string> owner_email_field;
  std::optional<std::string> owner_name_field;
};

// One rule set, ready for use. The unique_ptr makes it move-only, which is why table() moves it
// into the map.
struct Request {
  std::unique_ptr<valijson::Schema> schema;
  std::vector<std::string> trimmed;  // text fields cut of their outer white space first
  std::vector<MessageRule> messages;
  std::vector<CodeCheck> checks;
  std::vector<std::pair<std::string, Json>> defaults;
};

// The patterns of the shared rules describe short tokens (facet values, e-mail addresses,
// digests). std::regex backtracks by recursion, about one level per character, so a long
// string could exhaust a worker's stack: a longer one fails its pattern unmatched.
constexpr std::size_t kPatternInputLimit = 1024;
// The keyword bound_patterns writes and table() registers a builder for; both must use the same
// name, or the patterns would go unchecked.
constexpr const char* kBoundedPattern = "x-bounded-pattern";

// Stands in for valijson's pattern constraint, adding the length limit.
class BoundedPattern final : public valijson::constraints::PolyConstraint {
 public:
  // A malformed pattern throws std::regex_error here, while the table is being built, and not at a
  // later match.
  explicit BoundedPattern(const std::string& pattern)
      : regex_(std::make_shared<const std::regex>(pattern)) {}

  // Values that are not strings pass, as a pattern speaks only about text; refusing them is the
  // job of "type". regex_search accepts a match anywhere, so a pattern for the whole text needs
  // its own ^ and $. The error text must keep its opening words, by which leaf_of recognises a
  // pattern failure.
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    const std::string text = target.asString();
    // Counted in bytes: 1024 still reach the regex and 1025 do not. 600 characters of two bytes
    // each are 1200 bytes and fail.
    if (text.size() <= kPatternInputLimit && std::regex_search(text, *regex_)) return true;
    // Worded as valijson words its own pattern failures.
    if (results) results->pushError(context, "Failed to match regex specified by 'pattern'");
    return false;
  }

 private:
  // valijson reserves sizeOf() bytes and has the copy constructed there, so both functions must
  // name this very class. Copies share one compiled regex.
  valijson::constraints::Constraint* cloneInto(void* where) const override {
    return new (where) BoundedPattern(*this);
  }
  size_t sizeOf() const override { return sizeof(BoundedPattern); }

  std::shared_ptr<const std::regex> regex_;  // const: matched from every worker at once
};

class BoundedPatternBuilder final : public valijson::ConstraintBuilder {
 public:
  // The caller takes ownership of the constraint. bound_patterns moves only string patterns to
  // this keyword, so there is text to read.
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    return new BoundedPattern(value.asString());
  }
};

// Hands every "pattern" of a schema document to BoundedPattern instead of valijson's own.
void bound_patterns(Json& schema) {
  if (schema.is_array()) {
    for (auto& v : schema) bound_patterns(v);
    return;
  }
  if (!schema.is_object()) return;
  // The string test tells the keyword from a property that happens to be called "pattern": under
  // "properties" that name holds a schema object, which stays and is walked like the others.
  if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
    // Copied before the erase destroys the value. Both changes come before the loop below, which
    // must not have keys added or removed under it.
    schema[kBoundedPattern] = *it;
    schema.erase("pattern");
  }
  for (auto& [key, v] : schema.items()) bound_patterns(v);
}

Json load_json(std::string_view path) {
  auto text = shared_data::find(path);
  if (!text)
    throw std::runtime_error("the shared rule file " + std::string(path) +
                             " is missing from this build");
  return Json::parse(*text);
}

// Used for a request's own schema and for each one it refers to, so patterns in referenced files
// are bounded as well.
Json load_schema(const std::string& path) {
  Json doc = load_json(path);
  bound_patterns(doc);
  return doc;
}

// Built on the first call, while other threads wait. If building throws, the flag stays unset and
// the next call tries again, with emplace keeping the names already stored. std::less<> lets
// check() search by string_view without making a string.
std::map<std::string, Request, std::less<>>& table() {
  static std::map<std::string, Request, std::less<>> t;
  static std::once_flag once;
  std::call_once(once, [] {
    const Json requests = load_json("schemas/requests.json");
    const Json messages = load_json("schemas/messages.json");
    for (const auto& r : requests) {
      Request req;
      const Json doc = load_schema("schemas/" + r.at("schema").get<std::string>());
      req.schema = std::make_unique<valijson::Schema>();
      valijson::SchemaParser parser;
      // The parser owns the builder and deletes it, so it must come from new.
      parser.addConstraintBuilder(kBoundedPattern, new BoundedPatternBuilder);
      valijson::adapters::NlohmannJsonAdapter adapter(doc);
      // References are cut to what follows the last slash: "x/block.email.json" loads
      // schemas/block.email.json. Without a slash, npos + 1 wraps to 0 and the whole name is kept.
      // Each document is allocated for valijson and given back through the second callback.
      parser.populateSchema(
          adapter, *req.schema,
          [](const std::string& uri) -> const Json* {
            // References name sibling files ("block.email.json").
            return new Json(load_schema("schemas/" + uri.substr(uri.find_last_of('/') + 1)));
          },
          [](const Json* d) { delete d; });
      const std::string name = r.at("name").get<std::string>();
      // A request without sentences of its own is answered with the general ones from leaf_of.
      if (messages.contains(name)) {
        for (const auto& m : messages[name]) {
          req.messages.push_back({m.at("path"), m.at("keyword"), m.at("message")});
        }
      }
      for (const auto& path : r.value("trimmed", Json::array())) {
        req.trimmed.push_back(path.get<std::string>());
      }
      for (const auto& c : r.value("checks", Json::array())) {
        CodeCheck cc{c.at("path"), c.at("check"), std::nullopt, std::nullopt};
        if (c.contains("owner")) {
          if (c["owner"].contains("email"))
            cc.owner_email_field = c["owner"]["email"].get<std::string>();
          if (c["owner"].contains("name"))
            cc.owner_name_field = c["owner"]["name"].get<std::string>();
        }
        req.checks.push_back(std::move(cc));
      }
      for (const auto& d : r.value("defaults", Json::array())) {
        req.defaults.emplace_back(d.at("path").get<std::string>(), d.at("value"));
      }
      t.emplace(name, std::move(req));
    }
  });
  return t;
}

// Empty segments are kept: "a.b" gives a and b, "a." gives a and an empty one, and an empty path
// gives a single empty segment. The result therefore has at least one entry, which trim_at and
// apply_default rely on when they read parts[0].
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// The segment counts must agree: "items.*.id" fits "items.3.id", but neither "items.id" nor
// "items.3.tags.id".
bool path_matches(const std::string& pattern, const std::string& path) {
  const auto p = split_path(pattern), s = split_path(path);
  if (p.size() != s.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  return true;
}

// The last segment that is not an array index, for use in a sentence: "items.3" gives "items". A
// path that is empty or made only of indexes gives "The request".
std::string field_name(const std::string& path) {
  const auto parts = split_path(path);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!it->empty() &&
        !std::all_of(it->begin(), it->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return *it;
    }
  }
  return "The request";
}

// A limit in valijson's sentence ("no more than 120 characters", "less than or equal to
// 5.000000"), written back as a whole number when it is one.
std::string number_in(const std::string& text) {
  const auto start = text.find_first_of("0123456789-");
  if (start == std::string::npos) return "";
  auto end = text.find_first_not_of("0123456789.-", start);
  std::string n = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Zeros are cut only after a decimal point: "5.000000" becomes "5" and "0.500000" becomes "0.5",
  // while "120" must keep its zero.
  if (n.find('.') != std::string::npos) {
    while (!n.empty() && n.back() == '0') n.pop_back();
    if (!n.empty() && n.back() == '.') n.pop_back();
  }
  return n;
}

// Turns one valijson error into (path, keyword, our sentence); nullopt for the summary
// errors that only repeat a nested one.
struct Leaf {
  // In the dotted form that MessageRule patterns are matched against; empty for the body itself.
  std::string path;
  std::string keyword;
  std::string message;
};

// Recognises errors by the opening words of valijson's English sentences, so a change of its
// wording has to be followed here. The context becomes a dotted path: <root>, [items], [3] gives
// "items.3".
std::optional<Leaf> leaf_of(const valijson::ValidationResults::Error& e) {
  std::string path;
  for (const auto& c : e.context) {
    if (c == "<root>") continue;
    std::string seg = c;
    if (seg.size() >= 2 && seg.front() == '[' && seg.back() == ']')
      seg = seg.substr(1, seg.size() - 2);
    path += (path.empty() ? "" : ".") + seg;
  }
  const std::string& d = e.description;
  auto starts = [&](const char* p) { return d.rfind(p, 0) == 0; };
  if (starts("Failed to validate") || starts("Cannot validate")) return std::nullopt;
  Leaf leaf{path, "", ""};
  // valijson reports a missing property on its parent. The name between the quotes is added to the
  // path, so 'email' missing under "user" is reported at "user.email", where a message rule for
  // that field can match.
  if (starts("Missing required property '")) {
    const auto a = d.find('\'') + 1;
    const std::string prop = d.substr(a, d.find('\'', a) - a);
    leaf.path = path.empty() ? prop : path + "." + prop;
    leaf.keyword = "required";
    leaf.message = prop + " is required";
    return leaf;
  }
  const std::string field = field_name(path);
  const std::string n = number_in(d);
  // The order of these tests counts: "Expected number less than" also opens the sentence for "less
  // than or equal to", so the longer wording is tried first. The same holds for "greater than".
  if (starts("String should be no more than")) {
    leaf.keyword = "maxLength";
    leaf.message = field + " must be at most " + n + " characters";
  } else if (starts("String should be no fewer than")) {
    leaf.keyword = "minLength";
    leaf.message =
        n == "1" ? field + " must not be empty" : field + " must be at least " + n + " characters";
  } else if (starts("Expected number less than or equal to")) {
    leaf.keyword = "maximum";
    leaf.message = field + " must be at most " + n;
  } else if (starts("Expected number less than")) {
    leaf.keyword = "exclusiveMaximum";
    leaf.message = field + " must be below " + n;
  } else if (starts("Expected number greater than or equal to")) {
    leaf.keyword = "minimum";
    leaf.message = field + " must be at least " + n;
  } else if (starts("Expected number greater than")) {
    leaf.keyword = "exclusiveMinimum";
    leaf.message = field + " must be above " + n;
  } else if (starts("Array should contain no more than")) {
    leaf.keyword = "maxItems";
    leaf.message = field + " must hold at most " + n + " entries";
  } else if (starts("Array should contain no fewer than")) {
    leaf.keyword = "minItems";
    leaf.message = field + " must hold at least " + n + (n == "1" ? " entry" : " entries");
  } else if (starts("Value type not permitted")) {
    leaf.keyword = "type";
    leaf.message = field + " has the wrong type of value";
  } else if (starts("Failed to match against any enum values")) {
    leaf.keyword = "enum";
    leaf.message = field + " is not one of the allowed values";
  } else if (starts("Failed to match regex")) {
    leaf.keyword = "pattern";
    leaf.message = field + " is not in the expected form";
  } else if (starts("Elements at indexes")) {
    leaf.keyword = "uniqueItems";
    leaf.message = field + " lists a value twice";
  } else {
    // An unknown wording still refuses the request, only with a vaguer sentence.
    leaf.keyword = "other";
    leaf.message = field + " breaks a request rule";
  }
  return leaf;
}

// Dotted paths of the numbers at or above 2^63: no field takes one, and past that point
// a whole number no longer reads back as itself (it would wrap to a negative one).
std::vector<std::string> oversized_numbers(const Json& body) {
  // Exactly representable as a double, unlike 2^63 - 1, which would round up to it. That is why
  // floats are compared with >= against this value and unsigned integers with > against the
  // largest int64.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  std::vector<std::string> out;
  // A list of nodes still to visit replaces recursion, so a deeply nested body does not use up the
  // call stack here. The pointers lead into body, which must stay unchanged during the walk.
  std::vector<std::pair<const Json*, std::string>> todo{{&body, ""}};
  while (!todo.empty()) {
    // Named variables rather than a structured binding: clang 14 cannot
    // capture a binding in the lambda below.
    const Json* node = todo.back().first;
    // Taken out before pop_back destroys the entry.
    const std::string path = std::move(todo.back().second);
    todo.pop_back();
    const auto child = [&](const std::string& key) {
      return path.empty() ? key : path + "." + key;
    };
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it)
        todo.emplace_back(&*it, child(it.key()));
    } else if (node->is_array()) {
      for (std::size_t i = 0; i < node->size(); ++i) {
        todo.emplace_back(&(*node)[i], child(std::to_string(i)));
      }
    } else if ((node->is_number_unsigned() &&
                node->get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
               (node->is_number_float() && node->get<double>() >= kLimit)) {
      out.push_back(path);
    }
  }
  // The walk visits the last child first; sorting makes the order of the reports independent of
  // that. It is by text, so "a.10" comes before "a.2".
  std::sort(out.begin(), out.end());
  return out;
}

// Follows object keys only: an array index or "*" in the path finds nothing. A field that is
// present but null gives a pointer to that null, not nullptr.
const Json* at_path(const Json& body, const std::string& path) {
  const Json* cur = &body;
  for (const auto& seg : split_path(path)) {
    if (!cur->is_object() || !cur->contains(seg)) return nullptr;
    cur = &(*cur)[seg];
  }
  return cur;
}

// Trims the text at a dotted path in place, as the interface's trim() does; "*" walks every
// entry.
void trim_at(Json& node, const std::vector<std::string>& parts, std::size_t i) {
  // Goes one segment deeper, or trims when this was the last one. Anything but text is left for
  // the schema to judge.
  const auto trim_here = [&](Json& child) {
    if (i + 1 < parts.size()) {
      trim_at(child, parts, i + 1);
    } else if (child.is_string()) {
      child = rules::trim(child.get<std::string>());
    }
  };
  // Also valid as the last segment: "tags.*" trims each string in tags.
  if (parts[i] == "*") {
    if (node.is_array()) {
      for (auto& child : node) trim_here(child);
    }
    return;
  }
  // contains() comes first because operator[] on a non-const object would add the missing key as
  // null.
  if (node.is_object() && node.contains(parts[i])) trim_here(node[parts[i]]);
}

// Sets a default where its parent exists and the field is absent; "*" walks every entry.
void apply_default(Json& node, const std::vector<std::string>& parts, std::size_t i,
                   const Json& value) {
  // Only an absent key is filled; a field sent as null counts as present and keeps its null.
  if (i + 1 == parts.size()) {
    if (node.is_object() && !node.contains(parts[i])) node[parts[i]] = value;
    return;
  }
  if (parts[i] == "*") {
    if (node.is_array()) {
      for (auto& child : node) apply_default(child, parts, i + 1, value);
    }
    return;
  }
  if (node.is_object() && node.contains(parts[i]))
    apply_default(node[parts[i]], parts, i + 1, value);
}

}  // namespace

// In alphabetical order, as the map sorts its keys. The call builds the table if need be, so a
// broken rule file makes it throw.
std::vector<std::string> request_names() {
  std::vector<std::string> out;
  for (const auto& [name, r] : table()) out.push_back(name);
  return out;
}

Result check(std::string_view request, const Json& body,
             const std::optional<rules::PasswordOwner>& owner) {
  auto& t = table();
  auto it = t.find(request);
  // An unknown name is a mistake in the calling code, not in the request, and so does not become a
  // refusal in the result.
  if (it == t.end()) throw std::logic_error("no request rules named " + std::string(request));
  const Request& req = it->second;

  Result out;
  out.body = body;
  // Before the schema, so lengths are measured on the trimmed text: three spaces become empty and
  // fail a minimum length of 1. The caller's own body is not touched.
  for (const auto& path : req.trimmed) trim_at(out.body, split_path(path), 0);
  const Json& checked = out.body;
  thread_local valijson::Validator validator;  // keeps compiled patterns per thread
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(checked);
  validator.validate(*req.schema, target, &results);

  auto message_for = [&](const std::string& path,
                         const std::string& keyword) -> std::optional<std::string> {
    for (const auto& m : req.messages) {
      if ((m.keyword == "*" || m.keyword == keyword) && path_matches(m.path, path))
        return m.message;
    }
    return std::nullopt;
  };
  // The first sentence for a path stays, so the order of the passes sets the priority: oversized
  // numbers, then the schema, then the checks in code.
  auto add = [&](const std::string& path, const std::string& message) {
    for (const auto& d : out.details) {
      if (d.path == path) return;  // one sentence per field
    }
    out.details.push_back({path, message});
  };

  // Worded with the rule set's own "maximum" sentence for the field, if it has one.
  for (const auto& path : oversized_numbers(checked)) {
    add(path, message_for(path, "maximum").value_or(field_name(path) + " is too large"));
  }

  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    auto leaf = leaf_of(error);
    if (!leaf) continue;
    add(leaf->path, message_for(leaf->path, leaf->keyword).value_or(leaf->message));
  }

  for (const auto& c : req.checks) {
    const Json* v = at_path(checked, c.path);
    if (!v || !v->is_string()) continue;  // the schema already spoke
    const std::string text = v->get<std::string>();
    if (c.check == "visible") {
      if (rules::is_blank(text)) {
        add(c.path, message_for(c.path, "visible").value_or(field_name(c.path) + " is blank"));
      }
    } else if (c.check == "email") {
      // Trimmed for the test alone, so outer white space does not refuse an address even where its
      // path is not listed as trimmed.
      if (!rules::is_email(rules::trim(text))) {
        add(c.path, message_for(c.path, "email").value_or("That is not a valid email address"));
      }
    } else if (c.check == "password") {
      // Starts from the owner the caller passed, as reset_password does for a body holding just
      // the password. Where the rules name owner fields, those replace the caller's values, with
      // nothing if the field is missing or not text.
      rules::PasswordOwner who = owner.value_or(rules::PasswordOwner{});
      auto field = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
        if (!name) return std::nullopt;
        const Json* f = at_path(checked, *name);
        return f && f->is_string() ? std::optional<std::string>(f->get<std::string>())
                                   : std::nullopt;
      };
      if (c.owner_email_field) who.email = field(c.owner_email_field);
      if (c.owner_name_field) who.name = field(c.owner_name_field);
      if (auto refusal = rules::password_refusal(text, who)) add(c.path, *refusal);
    }
  }

  // After all the tests, so default values are not validated themselves and have to be right in
  // the rule file. A refused body comes back trimmed but without defaults.
  if (out.details.empty()) {
    for (const auto& [path, value] : req.defaults)
      apply_default(out.body, split_path(path), 0, value);
  }
  return out;
}

}  // namespace validation
