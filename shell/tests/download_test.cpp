/*
 * Runs downloads against a small local HTTP server and checks the files, rows, events and error
 * texts they leave. A download writes to a .part file, is checked against the expected digest,
 * then becomes a .bin file with a row in the store. Failed attempts are repeated once from zero,
 * while a cancel keeps the partial file for a later resume. The fixture supplies a fresh state, a
 * request that matches the served bytes and a sink that collects progress. The last tests cover
 * the parsing of requests and the digest functions by themselves.
 */
#include "download/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "download/digest.hpp"
#include "download/names.hpp"
#include "http_fixture.hpp"
#include "lib/local_state.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using download::DownloadError;
using download::Phase;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The seed is fixed and the generator's sequence is set by the C++ standard, so a test gets the
// same bytes on each run.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string digest_of(const std::string& s) {
  return download::sha256_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Three and a bit write chunks, so progress has several steps.
const std::string BODY = random_bytes(3 * download::PROGRESS_CHUNK + 12345, 7);

// Gives each test its own directory and store, and one request whose ids lead to the file names
// item-v1-art.part and item-v1-art.bin.
class Download : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<shell::ShellState> state = local_state::open(dir.path());
  std::vector<download::ProgressEvent> events;
  // Progress may be reported from the thread of a std::async download, so the sink locks before it
  // appends.
  std::mutex events_mutex;

  // Size and digest are taken from the body passed in, so a test that serves other bytes has to
  // pass those same bytes here, or spoil the fields on purpose.
  download::DownloadRequest request(const std::string& url, const std::string& body = BODY) const {
    download::DownloadRequest r;
    r.key = "item:v1";
    r.item_id = "item";
    r.version_id = "v1";
    r.artifact_id = "art";
    r.url = url;
    r.total_bytes = static_cast<int64_t>(body.size());
    r.checksum_sha256 = digest_of(body);
    r.mime = "video/mp4";
    r.filename = "clip.mp4";
    return r;
  }

  download::ProgressSink sink() {
    return [this](const download::ProgressEvent& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(e);
    };
  }

  fs::path part() const { return state->blobs_dir / "item-v1-art.part"; }
  fs::path stored() const { return state->blobs_dir / "item-v1-art.bin"; }

  // Reads the events without the lock, so it is meant for after the download has returned.
  std::vector<download::ProgressEvent> of_phase(Phase p) {
    std::vector<download::ProgressEvent> out;
    for (const auto& e : events)
      if (e.phase == p) out.push_back(e);
    return out;
  }

  // Turns the outcome into a text that can be compared. A download that succeeds gives "no error",
  // so a test expecting a certain failure does not pass by accident.
  std::string run_failing(const download::DownloadRequest& r, const download::Limits& limits = {}) {
    try {
      download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, r, sink(),
                                  limits);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

// A fresh download: no Range header, events in order, the file in place, the
// row written, the digest stored in lower case although it was sent in upper case.
TEST_F(Download, StoresVerifiedFileAndReportsProgressInOrder) {
  fixture::Server server(
      [](const fixture::Request& req, fixture::Connection& c) { c.respond_ranged(req, BODY); });
  auto r = request(server.url("/file?sig=abc"));
  // Sent in upper case to show that the comparison ignores case; the row and the outcome are
  // checked against the lower-case form.
  r.checksum_sha256 = upper(r.checksum_sha256);
  auto outcome =
      download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, r, sink());

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("range"), "");
  EXPECT_EQ(read_file(stored()), BODY);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(outcome.blob.handle, stored().string());
  EXPECT_EQ(outcome.blob.size_bytes, static_cast<int64_t>(BODY.size()));
  EXPECT_EQ(outcome.blob.checksum_sha256, digest_of(BODY));
  EXPECT_EQ(outcome.thumbnail_handle, std::nullopt);
  EXPECT_GT(std::stoll(outcome.blob.verified_at), 1600000000);

  auto rows = state->store->list_blobs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].checksum_sha256, digest_of(BODY));
  EXPECT_EQ(rows[0].mime, "video/mp4");

  const uint64_t T = BODY.size();
  // Stops the test here if events are missing, as the checks below index from the end of the list.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().phase, Phase::Connecting);
  EXPECT_EQ(events.front().bytes_done, 0u);
  EXPECT_EQ(events.front().total_bytes, T);
  auto downloading = of_phase(Phase::Downloading);
  // Large writes: a handful of events, not one per network read.
  EXPECT_GE(downloading.size(), 3u);
  // The body is three chunks and 12345 bytes. That makes four steps if the rest gets an event of
  // its own, and three if it is counted with the last chunk.
  EXPECT_LE(downloading.size(), 4u);
  for (size_t i = 0; i < downloading.size(); ++i) {
    EXPECT_EQ(downloading[i].total_bytes, T);
    if (i + 1 < downloading.size()) {
      // The last event is left out, since it marks the end of the body and not a full chunk.
      EXPECT_GE(downloading[i].bytes_done, download::PROGRESS_CHUNK);
    }
    if (i > 0) {
      EXPECT_GT(downloading[i].bytes_done, downloading[i - 1].bytes_done);
    }
  }
  EXPECT_EQ(downloading.back().bytes_done, T);
  // The digest is checked before the file is put in its place, so the last two events come in this
  // order.
  EXPECT_EQ(events[events.size() - 2].phase, Phase::Verifying);
  EXPECT_EQ(events.back().phase, Phase::Storing);
  EXPECT_EQ(events.back().bytes_done, T);
  for (const auto& e : events) EXPECT_EQ(e.key, "item:v1");
}

