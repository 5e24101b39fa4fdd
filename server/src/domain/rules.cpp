/*
 * Holds the rules for text, roles, passwords, email addresses, file types and version numbers.
 * Code that must see characters rather than bytes reads UTF-8 through next_code_point, which moves
 * the caller's index forward. facet_slug chains fold_accents and slugify, and password_refusal
 * words the first unmet entry of password_checks, which draws on the personal-detail and blocklist
 * tests. The text rules and the blocklist are read from shared files on first use and then kept
 * for the life of the process.
 */
#include "domain/rules.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "domain/vocab.hpp"
#include "rules/shared_data.hpp"
#include "util/text.hpp"

namespace rules {
namespace {

// Decodes one code point; malformed bytes count as one U+FFFD each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must make sure that i is inside s. Every path moves i on by at least one, which is
  // what ends the loops built on this function.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    // Gives the six payload bits of a continuation byte, or -1 when the text ends or the byte is
    // of another kind.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      i += 3;
      // The bytes E2 82 AC give 0x2, 0x02 and 0x2C, which combine to U+20AC.
      return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      i += 4;
      return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    }
  }
  // A broken sequence uses up its first byte only, so decoding resumes at the next one. A text
  // that ends in E2 82 yields two U+FFFD.
  i += 1;
  return 0xFFFD;
}

// The white space that the interface's trim() and \s recognise.
bool is_js_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte takes the high bits and each following byte six more: U+0307 becomes CC 87.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reduces text to lower-case ASCII letters and digits so that punctuation and spacing cannot hide
// a match: "Pass-Word 1!" becomes "password1". Text without any such character becomes empty,
// which callers have to handle.
std::string flatten(std::string_view s) {
  std::string out;
  for (char c : unicode_lower(s)) {
    if (text::is_ascii_alnum(c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> load_blocklist() {
  std::vector<std::string> out;
  // The policy file of the shared package carries the list beside the rules.
  if (auto policy = shared_data::find("schemas/password-policy.json")) {
    // With exceptions turned off, a parse failure gives a value that is not an object, so the list
    // is then empty, as it is when the file is absent.
    auto doc = nlohmann::json::parse(*policy, nullptr, false);
    if (doc.is_object() && doc.contains("blocklist") && doc["blocklist"].is_array()) {
      for (const auto& entry : doc["blocklist"]) {
        if (entry.is_string()) out.push_back(entry.get<std::string>());
      }
    }
  }
  return out;
}

// The shared package's text rules (schemas/text.json): invisible code points, and what each
// character folds to in a facet value.
struct TextRules {
  // Pairs of first and last code point, both included. in_ranges searches them by halves, so they
  // must be in ascending order and not overlap.
  std::vector<std::pair<char32_t, char32_t>> invisible;
  std::vector<std::pair<char32_t, char32_t>> fold_drop;
  // What replaces a single code point; the text may be longer than one character.
  std::unordered_map<char32_t, std::string> fold_map;
};

std::vector<std::pair<char32_t, char32_t>> ranges_of(const nlohmann::json& list) {
  std::vector<std::pair<char32_t, char32_t>> out;
  // Keeps the order of the file, and at throws when an entry has fewer than two elements.
  for (const auto& r : list) out.emplace_back(r.at(0).get<char32_t>(), r.at(1).get<char32_t>());
  return out;
}

const TextRules& text_rules() {
  // Built once, on the first call. If the file is missing or malformed the exception reaches the
  // caller, and as the static is then not set, the next call tries again.
  static const TextRules rules = [] {
    const auto text = shared_data::find("schemas/text.json");
    if (!text) throw std::runtime_error("the shared rule file schemas/text.json is missing");
    const auto doc = nlohmann::json::parse(*text);
    TextRules r;
    r.invisible = ranges_of(doc.at("invisible"));
    r.fold_drop = ranges_of(doc.at("accentFolds").at("drop"));
    for (const auto& [hex, folded] : doc.at("accentFolds").at("map").items()) {
      // The keys are code points written in hexadecimal: "e9" is stored as 0xE9.
      r.fold_map.emplace(static_cast<char32_t>(std::stoul(hex, nullptr, 16)),
                         folded.get<std::string>());
    }
    return r;
  }();
  return rules;
}

bool in_ranges(const std::vector<std::pair<char32_t, char32_t>>& ranges, char32_t c) {
  // Finds the first range that starts after c, so only the one before it can hold c. With the
  // single range 0x300 to 0x36F, 0x307 is inside; 0x400 lands on the same range but lies past its
  // end.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const auto& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->second;
}

}  // namespace

bool is_blank(std::string_view utf8) {
  const auto& rules = text_rules();
  // The index is advanced inside the call in the loop body. Empty text never enters the loop and
  // counts as blank.
  for (std::size_t i = 0; i < utf8.size();) {
    if (!in_ranges(rules.invisible, next_code_point(utf8, i))) return false;
  }
  return true;
}

std::string fold_accents(std::string_view typed) {
  const auto& rules = text_rules();
  std::string out;
  for (std::size_t i = 0; i < typed.size();) {
    const char32_t c = next_code_point(typed, i);
    // ASCII passes unchanged, mapped characters are replaced, and those in the drop ranges vanish.
    // What remains becomes a dash, so an unknown letter still separates its neighbours.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (auto it = rules.fold_map.find(c); it != rules.fold_map.end()) {
      out += it->second;
    } else if (!in_ranges(rules.fold_drop, c)) {
      out.push_back('-');
    }
  }
  return out;
}

// Folding has to come first, because slugify turns every non-ASCII character into a dash. Where
// the map gives e for é, "Café" becomes "cafe"; slugify alone would give "caf".
std::string facet_slug(std::string_view typed) { return slugify(fold_accents(typed)); }

std::string unicode_lower(std::string_view utf8) {
  // Opened once and never freed. If the locale cannot be had the handle is null, and characters
  // outside ASCII other than U+0130 are then kept as they are.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = next_code_point(utf8, i);
    if (c < 0x80) {
      out.push_back(text::ascii_lower(static_cast<char>(c)));
    } else if (c == 0x130) {
      // The one unconditional expansion: capital I with dot above becomes i and a combining dot.
      append_utf8(out, 'i');
      // The result can be longer than the input: these two bytes of UTF-8 become three. Offsets in
      // the lowered text therefore do not carry over to the original.
      append_utf8(out, 0x307);
    } else {
      append_utf8(out,
                  kLocale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), kLocale)) : c);
    }
  }
  return out;
}

