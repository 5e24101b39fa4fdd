// The blob store and download bodies as the command registry runs them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "download/digest.hpp"
#include "http_fixture.hpp"
#include "lib/commands.hpp"
#include "lib/local_state.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Json;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_file;

// Runs the real bodies against a state in a temporary directory. It sets no line for the keyring,
// so the credential commands are not for this fixture.
class DownloadCommands : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<shell::ShellState> state = local_state::open(dir.path());
  commands::TaskPool pool{4};
  commands::TaskPool local_data_line{1};
  // Guards the list of events, which the emit hook fills from whichever thread runs the body.
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> emitted;

  commands::Services services() {
    commands::Services s;
    s.state = state.get();
    s.pool = &pool;
    s.local_data_line = &local_data_line;
    s.emit = [this](const std::string& name, Json payload) {
      std::lock_guard lock(mutex);
      emitted.emplace_back(name, std::move(payload));
    };
    // Deferred work runs at once on the thread that defers it, as there is no main loop here.
    s.defer = [](std::function<void()> fn) { fn(); };
    return s;
  }

  // Sends a command and blocks until it is answered. Passing 20 seconds is recorded as a failure,
  // but get() then goes on waiting, which also keeps the promise on this stack alive for the
  // callback that refers to it.
  commands::Answer call(const std::string& name, Json args = Json::object()) {
    std::promise<commands::Answer> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(commands::dispatch_command(
        {name, std::move(args), [&](commands::Answer a) { answer.set_value(std::move(a)); }},
        services()));
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << name;
    return future.get();
  }
};

// Follows one file through its life: stored, listed, protected from a second download at the same
// time, and deleted.
TEST_F(DownloadCommands, DownloadListAndPurgeThroughTheRegistry) {
  // The length decides how many "downloading" events are sent, two here, so another length may
  // need another list of phases below.
  const std::string body(700000, 'z');
  const std::string digest =
      download::sha256_bytes({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  fixture::Server server(
      [&](const fixture::Request& req, fixture::Connection& c) { c.respond_ranged(req, body); });
  Json request = {{"key", "it:v"},
                  {"itemId", "it"},
                  {"versionId", "v"},
                  {"artifactId", "a"},
                  {"url", server.url("/f")},
                  {"totalBytes", body.size()},
                  {"checksumSha256", digest},
                  {"mime", "video/mp4"},
                  {"filename", "x.mp4"}};
  auto answer = call("download_artifact", {{"request", request}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // The file's name is made of the item, version and artifact ids, it-v-a, and the handle is its
  // full path.
  std::string handle = (state->blobs_dir / "it-v-a.bin").string();
  EXPECT_EQ(answer.value["blob"]["handle"], handle);
  EXPECT_EQ(answer.value["blob"]["sizeBytes"], body.size());
  EXPECT_EQ(answer.value["blob"]["checksumSha256"], digest);
  EXPECT_TRUE(answer.value["thumbnailHandle"].is_null());

  std::vector<std::string> phases;
  // Read without the lock: the answer was received through the future, which orders the body's
  // work before this loop.
  for (const auto& [name, payload] : emitted) {
    EXPECT_EQ(name, "download-progress");
    EXPECT_EQ(payload["key"], "it:v");
    EXPECT_EQ(payload["totalBytes"], body.size());
    phases.push_back(payload["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"connecting", "downloading", "downloading",
                                              "verifying", "storing"}));

  auto listed = call("blob_list");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  // The listed entry equals the blob of the download's answer in full, so both give a page the
  // same fields and values.
  EXPECT_EQ(listed.value[0], answer.value["blob"]);

  // A second download of the same file while the first runs is refused.
  fixture::Server stalled([&](const fixture::Request&, fixture::Connection& c) {
    // Announces ten bytes and sends none, so the download stays open until it is cancelled.
    c.head(200, {{"Content-Length", "10"}});
    c.pause(10min);
  });
  request["url"] = stalled.url("/f");
  // Sent without call(), which would block until this download had ended.
  std::promise<commands::Answer> first;
  commands::dispatch_command({"download_artifact",
                              {{"request", request}},
                              [&](commands::Answer a) { first.set_value(a); }},
                             services());
  while (stalled.requests().empty()) std::this_thread::sleep_for(10ms);
  // The loop above waits for the server to see the first request, so the first download is certain
  // to be under way when this one is sent.
  auto second = call("download_artifact", {{"request", request}});
  EXPECT_EQ(second.error, "this artifact is already being downloaded");
  // The cancel names the download by its key, it:v, and not by the file or the address.
  EXPECT_TRUE(call("cancel_download", {{"key", "it:v"}}).ok);
  auto cancelled = first.get_future();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.get().error, "download cancelled");

  auto purge = call("blob_delete_item", {{"itemId", "it"}});
  ASSERT_TRUE(purge.ok);
  // The cancelled download left the stored file alone, so the purge finds that one file with its
  // 700000 bytes and leaves none behind.
  EXPECT_EQ(purge.value, (Json{{"files", 1}, {"bytes", body.size()}, {"filesLeft", 0}}));
  EXPECT_EQ(call("blob_list").value, Json::array());
}

// With the table gone, each of the three blob commands has to fail with the database's own message
// behind a common prefix.
TEST_F(DownloadCommands, FailuresAnswerTheirSentences) {
  // As a page sends it: parsed numbers.
  EXPECT_EQ(call("sha256_hex", {{"payload", Json::parse(R"({"data": [97, 98, 99]})")}}).value,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write_file(state->blobs_dir / "x-v-a.bin", "x");
  state->store->with_connection(
      [](sqlite3* db) { sqlite3_exec(db, "DROP TABLE blobs", nullptr, nullptr, nullptr); });
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"blob_list", Json::object()},
           {"blob_delete", {{"handle", (state->blobs_dir / "x-v-a.bin").string()}}},
           {"blob_delete_item", {{"itemId", "x"}}}}) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.error, "database error: no such table: blobs") << name;
  }
  // Both deletions failed at the database and the file is still there, so a failed deletion does
  // not leave a row pointing to a missing file.
  EXPECT_TRUE(fs::exists(state->blobs_dir / "x-v-a.bin"));
}

}  // namespace
