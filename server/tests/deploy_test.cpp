// The README's deployment, as far as it runs without systemd: the server started as
// deploy/catalogue-server.service starts it (its command line, deploy/catalogue.env as its
// settings file, its state folder), the first super admin made with the README's own command
// while it serves, and a sign-in; then the README's lines that publish a package, install
// it, back the server up and restore it, run by a shell as written, on the test's folders.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "seed/debian_package.hpp"
#include "seed/disk_image.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

using namespace testing_support;

namespace {

const fs::path kSource = KELVOR_SOURCE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// KEY=VALUE lines, as systemd reads a unit's section or an EnvironmentFile.
std::map<std::string, std::string> key_values(const std::string& text, const std::string& section) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      current = line;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || current != section) continue;
    out[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
  }
  return out;
}

// Words of a command line; double quotes group words, as a shell's would here.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(word);
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The README's code block (its lines indented by four spaces) that follows the line
// holding `marker`, without the indent.
std::string readme_block_after(const std::string& marker) {
  std::istringstream in(read_text(kSource / "README.md"));
  bool found = false;
  std::string block;
  for (std::string line; std::getline(in, line);) {
    if (!found) {
      found = line.find(marker) != std::string::npos;
      continue;
    }
    const bool code = line.rfind("    ", 0) == 0;
    if (code) block += line.substr(4) + "\n";
    if (!code && !block.empty() && !trimmed(line).empty()) break;
  }
  EXPECT_TRUE(found) << "the README has no line with " << marker;
  EXPECT_FALSE(block.empty()) << "the README has no commands after " << marker;
  return block;
}

// The README's command line that holds `marker`: a line of a code block, or the
// `quoted` command in a sentence.
std::string readme_shell_line(const std::string& marker) {
  std::istringstream in(read_text(kSource / "README.md"));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const auto open = line.rfind('`', at), close = line.find('`', at);
    if (open != std::string::npos && close != std::string::npos)
      return line.substr(open + 1, close - open - 1);
    return trimmed(line);
  }
  ADD_FAILURE() << "the README has no line with " << marker;
  return "";
}