// A partial file and a 206: the file is appended to, progress starts at the
// offset, and the digest covers every byte.
TEST_F(Download, ResumesFromPartialFileWhenServerAnswers206) {
  // The partial file holds the true first 1000 bytes; with any others the joined file would fail
  // its digest.
  const size_t N = 1000;
  write_file(part(), BODY.substr(0, N));
  fixture::Server server(
      [](const fixture::Request& req, fixture::Connection& c) { c.respond_ranged(req, BODY); });
  download::download_artifact(*state->store, state->blobs_dir, state->cancel_set,
                              request(server.url("/file")), sink());

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("range"), "bytes=1000-");
  EXPECT_EQ(read_file(stored()), BODY);
  auto downloading = of_phase(Phase::Downloading);
  ASSERT_FALSE(downloading.empty());
  // The count includes the 1000 bytes already on disk: a count of received bytes alone could give
  // one chunk here.
  EXPECT_GE(downloading[0].bytes_done, N + download::PROGRESS_CHUNK);
  // The total is the size of the whole file, not of the remainder that the 206 delivers.
  EXPECT_EQ(downloading[0].total_bytes, BODY.size());
}

// A partial file of other bytes and a 200: the file is rewritten from 0. Were
// it appended to, the digest would not match.
TEST_F(Download, RewritesFromZeroWhenServerIgnoresRange) {
  // These 2000 bytes do not occur at the start of the body, so the digest shows whether they were
  // really dropped.
  write_file(part(), std::string(2000, 'x'));
  fixture::Server server(
      [](const fixture::Request&, fixture::Connection& c) { c.respond(200, BODY); });
  download::download_artifact(*state->store, state->blobs_dir, state->cancel_set,
                              request(server.url("/file")), sink());

  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_file(stored()), BODY);
  auto downloading = of_phase(Phase::Downloading);
  ASSERT_FALSE(downloading.empty());
  EXPECT_EQ(downloading.back().bytes_done, BODY.size());
  // The total is the body's size alone, without the 2000 bytes that were on disk before.
  for (const auto& e : downloading) EXPECT_EQ(e.total_bytes, BODY.size());
}

