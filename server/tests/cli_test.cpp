// The administration commands and the published build.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "seed/debian_package.hpp"
#include "seed/disk_image.hpp"
#include "store/media_store.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

// A real package of the application at `version`, as an installer would see it.
std::string package_of_version(const std::string& version) {
  // The version goes into the package's own version field and into its README, so packages made
  // for two versions differ in their bytes as well as in their control data. The publishing tests
  // depend on the field, since publish-build compares it with --version.
  seed::DebianPackage p;
  p.name = "kelvor-presenter";
  p.version = version;
  p.maintainer = "Test <test@example.com>";
  p.summary = "a build for the update channel";
  p.description = "Published by the command-line tests.";
  p.files["/usr/share/doc/kelvor-presenter/README"] = "version " + version + "\n";
  return seed::debian_package_bytes(p);
}

// The permission bits alone, without the file type. The mask also covers the set-id and sticky
// bits, so a folder that carries one of them does not equal 0700. A missing path does not throw
// here: its unknown permissions mask to 07777, which fails the comparisons below.
unsigned mode_of(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
}

TEST(Commands, HelpNamesTheCommands) {
  const auto r = run_command({"--help"});
  EXPECT_EQ(r.status, 0);
  // Each word is searched for anywhere in standard output, so this holds the help to mentioning
  // the commands, not to their order or wording.
  for (const char* word :
       {"serve", "seed", "create-super-admin", "publish-build", "backup", "restore"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  EXPECT_NE(run_command({"frobnicate"}).status, 0);
}

// All runs share one data folder and their order counts. The refused ones come first: had either
// of them created the account, the good run after them would find the address taken and fail.
TEST(Commands, CreateSuperAdminReadsThePasswordFromStandardInput) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();
  auto weak = run_command({"create-super-admin", "--email", "amira.haddad@example.com", "--name",
                           "Amira Haddad", "--data", data},
                          "password123\n");
  EXPECT_NE(weak.status, 0);
  EXPECT_NE(weak.err.find("A password must be at least 12 characters"), std::string::npos)
      << weak.err;
  // At 17 characters this password is past the minimum length of 12, so length cannot be what
  // refuses it. It contains the family name given in --name and in the address.
  auto personal = run_command({"create-super-admin", "--email", "amira.haddad@example.com",
                               "--name", "Amira Haddad", "--data", data},
                              "Haddad-Was-Here-1\n");
  EXPECT_NE(personal.status, 0);
  // The address is given with capitals here and in lower case everywhere else in the test, so both
  // the duplicate check and the sign-in must treat the two spellings as one account.
  auto ok = run_command({"create-super-admin", "--email", "Amira.Haddad@Example.com", "--name",
                         "Amira Haddad", "--data", data},
                        "Night-Shift-Console-7\n");
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The password would do for a new account, so status 1 comes from the address already being
  // there. The sign-in below still uses the password ending in 7, which shows that this run
  // replaced nothing.
  EXPECT_EQ(run_command({"create-super-admin", "--email", "amira.haddad@example.com", "--name",
                         "Amira", "--data", data},
                        "Night-Shift-Console-8\n")
                .status,
            1);
  ServerProcess server(data);
  auto s = sign_in(server, "amira.haddad@example.com", "Night-Shift-Console-7");
  EXPECT_EQ(s.user["role"], "super_admin");
  // Only a catalogue without accounts says how to make the first.
  EXPECT_EQ(server.out().find("no accounts"), std::string::npos) << server.out();
}

// catalogue-server run at a terminal of its own: each answer is typed once the screen
// shows its prompt. Answers what the terminal showed and the exit status.
RunResult run_at_terminal(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& dialogue) {
  // The strings must outlive the exec and stay where they are, because argv holds pointers into
  // them. Nothing may be added to this vector once argv is being filled.
  std::vector<std::string> full = {CATALOGUE_SERVER_BINARY};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  int terminal = -1;
  // The child gets the new terminal as its standard input, output and error, so both output
  // streams reach the parent mixed, through this one descriptor. That is why the result carries
  // everything in out and leaves err empty.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  // execv returns only when it fails. The child then leaves with _exit, so that it does not run
  // the exit handlers or flush the buffers it copied from the test process; the caller sees status
  // 127.
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("could not open a terminal");
  // Everything shown so far is kept and each search starts at its beginning, so a prompt must not
  // occur in earlier output or it matches at once. "password: " and "the same password again: "
  // can follow each other because neither contains the other.
  std::string screen;
  // Reads until `wanted` shows (or, when empty, until the program closes the terminal).
  auto read_until = [&](const std::string& wanted) {
    // The limit is counted per call, so each prompt gets 30 seconds of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An empty string is found in any text, so without the first test a wait for the end would
    // stop before reading anything.
    while (wanted.empty() || screen.find(wanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{terminal, POLLIN, 0};
      // Waiting at most 200 ms at a time brings the loop back to the deadline even when the
      // program stays silent. An interrupted poll is retried in the same way as one that timed
      // out.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(terminal, buf, sizeof buf);
      // On Linux, reading from this side after the program has closed the terminal fails with an
      // error instead of returning 0, so both count as the end. That is success for a caller
      // waiting for the end and failure for one waiting for a prompt.
      if (n <= 0) return wanted.empty();
      // A prompt may arrive split over two reads. Searching the joined text still finds it.
      screen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  for (const auto& [prompt, answer] : dialogue) {
    // The answer waits for the prompt because a terminal echoes what is typed until the program
    // turns echo off; typed too early, a password could show on the screen. If the prompt never
    // comes, the remaining answers are dropped and the run is still read to its end and reaped.
    if (!read_until(prompt)) break;
    const std::string line = answer + "\n";
    EXPECT_EQ(::write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Collects what the program says after the last answer. Closing the terminal before that would
  // lose the text and could end the program with a hangup, changing its status.
  read_until("");
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and is reported as -1, which no normal exit can
  // give.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, screen, ""};
}

// Typed at a terminal, the password is never shown, and a mistyped one is caught before
// it becomes a password nobody knows.
TEST(Commands, CreateSuperAdminAtATerminalAsksTwiceAndShowsNothing) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();
  const std::vector<std::string> args = {"create-super-admin",
                                         "--email",
                                         "lena.berg@example.com",
                                         "--name",
                                         "Lena Berg",
                                         "--data",
                                         data};
  // The two entries differ only in their last digits, 51 against 15, so a check of the length or
  // of the beginning would not tell them apart.
  const auto differ =
      run_at_terminal(args, {{"password: ", "Copper-Kettle-Rain-51"},
                             {"the same password again: ", "Copper-Kettle-Rain-15"}});
  EXPECT_EQ(differ.status, 1);
  EXPECT_NE(differ.out.find("the two passwords differ; nothing was created"), std::string::npos)
      << differ.out;
  // The searched text is the part both entries share, so an echo of either one would be caught.
  EXPECT_EQ(differ.out.find("Copper-Kettle"), std::string::npos) << differ.out;

  // The same address is used again. This run can succeed only if the one before really left no
  // account behind, as a taken address ends with status 1.
  const auto made = run_at_terminal(args, {{"password: ", "Copper-Kettle-Rain-51"},
                                           {"the same password again: ", "Copper-Kettle-Rain-51"}});
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_NE(made.out.find("created super admin lena.berg@example.com"), std::string::npos)
      << made.out;
  EXPECT_EQ(made.out.find("Copper-Kettle"), std::string::npos) << made.out;
  // Signing in shows that the stored password is exactly what was typed, without the line end that
  // was sent after it.
  ServerProcess server(data);
  EXPECT_EQ(sign_in(server, "lena.berg@example.com", "Copper-Kettle-Rain-51").user["role"],
            "super_admin");
}

// `--data data`: a folder in the working folder, made there.
TEST(Commands, ADataFolderGivenByNameAloneIsMadeInTheWorkingFolder) {
  TempDir dir;
  const fs::path was = fs::current_path();
  // The working folder belongs to the whole test process and is inherited by the command started
  // next, which resolves the bare name "data" against it.
  fs::current_path(dir.path());
  const auto made = run_command({"create-super-admin", "--email", "sam.okafor@example.com",
                                 "--name", "Sam Okafor", "--data", "data"},
                                "Quiet-Harbour-Lamp-9\n");
  // Restored before the first ASSERT, which leaves the test on failure. Otherwise later tests
  // would run from a temporary folder that is no longer theirs.
  fs::current_path(was);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "catalogue.db"));
}

// The media signing key's folder is its owner's alone, also where an earlier version made
// it open to others.
TEST(Commands, ServeKeepsTheSigningKeysFolderToItsOwner) {
  TempDir dir;
  const auto fresh = dir.path() / "fresh";
  const auto earlier = dir.path() / "earlier";
  fs::create_directories(earlier / "secrets");
  // The mode is set in a step of its own because the one given at creation depends on the umask of
  // whoever runs the tests.
  fs::permissions(earlier / "secrets", static_cast<fs::perms>(0755));
  const auto key = earlier / "secrets" / "media-signing.key";
  std::ofstream(key) << "k1 " << kTestSigningKey << "\n";
  // The key file itself is already private, since serve refuses to start with one that others can
  // read. Only the folder around it is too open in this case.
  fs::permissions(key, static_cast<fs::perms>(0600));
  const auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
  };
  for (const auto& data : {fresh, earlier}) {
    ServerProcess server(data, {{"MEDIA_SIGNING_KEY", ""}});
    EXPECT_EQ(mode(data / "secrets"), 0700u) << data;
    EXPECT_EQ(mode(data / "secrets" / "media-signing.key"), 0600u) << data;
    // Neither data folder has had an account created in it, so both starts must print the hint
    // that is absent once a super admin exists.
    EXPECT_NE(server.out().find("the catalogue has no accounts"), std::string::npos)
        << server.out();
  }
}

// Folders the server and its media store make are their owner's alone, and folders an
// earlier version made open to others are tightened at start.
TEST(Commands, ServeMakesAndKeepsItsWorkingFoldersPrivate) {
  TempDir dir;
  const auto fresh = dir.path() / "fresh";
  const auto earlier = dir.path() / "earlier";
  for (const char* folder : {"media/objects", "media/tmp", "work"}) {
    fs::create_directories(earlier / folder);
    fs::permissions(earlier / folder, static_cast<fs::perms>(0755));
  }
  // The loop made "media" only as a parent of the other folders, with whatever mode the umask
  // left, so it is opened explicitly too.
  fs::permissions(earlier / "media", static_cast<fs::perms>(0755));
  for (const auto& data : {fresh, earlier}) {
    ServerProcess server(data, {{"DERIVATIONS", "off"}});
    for (const char* folder : {"media", "media/objects", "media/tmp", "work"})
      EXPECT_EQ(mode_of(data / folder), 0700u) << data / folder;
  }

  // Here the media store is opened without a server, so the modes checked below are the ones the
  // store sets by itself.
  const auto media = store::open_local_folder((dir.path() / "store").string());
  auto upload = media->begin_upload("u1");
  upload->write("bytes", 5);
  // The first three parts of the key become nested folders under "objects" and the last names the
  // stored file. The check below walks every level, because a private innermost folder would not
  // show that its parents are private as well.
  upload->commit("ws/item/version/artifact");
  for (const char* folder :
       {"", "/objects", "/tmp", "/objects/ws", "/objects/ws/item", "/objects/ws/item/version"})
    EXPECT_EQ(mode_of((dir.path() / "store").string() + folder), 0700u) << folder;
}

TEST(Commands, PublishedBuildIsServedWithItsDigest) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto image = dir.path() / "build.dmg";
  std::string bytes;
  // The numbered lines come to 83,890 bytes before they are wrapped as a disk image. No two lines
  // are alike, so a lost or swapped piece changes both the body and the digest.
  for (int i = 0; i < 5000; ++i) bytes += "image block " + std::to_string(i) + "\n";
  bytes = seed::disk_image_bytes(bytes);
  // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
  // before the command opens it.
  std::ofstream(image, std::ios::binary) << bytes;
  auto r = run_command({"publish-build", "--platform", "macos", "--file", image.string(),
                        "--version", "0.1.16", "--notes",
                        "Faster covers and a clearer launch gate.", "--data", data.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The version becomes part of the served file's name, as in presenter-0.1.16.dmg, so one that
  // contains a path must be refused.
  EXPECT_NE(run_command({"publish-build", "--platform", "macos", "--file", image.string(),
                         "--version", "../evil", "--data", data.string()})
                .status,
            0);

  ServerProcess server(data);
  auto c = server.client();
  auto latest = c.Get("/downloads/latest-macos.json");
  ASSERT_EQ(latest->status, 200);
  // The manifest keeps its name while its content changes with each release, so a cache must ask
  // again before using it. The build's name contains its version, so that answer may be cached for
  // 31,536,000 seconds, which is 365 days.
  EXPECT_EQ(latest->get_header_value("Cache-Control"), "no-cache");
  const json doc = json::parse(latest->body);
  EXPECT_EQ(doc["version"], "0.1.16");
  EXPECT_EQ(doc["notes"], "Faster covers and a clearer launch gate.");
  EXPECT_EQ(doc["sha256"], crypto::sha256_hex(bytes));
  EXPECT_EQ(doc["bytes"], bytes.size());
  EXPECT_EQ(doc["path"], "/downloads/presenter-0.1.16.dmg");
  auto file = c.Get(doc["path"].get<std::string>().c_str());
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->body, bytes);
  EXPECT_EQ(file->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  for (const char* bad :
       {"/downloads/.latest-macos.json", "/downloads/nothing.dmg", "/downloads/a%20b.dmg"}) {
    auto res = c.Get(bad);
    EXPECT_EQ(res->status, 404) << bad;
    EXPECT_TRUE(json::parse(res->body).contains("error")) << bad;
  }
  // An escaped slash is a slash: no such path, nothing outside the folder.
  EXPECT_EQ(c.Get("/downloads/..%2Fcatalogue.db")->status, 404);
  // Decoded, this asks for ../../etc/passwd below the downloads folder.
  EXPECT_EQ(c.Get("/downloads/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd")->status, 404);
}

// Each platform has its manifest; a Linux build is a package, a Mac build never is.
TEST(Commands, EachPlatformsBuildIsPublishedInItsOwnManifest) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto package = dir.path() / "build.deb";
  const auto image = dir.path() / "build.dmg";
  const std::string package_bytes = package_of_version("0.1.17");
  std::ofstream(package, std::ios::binary) << package_bytes;
  std::ofstream(image, std::ios::binary) << seed::disk_image_bytes("an image");
  // The same package bytes under a name without an extension. The .deb message expected for it
  // below shows that the kind is told from the content.
  const auto named_otherwise = dir.path() / "build-without-a-name";
  std::ofstream(named_otherwise, std::ios::binary) << package_bytes;
  const auto random = dir.path() / "random.dmg";
  {
    // The noise is computed, so every run writes the same bytes: i = 0 gives 0, and i = 1 gives
    // 2654435761 >> 11 = 1296111, whose low byte is 239. The file's .dmg name must not make it
    // pass as a disk image.
    std::string noise(1000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
      noise[i] = static_cast<char>((i * 2654435761u) >> 11);
    std::ofstream(random, std::ios::binary) << noise;
  }
  auto publish = [&](const fs::path& file, const char* version, const char* platform) {
    return run_command({"publish-build", "--file", file.string(), "--version", version,
                        "--platform", platform, "--data", data.string()});
  };
  struct Refused {
    fs::path file;
    const char* platform;
    std::string says;
  };
  for (const Refused& r :
       {Refused{image, "linux",
                "is a disk image (.dmg), a macOS build: publish it with --platform macos"},
        Refused{package, "macos", "a .deb is a Linux package: publish it with --platform linux"},
        Refused{named_otherwise, "macos",
                "a .deb is a Linux package: publish it with --platform linux"},
        Refused{random, "macos", "the build " + random.string() + " is not a disk image"},
        Refused{random, "linux", "the build " + random.string() + " is not a Debian package"},
        Refused{package, "windows", "the platform must be macos or linux"}}) {
    // The package's own version is 0.1.17, yet the expected messages speak of the platform, so a
    // wrong platform has to be reported ahead of a wrong version.
    auto run = publish(r.file, "0.1.16", r.platform);
    EXPECT_NE(run.status, 0) << r.platform;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
  }
  const auto nothing = run_command({"publish-build", "--platform", "macos", "--file", "-",
                                    "--version", "0.1.16", "--data", data.string()},
                                   "");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("the build on standard input is empty"), std::string::npos)
      << nothing.err;
  // A build is published for the platform named, never for one taken for granted.
  const auto unnamed =
      run_command({"publish-build", "--file", "-", "--version", "0.1.17", "--data", data.string()},
                  package_bytes);
  // Status 2 marks a command that was called wrongly, against 1 for the empty build above. The
  // input is a valid package, so only the absent option can be the cause.
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_NE(unnamed.err.find("publish-build needs --platform: linux for a .deb package, macos "
                             "for a .dmg disk image"),
            std::string::npos)
      << unnamed.err;
  // This must come before the two good runs below, which write these manifests. Until then every
  // attempt was refused, and a refusal may not leave a manifest behind.
  EXPECT_FALSE(fs::exists(data / "downloads" / "latest-linux.json"));
  EXPECT_FALSE(fs::exists(data / "downloads" / "latest-macos.json"));
  // The platforms get different versions, so a manifest written for the wrong one would show in
  // the comparisons below.
  ASSERT_EQ(publish(package, "0.1.17", "linux").status, 0);
  ASSERT_EQ(publish(image, "0.1.16", "macos").status, 0);

  ServerProcess server(data);
  auto c = server.client();
  const json linux_doc = json::parse(c.Get("/downloads/latest-linux.json")->body);
  const json mac_doc = json::parse(c.Get("/downloads/latest-macos.json")->body);
  EXPECT_EQ(linux_doc["version"], "0.1.17");
  EXPECT_EQ(linux_doc["path"], "/downloads/presenter-0.1.17.deb");
  EXPECT_EQ(linux_doc["sha256"], crypto::sha256_hex(package_bytes));
  EXPECT_EQ(mac_doc["version"], "0.1.16");
  EXPECT_EQ(mac_doc["path"], "/downloads/presenter-0.1.16.dmg");
  auto deb = c.Get("/downloads/presenter-0.1.17.deb");
  EXPECT_EQ(deb->body, package_bytes);
  EXPECT_EQ(deb->get_header_value("Content-Type"), "application/vnd.debian.binary-package");
}

// The app offers the manifest's version and apt installs the package's own: a package
// published under another version than its own would be offered again at every start.
TEST(Commands, PublishBuildRefusesAPackageWhoseOwnVersionDiffers) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto package = dir.path() / "kelvor-presenter_0.1.15_amd64.deb";
  const auto not_a_package = dir.path() / "notes.deb";
  std::ofstream(package, std::ios::binary) << package_of_version("0.1.15");
  std::ofstream(not_a_package, std::ios::binary) << "release notes, not a package";
  auto publish = [&](const fs::path& file, const char* version) {
    return run_command({"publish-build", "--platform", "linux", "--file", file.string(),
                        "--version", version, "--data", data.string()});
  };
  struct Refused {
    fs::path file;
    const char* version;
    std::vector<std::string> says;
  };
  // The versions are compared as whole strings: 0.1.15-1 is refused for a package of 0.1.15
  // although only a revision was added.
  for (const Refused& r :
       {Refused{package, "0.1.16", {"the package is version 0.1.15, not 0.1.16"}},
        Refused{package, "0.1.15-1", {"version 0.1.15, not 0.1.15-1"}},
        Refused{not_a_package, "0.1.16", {"is not a Debian package"}}}) {
    const auto run = publish(r.file, r.version);
    EXPECT_EQ(run.status, 1) << r.version;
    for (const auto& words : r.says) EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
  }
  // A refused build must leave neither the manifest nor its copy under the published name, or a
  // later start could serve it.
  EXPECT_FALSE(fs::exists(data / "downloads" / "latest-linux.json"));
  EXPECT_FALSE(fs::exists(data / "downloads" / "presenter-0.1.16.deb"));

  // The same file passes under its own version, so the refusals above came from the version and
  // not from the package.
  const auto ok = publish(package, "0.1.15");
  ASSERT_EQ(ok.status, 0) << ok.err;
  std::ifstream manifest(data / "downloads" / "latest-linux.json");
  EXPECT_EQ(json::parse(manifest)["version"], "0.1.15");
}

TEST(Commands, BrokenUpdateSwitchServesAWrongDigest) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto image = dir.path() / "build.dmg";
  std::ofstream(image, std::ios::binary) << seed::disk_image_bytes("tiny image");
  ASSERT_EQ(run_command({"publish-build", "--platform", "macos", "--file", image.string(),
                         "--version", "0.1.16", "--data", data.string()})
                .status,
            0);
  ServerProcess server(data, {{"BROKEN_UPDATE", "on"}});
  auto c = server.client();
  const json doc = json::parse(c.Get("/downloads/latest-macos.json")->body);
  // The digest keeps the form of a real one, 32 bytes as 64 hex digits, so a client can notice the
  // change only by hashing the download.
  EXPECT_EQ(doc["sha256"].get<std::string>().size(), 64u);
  EXPECT_NE(doc["sha256"], crypto::sha256_hex(seed::disk_image_bytes("tiny image")));
}

