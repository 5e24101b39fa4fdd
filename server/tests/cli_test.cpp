// The administration commands and the published build.
#include <gtest/gtest.h>

#include <fstream>

#include "support/server_process.hpp"
#include "util/crypto.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

TEST(Commands, HelpNamesTheCommands) {
  const auto r = run_command({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"serve", "seed", "create-super-admin", "publish-build"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  EXPECT_NE(run_command({"frobnicate"}).status, 0);
}

TEST(Commands, CreateSuperAdminReadsThePasswordFromStandardInput) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();
  auto weak = run_command({"create-super-admin", "--email", "amira.haddad@example.com", "--name",
                           "Amira Haddad", "--data", data},
                          "password123\n");
  EXPECT_NE(weak.status, 0);
  EXPECT_NE(weak.err.find("A password must be at least 12 characters"), std::string::npos)
      << weak.err;
  auto personal = run_command({"create-super-admin", "--email", "amira.haddad@example.com",
                               "--name", "Amira Haddad", "--data", data},
                              "Haddad-Was-Here-1\n");
  EXPECT_NE(personal.status, 0);
  auto ok = run_command({"create-super-admin", "--email", "Amira.Haddad@Example.com", "--name",
                         "Amira Haddad", "--data", data},
                        "Night-Shift-Console-7\n");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(run_command({"create-super-admin", "--email", "amira.haddad@example.com", "--name",
                         "Amira", "--data", data},
                        "Night-Shift-Console-8\n")
                .status,
            1);
  ServerProcess server(data);
  auto s = sign_in(server, "amira.haddad@example.com", "Night-Shift-Console-7");
  EXPECT_EQ(s.user["role"], "super_admin");
}

TEST(Commands, PublishedBuildIsServedWithItsDigest) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto image = dir.path() / "build.dmg";
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += "image block " + std::to_string(i) + "\n";
  std::ofstream(image, std::ios::binary) << bytes;
  auto r = run_command({"publish-build", "--file", image.string(), "--version", "0.1.16", "--notes",
                        "Faster covers and a clearer launch gate.", "--data", data.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(run_command({"publish-build", "--file", image.string(), "--version", "../evil",
                         "--data", data.string()})
                .status,
            0);

  ServerProcess server(data);
  auto c = server.client();
  auto latest = c.Get("/downloads/latest-macos.json");
  ASSERT_EQ(latest->status, 200);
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
  EXPECT_EQ(c.Get("/downloads/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd")->status, 404);
}

// Each platform has its manifest; a Linux build is a package, a Mac build never is.
TEST(Commands, EachPlatformsBuildIsPublishedInItsOwnManifest) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto package = dir.path() / "build.deb";
  const auto image = dir.path() / "build.dmg";
  std::ofstream(package, std::ios::binary) << "a package";
  std::ofstream(image, std::ios::binary) << "an image";
  auto publish = [&](const fs::path& file, const char* version, const char* platform) {
    return run_command({"publish-build", "--file", file.string(), "--version", version,
                        "--platform", platform, "--data", data.string()});
  };
  struct Refused {
    fs::path file;
    const char* platform;
    const char* says;
  };
  for (const Refused& r : {Refused{image, "linux", "a linux build must be a .deb file, not .dmg"},
                           Refused{package, "macos", "a macos build must be a .dmg file, not .deb"},
                           Refused{package, "windows", "the platform must be macos or linux"}}) {
    auto run = publish(r.file, "0.1.16", r.platform);
    EXPECT_NE(run.status, 0) << r.platform;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(data / "downloads" / "latest-linux.json"));
  ASSERT_EQ(publish(package, "0.1.17", "linux").status, 0);
  ASSERT_EQ(publish(image, "0.1.16", "macos").status, 0);

  ServerProcess server(data);
  auto c = server.client();
  const json linux_doc = json::parse(c.Get("/downloads/latest-linux.json")->body);
  const json mac_doc = json::parse(c.Get("/downloads/latest-macos.json")->body);
  EXPECT_EQ(linux_doc["version"], "0.1.17");
  EXPECT_EQ(linux_doc["path"], "/downloads/presenter-0.1.17.deb");
  EXPECT_EQ(linux_doc["sha256"], crypto::sha256_hex("a package"));
  EXPECT_EQ(mac_doc["version"], "0.1.16");
  EXPECT_EQ(mac_doc["path"], "/downloads/presenter-0.1.16.dmg");
  auto deb = c.Get("/downloads/presenter-0.1.17.deb");
  EXPECT_EQ(deb->body, "a package");
  EXPECT_EQ(deb->get_header_value("Content-Type"), "application/vnd.debian.binary-package");
}

TEST(Commands, BrokenUpdateSwitchServesAWrongDigest) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto image = dir.path() / "build.dmg";
  std::ofstream(image, std::ios::binary) << "tiny image";
  ASSERT_EQ(run_command({"publish-build", "--file", image.string(), "--version", "0.1.16", "--data",
                         data.string()})
                .status,
            0);
  ServerProcess server(data, {{"BROKEN_UPDATE", "on"}});
  auto c = server.client();
  const json doc = json::parse(c.Get("/downloads/latest-macos.json")->body);
  EXPECT_EQ(doc["sha256"].get<std::string>().size(), 64u);
  EXPECT_NE(doc["sha256"], crypto::sha256_hex("tiny image"));
}

TEST(Commands, ServeRefusesAKeyFileOthersCanRead) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "secrets");
  const auto key = data / "secrets" / "media-signing.key";
  std::ofstream(key) << "k1 " << kTestSigningKey << "\n";
  std::filesystem::permissions(key, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write |
                                        std::filesystem::perms::others_read);
  auto r = run_command({"serve", "--data", data.string(), "--listen", "127.0.0.1:0"}, "",
                       {{"MEDIA_SIGNING_KEY", ""}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("readable by its owner only"), std::string::npos) << r.err;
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
  for (const auto& k : std::vector<Case>{
           {"others may write it", "1767225600000\n", owner | std::filesystem::perms::others_write,
            "writable by its owner only"},
           {"no time in it", "soon\n", owner, "holds no time in milliseconds"},
       }) {
    std::ofstream(clock, std::ios::trunc) << k.content;
    std::filesystem::permissions(clock, k.mode);
    auto r = run_command({"serve", "--data", data.string(), "--listen", "127.0.0.1:0"}, "",
                         {{"MEDIA_SIGNING_KEY", kTestSigningKey}, {"CLOCK_FILE", clock.string()}});
    EXPECT_NE(r.status, 0) << k.what;
    EXPECT_NE(r.err.find(k.error), std::string::npos) << k.what << ": " << r.err;
  }
}

}  // namespace