// A partial file that already holds everything meets 416; the second attempt
// starts again from 0 without a Range header.
TEST_F(Download, CompletePartialFileMeets416AndSecondAttemptStartsOver) {
  write_file(part(), BODY);
  fixture::Server server(
      [](const fixture::Request& req, fixture::Connection& c) { c.respond_ranged(req, BODY); });
  download::download_artifact(*state->store, state->blobs_dir, state->cancel_set,
                              request(server.url("/file")), sink());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The range starts one past the last byte, since offsets count from 0, so there is nothing the
  // server could send for it.
  EXPECT_EQ(reqs[0].header("range"), "bytes=" + std::to_string(BODY.size()) + "-");
  EXPECT_EQ(reqs[1].header("range"), "");
  EXPECT_EQ(read_file(stored()), BODY);
  // Both attempts belong to one download, and the page is told of connecting just once.
  EXPECT_EQ(of_phase(Phase::Connecting).size(), 1u);
}

// Failures on both attempts leave nothing of this download behind.
TEST_F(Download, FailureOnBothAttemptsLeavesNothing) {
  const std::string wrong = random_bytes(5000, 99);
  // Pairs a way for the server to fail with the exact text the download must end in.
  struct Case {
    const char* name;
    std::function<void(const fixture::Request&, fixture::Connection&)> handler;
    std::string expected_error;
  };
  auto expected_digest = digest_of(BODY);
  std::vector<Case> cases = {
      {"wrong body",
       [&](const fixture::Request&, fixture::Connection& c) { c.respond(200, wrong); },
       "checksum mismatch: expected " + upper(expected_digest) + ", got " + digest_of(wrong)},
      {"not found", [](const fixture::Request&, fixture::Connection& c) { c.respond(404, "gone"); },
       "server returned 404"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Written again for each case, so that the first attempt has a partial file to resume and the
    // checks below show that it was removed.
    write_file(part(), BODY.substr(0, 10));
    fixture::Server server(tc.handler);
    auto r = request(server.url("/file"));
    r.checksum_sha256 = upper(expected_digest);
    EXPECT_EQ(run_failing(r), tc.expected_error);
    // A 404 is tried twice just like a wrong body; the text comes from the last attempt.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(stored()));
    EXPECT_TRUE(state->store->list_blobs().empty());
    EXPECT_TRUE(of_phase(Phase::Storing).empty());
  }
}

// A cancel during the transfer keeps what arrived; the next download resumes it.
TEST_F(Download, CancelMidTransferKeepsPartialFileForNextTime) {
  // Set by the test and read on the server's thread, hence atomic.
  std::atomic<bool> trickle{true};
  fixture::Server server([&](const fixture::Request& req, fixture::Connection& c) {
    std::string range = req.header("range");
    if (!range.empty() || !trickle) return c.respond_ranged(req, BODY);
    c.head(200, {{"Content-Length", std::to_string(BODY.size())}});
    // One chunk and 4096 bytes go out at once, enough to bring the partial file to the size the
    // test waits for.
    c.send(std::string_view(BODY).substr(0, download::PROGRESS_CHUNK + 4096));
    // The rest goes at 16 bytes every 50 ms, or 320 a second. Two chunks and 8249 bytes are still
    // to come, and the 8249 alone take some 25 seconds, so the cancel arrives in mid-transfer.
    for (size_t at = download::PROGRESS_CHUNK + 4096; at < BODY.size(); at += 16) {
      if (!c.pause(50ms) || !c.send(std::string_view(BODY).substr(at, 16))) return;
    }
  });
  auto r = request(server.url("/file"));
  // Runs on another thread, because the call returns only when the download has ended.
  auto running = std::async(std::launch::async, [&] { return run_failing(r); });
  while (!fs::exists(part()) || fs::file_size(part()) < download::PROGRESS_CHUNK)
    std::this_thread::sleep_for(10ms);
  download::cancel_download(state->cancel_set, "item:v1");
  EXPECT_EQ(running.get(), "download cancelled");
  ASSERT_TRUE(fs::exists(part()));
  auto kept = fs::file_size(part());
  EXPECT_GE(kept, download::PROGRESS_CHUNK);
  // What was kept is an exact beginning of the body, without gaps, which is what makes resuming
  // from its length correct.
  EXPECT_EQ(read_file(part()), BODY.substr(0, kept));
  EXPECT_FALSE(fs::exists(stored()));

  // The next download of the key clears the old cancellation and resumes.
  trickle = false;
  // The same request object is used again, so nothing but the file on disk tells the download
  // where to go on.
  download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, r, sink());
  EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(stored()), BODY);
}

