// Settings: defaults, a settings file, the environment and the command line, in that order.
#include "settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/server_process.hpp"

using testing_support::TempDir;

namespace {

TEST(Settings, LaterSourcesWinAndSecretsStayInPrivateFiles) {
  TempDir dir;
  const auto file = dir.path() / "server.conf";
  std::ofstream(file)
      << "# comment\nLISTEN = 127.0.0.1:4100\nPUBLIC_BASE_URL=https://console.example.com/\n"
         "GRANT_TTL_SECONDS=120\nDATA_DIR=/srv/catalogue\n";
  ::unsetenv("PUBLIC_BASE_URL");
  ::setenv("GRANT_TTL_SECONDS", "300", 1);
  auto s = settings::load({{"LISTEN", "127.0.0.1:4200"}}, file.string());
  ::unsetenv("GRANT_TTL_SECONDS");
  EXPECT_EQ(s.listen_port, 4200);                               // command line over the file
  EXPECT_EQ(s.grant_ttl_s, 300);                                // environment over the file
  EXPECT_EQ(s.public_base_url, "https://console.example.com");  // one trailing "/" dropped
  EXPECT_EQ(s.database_path, "/srv/catalogue/catalogue.db");
  EXPECT_EQ(s.key_file, "/srv/catalogue/secrets/media-signing.key");
  EXPECT_EQ(s.upload_limit_bytes, 20ULL << 30);

  std::ofstream(file, std::ios::app)
      << "MEDIA_SIGNING_KEY=" << testing_support::kTestSigningKey << "\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  EXPECT_THROW(settings::load({}, file.string()), settings::Error);
  std::filesystem::permissions(file, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(settings::load({}, file.string()).signing_key,
            std::string(testing_support::kTestSigningKey));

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
      EXPECT_EQ(warning.rfind("PUBLIC_BASE_URL is ", 0), 0u) << warning;
    }
  }
}
