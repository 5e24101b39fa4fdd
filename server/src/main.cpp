// catalogue-server: the catalogue server and its administration commands.
#include <cstdio>
#include <cstring>
#include <exception>

#include "cli/commands.hpp"
#include "util/crypto.hpp"

namespace {

// Turns the command line into one call of a `cli` function and its result into the exit status.
// `main` sorts the arguments into named options and plain words in a single pass, takes the first
// word as the command, and hands the rest over in the same `cli::Args`. Option names are not
// checked here, so a misspelt one travels on to the command. Status 2 marks a command line that
// could not be used, 1 an exception that ended a command; otherwise the command's own result is
// returned.
constexpr const char* kUsage = R"(usage: catalogue-server COMMAND [options]

commands:
  serve [--data DIR] [--listen HOST:PORT] [--public-base-url URL] [--settings FILE]
      Serve the catalogue. Settings also come from the environment (LISTEN,
      PUBLIC_BASE_URL, DATA_DIR, MEDIA_KEY_FILE, MEDIA_SIGNING_KEY, ...) and
      from a settings file of KEY=VALUE lines (CATALOGUE_SETTINGS).
  seed --profile ci|demo|large --data DIR [--passwords FILE]
      Build a catalogue with locally made media and an account for every role.
      Passwords come from FILE (JSON: e-mail to password) or are generated and
      written to DIR/seed-accounts.json (mode 0600).
  seed advance --data DIR       Open version 2 of a published video with a new proxy.
  seed purge ITEM --data DIR    Delete an item for ever (it joins the removals).
  seed break ITEM --data DIR    Make one of the item's stored files disagree with its digest.
  seed enlarge --items N [--large-file-mb M] --data DIR
      Benchmark aid: copy listed items up to N (sharing their stored files), and
      add one item with a presentation file of M MiB.
  seed deck --out FILE [--pages N] [--mb M]
      Benchmark aid: write a PDF deck of N pages (300) of about M MiB (100).
  create-super-admin --email EMAIL --name NAME --data DIR [--settings FILE]
      Create a super admin; the password is read from standard input (asked
      twice, and not shown, at a terminal). Run it as the user the server runs
      as; the server may keep running.
  publish-build --platform linux|macos --file FILE|- --version VERSION [--notes TEXT] --data DIR
      Publish the newest build for a platform (linux: a .deb package, whose own
      version must be VERSION, in downloads/latest-linux.json; macos: a .dmg disk
      image in downloads/latest-macos.json). The build served until then stays,
      older ones are deleted. Run it as the user the server runs as; --file -
      reads the build from standard input.
  backup --data DIR --to DIR [--settings FILE]
      Copy the catalogue (consistently, while the server runs), the signing key,
      the media and the downloads into a folder only its owner may read; a
      backup into the same folder again copies only media files it lacks.
  restore --data DIR --from DIR [--settings FILE]
      Put a backup back in place of the data folder's, with the server stopped.
      What it replaces is moved aside, not deleted; the files go to the user
      who owns the data folder.
  --help
)";

}  // namespace

int main(int argc, char** argv) {
  cli::Args args;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Looked for wherever an option's name may stand, so "seed --help" prints the usage and runs
    // nothing. Asked for, the usage goes to standard output with status 0; after a mistake it goes
    // to standard error with 2.
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strncmp(a, "--", 2) == 0) {
      const char* eq = std::strchr(a, '=');
      if (eq) {
        // Only the first "=" splits: "--notes=a=b" stores "a=b" under "notes", and "--notes="
        // stores an empty value. A repeated option keeps its last value.
        args.options[std::string(a + 2, eq)] = eq + 1;
      } else if (i + 1 < argc) {
        // The next argument is the value whatever it looks like, which lets "--file -" through;
        // advancing `i` keeps it from being read again as a word.
        args.options[a + 2] = argv[++i];
      } else {
        std::fprintf(stderr, "catalogue-server: option %s needs a value\n", a);
        return 2;
      }
    } else {
      args.words.emplace_back(a);
    }
  }
  if (args.words.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    crypto::init();
    const std::string command = args.words.front();
    // `command` is a copy, so it outlives this erase. "seed purge ITEM" reaches `cli::seed` with
    // the words "purge" and "ITEM".
    args.words.erase(args.words.begin());
    if (command == "serve") return cli::serve(args);
    if (command == "seed") return cli::seed(args);
    if (command == "create-super-admin") return cli::create_super_admin(args);
    if (command == "publish-build") return cli::publish_build(args);
    if (command == "backup") return cli::backup(args);
    if (command == "restore") return cli::restore(args);
    std::fprintf(stderr, "catalogue-server: unknown command %s\n", command.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "catalogue-server: %s\n", e.what());
    return 1;
  }
}