// A server that sends headers and a few bytes, then nothing, until it is stopped.
void stall_after(size_t bytes, fixture::Connection& c) {
  // The full length is announced, so the client goes on waiting for the missing bytes and does not
  // take the body as complete.
  c.head(200, {{"Content-Length", std::to_string(BODY.size())}});
  c.send(std::string_view(BODY).substr(0, bytes));
  c.pause(10min);
}
// Has the signature of a server handler, so that tests can pass it by name.
void stall(const fixture::Request&, fixture::Connection& c) { stall_after(100, c); }

// No data flows, yet a cancel still ends the download promptly.
TEST_F(Download, CancelEndsStalledTransfer) {
  fixture::Server server(stall);
  auto running =
      std::async(std::launch::async, [&] { return run_failing(request(server.url("/f"))); });
  while (server.requests().empty()) std::this_thread::sleep_for(10ms);
  // Gives the transfer time to take in the 100 bytes and fall silent, so that the cancel has to
  // end a wait and not a read that is delivering data.
  std::this_thread::sleep_for(300ms);
  auto asked = std::chrono::steady_clock::now();
  download::cancel_download(state->cancel_set, "item:v1");
  // Far sooner than the stall limit, however loaded the machine.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_EQ(running.get(), "download cancelled");
}

// A transfer that delivers nothing for the stall limit fails as a network error.
TEST_F(Download, StalledTransferFailsAfterStallLimit) {
  fixture::Server server(
      [](const fixture::Request&, fixture::Connection& c) { stall_after(0, c); });
  download::Limits limits;
  // Lowered to one second for the test. Both attempts run into it, so the download takes about two
  // seconds to fail.
  limits.stall_seconds = 1;
  std::string error = run_failing(request(server.url("/f")), limits);
  EXPECT_EQ(error.rfind("network error: ", 0), 0u) << error;
  EXPECT_EQ(server.requests().size(), 2u);
  // Unlike a cancel, a stall counts as a failure, so the partial file goes.
  EXPECT_FALSE(fs::exists(part()));
}

// One file, one download: a second one is refused and leaves the first's
// cancellation in place.
TEST_F(Download, SecondDownloadOfSameFileIsRefused) {
  fixture::Server server(stall);
  auto r = request(server.url("/f"));
  auto first = std::async(std::launch::async, [&] { return run_failing(r); });
  while (server.requests().empty()) std::this_thread::sleep_for(10ms);
  download::cancel_download(state->cancel_set, "item:v1");
  // A download that is let through clears an old cancellation of its key. The refusal has to come
  // before that step, or the first download would lose its cancel and run on.
  EXPECT_EQ(run_failing(r), "this artifact is already being downloaded");
  EXPECT_EQ(first.get(), "download cancelled");
  // Once the first has ended, the file may be downloaded again.
  fixture::Server good(
      [](const fixture::Request& req, fixture::Connection& c) { c.respond_ranged(req, BODY); });
  EXPECT_NO_THROW(download::download_artifact(*state->store, state->blobs_dir, state->cancel_set,
                                              request(good.url("/f")), sink()));
}

// A cancellation sent while nothing ran does not stop the next download.
TEST_F(Download, StaleCancellationIsForgotten) {
  fixture::Server server(
      [](const fixture::Request& req, fixture::Connection& c) { c.respond_ranged(req, BODY); });
  download::cancel_download(state->cancel_set, "item:v1");
  EXPECT_NO_THROW(download::download_artifact(*state->store, state->blobs_dir, state->cancel_set,
                                              request(server.url("/f")), sink()));
  // The entry is gone after the download, so it cannot stop a later one either.
  EXPECT_FALSE(state->cancel_set.contains("item:v1"));
}

