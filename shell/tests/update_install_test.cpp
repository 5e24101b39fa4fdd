// The update install against a loopback server: only a build whose digest
// matches is kept under its name and opened; everything else leaves nothing
// that looks like a build.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "download/digest.hpp"
#include "http_fixture.hpp"
#include "lib/commands.hpp"
#include "temp_dir.hpp"
#include "update/update.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Json = nlohmann::json;

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Uses the app's own hash, so these tests show that digests are compared and acted on; they do not
// show that the hash itself is right.
std::string digest_of(const std::string& s) {
  return download::sha256_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string upper(std::string s) {
  // The cast comes first because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// 1,572,941 bytes: the odd 77 at the end keep the size off any round block, so a transfer that
// dropped its last, partly filled block would be noticed.
const std::string IMAGE = random_bytes(1536 * 1024 + 77, 11);

// Names only, sorted because a directory is listed in no fixed order. With the error code, a
// folder that is not there gives an empty list and no exception, so an empty result means "no
// entries", not "the folder exists".
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own data folder, server and record of opened files. The server is the last
// member and so is destroyed first, while the flags its handler reads still exist.
class UpdateInstall : public ::testing::Test {
 protected:
  TempDir data;
  fs::path updates = data.path() / "updates";
  std::mutex mutex;
  std::vector<fs::path> opened;
  // The two flags form a handshake: the handler raises holding when the request has arrived, and
  // waits until the test raises hold_released. They are atomic because the two sides run at the
  // same time.
  std::atomic<bool> hold_released{false};
  std::atomic<bool> holding{false};

  // /builds/{name} the image; /cut/{name} half of it, then the connection
  // ends; /hold/{name} the image once the test lets it go; anything else 404.
  fixture::Server site{[this](const fixture::Request& req, fixture::Connection& conn) {
    auto under = [&](const char* prefix) { return req.target.rfind(prefix, 0) == 0; };
    if (under("/builds/")) return conn.respond(200, IMAGE);
    if (under("/cut/")) {
      // The full length is announced but only half is sent, so the client can tell that the body
      // was cut short.
      conn.head(200, {{"Content-Length", std::to_string(IMAGE.size())}});
      conn.send(std::string_view(IMAGE).substr(0, IMAGE.size() / 2));
      return;
    }
    if (under("/hold/")) {
      holding = true;
      // Looks at the flag every 20 ms; it also ends when pause() returns false, so the wait does
      // not depend on the flag alone.
      while (!hold_released && conn.pause(20ms)) {
      }
      return conn.respond(200, IMAGE);
    }
    conn.respond(404, "");
  }};

  // Unless a test passes another digest, the build is described truthfully for the image, so a
  // refusal comes from what the test changed.
  update::PublishedBuild build(const std::string& target, std::string sha256 = digest_of(IMAGE)) {
    return {"0.1.16", std::nullopt, site.url(target), std::move(sha256), IMAGE.size()};
  }

  // The macOS rules unless a test says otherwise: the part of the install
  // shared by every platform is shown on disk images.
  update::InstallOptions options(update::Platform platform = update::Platform::Macos) {
    update::InstallOptions o;
    o.platform = platform;
    // Records the path and starts nothing. A test can therefore count what would have been opened,
    // and no program runs on the machine.
    o.opener = [this](const fs::path& p) {
      std::lock_guard lock(mutex);
      opened.push_back(p);
    };
    return o;
  }

  // Turns the outcome into text for one comparison: the error's sentence, or "<installed>", which
  // matches no expected sentence. Only update::Error is caught; any other exception fails the
  // test, so the install has to wrap its failures.
  std::string install_error(const update::PublishedBuild& b,
                            update::Platform platform = update::Platform::Macos) {
    try {
      update::update_install(data.path(), b, options(platform));
    } catch (const update::Error& e) {
      return e.what();
    }
    return "<installed>";
  }
};

TEST_F(UpdateInstall, AVerifiedBuildReplacesWhatWasThereAndIsOpened) {
  // One of each thing a folder may hold: a subfolder, an earlier build, a partial file and a link.
  // The link points at nothing, so it has to be removed as a link, without following it.
  fs::create_directories(updates / "kept-folder");
  write_file(updates / "presenter-0.1.15.dmg", "old image");
  write_file(updates / "presenter-0.1.16.dmg.part", "half of an earlier try");
  fs::create_symlink(data.path() / "elsewhere", updates / "link");

  // A digest published in upper case matches the computed one.
  auto outcome = update::update_install(
      data.path(), build("/builds/presenter-0.1.16.dmg", upper(digest_of(IMAGE))), options());
  fs::path image = updates / "presenter-0.1.16.dmg";
  EXPECT_EQ(Json(update::to_json(outcome)), (Json{{"kind", "disk-image"},
                                                  {"filename", "presenter-0.1.16.dmg"},
                                                  {"path", image.string()}}));
  EXPECT_EQ(read_file(image), IMAGE);
  // Every earlier file went; a folder is not a file and stays.
  EXPECT_EQ(entries(updates), (std::vector<std::string>{"kept-folder", "presenter-0.1.16.dmg"}));
  EXPECT_EQ(opened, std::vector<fs::path>{image});
  // Exactly one request: the digest comes from the published build and is not asked of the site.
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].header("authorization"), "");
}