int role_rank(std::string_view role) {
  for (const auto& r : vocab::roles()) {
    if (r.id == role) return r.rank;
  }
  // An unknown role ranks 0.
  return 0;
}

bool is_admin_role(std::string_view role) { return role_rank(role) >= role_rank("admin"); }

std::vector<std::string> roles_assignable_by(std::string_view actor) {
  std::vector<std::string> out;
  const int rank = role_rank(actor);
  for (const auto& r : vocab::roles()) {
    // Strictly below, so nobody can assign their own rank or a higher one.
    if (r.rank < rank) out.emplace_back(r.id);
  }
  return out;
}

bool may_act_on_role(std::string_view actor, std::string_view target) {
  // Equal ranks are refused, so two holders of the same role cannot act on each other.
  return role_rank(actor) > role_rank(target);
}

bool may_remove_role(std::string_view actor, std::string_view target) {
  // Removal goes by role name before rank: a super_admin may remove anyone, another super_admin
  // included, an admin only lower ranks, and other roles nobody, even where their rank is higher
  // than the target's.
  if (actor == "super_admin") return true;
  if (actor == "admin") return may_act_on_role(actor, target);
  return false;
}

std::string role_label(std::string_view role) {
  for (const auto& r : vocab::roles()) {
    if (r.id == role) return r.label;
  }
  // An unknown role is shown by its id.
  return std::string(role);
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    // Code points from U+10000 up take a surrogate pair in UTF-16, so an "a" followed by an emoji
    // such as U+1F600 counts 3. This is the length JavaScript reports for a string.
    units += next_code_point(utf8, i) >= 0x10000 ? 2 : 1;
  }
  return units;
}