// A grant's query is its signature: it never reaches an error text.
TEST_F(Download, ErrorTextsNeverCarryTheQuery) {
  // Each address fails at another stage: no one listening on the port, a scheme that is not HTTP,
  // a host name that cannot be resolved, and an answer of 403.
  fixture::Server refusing(
      [](const fixture::Request&, fixture::Connection& c) { c.respond(403, "no"); });
  for (std::string url : {std::string("http://127.0.0.1:1/a?sig=SECRETSIG&exp=1"),
                          std::string("ftp://127.0.0.1/a?sig=SECRETSIG"),
                          std::string("http://no-such-host.invalid/a?sig=SECRETSIG"),
                          refusing.url("/a?sig=SECRETSIG")}) {
    SCOPED_TRACE(url);
    std::string error = run_failing(request(url));
    EXPECT_EQ(error.find("SECRETSIG"), std::string::npos) << error;
    // Makes sure there was a failure, since the text "no error" would pass the search for the
    // query as well.
    EXPECT_NE(error, "no error");
  }
  // The address passed in ends in a fragment, #f, that the message does not contain; the query is
  // found and cut all the same, and the words after it stay.
  EXPECT_EQ(download::redact_query("see http://h/a?sig=XYZ&e=1 here", "http://h/a?sig=XYZ&e=1#f"),
            "see http://h/a?… here");
}

// Without a length, progress shows the expected size until more has arrived;
// a negative expected size counts as 0.
TEST_F(Download, TotalsWithoutContentLength) {
  fixture::Server server([](const fixture::Request&, fixture::Connection& c) {
    // No length: the body ends when the connection closes.
    c.head(200, {});
    c.send(BODY);
  });
  // Pairs the size a request claims with the total that progress shows for it.
  struct Case {
    int64_t total_bytes;
    uint64_t shown;
  };
  for (auto tc :
       {Case{static_cast<int64_t>(download::PROGRESS_CHUNK * 2), download::PROGRESS_CHUNK * 2},
        Case{-5, 0}}) {
    SCOPED_TRACE(tc.total_bytes);
    events.clear();
    auto r = request(server.url("/f"));
    r.total_bytes = tc.total_bytes;
    // The download succeeds although the claimed size is wrong; what the file has to match is the
    // digest.
    download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, r, sink());
    EXPECT_EQ(events.front().total_bytes, tc.shown);
    EXPECT_EQ(events.back().total_bytes, tc.shown);
    // The closing event gives the claimed size as done and as total, even when that is 0 or less
    // than what arrived.
    EXPECT_EQ(events.back().bytes_done, tc.shown);
    for (const auto& e : of_phase(Phase::Downloading))
      EXPECT_EQ(e.total_bytes, std::max<uint64_t>(tc.shown, e.bytes_done));
  }
}

// The cover: stored beside the file when it arrives, null when it does not;
// either way the download succeeds.
TEST_F(Download, CoverIsFetchedOrLeftOut) {
  // The space after \xE0 ends the escape: a hex escape takes in as many hex digits as follow, and
  // the c of "cover" is one.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 cover bytes";
  fixture::Server server([&](const fixture::Request& req, fixture::Connection& c) {
    // One server plays three parts by path: a cover that exists, one that does not, and the file
    // itself at any other path.
    if (req.target == "/cover") return c.respond(200, jpeg);
    if (req.target == "/nocover") return c.respond(404, "");
    c.respond_ranged(req, BODY);
  });
  auto r = request(server.url("/file"));
  r.thumbnail_url = server.url("/cover");
  auto outcome =
      download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, r, sink());
  auto cover = state->blobs_dir / "item-v1-art.thumb.jpg";
  EXPECT_EQ(outcome.thumbnail_handle, cover.string());
  EXPECT_EQ(read_file(cover), jpeg);
  EXPECT_EQ(download::to_json(outcome)["thumbnailHandle"], cover.string());

  // One cover address is answered with 404 and the other cannot be requested at all; neither may
  // turn into an error of the download.
  for (std::string bad : {server.url("/nocover"), std::string("not an address")}) {
    r.thumbnail_url = bad;
    auto again =
        download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, r, sink());
    // The first download stored a cover under the same ids, yet its handle is not given again for
    // a download whose own cover failed.
    EXPECT_EQ(again.thumbnail_handle, std::nullopt) << bad;
    EXPECT_TRUE(download::to_json(again)["thumbnailHandle"].is_null());
  }
}

