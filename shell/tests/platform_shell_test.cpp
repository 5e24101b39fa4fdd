// The interface's desktop adapter in the real shell under the test display:
// the page downloads from a loopback server into `blobs` through the adapter,
// and the stored files' addresses load in an <img> and a <video>.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "support/fixture_server.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int PORT = 27861;  // fixed in the platform fixture shell's build
const std::string BASE = "http://127.0.0.1:" + std::to_string(PORT);

std::string make_media(const fs::path& out, const std::vector<std::string>& ffmpeg_args) {
  std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  argv.push_back(out.string());
  auto done = support::run(argv, {}, 60s);
  EXPECT_EQ(done.status, 0) << done.err;
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json request(const std::string& item, const std::string& value, const std::string& bytes,
             const std::string& mime, const std::string& filename) {
  return {{"itemId", item},
          {"versionId", "v1"},
          {"artifactId", "a1"},
          {"url", BASE + "/value/" + value},
          {"totalBytes", bytes.size()},
          {"checksumSha256", sha256_hex(bytes)},
          {"mime", mime},
          {"filename", filename}};
}

TEST(PlatformShell, DesktopAdapterStoresDownloadsThatLoadInImagesAndVideo) {
  support::FixtureServer server{PORT};
  support::Scratch dir;
  auto blobs = dir.path() / "data" / app_context::IDENTIFIER / "blobs";

  std::string video = make_media(dir.path() / "clip.webm",
                                 {"-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=25",
                                  "-c:v", "libvpx", "-b:v", "300k", "-f", "webm"});
  std::string picture =
      make_media(dir.path() / "picture.jpg",
                 {"-f", "lavfi", "-i", "testsrc=size=96x64", "-frames:v", "1", "-f", "mjpeg"});
  std::string cover =
      make_media(dir.path() / "cover.jpg",
                 {"-f", "lavfi", "-i", "testsrc=size=32x24", "-frames:v", "1", "-f", "mjpeg"});
  ASSERT_FALSE(video.empty());
  server.set_value("clip", video);
  server.set_value("picture", picture);
  server.set_value("cover", cover);

  Json image = request("img", "picture", picture, "image/jpeg", "picture.jpg");
  image["thumbnailUrl"] = BASE + "/value/cover";
  Json clip = request("vid", "clip", video, "video/webm", "clip.webm");
  Json held = request("held", "never", video, "video/webm", "held.webm");
  held["url"] = BASE + "/wait/held";  // answered only when the test releases it
  server.set_value("plan", Json{{"image", image}, {"video", clip}, {"held", held}}.dump());

  support::Process shell(
      {KELVOR_PLATFORM_FIXTURE_SHELL},
      {"XDG_DATA_HOME=" + (dir.path() / "data").string(), "HOME=" + dir.path().string()},
      dir.path() / "stderr.txt");
  auto body = server.report("platform", 90s);
  server.release("held");
  ASSERT_TRUE(body) << "no report; shell stderr:\n" << shell.stderr_text();
  Json out = Json::parse(*body);
  ASSERT_FALSE(out.contains("error")) << out.dump(2) << "\nshell stderr:\n" << shell.stderr_text();
  EXPECT_EQ(out["kind"], "native");

  // The adapter's outcome names files in `blobs` that hold exactly the promised bytes.
  auto image_path = fs::path(out["image"]["blob"].value("handle", ""));
  auto video_path = fs::path(out["video"]["blob"].value("handle", ""));
  EXPECT_EQ(image_path, blobs / "img-v1-a1.bin");
  EXPECT_EQ(video_path, blobs / "vid-v1-a1.bin");
  EXPECT_EQ(sha256_hex(file_text(image_path)), sha256_hex(picture));
  EXPECT_EQ(sha256_hex(file_text(video_path)), sha256_hex(video));
  EXPECT_EQ(out["image"]["thumbnailHandle"], (blobs / "img-v1-a1.thumb.jpg").string());
  EXPECT_TRUE(out["video"]["thumbnailHandle"].is_null());
  EXPECT_EQ(out["listed"], Json::array({image_path.string(), video_path.string()}));

  // Each download saw only its own progress, ending in storing.
  for (auto [name, size] : {std::pair{"image", picture.size()}, std::pair{"video", video.size()}}) {
    const Json& seen = out["progress"][name];
    ASSERT_FALSE(seen.empty()) << name;
    for (const Json& p : seen) EXPECT_EQ(p.value("totalBytes", size_t{0}), size) << name << p;
    EXPECT_EQ(seen.back().value("phase", ""), "storing") << name;
  }

  // The stored-media addresses load in the page; a missing file fails only on load.
  EXPECT_EQ(out["imageSize"], Json::array({96, 64}));
  EXPECT_EQ(out["coverSize"], Json::array({32, 24}));
  EXPECT_EQ(out["videoPlays"], "playing");
  EXPECT_TRUE(out["missing"].is_null()) << out["missing"];

  // An abort reaches the shell as a cancellation; the rejection is the shell's own sentence.
  EXPECT_EQ(out["cancelled"], (Json{{"type", "string"}, {"text", "download cancelled"}}));
  EXPECT_FALSE(fs::exists(blobs / "held-v1-a1.bin"));
}

}  // namespace