const std::vector<std::string>& password_blocklist() {
  static const std::vector<std::string> list = load_blocklist();
  return list;
}

bool is_common_password(std::string_view password) {
  const std::string flat = flatten(password);
  if (flat.empty()) return false;
  for (const auto& entry : password_blocklist()) {
    const std::string blocked = flatten(entry);
    // Matches at the start only. With "password" on the list, "Password123!" is caught and
    // "mypassword" is not. An entry that flattens to nothing is skipped, since an empty prefix
    // would match every password.
    if (!blocked.empty() && flat.compare(0, blocked.size(), blocked) == 0) return true;
  }
  return false;
}

bool contains_personal_details(std::string_view password, const PasswordOwner& owner) {
  const std::string lower = unicode_lower(password);
  if (owner.email) {
    const std::string email = unicode_lower(*owner.email);
    // Without an @ the find gives npos and the whole text is taken as the local part.
    const std::string local = email.substr(0, email.find('@'));
    // Local parts under three units are ignored, as they would turn up in passwords by chance.
    if (utf16_length(local) >= 3 && lower.find(local) != std::string::npos) return true;
  }
  if (owner.name) {
    const std::string flat_name = flatten(trim(*owner.name));
    // Compares both sides flattened, so the name "Ab Cde" is found in "AB-cde-77" as "abcde".
    // Shorter names are left out of this test.
    if (flat_name.size() >= 5 && flatten(password).find(flat_name) != std::string::npos)
      return true;
    // Parts of the name between runs of anything that is not an ASCII letter or digit.
    const std::string name = unicode_lower(*owner.name);
    std::string part;
    auto check = [&]() {
      // Tests one part of the name and empties it whether or not it matched, ready for the next.
      // Parts under four characters never match.
      const bool hit = part.size() >= 4 && lower.find(part) != std::string::npos;
      part.clear();
      return hit;
    };
    for (char c : name) {
      if (text::is_ascii_alnum(c)) {
        part.push_back(c);
      } else if (check()) {
        return true;
      }
    }
    // The last part has no separator after it to trigger the test, so it is checked here.
    if (check()) return true;
  }
  return false;
}

std::vector<PasswordCheck> password_checks(std::string_view password, const PasswordOwner& owner) {
  bool lower = false, upper = false, digit = false, symbol = false;
  for (std::size_t i = 0; i < password.size();) {
    const char32_t c = next_code_point(password, i);
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      // Whatever is not an ASCII letter or digit counts as a symbol, including spaces and accented
      // letters such as é.
      symbol = true;
    }
  }
  const std::size_t length = utf16_length(password);
  const std::string min = std::to_string(kPasswordMinLength);
  const std::string max = std::to_string(kPasswordMaxLength);
  // The order matters: password_refusal reports the first entry that is not met. Lengths are in
  // UTF-16 units, not bytes.
  return {
      {"length", "At least " + min + " characters", length >= kPasswordMinLength},
      {"ceiling", "No more than " + max + " characters", length <= kPasswordMaxLength},
      {"lower", "A lower-case letter", lower},
      {"upper", "A capital letter", upper},
      {"digit", "A number", digit},
      {"symbol", "A symbol, such as ! ? # $ or %", symbol},
      {"personal", "Not your name or your email address",
       !contains_personal_details(password, owner)},
      {"common", "Not one of the passwords machines try first", !is_common_password(password)},
  };
}

std::optional<std::string> password_refusal(std::string_view password, const PasswordOwner& owner) {
  for (const auto& check : password_checks(password, owner)) {
    if (check.met) continue;
    const std::string min = std::to_string(kPasswordMinLength);
    const std::string max = std::to_string(kPasswordMaxLength);
    if (check.id == "length") return "A password must be at least " + min + " characters";
    if (check.id == "ceiling") return "A password must be no more than " + max + " characters";
    if (check.id == "lower") return "A password must include a lower-case letter";
    if (check.id == "upper") return "A password must include a capital letter";
    if (check.id == "digit") return "A password must include a number";
    if (check.id == "symbol") return "A password must include a symbol, such as ! ? # $ or %";
    if (check.id == "personal") return "A password must not be your own name or email address";
    // Reached by "common", the one id not handled above. A check added to the list needs its own
    // branch, or it would be reported with this sentence.
    return "That password is one of the first a machine would try. Choose another one.";
  }
  return std::nullopt;
}