// The company's media on the laptop are the account's alone, whatever the
// umask, also in a blobs folder made again while the shell runs.
TEST_F(Download, StoredFilesAndARemadeBlobsFolderAreTheAccountsAlone) {
  // Comes before the folder and files are made, since a umask takes effect at creation.
  testing_support::ReadableByOthersUmask umask;
  // The state made this folder when it was opened, so removing it forces the download to make it
  // again and set its mode.
  fs::remove_all(state->blobs_dir);
  fixture::Server server([&](const fixture::Request& req, fixture::Connection& c) {
    if (req.target == "/cover") return c.respond(200, "cover");
    c.respond_ranged(req, BODY);
  });
  auto r = request(server.url("/file"));
  r.thumbnail_url = server.url("/cover");
  download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, r, sink());
  using testing_support::mode_of;
  // 0700 lets the owner alone list and enter the folder; 0600 lets the owner alone read and write
  // the files.
  EXPECT_EQ(mode_of(state->blobs_dir), 0700u);
  EXPECT_EQ(mode_of(stored()), 0600u);
  EXPECT_EQ(mode_of(state->blobs_dir / "item-v1-art.thumb.jpg"), 0600u);
}

// A second download of a stored file replaces it; the row keeps its ids, media
// type and file name, and takes the new size and digest.
TEST_F(Download, SecondDownloadReplacesFileAndUpdatesRow) {
  const std::string newer = random_bytes(4000, 3);
  std::string serving = BODY;
  // The handler refers to the variable, not a copy, so changing it between the two downloads
  // changes what is served.
  fixture::Server server(
      [&](const fixture::Request& req, fixture::Connection& c) { c.respond_ranged(req, serving); });
  download::download_artifact(*state->store, state->blobs_dir, state->cancel_set,
                              request(server.url("/f")), sink());
  serving = newer;
  auto r = request(server.url("/f"), newer);
  // Both differ from the first request, so the old values found in the row below show that it kept
  // them.
  r.mime = "video/webm";
  r.filename = "other.webm";
  download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, r, sink());

  EXPECT_EQ(read_file(stored()), newer);
  auto rows = state->store->list_blobs();
  // Still one row: the second download has the same ids and updates the entry instead of adding
  // one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size_bytes, 4000);
  EXPECT_EQ(rows[0].checksum_sha256, digest_of(newer));
  EXPECT_EQ(rows[0].mime, "video/mp4");
  EXPECT_EQ(rows[0].filename, "clip.mp4");
}

