/*
 * Pins the application context that app_context::build makes from a catalogue setting and a
 * version: window definition, origins, policy text and built-in command permissions are compared
 * with literal values, so even a reordered policy source fails. The embedded interface files are
 * compared with the build folder on disk, and script digests are recomputed here and sought in the
 * asset provider's answer and the page policy. Each test builds what it needs, so they can run in
 * any order.
 */
#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace fs = std::filesystem;

namespace {

TEST(AppContext, VersionParsesAndInvalidVersionsAreRefused) {
  auto ctx = app_context::build("", "0.1.15");
  EXPECT_EQ(ctx.version.minor, 1u);
  EXPECT_EQ(ctx.version.patch, 15u);
  // Parsing has to take the whole text: a missing or fourth part, a leading zero, a letter, a
  // leading blank and a hyphen with nothing after it each throw.
  for (const char* bad : {"1.2", "01.2.3", "1.2.3.4", "", "1.x.3", "1.2.3-", " 1.2.3"})
    EXPECT_THROW(app_context::build("", bad), std::runtime_error) << bad;
}

TEST(AppContext, MainWindowDefinition) {
  auto w = app_context::build("").main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kelvor Zuzozeviz");
  EXPECT_EQ(w.page, "/index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height),
            std::make_tuple(1400, 900, 1100, 720));
  EXPECT_EQ(app_context::DESCRIPTION.size(), 66u);
}

TEST(AppContext, CatalogueOriginKeepsSchemeHostAndPort) {
  struct Case {
    const char* setting;
    const char* origin;
  } cases[] = {
      {"", "http://127.0.0.1:3000"},
      {"https://console.example.com/", "https://console.example.com"},
      {"https://console.example.com:8443/api", "https://console.example.com:8443"},
      {"ftp://example.com", ""},
  };
  // An empty setting falls back to the loopback address, a path or trailing slash is dropped while
  // the port stays, and an ftp address gives an empty origin instead of throwing.
  for (const auto& c : cases)
    EXPECT_EQ(app_context::build(c.setting).origins.catalogue, c.origin) << c.setting;
}

TEST(AppContext, PolicyTextIsExact) {
  // The third origin, for local media, starts empty and must add nothing to the text, not even a
  // second blank. The catalogue's origin is expected under img-src and connect-src; media-src has
  // the scheme source https: instead, which matches any https host.
  app_context::PolicyOrigins origins{"https://console.example.com:8443", "http://127.0.0.1:40123", ""};
  EXPECT_EQ(
      app_context::content_security_policy(origins, {"'sha256-AAA='", "'sha256-BBB='"}),
      "default-src 'self'; "
      "img-src 'self' asset: http://127.0.0.1:40123 data: blob: https://console.example.com:8443; "
      "media-src 'self' asset: http://127.0.0.1:40123 blob: https:; "
      "style-src 'self' 'unsafe-inline'; "
      "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
      "frame-src 'self' https: https://www.youtube.com https://player.vimeo.com "
      "https://drive.google.com; "
      "connect-src 'self' ipc: http://ipc.localhost asset: http://127.0.0.1:40123 "
      "https://console.example.com:8443");
  // Confined web processes play stored videos from the disk: file addresses
  // for media only, never for images, frames or fetches.
  origins.local_media = "file:";
  auto confined = app_context::content_security_policy(origins, {});
  EXPECT_NE(confined.find("media-src 'self' asset: http://127.0.0.1:40123 file: blob: https:;"),
            std::string::npos)
      << confined;
  // The inner find gives the first hit and the outer one starts a character after it, so npos
  // proves that "file:" occurs once, in the media list matched above.
  EXPECT_EQ(confined.find("file:", confined.find("file:") + 1), std::string::npos) << confined;
}

TEST(AppContext, PermissionSet) {
  struct Case {
    const char* group;
    const char* command;
    bool allowed;
  } cases[] = {
      {"event", "listen", true},
      {"event", "emit", true},
      {"global-shortcut", "register", true},
      {"global-shortcut", "unregister_all", true},
      {"global-shortcut", "is_registered", true},
      {"global-shortcut", "register_all", false},
      {"window", "set_fullscreen", true},
      {"webview", "create_webview_window", true},
      {"shell", "open", false},
      {"fs", "read_file", false},
  };
  // Commands are matched by their whole name within a group: register and unregister_all pass, yet
  // register_all is refused.
  for (const auto& c : cases)
    EXPECT_EQ(app_context::built_in_command_allowed(c.group, c.command), c.allowed)
        << c.group << " " << c.command;
  EXPECT_EQ(app_context::acl_refusal("register_all"), "Command register_all not allowed by ACL");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a script's policy source as the page policy writes it, single quotes included. The 32
// digest bytes become 44 base64 characters and a terminating NUL, which fits the 64-byte buffer
// and lets it be read as a C string.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, len);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The embedded table is the interface build, byte for byte, and the policy's
// script digests are those of its script files.
TEST(AppContext, EmbeddedAssetsAndScriptDigestsMatchTheInterfaceBuild) {
  fs::path dist = KELVOR_INTERFACE_DIST;
  ASSERT_TRUE(fs::is_directory(dist));
  app_context::AssetProvider assets;
  std::vector<std::string> expected;
  size_t files = 0;
  for (auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Keys are paths from the build's root with a leading slash, so assets/a.js under dist is
    // looked up as "/assets/a.js".
    std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    std::string bytes = read_file(entry.path());
    auto served = assets.get(key);
    // Stops the test here, because the next check dereferences the optional.
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(*served, bytes) << key;
    auto ext = entry.path().extension();
    if (ext == ".js" || ext == ".mjs") expected.push_back(hash_source(bytes));
  }
  // Directory iteration has no fixed order, so the digests are sorted; script_digests has to
  // return them in the same text order to compare equal.
  std::sort(expected.begin(), expected.end());
  // Without these two checks an empty build folder would pass, as the loop would compare nothing.
  EXPECT_GT(files, 0u);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(assets.script_digests("/index.html"), expected);
  EXPECT_EQ(assets.script_digests("/not-embedded.html"), std::nullopt);
  EXPECT_EQ(assets.get("/missing.js"), std::nullopt);

  auto ctx = app_context::build("");
  std::string policy = ctx.policy_for_page("/index.html");
  for (const auto& h : expected) EXPECT_NE(policy.find(h), std::string::npos) << h;
}

// The release table carries the PDF library's worker script, served as a
// module script under the policy's own 'self', and none of the pages that only
// the automation shell's interface build holds for the end-to-end tests.
TEST(AppContext, ReleaseAssetsHoldThePdfWorkerAndNoTestPages) {
  bool worker = false;
  for (size_t i = 0; i < embedded::FILE_COUNT; ++i) {
    std::string_view path = embedded::FILES[i].path;
    EXPECT_FALSE(path.starts_with("/test-pages/")) << path;
    // Both ends are tested because the middle of the name is left open; one match anywhere in the
    // table is enough.
    worker |= path.starts_with("/assets/pdf.worker") && path.ends_with(".mjs");
  }
  EXPECT_TRUE(worker);
  auto policy = app_context::build("").policy_for_page("/index.html");
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // With no worker-src, browsers fall back to script-src for workers, so its 'self' is what admits
  // the worker script.
  EXPECT_EQ(policy.find("worker-src"), std::string::npos);
}

}  // namespace