// A new build keeps the one served before it (a laptop may be downloading it) and deletes
// the platform's older ones, saying which; the other platform's builds stay.
TEST(Commands, PublishingABuildKeepsTheOneServedBeforeItAndRemovesOlderOnes) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto image = dir.path() / "build.dmg";
  std::ofstream(image, std::ios::binary) << seed::disk_image_bytes("an image");
  // The macOS build is published first and has the lowest version, so it would be the first to go
  // if old builds were cleared without regard to platform.
  ASSERT_EQ(run_command({"publish-build", "--platform", "macos", "--file", image.string(),
                         "--version", "0.1.14", "--data", data.string()})
                .status,
            0);
  std::vector<std::string> said;
  for (const char* version : {"0.1.15", "0.1.16", "0.1.17"}) {
    const auto package = dir.path() / (std::string("kelvor-presenter_") + version + ".deb");
    std::ofstream(package, std::ios::binary) << package_of_version(version);
    const auto r = run_command({"publish-build", "--platform", "linux", "--file", package.string(),
                                "--version", version, "--data", data.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Drops the first line of the output and keeps what follows about kept and removed builds.
    // With no line end at all, npos + 1 wraps to 0 and the whole output is kept, which fails the
    // comparisons below.
    said.push_back(r.out.substr(r.out.find('\n') + 1));
  }
  // The first Linux build has no predecessor, and the macOS build already there must not be
  // mentioned as one.
  EXPECT_EQ(said[0], "");
  EXPECT_EQ(said[1],
            "kept presenter-0.1.15.deb, the build served before it, for laptops still "
            "downloading it\n");
  // When 0.1.17 arrives, 0.1.16 is the one being served and stays, while 0.1.15, kept one round
  // earlier, is removed.
  EXPECT_EQ(said[2],
            "kept presenter-0.1.16.deb, the build served before it, for laptops still "
            "downloading it\nremoved the older build presenter-0.1.15.deb\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data / "downloads"))
    left.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. Comparing the full list also catches leftover temporary files.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"latest-linux.json", "latest-macos.json",
                                            "presenter-0.1.14.dmg", "presenter-0.1.16.deb",
                                            "presenter-0.1.17.deb"}));
}