TEST(DownloadRequest, ReadsFieldsAndNamesTheFirstBadOne) {
  // Holds a null cover address and an unknown field, and both have to be accepted.
  nlohmann::json good = {{"key", "i:v"},        {"itemId", "i"},          {"versionId", "v"},
                         {"artifactId", "a"},   {"url", "http://x"},      {"thumbnailUrl", nullptr},
                         {"totalBytes", 12},    {"checksumSha256", "ab"}, {"mime", "video/mp4"},
                         {"filename", "f.mp4"}, {"extra", true}};
  auto r = download::DownloadRequest::from_json(good);
  EXPECT_EQ(r.key, "i:v");
  EXPECT_EQ(r.thumbnail_url, std::nullopt);
  EXPECT_EQ(r.total_bytes, 12);

  // Each case spoils one field of a good request. A null value stands for leaving the field out,
  // so the null case for url tests a missing field and not a null one.
  struct Case {
    const char* field;
    nlohmann::json value;  // null: removed
    const char* expected;
  };
  for (const auto& tc : std::vector<Case>{
           {"url", nullptr, "missing field `url`"},
           {"totalBytes", "12", "invalid type for `totalBytes`: expected a 64-bit integer"},
           {"totalBytes", 1.5, "invalid type for `totalBytes`: expected a 64-bit integer"},
           {"thumbnailUrl", 3, "invalid type for `thumbnailUrl`: expected a string or null"},
           {"checksumSha256", 5, "invalid type for `checksumSha256`: expected a string"},
       }) {
    auto bad = good;
    if (tc.value.is_null())
      bad.erase(tc.field);
    else
      bad[tc.field] = tc.value;
    try {
      download::DownloadRequest::from_json(bad);
      // Reached only if the bad field was accepted, as the parser reports by throwing.
      ADD_FAILURE() << tc.field;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), tc.expected);
    }
  }
}

// Checks that the digest of bytes in memory, of a whole file, of a file still growing and of a
// command's payload is one and the same.
TEST(Digest, BytesFilesAndTheCommandAgree) {
  using nlohmann::json;
  auto hash_of = [](const json& payload) {
    return download::sha256_bytes(download::HashPayload::from_json(payload).data);
  };
  EXPECT_EQ(hash_of(json{{"data", json::array()}}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Numbers built from int literals are held as signed, while parsed ones that are not negative
  // are held as unsigned; the payload reader has to take both.
  EXPECT_EQ(hash_of(json{{"data", {97, 98, 99}}}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (auto [payload, text] : std::vector<std::pair<json, std::string>>{
           {json::object(), "missing field `data`"},
           {json{{"data", {1, 256}}}, "invalid value in `data`: expected a byte from 0 to 255"},
           {json{{"data", {-1}}}, "invalid value in `data`: expected a byte from 0 to 255"},
           {json{{"data", "abc"}}, "invalid type for `data`: expected a sequence of bytes"}}) {
    try {
      hash_of(payload);
      ADD_FAILURE() << payload;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), text);
    }
  }

  // Several 256 KiB reads and a short one: the same digest as in memory.
  TempDir dir;
  // That is 786449 bytes, so reading in blocks of 262144 takes three full blocks and a last one of
  // 17.
  std::string big = random_bytes(3 * 262144 + 17, 11);
  write_file(dir.path() / "f", big);
  EXPECT_EQ(download::sha256_file(dir.path() / "f"), digest_of(big));
  // Following a file as it grows gives the same digest as reading it afterwards.
  {
    fs::path growing = dir.path() / "growing";
    std::ofstream out(growing, std::ios::binary);
    download::FileDigest follower(growing);
    for (size_t at = 0; at < big.size(); at += 100000) {
      out << big.substr(at, 100000) << std::flush;
      // The argument is the length reached so far and not an increase: 100000, 200000 and so on to
      // 700000, then 786449, where min() stops it at the real size. The flush before it makes
      // those bytes visible to the reader.
      follower.advance(std::min(big.size(), at + 100000));
    }
    EXPECT_EQ(follower.finish(), digest_of(big));
  }
  // A file cut below what was announced is an error, not a short digest.
  {
    fs::path cut = dir.path() / "cut";
    write_file(cut, big.substr(0, 1000));
    download::FileDigest follower(cut);
    // Announces 5000 bytes where the file has 1000. The error is expected from finish(), so
    // advance() itself has to return normally.
    follower.advance(5000);
    EXPECT_THROW(follower.finish(), DownloadError);
  }
  try {
    download::sha256_file(dir.path() / "missing");
    ADD_FAILURE();
  } catch (const DownloadError& e) {
    // A file that cannot be opened is told apart by its kind, and the system's own message follows
    // the prefix.
    EXPECT_EQ(e.kind(), DownloadError::Kind::Io);
    EXPECT_EQ(std::string(e.what()), "file system error: No such file or directory");
  }
}

}  // namespace