bool is_email(std::string_view text) {
  std::size_t at = std::string_view::npos;
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Counts code points and stops at the limit, so an overlong text is not scanned to its end.
    if (++length > kEmailMaxLength) return false;
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    if (is_js_space(c)) return false;
    if (c == '@') {
      if (at != std::string_view::npos) return false;
      // Keeps the byte offset from before decoding, because next_code_point has already moved i
      // past the @.
      at = start;
    }
  }
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = text.substr(at + 1);
  // A dot counts only with a character on both sides: "a.b" passes, "a." and ".b" do not. Writing
  // p + 1 on the left avoids subtracting from the size of an empty domain.
  for (std::size_t p = 1; p + 1 < domain.size(); ++p) {
    if (domain[p] == '.') return true;
  }
  return false;
}

std::string normalise_email(std::string_view typed) { return text::ascii_lower(trim(typed)); }

bool is_facet_value(std::string_view value) {
  // Only ASCII gets through the loop below, so 48 bytes are also 48 characters.
  if (value.empty() || value.size() > 48) return false;
  bool previous_dash = true;  // no dash at the start
  for (char c : value) {
    if (c == '-') {
      // Refuses a leading or doubled dash, while the final return refuses a trailing one: "a-b"
      // passes, "a--b" and "a-" do not.
      if (previous_dash) return false;
      previous_dash = true;
    } else if (text::is_lower_alnum(c)) {
      previous_dash = false;
    } else {
      return false;
    }
  }
  return !previous_dash;
}

std::string slugify(std::string_view typed) {
  std::string out;
  for (std::size_t i = 0; i < typed.size();) {
    const char32_t c = next_code_point(typed, i);
    char mapped = '-';
    if (c >= 'A' && c <= 'Z') {
      mapped = static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped = static_cast<char>(c);
    }
    // Runs of other characters shrink to one dash, and the ends are cut afterwards: " Big  Deal! "
    // becomes "-big-deal-" and then "big-deal".
    if (mapped == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(mapped);
  }
  const auto first = out.find_first_not_of('-');
  // Nothing but dashes, or no input, gives an empty slug, which is_facet_value refuses.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string extension_of(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  const std::string_view element =
      slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const auto dot = element.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".profile" has none. Otherwise
  // the result keeps its dot and is lower-case: "a/b.TAR.GZ" gives ".gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::ascii_lower(element.substr(dot));
}

std::optional<std::string> kind_for_mime(std::optional<std::string_view> mime) {
  if (!mime || mime->empty()) return std::nullopt;
  std::string m = text::ascii_lower(*mime);
  // Cuts off parameters, so "Video/MP4; codecs=x" is judged as "video/mp4". Without a semicolon
  // the find gives npos and the whole text stays.
  m = trim(m.substr(0, m.find(';')));
  if (m.rfind("video/", 0) == 0) return "video";
  if (m.rfind("image/", 0) == 0) return "image";
  const std::string_view pres = "presentationml.presentation";
  if (m == "application/pdf" ||
      (m.size() >= pres.size() && m.compare(m.size() - pres.size(), pres.size(), pres) == 0) ||
      m == "application/vnd.apple.keynote") {
    return "deck";
  }
  return std::nullopt;
}

std::optional<std::string> kind_for_file(std::string_view filename,
                                         std::optional<std::string_view> mime) {
  const std::string ext = extension_of(filename);
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {".mp4", "video"},  {".m4v", "video"},  {".mov", "video"}, {".webm", "video"},
      {".mkv", "video"},  {".png", "image"},  {".jpg", "image"}, {".jpeg", "image"},
      {".webp", "image"}, {".avif", "image"}, {".pdf", "deck"},  {".pptx", "deck"},
      {".key", "deck"}};
  for (const auto& [e, kind] : kTable) {
    // A known extension decides even when the declared type disagrees; the type is consulted only
    // if the table has no match.
    if (e == ext) return std::string(kind);
  }
  return kind_for_mime(mime);
}

