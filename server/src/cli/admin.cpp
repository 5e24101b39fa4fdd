// create-super-admin and publish-build.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "auth/passwords.hpp"
#include "cli/commands.hpp"
#include "cli/data_folder.hpp"
#include "domain/rules.hpp"
#include "publish.hpp"
#include "settings.hpp"
#include "store/stores.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace cli {
namespace {

// The terminal's echo turned off for as long as this lives.
class EchoOff {
 public:
  // Where standard input is no terminal, tcgetattr fails and on_ stays false, so neither this
  // constructor nor the destructor changes any setting.
  EchoOff() : on_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!on_) return;
    termios quiet = saved_;
    // Only ECHO is cleared. Line editing stays as it was, so backspace still works and a read
    // still ends at Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    // TCSAFLUSH also drops what was typed but not yet read, so stray keys do not reach whatever
    // reads the terminal next.
    if (on_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  // A copy would put the saved settings back a second time, perhaps after something else had
  // changed them.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // Must stay declared before on_: members are initialised in this order, and on_'s initialiser
  // fills saved_. The other way round, the braces here would zero the settings just read.
  termios saved_{};
  bool on_;
};

// Nothing means the input ended or failed before a character was read; an empty line comes back as
// an empty string. A last line without a newline still counts.
std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // Input with Windows line endings leaves a carriage return behind: "secret\r" becomes "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// One line of standard input. Typed at a terminal, it is not shown, and it is asked twice,
// since a mistyped password nobody saw could not be used to sign in.
std::optional<std::string> read_password() {
  if (!::isatty(STDIN_FILENO)) return read_line();
  EchoOff quiet;
  std::fputs("password: ", stderr);
  auto first = read_line();
  std::fputs("\nthe same password again: ", stderr);
  // Once the input has ended at the first prompt, the second read is skipped.
  auto again = first ? read_line() : std::nullopt;
  // The Enter that was typed is not echoed either, so the line is ended here.
  std::fputs("\n", stderr);
  if (!first || !again) return std::nullopt;
  if (*first != *again) throw std::runtime_error("the two passwords differ; nothing was created");
  return first;
}

}  // namespace

// Returns 2 for input it refuses, 1 when the address is taken and 0 once the account exists; other
// failures leave as exceptions.
int create_super_admin(const Args& args) {
  if (!args.has("email") || !args.has("name")) {
    std::fputs("catalogue-server: create-super-admin needs --email and --name\n", stderr);
    return 2;
  }
  std::optional<std::string> file;
  if (args.has("settings")) file = args.get("settings");
  const auto settings = settings::load(setting_overrides(args), file);
  const std::string email = rules::normalise_email(args.get("email"));
  const std::string name = rules::trim(args.get("name"));
  if (!rules::is_email(email)) {
    std::fputs("catalogue-server: that is not a valid email address\n", stderr);
    return 2;
  }
  if (name.empty() || rules::utf16_length(name) > 120) {
    std::fputs("catalogue-server: a name of 1 to 120 characters is required\n", stderr);
    return 2;
  }
  // The password arrives on standard input (one line), never as an argument.
  const std::optional<std::string> typed = read_password();
  if (!typed) {
    std::fputs("catalogue-server: no password on standard input\n", stderr);
    return 2;
  }
  const std::string& password = *typed;
  if (auto refusal = rules::password_refusal(password, {email, name})) {
    std::fprintf(stderr, "catalogue-server: %s\n", refusal->c_str());
    return 2;
  }
  // Every check of the input comes before this, so a refused run creates neither folder nor
  // account.
  make_private_folder(settings.data_dir, "the data folder");
  auto stores = store::open_sqlite(settings.database_path);
  records::User u;
  u.id = crypto::random_id();
  u.email = email;
  u.name = name;
  u.role = "super_admin";
  u.password_hash = passwords::hash(password);
  u.created_at = clock_util::now_iso();
  // No lookup comes first: the insert itself reports a duplicate address, which leaves no gap
  // between checking and adding.
  try {
    stores.accounts->insert_user(u);
  } catch (const store::Conflict&) {
    std::fprintf(stderr, "catalogue-server: there is already an account with the address %s\n",
                 email.c_str());
    return 1;
  }
  std::printf("created super admin %s (%s)\n", email.c_str(), u.id.c_str());
  return 0;
}

int publish_build(const Args& args) {
  if (!args.has("file") || !args.has("version")) {
    std::fputs("catalogue-server: publish-build needs --file and --version\n", stderr);
    return 2;
  }
  if (!args.has("platform")) {
    std::fputs(
        "catalogue-server: publish-build needs --platform: linux for a .deb package, "
        "macos for a .dmg disk image\n",
        stderr);
    return 2;
  }
  std::optional<std::string> file;
  if (args.has("settings")) file = args.get("settings");
  const auto settings = settings::load(setting_overrides(args), file);
  // Stays unset without --notes, which keeps absent notes distinct from empty ones.
  std::optional<std::string> notes;
  if (args.has("notes")) notes = args.get("notes");
  const auto platform = publish::platform_named(args.get("platform"));
  const auto published = publish::publish_build(settings.downloads_dir, args.get("file"),
                                                args.get("version"), notes, platform);
  std::printf("published %s (%llu bytes, sha256 %s)\n", published.path.c_str(),
              static_cast<unsigned long long>(published.bytes), published.sha256.c_str());
  if (!published.kept.empty()) {
    std::printf("kept %s, the build served before it, for laptops still downloading it\n",
                published.kept.c_str());
  }
  for (const auto& name : published.removed)
    std::printf("removed the older build %s\n", name.c_str());
  return 0;
}

}  // namespace cli
