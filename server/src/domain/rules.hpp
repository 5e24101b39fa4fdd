#pragma once
// Rules the interface applies too: roles and ranks, the password policy, e-mail
// syntax, facet slugs, file kinds and version order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rules {

// Roles -------------------------------------------------------------------
int role_rank(std::string_view role);  // 0 for an unknown role
bool is_admin_role(std::string_view role);
std::vector<std::string> roles_assignable_by(std::string_view actor);
bool may_act_on_role(std::string_view actor, std::string_view target);
bool may_remove_role(std::string_view actor, std::string_view target);
std::string role_label(std::string_view role);

// Passwords ---------------------------------------------------------------
inline constexpr int kPasswordMinLength = 12;
inline constexpr int kPasswordMaxLength = 200;

struct PasswordOwner {
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct PasswordCheck {
  std::string id;
  std::string label;
  bool met;
};

// Length in UTF-16 code units of a UTF-8 string.
std::size_t utf16_length(std::string_view utf8);
bool is_common_password(std::string_view password);
bool contains_personal_details(std::string_view password, const PasswordOwner& owner);
std::vector<PasswordCheck> password_checks(std::string_view password, const PasswordOwner& owner);
std::optional<std::string> password_refusal(std::string_view password, const PasswordOwner& owner);
// The blocklist in use (from the shared package).
const std::vector<std::string>& password_blocklist();

// E-mail ------------------------------------------------------------------
// Characters (code points) an address may have at most.
inline constexpr std::size_t kEmailMaxLength = 254;
// At most kEmailMaxLength characters, no white space, one "@" with something before
// it and a dot inside what follows. One pass, whatever the length.
bool is_email(std::string_view text);
// Trimmed of white space and lower-cased: the form accounts are matched in.
std::string normalise_email(std::string_view text);

// Facet values ------------------------------------------------------------
bool is_facet_value(std::string_view text);
// The typed value turned into a slug; may be empty or too long (then not a facet value).
std::string slugify(std::string_view typed);
// Accents folded to their base letters as the interface folds them ("Ünïcode Café" reads
// "Unicode Cafe", "Straße" "Strasse"), by the shared package's table; what the slug rule would
// turn into a hyphen anyway may come out as one.
std::string fold_accents(std::string_view typed);
// The facet value typed text is stored as: its accents folded, then slugified.
std::string facet_slug(std::string_view typed);

// Text --------------------------------------------------------------------
// True when the text shows nothing: empty, or only white space, characters drawn as nothing
// (zero-width spaces and joiners, ...) and marks, by the shared package's table.
bool is_blank(std::string_view utf8);

// Files -------------------------------------------------------------------
std::string extension_of(std::string_view filename);
std::optional<std::string> kind_for_mime(std::optional<std::string_view> mime);
std::optional<std::string> kind_for_file(std::string_view filename,
                                         std::optional<std::string_view> mime);
// How many bytes from a file's start media_type_of_bytes needs.
constexpr std::size_t kSignatureBytes = 32;
// The media type a file's first bytes announce (PDF, MP4/QuickTime/AVIF, Matroska/WebM, PNG,
// JPEG, GIF, WebP), for a file whose name and type say nothing; nothing for anything else.
std::optional<std::string> media_type_of_bytes(std::string_view head);

// Versions ----------------------------------------------------------------
long long compare_versions(std::string_view a, std::string_view b);

std::string trim(std::string_view s);
// Lower case as the interface's toLowerCase() does it (full Unicode, İ becoming i and a dot).
std::string unicode_lower(std::string_view utf8);

}  // namespace rules
