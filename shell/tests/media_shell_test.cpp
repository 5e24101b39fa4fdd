// Stored media in the real shell under the test display: a video recorded in
// `blobs` plays and seeks through the stored-media server and, where the web
// processes are confined to `blobs`, from its own file; its cover shows, and a
// file outside the data folder does not load either way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "host/media_server.hpp"
#include "host/web_sandbox.hpp"
#include "lib/local_state.hpp"
#include "support/fixture_server.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int PORT = 27851;  // fixed in the media fixture shell's build

void make_media(const std::vector<std::string>& ffmpeg_args) {
  std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  auto done = support::run(argv, {}, 60s);
  ASSERT_EQ(done.status, 0) << done.err;
}

TEST(MediaShell, StoredVideoPlaysAndSeeksAndOutsideFilesDoNotLoad) {
  support::FixtureServer server{PORT};
  support::Scratch dir;
  auto data = dir.path() / "data" / app_context::IDENTIFIER;
  auto blobs = data / "blobs";
  std::filesystem::create_directories(blobs);
  std::filesystem::create_directories(dir.path() / "outside");
  // Stored under the shell's names, so only the row says what the file is.
  auto video = blobs / "vid-v1-a1.bin";
  make_media({"-f", "lavfi", "-i", "testsrc=duration=6:size=320x240:rate=25", "-c:v", "libvpx",
              "-b:v", "300k", "-g", "25", "-f", "webm", video.string()});
  make_media({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-f", "mjpeg",
              (blobs / "vid-v1-a1.thumb.jpg").string()});
  make_media({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-f", "mjpeg",
              (dir.path() / "outside" / "image.jpg").string()});
  std::filesystem::copy_file(video, dir.path() / "outside" / "video.webm");
  {
    auto state = local_state::open(data);
    state->store->upsert_blob({"vid", "v1", "a1", video.string(),
                               static_cast<int64_t>(std::filesystem::file_size(video)), "00",
                               "video/webm", "clip.webm", "1700000000"});
  }
  server.set_value("outside", (dir.path() / "outside" / "image.jpg").string());
  server.set_value("outsideVideo", (dir.path() / "outside" / "video.webm").string());

  support::Process shell(
      {KELVOR_MEDIA_FIXTURE_SHELL},
      {"XDG_DATA_HOME=" + (dir.path() / "data").string(), "HOME=" + dir.path().string()},
      dir.path() / "stderr.txt");
  auto body = server.report("media", 60s);
  ASSERT_TRUE(body) << "no report; shell stderr:\n" << shell.stderr_text();
  Json out = Json::parse(*body);
  EXPECT_FALSE(out.contains("error")) << out.dump();
  std::string address = out.value("address", "");
  EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  std::string tail = "/{token}/" + host::encode_uri_component(video.string());
  EXPECT_TRUE(address.size() > tail.size() &&
              address.compare(address.size() - tail.size(), tail.size(), tail) == 0)
      << address;
  EXPECT_EQ(out["playing"], true);
  EXPECT_NEAR(out.value("duration", 0.0), 6.0, 0.2);
  EXPECT_NEAR(out.value("seekedTo", 0.0), 3.0, 0.1);
  EXPECT_EQ(out["cover"], Json::array({64, 48}));
  // A page's fetch of a byte range (the deck viewer's way): the first bytes of
  // the WebM file, across origins.
  EXPECT_EQ(out["ranged"], Json::parse("[206, [26, 69, 223, 163]]"));
  EXPECT_TRUE(out["outside"].is_null());

  // Videos play from their file where the web processes are confined to the
  // stored files' folder (this machine's bubblewrap allowing), else from the
  // server; a file outside that folder never plays from the disk.
  std::string playable = out.value("playable", "");
  std::string outside_playable = out.value("outsidePlayable", "");
  EXPECT_EQ(outside_playable.rfind("http://127.0.0.1:", 0), 0u) << outside_playable;
  EXPECT_NEAR(out.value("diskSeekedTo", 0.0), 2.0, 0.1);
  EXPECT_NE(out.value("outsideFromDisk", ""), "played");
  if (host::web_process_sandbox_available()) {
    EXPECT_EQ(playable, "file://" + video.string());
    EXPECT_TRUE(out["coverFromDisk"].is_null());
    EXPECT_EQ(out["fileRead"], "refused");
  } else {
    EXPECT_EQ(playable.rfind("http://127.0.0.1:", 0), 0u) << playable;
  }
}

}  // namespace