// The build waits in the account's own folder, unreadable by other accounts
// whatever the umask.
TEST_F(UpdateInstall, TheBuildAndItsFolderAreTheAccountsAlone) {
  // Set before the install, so that the folder and the image are both created under it and the
  // modes checked below must come from the install itself.
  testing_support::ReadableByOthersUmask umask;
  update::update_install(data.path(), build("/builds/presenter-0.1.16.dmg", digest_of(IMAGE)),
                         options());
  EXPECT_EQ(testing_support::mode_of(updates), 0700u);
  EXPECT_EQ(testing_support::mode_of(updates / "presenter-0.1.16.dmg"), 0600u);
}

TEST_F(UpdateInstall, ADigestMismatchLeavesNothingAndOpensNothing) {
  // As long as a real SHA-256 digest in hex, 64 characters, so it is refused for not matching and
  // not for its shape.
  std::string published(64, 'a');
  EXPECT_EQ(install_error(build("/builds/presenter-0.1.16.dmg", published)),
            "the build that arrived is not the build that was published (expected " + published +
                ", got " + digest_of(IMAGE) + "). Nothing was installed.");
  // Not even the .part file remains: bytes that failed the check are deleted, unlike those of a
  // transfer that broke off.
  EXPECT_TRUE(entries(updates).empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateInstall, ATransferCutOffKeepsOnlyThePartialFileUntilTheNextInstall) {
  std::string url = site.url("/cut/presenter-0.1.16.dmg");
  // The digest is the right one here; what fails is the transfer, which is why the sentence starts
  // with the address and says nothing of a mismatch.
  std::string error = install_error(build("/cut/presenter-0.1.16.dmg"));
  EXPECT_EQ(error.rfind(url + ": ", 0), 0u) << error;
  EXPECT_EQ(entries(updates), std::vector<std::string>{"presenter-0.1.16.dmg.part"});
  EXPECT_TRUE(opened.empty());

  // A status outside 200-299 never makes a file; the earlier partial one is gone.
  EXPECT_EQ(install_error(build("/missing/presenter-0.1.16.dmg")),
            site.url("/missing/presenter-0.1.16.dmg") + ": the site answered 404 Not Found");
  EXPECT_TRUE(entries(updates).empty());
}

// The name is whatever follows the last slash of the address, with any query or fragment still
// attached; that is why "?sig=1" and "#x" make it unfit. Spaces and a leading dot are refused too.
TEST_F(UpdateInstall, AddressesWithoutAPlainFileNameAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string target;
    std::string error;  // {url} stands for the build's address
  };
  const Case cases[] = {
      {"/builds/", "the manifest names no file: {url}"},
      {"/builds/presenter 1.dmg",
       "the manifest names a file this app will not write: presenter 1.dmg"},
      {"/builds/.presenter.dmg",
       "the manifest names a file this app will not write: .presenter.dmg"},
      {"/builds/presenter.dmg?sig=1",
       "the manifest names a file this app will not write: presenter.dmg?sig=1"},
      {"/builds/presenter.dmg#x",
       "the manifest names a file this app will not write: presenter.dmg#x"},
      {"/builds/..", "the manifest names a file this app will not write: .."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fs::create_directories(updates);
    // Put back in each round, since the install before has just removed it; without it the check
    // for an emptied folder would prove nothing.
    write_file(updates / "old.dmg", "old");
    auto b = build(c.target);
    std::string expected = c.error;
    // The address is known only at run time, so the five characters of "{url}" are swapped for it
    // here.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, b.url);
    EXPECT_EQ(install_error(b), expected);
    // The folder was emptied all the same.
    EXPECT_TRUE(entries(updates).empty());
  }
  // Asked once after the loop: the site has recorded every request of the test, so one sent by any
  // of the cases would show.
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateInstall, OnlyADiskImageIsOpenedAndAFailedStartKeepsTheVerifiedFile) {
  // The extension is read without regard to case.
  auto outcome = update::update_install(data.path(), build("/builds/Zuzozeviz.DMG"), options());
  EXPECT_EQ(outcome.filename, "Zuzozeviz.DMG");
  EXPECT_EQ(opened, std::vector<fs::path>{updates / "Zuzozeviz.DMG"});

  fs::path zip = updates / "presenter.zip";
  EXPECT_EQ(install_error(build("/builds/presenter.zip")),
            "the build is downloaded and verified at " + zip.string() +
                ", but could not be started: there is nothing this app knows how to do with a "
                ".zip file");
  // The refusal comes after the digest was checked, so the file named in the sentence has to be
  // there, whole.
  EXPECT_EQ(read_file(zip), IMAGE);
  // Still only the disk image from the start of the test; the .zip never reached the opener.
  EXPECT_EQ(opened.size(), 1u);

  update::InstallOptions failing;
  failing.platform = update::Platform::Macos;
  // Fails as a desktop might. The exception's text is expected word for word at the end of the
  // sentence below.
  failing.opener = [](const fs::path&) -> void {
    throw std::runtime_error("No application is registered as handling this file");
  };
  fs::path image = updates / "presenter.dmg";
  try {
    update::update_install(data.path(), build("/builds/presenter.dmg"), failing);
    ADD_FAILURE() << "installed";
  } catch (const update::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the build is downloaded and verified at " + image.string() +
                  ", but could not be started: No application is registered as handling this file");
  }
  // The .zip from the install before is gone: each install empties the folder first, even when the
  // last one ended in an error.
  EXPECT_EQ(entries(updates), std::vector<std::string>{"presenter.dmg"});
}