std::optional<std::string> media_type_of_bytes(std::string_view head) {
  const auto at = [&](std::size_t offset, std::string_view text) {
    // The size test comes first, so a head shorter than a signature simply does not match.
    return head.size() >= offset + text.size() && head.substr(offset, text.size()) == text;
  };
  using namespace std::string_view_literals;
  if (at(0, "%PDF-")) return "application/pdf";
  if (at(0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (at(0, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  // The four bytes between the two marks hold the RIFF size and are not compared.
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  // The four bytes before this mark are the box size and the brand follows at offset 8. Any brand
  // not singled out here is reported as MP4.
  if (at(4, "ftyp")) {
    if (at(8, "avif") || at(8, "avis")) return "image/avif";
    if (at(8, "qt  ")) return "video/quicktime";
    return "video/mp4";
  }
  if (at(0, "\x1a\x45\xdf\xa3"sv)) {
    // The document type sits in the header's first few bytes.
    return head.find("webm", 4) != std::string_view::npos ? "video/webm" : "video/x-matroska";
  }
  return std::nullopt;
}

// Compares part by part, and only the sign of the result has meaning. "1.10" against "1.9" gives
// 10 - 9 = 1, so it is the newer. A numeric part beats text and a missing part, and text beats a
// missing part, so "1.0" comes before "1.0.0" and "1.beta" before "1.0".
long long compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      const auto dot = s.find('.', start);
      parts.push_back(
          s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto numeric = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Up to 18 digits, without leading zeros: fits a long long.
  auto value = [](std::string_view s) {
    long long v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
  };
  auto without_leading_zeros = [](std::string_view s) {
    // For all zeros the search gives npos, and min turns that into the full length. "0" and "000"
    // both become empty, have the value 0 and compare as equal.
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
    return s;
  };
  const auto pa = split(a), pb = split(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool has_a = i < pa.size(), has_b = i < pb.size();
    const bool num_a = has_a && numeric(pa[i]), num_b = has_b && numeric(pb[i]);
    long long d = 0;
    if (num_a && num_b) {
      // Longer numbers are compared as digits, exactly, as the interface does.
      const auto x = without_leading_zeros(pa[i]), y = without_leading_zeros(pb[i]);
      if (x.size() <= 18 && y.size() <= 18) {
        d = value(x) - value(y);
      } else if (x.size() != y.size()) {
        // With leading zeros gone, the number with more digits is the larger, and at equal length
        // text order is numeric order.
        d = x.size() < y.size() ? -1 : 1;
      } else if (x != y) {
        d = x < y ? -1 : 1;
      }
    } else if (num_a) {
      d = 1;
    } else if (num_b) {
      d = -1;
    } else if (!has_a && has_b) {
      d = -1;
    } else if (has_a && !has_b) {
      d = 1;
    } else if (pa[i] != pb[i]) {
      // Both parts exist here, since i is below the longer count and the one-sided cases are
      // handled above. Text parts are ordered by their bytes.
      d = pa[i] < pb[i] ? -1 : 1;
    }
    if (d != 0) return d;
  }
  return 0;
}

std::string trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  // Leading white space.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (!is_js_space(next_code_point(s, i))) {
      begin = start;
      break;
    }
    // Moves along with the white space, so a text of nothing else ends with begin at its size and
    // the result is empty.
    begin = i;
  }
  // Trailing white space: scan forward remembering the end of the last non-space.
  std::size_t last_end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    // i already points past c, so last_end excludes trailing white space but keeps any between
    // words.
    if (!is_js_space(c)) last_end = i;
  }
  end = last_end;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace rules