TEST(Commands, ServeRefusesAKeyFileOthersCanRead) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "secrets");
  const auto key = data / "secrets" / "media-signing.key";
  std::ofstream(key) << "k1 " << kTestSigningKey << "\n";
  // Read and write for the owner plus read for others gives 0600 + 0004 = 0604, the mode the
  // message below must name.
  std::filesystem::permissions(key, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write |
                                        std::filesystem::perms::others_read);
  // Serve is expected to end by itself here, so it is run as a plain command and judged by its
  // status and error text. Port 0 would let the system choose a free port.
  auto r = run_command({"serve", "--data", data.string(), "--listen", "127.0.0.1:0"}, "",
                       {{"MEDIA_SIGNING_KEY", ""}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the secret file " + key.string() +
                       " holds a secret, so the user the server runs as must be the only one "
                       "who may read it"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" with mode 0604; give it to that user alone (chown "), std::string::npos)
      << r.err;
}

// The clock a test may hand the server: whoever may write it decides when tokens expire, and
// a file with no time in it is no clock.
TEST(Commands, ServeTakesItsClockOnlyFromAFileItsOwnerAloneWrites) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto clock = dir.path() / "clock";
  struct Case {
    const char* what;
    std::string content;
    std::filesystem::perms mode;
    std::string error;
  };
  const auto owner = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Each case is wrong in one respect only: the first file holds a usable time but the wrong mode,
  // the second has the right mode but no time. The expected message therefore shows which check
  // refused it.
  for (const auto& k : std::vector<Case>{
           {"others may write it", "1767225600000\n", owner | std::filesystem::perms::others_write,
            "writable by its owner only"},
           {"no time in it", "soon\n", owner, "holds no time in milliseconds"},
       }) {
    // Both cases reuse one file. Truncating removes the earlier content, and setting the
    // permissions replaces the whole mode, so the write bit for others does not carry over into
    // the second case.
    std::ofstream(clock, std::ios::trunc) << k.content;
    std::filesystem::permissions(clock, k.mode);
    auto r = run_command({"serve", "--data", data.string(), "--listen", "127.0.0.1:0"}, "",
                         {{"MEDIA_SIGNING_KEY", kTestSigningKey}, {"CLOCK_FILE", clock.string()}});
    EXPECT_NE(r.status, 0) << k.what;
    EXPECT_NE(r.err.find(k.error), std::string::npos) << k.what << ": " << r.err;
  }
}

}  // namespace