TEST_F(UpdateInstall, OnLinuxOnlyAPackageIsOpenedAndTheRepIsToldHowToInstallItByHand) {
  auto outcome = update::update_install(data.path(), build("/builds/presenter-0.1.16.deb"),
                                        options(update::Platform::Linux));
  fs::path package = updates / "presenter-0.1.16.deb";
  EXPECT_EQ(Json(update::to_json(outcome)), (Json{{"kind", "package"},
                                                  {"filename", "presenter-0.1.16.deb"},
                                                  {"path", package.string()}}));
  EXPECT_EQ(opened, std::vector<fs::path>{package});

  // A disk image is never opened on Linux; the verified file stays.
  EXPECT_EQ(install_error(build("/builds/presenter-0.1.16.dmg"), update::Platform::Linux),
            "The update is downloaded and verified as presenter-0.1.16.dmg, but it is not a "
            "Debian package, so this app will not open it.");
  EXPECT_EQ(entries(updates), std::vector<std::string>{"presenter-0.1.16.dmg"});
  // Nor a package on macOS.
  EXPECT_EQ(install_error(build("/builds/presenter-0.1.16.deb")),
            "the build is downloaded and verified at " + package.string() +
                ", but could not be started: there is nothing this app knows how to do with a "
                ".deb file");
  // Neither refusal reached the opener, so the count still stands at the one package opened above.
  EXPECT_EQ(opened.size(), 1u);

  // Begins with a space because it follows a full sentence. The "./" matters: apt takes a bare
  // name for a package in its repositories and a path for a local file.
  const std::string by_hand = " To install it, open a terminal in " + updates.string() +
                              " and run: sudo apt install ./presenter-0.1.16.deb";
  struct Case {
    const char* name;
    update::Opener opener;
    std::string error;
  };
  // The type of the exception picks the sentence. NoHandler means that nothing is set up, and its
  // own text is dropped; any other exception means that a program exists but did not start, and
  // its text is quoted in brackets.
  const Case cases[] = {
      {"no handler",
       [](const fs::path&) { throw update::NoHandler("No application is registered"); },
       "The update is downloaded and verified as presenter-0.1.16.deb, but no program on this "
       "computer is set up to install packages." +
           by_hand},
      {"a handler that cannot start",
       [](const fs::path&) { throw std::runtime_error("Permission denied"); },
       "The update is downloaded and verified as presenter-0.1.16.deb, but the program that "
       "installs packages could not be started (Permission denied)." +
           by_hand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::InstallOptions o = options(update::Platform::Linux);
    // Replaces the recording opener that options() put in, so these two rounds add nothing to
    // opened.
    o.opener = c.opener;
    try {
      update::update_install(data.path(), build("/builds/presenter-0.1.16.deb"), o);
      ADD_FAILURE() << "installed";
    } catch (const update::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The verified package stays where the sentence says.
    EXPECT_EQ(read_file(package), IMAGE);
  }
}

TEST_F(UpdateInstall, AnUpdatesFolderThatIsALinkIsRefused) {
  fs::path target = data.path() / "somewhere-else";
  fs::create_directories(target);
  write_file(target / "precious.txt", "keep me");
  // The link leads to a folder with a file in it. Emptying the updates folder through the link
  // would delete that file, so the link must be noticed before anything is cleared or fetched.
  fs::create_symlink(target, updates);
  EXPECT_EQ(install_error(build("/builds/presenter.dmg")),
            "could not create " + updates.string() + ": it is a symbolic link, not a folder");
  EXPECT_EQ(entries(target), std::vector<std::string>{"precious.txt"});
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(UpdateInstall, ASecondInstallWhileOneRunsIsRefusedAndTheFirstIsUnharmed) {
  // Runs on its own thread, because its request stays unanswered until hold_released is set.
  auto first = std::async(std::launch::async, [&] {
    return update::update_install(data.path(), build("/hold/presenter-0.1.16.dmg"), options());
  });
  // Waits up to 30 seconds (3000 times 10 ms) for the request to reach the server. From then on
  // the first install is surely under way, so the refusal below does not depend on timing.
  for (int i = 0; i < 3000 && !holding; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holding);

  // The refusal must also come before the folder is emptied: the first install's partial file lies
  // there, and the checks after its end would show the damage.
  EXPECT_EQ(install_error(build("/builds/other.dmg")),
            "an update is already being installed; wait for it to finish");

  hold_released = true;
  // get() would rethrow an error from the first install, so reaching the next line already means
  // that it succeeded.
  auto outcome = first.get();
  EXPECT_EQ(read_file(outcome.path), IMAGE);
  EXPECT_EQ(entries(updates), std::vector<std::string>{"presenter-0.1.16.dmg"});
  // The refusal ended with the first: a later install runs.
  EXPECT_NO_THROW(update::update_install(data.path(), build("/builds/other.dmg"), options()));
}

TEST_F(UpdateInstall, TheWholeRequestHasATimeLimit) {
  fixture::Server slow([](const fixture::Request&, fixture::Connection& conn) {
    conn.head(200, {{"Content-Length", "100"}});
    // Four of the 100 announced bytes, then silence: the limit has to end a body that has started,
    // not just a slow connection.
    conn.send("some");
    conn.pause(5s);
  });
  update::InstallOptions o = options();
  o.time_limit_seconds = 1;
  update::PublishedBuild b{"0.1.16", std::nullopt, slow.url("/p.dmg"), digest_of(IMAGE), 100};
  try {
    update::update_install(data.path(), b, o);
    ADD_FAILURE() << "installed";
  } catch (const update::Error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind(b.url + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  }
  EXPECT_TRUE(opened.empty());
}

// The command finds the data folder itself and takes this machine's rules; a
// .zip build shows the wiring without handing anything to the desktop.
TEST_F(UpdateInstall, TheCommandInstallsIntoTheLocalDataFolder) {
  const char* previous = std::getenv("XDG_DATA_HOME");
  // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
  // returned.
  std::string saved = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // Restores the variable however the test ends. It tells unset from empty, as the two need not
  // mean the same to a reader of the environment. Being declared before the pool, it is destroyed
  // after it, so the pool's work never sees the old value come back.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had)
        ::setenv("XDG_DATA_HOME", value.c_str(), 1);
      else
        ::unsetenv("XDG_DATA_HOME");
    }
  } restore{previous != nullptr, saved};

  commands::TaskPool pool(1);
  commands::Services services;
  services.pool = &pool;
  // Sends one command and waits for its answer. The promise lives in this call and the callback
  // holds a reference to it, so the answer has to be collected before the call returns.
  auto run = [&](Json build) {
    std::promise<commands::Answer> answered;
    commands::dispatch_command({"update_install",
                                {{"build", std::move(build)}},
                                [&](commands::Answer a) { answered.set_value(std::move(a)); }},
                               services);
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  };
  // Leaves out "notes", which the command must accept as absent.
  auto answer = run({{"version", "0.1.16"},
                     {"url", site.url("/builds/presenter.zip")},
                     {"sha256", digest_of(IMAGE)},
                     {"bytes", IMAGE.size()}});
  // The command adds the app's own folder below XDG_DATA_HOME, unlike update_install, which is
  // handed the data folder directly.
  fs::path zip = data.path() / "vov.evadovozureve.dovoderad" / "updates" / "presenter.zip";
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error,
            "The update is downloaded and verified as presenter.zip, but it is not a Debian "
            "package, so this app will not open it.");
  EXPECT_EQ(read_file(zip), IMAGE);
}

// The real opener, in a fresh process where GLib reads the folders set here:
// a home folder holding the app's data, and the desktop's applications and
// their defaults (with the system's MIME database). With `handled`, the
// default handler for Debian packages is a harmless script that writes down
// its arguments; the package lies in a folder whose name a shell would act
// on, and the handler must get the path as one argument and nothing runs.
// Without it, the rep is told where the package is and how to install it.
struct Desk {
  // First of the members, because the initialisers of the paths below read it in order of
  // declaration.
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path args = dir.path() / "args.txt";
  // A space, a semicolon and a command substitution: passed through a shell unquoted, the path
  // would fall apart and a file named "pwned" would appear.
  fs::path folder = home / ".local/share/app/a b;$(touch pwned)/updates";
  fs::path package = folder / "presenter-0.1.16.deb";

  // Changes the environment of the whole process and does not put it back, so a Desk belongs in
  // the child process of a death test and has to be built before the opener is called.
  explicit Desk(bool handled) {
    fs::path data = dir.path() / "data", config = dir.path() / "config",
             system = dir.path() / "system";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(system);
    // XDG_DATA_DIRS will point at this folder alone, so the link is what lets the desktop library
    // still find the MIME types and recognise a package.
    fs::create_directory_symlink("/usr/share/mime", system / "mime");
    if (handled) {
      fs::path handler = dir.path() / "handler.sh";
      // Prints each argument on a line of its own, so a path split in two would give two lines. It
      // writes to a temporary name and then renames, so the waiting test never reads a
      // half-written file.
      write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + ".tmp'\nmv '" +
                              args.string() + ".tmp' '" + args.string() + "'\n");
      fs::permissions(handler, fs::perms::owner_all);
      // "%f" asks for a single file path. The MimeType line is what makes this entry fit for
      // Debian packages.
      write_file(data / "applications" / "harmless.desktop",
                 "[Desktop Entry]\nType=Application\nName=Harmless\nExec=" + handler.string() +
                     " %f\nMimeType=application/vnd.debian.binary-package;\nNoDisplay=true\n");
      write_file(
          config / "mimeapps.list",
          "[Default Applications]\napplication/vnd.debian.binary-package=harmless.desktop\n");
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
    fs::create_directories(folder);
    // Begins like a real package, with the ar signature and the "debian-binary" member, so its
    // type fits whether it is judged by name or by content.
    write_file(package, "!<arch>\ndebian-binary   " + IMAGE.substr(0, 4096));
  }
};

TEST(UpdateLaunch, TheDesktopsHandlerGetsThePackageAsOneArgument) {
  // In this style the child starts the test program afresh instead of only forking, so nothing the
  // parent has already read from its environment is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    Desk desk(true);
    update::launch(desk.package, update::open_with_desktop, update::Platform::Linux);
    // The handler is a separate program and may still be running when launch() returns, so its
    // output is awaited for up to 30 seconds (600 times 50 ms).
    for (int i = 0; i < 600 && !fs::exists(desk.args); ++i) std::this_thread::sleep_for(50ms);
    std::string got = read_file(desk.args);
    // The path and one line break, nothing more: this holds only if the handler was given exactly
    // one argument, unchanged.
    if (got != desk.package.string() + "\n") {
      std::fprintf(stderr, "handler got [%s]\n", got.c_str());
      std::exit(1);
    }
    // Looks in the test's folder and in the current one, where a relative "touch pwned" would
    // leave its file. The separate exit code tells this failure from a wrong argument.
    if (fs::exists(desk.dir.path() / "pwned") || fs::exists("pwned")) std::exit(2);
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(UpdateLaunch, WithoutAHandlerTheRepIsToldWhereThePackageIsAndHowToInstallIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    // The folders and the MIME types are set up as before, but no application is registered, so
    // the lack of a handler is the only difference.
    Desk desk(false);
    try {
      update::launch(desk.package, update::open_with_desktop, update::Platform::Linux);
    } catch (const update::Error& e) {
      // The brackets mark where the sentence starts and ends, so that the pattern below, which is
      // searched for anywhere in the output, also catches extra words at either end.
      std::fprintf(stderr, "[%s]\n", e.what());
      std::exit(0);
    }
    std::exit(1);
  };
  // The package lies below HOME here, so the folder is expected in its short form, starting with
  // "~/". The text is a regular expression, hence the escaped dots, brackets and dollar sign.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0),
              "\\[The update is downloaded and verified as presenter-0\\.1\\.16\\.deb, but no "
              "program on this computer is set up to install packages\\. To install it, open a "
              "terminal in ~/\\.local/share/app/a b;\\$\\(touch pwned\\)/updates and run: sudo apt "
              "install \\./presenter-0\\.1\\.16\\.deb\\]");
}

}  // namespace
