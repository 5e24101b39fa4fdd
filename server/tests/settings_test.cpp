// Settings: defaults, a settings file, the environment and the command line, in that order.
#include "settings.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "support/server_process.hpp"

using testing_support::TempDir;

namespace {

// Checks what settings::load makes of a settings file, the environment and a map of command-line
// values, and which input it refuses with settings::Error. Tests that need a file write one in a
// TempDir and the others pass nullopt. The environment belongs to the whole process, so this first
// test sets its variable just before one load and clears it straight after. The two warning tests
// run a table of origins through load and then ask for the warning text, where an empty string
// means there is nothing to say.
TEST(Settings, LaterSourcesWinAndSecretsStayInPrivateFiles) {
  TempDir dir;
  const auto file = dir.path() / "server.conf";
  std::ofstream(file)
      << "# comment\nLISTEN = 127.0.0.1:4100\nPUBLIC_BASE_URL=https://console.example.com/\n"
         "GRANT_TTL_SECONDS=120\nDATA_DIR=/srv/catalogue\n";
  ::unsetenv("PUBLIC_BASE_URL");
  ::setenv("GRANT_TTL_SECONDS", "300", 1);
  // The sources overlap on purpose: LISTEN is in the file and the map, GRANT_TTL_SECONDS in the
  // file and the environment. PUBLIC_BASE_URL is cleared beforehand so that the file's value is
  // the one that shows.
  auto s = settings::load({{"LISTEN", "127.0.0.1:4200"}}, file.string());
  ::unsetenv("GRANT_TTL_SECONDS");
  EXPECT_EQ(s.listen_port, 4200);                               // command line over the file
  EXPECT_EQ(s.grant_ttl_s, 300);                                // environment over the file
  EXPECT_EQ(s.public_base_url, "https://console.example.com");  // one trailing "/" dropped
  // Neither path is set anywhere above; both are derived from the DATA_DIR in the file.
  EXPECT_EQ(s.database_path, "/srv/catalogue/catalogue.db");
  EXPECT_EQ(s.key_file, "/srv/catalogue/secrets/media-signing.key");
  // The default limit is 20 GiB, 21474836480 bytes. The ULL suffix is needed because the shift
  // would overflow an int.
  EXPECT_EQ(s.upload_limit_bytes, 20ULL << 30);

  std::ofstream(file, std::ios::app)
      << "MEDIA_SIGNING_KEY=" << testing_support::kTestSigningKey << "\n";
  // With no option given, permissions() replaces the whole mode, so the file is exactly 0640
  // whatever the umask was. The next call removes only the group's read bit, and the same file
  // then loads.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  EXPECT_THROW(settings::load({}, file.string()), settings::Error);
  std::filesystem::permissions(file, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(settings::load({}, file.string()).signing_key,
            std::string(testing_support::kTestSigningKey));

  // A misspelt name is refused rather than skipped, so a typing error cannot leave a default
  // quietly in force.
  std::ofstream(dir.path() / "bad.conf") << "LISTNE=1\n";
  EXPECT_THROW(settings::load({}, (dir.path() / "bad.conf").string()), settings::Error);
  EXPECT_THROW(
      settings::load({{"DATA_DIR", "/x"}, {"DATABASE_URL", "postgres://db"}}, std::nullopt),
      settings::Error);
}

}  // namespace

// The shipped example origin left in is said at start; any other origin is not.
TEST(Settings, TheExampleOriginLeftInIsWarnedOf) {
  struct Case {
    const char* url;
    bool warned;
  };
  // Only the host decides: the scheme, a port or a path make no difference. A longer host that
  // merely begins with the example name is a different origin and gets no warning.
  for (const Case& c :
       {Case{"https://catalogue.example.com", true},
        Case{"https://catalogue.example.com:8443/", true},
        Case{"http://catalogue.example.com/base", true}, Case{"https://catalogue.acme.test", false},
        Case{"https://catalogue.example.com.acme.test", false},
        Case{"http://127.0.0.1:3000", false}}) {
    const auto s =
        settings::load({{"DATA_DIR", "/srv/catalogue"}, {"PUBLIC_BASE_URL", c.url}}, std::nullopt);
    const std::string warning = settings::example_origin_warning(s);
    EXPECT_EQ(!warning.empty(), c.warned) << c.url;
    if (c.warned) {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(warning.rfind("PUBLIC_BASE_URL is ", 0), 0u) << warning;
    }
  }
}

// An http:// origin another machine would use is warned of; loopback and https are not.
TEST(Settings, APlainHttpOriginOffThisMachineIsWarnedOf) {
  struct Case {
    const char* url;
    bool warned;
  };
  for (const Case& c :
       {Case{"http://catalogue.acme.test", true}, Case{"http://10.0.0.5:3000", true},
        Case{"http://127.0.0.1:3000", false}, Case{"http://localhost:3000/", false},
        Case{"http://[::1]:3000", false}, Case{"https://catalogue.acme.test", false}}) {
    const auto s =
        settings::load({{"DATA_DIR", "/srv/catalogue"}, {"PUBLIC_BASE_URL", c.url}}, std::nullopt);
    const std::string warning = settings::plain_http_warning(s);
    EXPECT_EQ(!warning.empty(), c.warned) << c.url;
    if (c.warned) {
      EXPECT_EQ(warning.rfind(std::string("PUBLIC_BASE_URL is ") + c.url, 0), 0u) << warning;
    }
  }
  // Derived from LISTEN, it is the server's own loopback address.
  EXPECT_EQ(settings::plain_http_warning(settings::load({{"DATA_DIR", "/srv"}}, std::nullopt)), "");
}

// A secret in a settings file set up as group-readable is refused with its owner, its mode
// and the commands that make it the server's user's alone.
TEST(Settings, ASecretInAFileOthersMayReadIsRefusedWithTheMend) {
  TempDir dir;
  const auto file = dir.path() / "catalogue.env";
  std::ofstream(file) << "DATA_DIR=/srv/catalogue\nMEDIA_SIGNING_KEY="
                      << testing_support::kTestSigningKey << "\n";
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(0640));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The expected message names the file's owner and group, which depend on who runs the test, so
  // they are looked up. Each name is copied into a string at once because these calls may reuse
  // their storage.
  const std::string owner = ::getpwuid(st.st_uid)->pw_name;
  const std::string group = ::getgrgid(st.st_gid)->gr_name;
  // The message itself is under test, so the error is caught by hand. The line after load is
  // reached only if the secret was accepted.
  try {
    settings::load({}, file.string());
    ADD_FAILURE() << "a secret others may read was accepted";
  } catch (const settings::Error& e) {
    const std::string said = e.what();
    // The text is matched up to "(chown " and again from " && chmod", so the account named in
    // between is left open.
    EXPECT_NE(
        said.find("the settings file " + file.string() +
                  " holds a secret, so the user the "
                  "server runs as must be the only one who may read it, but it belongs to " +
                  owner + ":" + group + " with mode 0640; give it to that user alone (chown "),
        std::string::npos)
        << said;
    EXPECT_NE(said.find(" && chmod 0600 " + file.string() + ")"), std::string::npos) << said;
  }
}