// That line in words.
std::vector<std::string> readme_command(const std::string& marker) {
  return words_of(readme_shell_line(marker));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct ShellRun {
  int status;
  std::string output;  // standard output and error
};

// Runs `script` with bash in `folder`: the administrator's shell.
ShellRun run_shell(const fs::path& folder, const std::string& script) {
  const fs::path file = folder / "script.sh";
  std::ofstream(file) << script;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      ::popen(("cd '" + folder.string() + "' && bash '" + file.string() + "' 2>&1").c_str(), "r"),
      ::pclose);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
    output.append(buffer, n);
  const int status = ::pclose(pipe.release());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// The version the repository's package.json gives the app.
std::string repository_version() {
  const auto doc = Json::parse(read_text(kSource / "package.json"));
  return doc.at("version").get<std::string>();
}

// The server as the unit starts it, on the test's folders, with the first super admin made
// by the README's command while it serves.
class Deployment : public testing::Test {
 protected:
  void SetUp() override {
    const auto unit =
        key_values(read_text(kSource / "deploy/catalogue-server.service"), "[Service]");
    user_ = unit.at("User");
    state_folder_ = "/var/lib/" + unit.at("StateDirectory");

    // The service's command line, run from the test's folders; systemd makes its state folder.
    exec_ = words_of(unit.at("ExecStart"));
    auto& exec = exec_;
    ASSERT_GE(exec.size(), 2u);
    EXPECT_EQ(exec.front(), "/usr/local/bin/catalogue-server");
    exec.erase(exec.begin());
    const auto settings_at = std::find(exec.begin(), exec.end(), "--settings");
    ASSERT_NE(settings_at, exec.end()) << "the service names its settings file";
    settings_file_ = *(settings_at + 1);
    data_ = dir_.path() / "kelvor";
    settings_ = dir_.path() / "catalogue.env";
    for (auto& word : exec) word = local(word);
    const auto data_at = std::find(exec.begin(), exec.end(), "--data");
    ASSERT_NE(data_at, exec.end());
    ASSERT_EQ(*(data_at + 1), data_.string()) << "the service's data folder is its state folder";
    fs::create_directory(data_);
    fs::permissions(data_,
                    static_cast<fs::perms>(std::stoul(unit.at("StateDirectoryMode"), nullptr, 8)));

    // Its settings, with the port the kernel gives in place of the reference one.
    auto env = key_values("[env]\n" + read_text(kSource / "deploy/catalogue.env"), "[env]");
    ASSERT_TRUE(env.count("LISTEN"));
    env["LISTEN"] = env["LISTEN"].substr(0, env["LISTEN"].rfind(':')) + ":0";
    {
      std::ofstream out(settings_);
      for (const auto& [key, value] : env) out << key << "=" << value << "\n";
    }
    start();
    hint_ = server_->out();

    // The README's command, as the service's user, while the server runs.
    auto command = readme_command("catalogue-server create-super-admin --settings");
    ASSERT_GE(command.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(command.begin(), command.begin() + 4),
              (std::vector<std::string>{"sudo", "-u", user_, "catalogue-server"}));
    command.erase(command.begin(), command.begin() + 4);
    for (auto& word : command) word = local(word);
    const auto email_at = std::find(command.begin(), command.end(), "--email");
    ASSERT_NE(email_at, command.end());
    email_ = *(email_at + 1);
    const auto made = run_command(command, password_ + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The server as the service starts it: its settings come from the file alone.
  void start() {
    server_ = std::make_unique<ServerProcess>(data_, exec_, std::map<std::string, std::string>{});
  }

  // A path of the reference deployment, in the test's folders.
  std::string local(const std::string& word) const {
    if (word == state_folder_) return data_.string();
    if (word == settings_file_) return settings_.string();
    return word;
  }

  // The README's commands as a script for an administrator's shell run by the test: the
  // deployment's paths are the test's, catalogue-server is this build's, and `sudo -u USER`
  // runs as `service_uid_`, or as the test's own user when that is not root.
  std::string as_script(std::string commands) const {
    commands = replaced(commands, settings_file_, settings_.string());
    commands = replaced(commands, state_folder_, data_.string());
    commands = replaced(commands, "/var/backups/kelvor", (dir_.path() / "backups").string());
    const uid_t uid = ::geteuid() == 0 ? service_uid_ : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? service_gid_ : ::getegid();
    commands = replaced(commands, "-o " + user_ + " -g " + user_,
                        "-o " + std::to_string(uid) + " -g " + std::to_string(gid));
    commands = replaced(commands, "-g " + user_ + " ", "-g " + std::to_string(gid) + " ");
    std::string as_service;
    if (::geteuid() == 0) {
      as_service = "setpriv --reuid=" + std::to_string(service_uid_) +
                   " --regid=" + std::to_string(service_gid_) + " --clear-groups --";
    }
    return "set -euo pipefail\n"
           "export PATH='" +
           fs::path(CATALOGUE_SERVER_BINARY).parent_path().string() +
           "':\"$PATH\"\n"
           "sudo() {\n"
           "  if [ \"$1\" != -u ]; then \"$@\"; return; fi\n"
           "  [ \"$2\" = '" +
           user_ +
           "' ] || { echo \"no user $2 here\" >&2; return 1; }\n"
           "  shift 2\n"
           "  " +
           as_service +
           " \"$@\"\n"
           "}\n" +
           commands;
  }

  // When the test runs as root, the data folder becomes the service user's, as systemd
  // makes it; an account that exists on every Debian system stands in for that user.
  void hand_the_data_folder_to_the_service_user() {
    if (::geteuid() != 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
      const bool changed = ::lchown(entry.path().c_str(), service_uid_, service_gid_) == 0;
      EXPECT_TRUE(changed || errno == ENOENT) << entry.path();  // a file the server removed
    }
    ASSERT_EQ(::chown(data_.c_str(), service_uid_, service_gid_), 0);
  }

  TempDir dir_;
  std::vector<std::string> exec_;
  fs::path data_, settings_;
  std::string user_, state_folder_, settings_file_;
  std::unique_ptr<ServerProcess> server_;
  std::string hint_;
  std::string email_;
  const std::string password_ = "Harbour-Lights-Ledger-42";
  const uid_t service_uid_ = ::getpwnam("nobody")->pw_uid;
  const gid_t service_gid_ = ::getpwnam("nobody")->pw_gid;
};

TEST_F(Deployment, TheReadmesStepsServeACatalogueItsFirstAdministratorSignsInTo) {
  EXPECT_NE(hint_.find("the catalogue has no accounts, so nobody can sign in yet"),
            std::string::npos)
      << hint_;
  EXPECT_NE(hint_.find("catalogue-server create-super-admin --settings " + settings_.string() +
                       " --data " + data_.string() + " --email EMAIL --name NAME"),
            std::string::npos)
      << hint_;
  // The shipped settings' example origin, left in, is said once, in one line.
  const std::string warning =
      "catalogue-server: warning: PUBLIC_BASE_URL is https://catalogue.example.com, the example "
      "in the shipped settings: every address this server hands out (covers, downloads, "
      "uploads) points there; set it to the https origin the laptops use, then restart the "
      "server\n";
  const std::string log = server_->log();
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find("PUBLIC_BASE_URL"), log.rfind("PUBLIC_BASE_URL")) << log;

  const Session session = sign_in(*server_, email_, password_);
  EXPECT_EQ(session.user["role"], "super_admin");
  EXPECT_FALSE(session.access.empty());

  // What the server made of its folder is the service user's alone.
  for (const char* folder :
       {"media", "media/objects", "media/tmp", "work", "downloads", "secrets"}) {
    EXPECT_EQ(mode_of(data_ / folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(data_ / "secrets" / "media-signing.key"), 0600u);
  EXPECT_EQ(mode_of(data_ / "catalogue.db"), 0600u);
}

// The package `make package` made, of a version the README never names, in a checkout only
// the administrator may read; published and installed with the README's lines.
TEST_F(Deployment, TheReadmesLinesPublishAndInstallThePackageOfAnyVersion) {
  hand_the_data_folder_to_the_service_user();
  const std::string version = repository_version() + ".1";
  seed::DebianPackage p;
  p.name = "kelvor-presenter";
  p.version = version;
  p.architecture = "amd64";
  p.maintainer = "Test <test@example.com>";
  p.summary = "a build for the update channel";
  p.description = "Published by the deployment test.";
  p.files["/usr/share/doc/kelvor-presenter/README"] = "version " + version + "\n";
  const std::string bytes = seed::debian_package_bytes(p);
  const fs::path checkout = dir_.path() / "checkout";
  fs::create_directories(checkout / "build" / "package");
  fs::permissions(checkout, fs::perms::owner_all);
  const std::string file_name = "kelvor-presenter_" + version + "_amd64.deb";
  std::ofstream(checkout / "build" / "package" / file_name, std::ios::binary) << bytes;

  // The install line names the package, whatever its version; apt itself is not run.
  const std::string install = readme_shell_line("sudo apt install ./build/package/") + "\n";
  const auto named = run_shell(checkout, "sudo() { printf '%s\\n' \"$@\"; }\n" + install);
  ASSERT_EQ(named.status, 0) << named.output;
  EXPECT_EQ(named.output, "apt\ninstall\n./build/package/" + file_name + "\n");

  if (::geteuid() == 0) {
    // Run by root in the service's folder, publishing refuses, leaving nothing of root's; it
    // names the command that runs it as that user, with sudo where sudo is installed.
    const fs::path with_sudo = dir_.path() / "with-sudo", without = dir_.path() / "without-sudo";
    fs::create_directories(with_sudo);
    fs::create_directories(without);
    std::ofstream(with_sudo / "sudo") << "#!/bin/sh\n";
    fs::permissions(with_sudo / "sudo", fs::perms::owner_all);
    for (const auto& [path, as_nobody] :
         {std::pair{with_sudo, std::string("sudo -u nobody")},
          std::pair{without, std::string("runuser -u nobody --")}}) {
      const auto as_root = run_command({"publish-build", "--platform", "linux", "--file",
                                        (checkout / "build" / "package" / file_name).string(),
                                        "--version", version, "--data", data_.string()},
                                       "", {{"PATH", path.string()}});
      EXPECT_EQ(as_root.status, 1);
      EXPECT_NE(as_root.err.find(data_.string() +
                                 "/downloads belongs to nobody: run publish-build as nobody (" +
                                 as_nobody + " catalogue-server publish-build ...)"),
                std::string::npos)
          << as_root.err;
    }
    for (const auto& entry : fs::recursive_directory_iterator(data_ / "downloads"))
      EXPECT_NE(owner_of(entry.path()), 0u) << entry.path();

    // As the service's user, a package it may not read is refused in words.
    const std::string package = "build/package/" + file_name;
    const auto unreadable = run_shell(
        checkout,
        as_script("sudo -u " + user_ + " catalogue-server publish-build --platform linux --file " +
                  package + " --version " + version + " --data " + data_.string() + "\n"));
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.output.find("nobody may not read " + package +
                                     "; give it on standard input instead: --file - < " + package),
              std::string::npos)
        << unreadable.output;
  }

  const auto published = run_shell(checkout, as_script(readme_block_after("the package comes on")));
  ASSERT_EQ(published.status, 0) << published.output;
  EXPECT_NE(published.output.find("published /downloads/presenter-" + version + ".deb"),
            std::string::npos)
      << published.output;
  const auto latest = server_->client().Get("/downloads/latest-linux.json");
  ASSERT_EQ(latest->status, 200);
  const Json doc = Json::parse(latest->body);
  EXPECT_EQ(doc["version"], version);
  EXPECT_EQ(doc["sha256"], crypto::sha256_hex(bytes));
  EXPECT_EQ(server_->client().Get(doc["path"].get<std::string>().c_str())->body, bytes);
  const uid_t service = ::geteuid() == 0 ? service_uid_ : ::geteuid();
  for (const fs::path& made : {data_ / "downloads" / "latest-linux.json",
                               data_ / "downloads" / ("presenter-" + version + ".deb")}) {
    EXPECT_EQ(owner_of(made), service) << made;
  }

  // The README's line without --platform, and with bytes of another kind under a package's
  // name (the version given, since dpkg-deb cannot read one there), is refused.
  const std::string publish_line = readme_shell_line("catalogue-server publish-build") + "\n";
  std::string random_bytes(1000, '\0');
  for (std::size_t i = 0; i < random_bytes.size(); ++i)
    random_bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(checkout / "build" / "package" / "random.deb", std::ios::binary) << random_bytes;
  std::ofstream(checkout / "build" / "package" / "image.deb", std::ios::binary)
      << seed::disk_image_bytes("a disk image");
  const std::string given_version =
      replaced(publish_line, "\"$(dpkg-deb --field \"$package\" Version)\"", version + ".2");
  struct Refused {
    std::string script;
    int status;
    std::string says;
  };
  for (const Refused& r :
       {Refused{"package=build/package/" + file_name + "\n" +
                    replaced(publish_line, " --platform linux", ""),
                2, "publish-build needs --platform: linux for a .deb package, macos for a .dmg"},
        Refused{"package=build/package/random.deb\n" + given_version, 1,
                "the build on standard input is not a Debian package"},
        Refused{"package=build/package/image.deb\n" + given_version, 1,
                "the build on standard input is a disk image (.dmg), a macOS build: publish it "
                "with --platform macos"}}) {
    const auto refused = run_shell(checkout, as_script(r.script));
    EXPECT_EQ(refused.status, r.status) << r.script;
    EXPECT_NE(refused.output.find(r.says), std::string::npos) << refused.output;
  }
  EXPECT_EQ(Json::parse(server_->client().Get("/downloads/latest-linux.json")->body)["version"],
            version);
  EXPECT_FALSE(fs::exists(data_ / "downloads" / ("presenter-" + version + ".2.deb")));
}

// The README's backup line while the server runs; then a change, a kill, and the README's
// restore lines: the backup's catalogue is what the server serves again, and what it
// restored is the service user's.
TEST_F(Deployment, TheReadmesBackupAndRestoreLinesBringTheCatalogueBackAfterAKill) {
  hand_the_data_folder_to_the_service_user();
  const fs::path backups = dir_.path() / "backups";
  const auto backed_up =
      run_shell(dir_.path(), as_script(readme_block_after("Backups, while the server runs")));
  ASSERT_EQ(backed_up.status, 0) << backed_up.output;
  EXPECT_NE(backed_up.output.find("the catalogue (0 items, 1 account)"), std::string::npos)
      << backed_up.output;

  for (const auto& entry : fs::recursive_directory_iterator(backups)) {
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  EXPECT_EQ(mode_of(backups), 0700u);
  const auto accounts = run_shell(dir_.path(), "sqlite3 '" + (backups / "catalogue.db").string() +
                                                   "' 'SELECT email FROM users'");
  EXPECT_EQ(accounts.output, email_ + "\n");
  EXPECT_EQ(read_text(backups / "secrets" / "media-signing.key"),
            read_text(data_ / "secrets" / "media-signing.key"));

  // A second administrator after the backup, then the server killed: its write-ahead log
  // holds that account.
  auto command = readme_command("catalogue-server create-super-admin --settings");
  command.erase(command.begin(), command.begin() + 4);
  for (auto& word : command) word = local(word);
  *(std::find(command.begin(), command.end(), "--email") + 1) = "later@example.com";
  ASSERT_EQ(run_command(command, password_ + "\n").status, 0);
  server_->kill_now();
  ASSERT_TRUE(fs::exists(data_ / "catalogue.db-wal"));

  // systemctl is the test's: the server is already stopped, and the test starts it.
  const auto restored =
      run_shell(dir_.path(), as_script("systemctl() { echo \"systemctl $*\"; }\n" +
                                       readme_block_after("To restore, stop the server")));
  ASSERT_EQ(restored.status, 0) << restored.output;
  EXPECT_NE(restored.output.find("restored " + data_.string() + " from " + backups.string() +
                                 ": the catalogue (0 items, 1 account)"),
            std::string::npos)
      << restored.output;
  const uid_t service = ::geteuid() == 0 ? service_uid_ : ::geteuid();
  for (const auto& entry : fs::recursive_directory_iterator(data_))
    EXPECT_EQ(owner_of(entry.path()), service) << entry.path();

  start();
  sign_in(*server_, email_, password_);
  auto c = server_->client();
  const auto later = c.Post("/api/auth/login",
                            Json{{"email", "later@example.com"},
                                 {"password", password_},
                                 {"deviceName", "Linux desktop"},
                                 {"platform", "linux"},
                                 {"appVersion", "0.1.15"}}
                                .dump(),
                            "application/json");
  EXPECT_EQ(later->status, 401) << later->body;
}

// A restore done as root without handing the files back leaves a catalogue the service's
// user may not open: the server names that file and the command that mends it.
TEST_F(Deployment, AServerThatMayNotUseTheCatalogueNamesTheFileAndTheMend) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user's";
  hand_the_data_folder_to_the_service_user();
  server_->kill_now();
  const fs::path db = data_ / "catalogue.db";
  ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
  const auto refused =
      run_shell(dir_.path(), as_script("sudo -u " + user_ + " catalogue-server serve --settings " +
                                       settings_file_ + " --data " + state_folder_ + "\n"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("refusing to start: " + db.string() +
                                " belongs to root (mode 0600), and this server runs as "
                                "nobody, who may not write it; give the data folder back to "
                                "nobody (chown -R nobody:nobody " +
                                data_.string() + "), then start again"),
            std::string::npos)
      << refused.output;

  // A media folder left root's (by a restore an older server ran as root, or one cut short):
  // the server names the chown, and running the restore again.
  ASSERT_EQ(::chown(db.c_str(), service_uid_, service_gid_), 0);
  const fs::path media = data_ / "media";
  ASSERT_EQ(::chown(media.c_str(), 0, 0), 0);
  const auto media_refused =
      run_shell(dir_.path(), as_script("sudo -u " + user_ + " catalogue-server serve --settings " +
                                       settings_file_ + " --data " + state_folder_ + "\n"));
  EXPECT_EQ(media_refused.status, 1);
  EXPECT_NE(media_refused.output.find(
                "cannot write to " + media.string() +
                ": it belongs to root (mode 0700), and this server runs as nobody; give the data "
                "folder back to nobody (chown -R nobody:" +
                std::string(::getgrgid(service_gid_)->gr_name) + " " + data_.string() +
                "), and if a restore was cut short, run the same restore again, which "
                "completes it; then start the server again"),
            std::string::npos)
      << media_refused.output;
}

// The README's settings file, a secret added to it, is read by the service's user: the
// README's backup line, run as root, acts as that user and reads it.
TEST_F(Deployment, TheReadmesSettingsFileMayHoldASecretTheServiceUserReads) {
  hand_the_data_folder_to_the_service_user();
  const fs::path etc = dir_.path() / "etc-kelvor";
  const fs::path file = etc / "catalogue.env";
  std::string setup = readme_block_after("Its settings, that user's alone");
  setup = replaced(setup, "/etc/kelvor", etc.string());
  setup = replaced(setup, "deploy/catalogue.env", (kSource / "deploy" / "catalogue.env").string());
  std::string backup = readme_block_after("Backups, while the server runs");
  backup = replaced(backup, settings_file_, file.string());
  const auto run =
      run_shell(dir_.path(), as_script(setup + "echo MEDIA_SIGNING_KEY=" + kTestSigningKey +
                                       " >> " + file.string() + "\n" + backup));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(owner_of(file), ::geteuid() == 0 ? service_uid_ : ::geteuid());
  EXPECT_NE(run.output.find("backed up " + data_.string()), std::string::npos) << run.output;
}

}  // namespace
