/*
 * Checks how a command sent by name is looked up, has its arguments checked, is put on a thread
 * and is answered. The fixture opens a state in a scratch directory, makes one general pool, two
 * lines of one worker and a registry of its own, and passes pointers to them along with each
 * command. The answer comes back through a callback into a box that the test's thread can wait on.
 * Tests of threads and order swap in bodies that block, count or log, so that what ran where can
 * be told without a real download or keyring.
 */
#include "lib/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <mutex>
#include <optional>

#include "lib/local_state.hpp"
#include "support/scratch.hpp"

using namespace std::chrono_literals;
using commands::Json;

namespace {

// Collects the one answer of a command, whichever thread gives it.
class AnswerBox {
 public:
  // The callback holds a bare pointer to the box, so the box has to outlive the command it was
  // given to.
  commands::Respond respond() {
    return [this](commands::Answer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      // Notified while the lock is held: a waiter needs that lock to return from wait(), so it
      // cannot leave and let a box on its stack be destroyed before this call is over.
      changed_.notify_all();
    };
  }
  // Gives the first answer, or nothing once the limit has passed. The condition is tested before
  // sleeping, so an answer that came earlier is returned at once. It stays in the box, so count()
  // still sees it and a second wait gives it again.
  std::optional<commands::Answer> wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  // Looks without waiting: 0 means that no answer has come yet.
  size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // A list rather than a single slot, so that a second answer to one command would show in
  // count().
  std::vector<commands::Answer> answers_;
};

// Members are destroyed in reverse order, so the pools go before the state their tasks use, and
// the state before its directory. The registry is an object of this fixture, so a body replaced in
// one test is gone in the next.
class Dispatcher : public ::testing::Test {
 protected:
  support::Scratch dir;
  std::unique_ptr<shell::ShellState> state = local_state::open(dir.path() / "data");
  commands::TaskPool pool{4};
  commands::TaskPool keyring_line{1};
  commands::TaskPool local_data_line{1};
  // Filled by the defer hook below. Nothing in the fixture runs the entries; a test that wants
  // them run does it itself.
  std::vector<std::function<void()>> deferred;
  commands::Registry registry = commands::Registry::standard();

  // Built anew for each send, but the pointers lead to the same members, so commands sent one
  // after another share their lines, state and registry.
  commands::Services services() {
    commands::Services s;
    s.state = state.get();
    s.pool = &pool;
    s.keyring_line = &keyring_line;
    s.local_data_line = &local_data_line;
    s.defer = [this](std::function<void()> fn) { deferred.push_back(std::move(fn)); };
    s.registry = &registry;
    return s;
  }

  // Sends one command; its answer comes to the box.
  bool send(const std::string& name, Json args, AnswerBox& box) {
    // True means the name was found and an answer is due, now or later; false means the box stays
    // empty.
    return commands::dispatch_command({name, std::move(args), box.respond()}, services());
  }

  // Sends a command and waits for its answer. A body put on the deferred list would time out here,
  // since the list is not run meanwhile. A missing answer is recorded as a failure and replaced by
  // a failed one, so the caller can go on to its own checks.
  commands::Answer call(const std::string& name, Json args = Json::object()) {
    AnswerBox box;
    EXPECT_TRUE(send(name, std::move(args), box)) << name;
    auto answer = box.wait();
    EXPECT_TRUE(answer) << name << " gave no answer";
    return answer.value_or(commands::Answer::failure("no answer"));
  }

  // Reads the store directly, past the dispatcher, so that checks of the document do not rest on
  // the commands being tested.
  std::optional<std::string> document() { return state->store->read_state(); }
};

// The vectors are compared in order as well as content, and the names are in alphabetical order,
// so a new command has to be entered at its sorted place.
TEST_F(Dispatcher, RegistersExactlyTheApplicationsCommands) {
  std::vector<std::string> expected = {
      "blob_delete",       "blob_delete_item",   "blob_list",
      "cancel_download",   "close_stage_window", "connection_check",
      "download_artifact", "open_stage_window",  "prepare_stage_window",
      "secret_delete",     "secret_get",         "secret_set",
      "sha256_hex",        "stage_mounted",      "stage_set_fullscreen",
      "state_read",        "state_write",        "update_check",
      "update_install",    "window_report"};
  EXPECT_EQ(commands::Registry::standard().names(), expected);
}

// The benchmarks' clock of state writes is a command of the automation build
// alone: neither this build's registry nor the release shell's program holds it.
TEST(ReleaseShell, HoldsNoCommandOfTheAutomationBuild) {
  EXPECT_EQ(commands::Registry::standard().find("state_committed_at"), nullptr);
  std::ifstream in(KELVOR_SHELL_BINARY, std::ios::binary);
  ASSERT_TRUE(in) << KELVOR_SHELL_BINARY;
  std::string program{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(program.size(), 0u);
  // Shows that a command's name can be found as plain text in the binary. Without this, the
  // absence checked next would prove nothing.
  EXPECT_NE(program.find("state_write"), std::string::npos);
  EXPECT_EQ(program.find("state_committed_at"), std::string::npos);
}

// The variants differ from state_write in case, a space or newline at an end, a hyphen, or one
// letter more or less, so a lookup that trimmed, folded case or matched a prefix would let one
// through.
TEST_F(Dispatcher, NamesMatchByteForByteAndNearMissesRunNothing) {
  state->store->write_state("original");
  for (const char* name : {"State_write", "state_write ", " state_write", "STATE_WRITE",
                           "state_writ", "state-write", "state_write\n", "state_writes", ""}) {
    AnswerBox box;
    EXPECT_FALSE(send(name, {{"json", "changed"}}, box)) << '"' << name << '"';
    EXPECT_EQ(box.count(), 0u) << '"' << name << '"';
  }
  EXPECT_TRUE(deferred.empty());
  EXPECT_EQ(document(), "original");

  // The same arguments under the exact name do change the document, so the refusals above were due
  // to the name alone.
  auto answer = call("state_write", {{"json", "changed"}});
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(document(), "changed");
  EXPECT_EQ(commands::not_found("State_write"), "command State_write not found");
}

// Compares whole sentences, because the caller sees them as they are. A null value counts as
// missing, not as ill-typed, and so does an array sent in place of the object of arguments.
TEST_F(Dispatcher, MissingAndIllTypedArgumentsAreRefusedBeforeTheBodyRuns) {
  state->store->write_state("kept");
  // A complete request. Each of the two copies below spoils a single field, so the sentence can
  // only be about that one.
  Json full_request = {{"key", "i:v"},           {"itemId", "i"},        {"versionId", "v"},
                       {"artifactId", "a"},      {"url", "https://x/y"}, {"totalBytes", 10},
                       {"checksumSha256", "ab"}, {"mime", "video/mp4"},  {"filename", "f.mp4"}};
  Json no_url = full_request;
  no_url.erase("url");
  Json wrong_total = full_request;
  wrong_total["totalBytes"] = "10";
  // The -1 is a whole number, yet outside the range of an unsigned one, so the field is refused by
  // its sign.
  Json build = {{"version", "1.0.0"}, {"url", "https://x/y.dmg"}, {"sha256", "ab"}, {"bytes", -1}};

  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"state_write",
       {{"json", 5}},
       "invalid argument json for command state_write: expected a string"},
      {"state_write", Json::object(), "missing argument json for command state_write"},
      {"state_write", {{"json", nullptr}}, "missing argument json for command state_write"},
      {"state_write", Json::array({"{}"}), "missing argument json for command state_write"},
      {"secret_get",
       {{"key", 5}},
       "invalid argument key for command secret_get: expected a string"},
      // Keys are read in the order of the command's table: key before value.
      {"secret_set", Json::object(), "missing argument key for command secret_set"},
      {"secret_set", {{"key", "k"}}, "missing argument value for command secret_set"},
      {"secret_set",
       {{"key", "k"}, {"value", true}},
       "invalid argument value for command secret_set: expected a string"},
      {"blob_delete_item",
       {{"itemid", "x"}},
       "missing argument itemId for command blob_delete_item"},
      {"stage_set_fullscreen",
       {{"fullscreen", "true"}},
       "invalid argument fullscreen for command stage_set_fullscreen: expected a boolean"},
      {"sha256_hex",
       {{"payload", Json::object()}},
       "invalid argument payload for command sha256_hex: missing field `data`"},
      {"sha256_hex",
       {{"payload", {{"data", {1, 256}}}}},
       "invalid argument payload for command sha256_hex: invalid value in `data`: expected a byte "
       "from 0 to 255"},
      {"download_artifact",
       {{"request", no_url}},
       "invalid argument request for command download_artifact: missing field `url`"},
      {"download_artifact",
       {{"request", wrong_total}},
       "invalid argument request for command download_artifact: invalid type for `totalBytes`: "
       "expected a 64-bit integer"},
      {"download_artifact",
       {{"request", "i:v"}},
       "invalid argument request for command download_artifact: expected an object"},
      {"update_install",
       {{"build", build}},
       "invalid argument build for command update_install: invalid type for `bytes`: expected an "
       "unsigned 64-bit integer"},
      {"update_check", Json::object(), "missing argument baseUrl for command update_check"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name << ' ' << c.args;
    EXPECT_EQ(answer.error, c.error) << c.args;
  }
  // Four of the cases were state_write; none of them reached the stored text.
  EXPECT_EQ(document(), "kept");
}

// A wrong type matters only for keys the command reads: the 5 under key does not trouble
// state_write, and the 5 under json does not trouble state_read.
TEST_F(Dispatcher, ExtraKeysAreIgnoredAndOptionalFieldsMayBeAbsent) {
  auto written = call("state_write", {{"json", "{}"}, {"key", 5}, {"json2", false}});
  ASSERT_TRUE(written.ok) << written.error;
  auto read = call("state_read", {{"json", 5}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value, "{}");

  // A request without thumbnailUrl, or with it null, passes the argument
  // check; what answers then is the body.
  Json request = {{"key", "i:v"},           {"itemId", "i"},        {"versionId", "v"},
                  {"artifactId", "a"},      {"url", "https://x/y"}, {"totalBytes", -4},
                  {"checksumSha256", "ab"}, {"mime", "m"},          {"filename", "f"},
                  {"unknown", {1, 2}}};
  // Atomic because the bodies run on other threads than the one that reads the count at the end.
  std::atomic<int> bodies{0};
  // Only the body is swapped and the argument check stays in front of it, so the number of runs
  // tells how many requests passed the check.
  registry.replace_body("download_artifact",
                        [&](const commands::Args& a, const commands::Services&) {
                          a.object("request");
                          ++bodies;
                          return Json("ran");
                        });
  Json null_thumb = request, with_thumb = request;
  null_thumb["thumbnailUrl"] = nullptr;
  with_thumb["thumbnailUrl"] = "https://x/t.jpg";
  for (const Json& r : {request, null_thumb, with_thumb}) {
    auto answer = call("download_artifact", {{"request", r}});
    EXPECT_TRUE(answer.ok) << answer.error;
  }
  // One run each for the cover address absent, null and given.
  EXPECT_EQ(bodies.load(), 3);
}

TEST_F(Dispatcher, QuickCommandsAreAnsweredWhileLongTasksRun) {
  std::atomic<int> running{0};
  std::latch release(1);
  registry.replace_body("download_artifact",
                        [&](const commands::Args& a, const commands::Services&) {
                          // The body hands back its request's key, which lets the test tell the
                          // two answers apart.
                          auto request = a.object("request");
                          ++running;
                          release.wait();
                          return Json(request["key"]);
                        });
  auto request = [](const char* key) {
    return Json{{"request",
                 {{"key", key},
                  {"itemId", "i"},
                  {"versionId", "v"},
                  {"artifactId", "a"},
                  {"url", "u"},
                  {"totalBytes", 1},
                  {"checksumSha256", "c"},
                  {"mime", "m"},
                  {"filename", "f"}}}};
  };
  // Declared before the guard and so destroyed after it: the guard waits until the pool is idle,
  // and by then a late answer has found its box still there.
  AnswerBox first, second;
  // Released however the test ends, so no pool thread is left waiting.
  struct Release {
    std::latch& l;
    commands::TaskPool& pool;
    ~Release() {
      // On the normal path the latch is already at zero, and counting it down below zero is not
      // allowed, hence the question first.
      if (!l.try_wait()) l.count_down();
      while (pool.busy()) std::this_thread::sleep_for(1ms);
    }
  } guard{release, pool};
  ASSERT_TRUE(send("download_artifact", request("one"), first));
  ASSERT_TRUE(send("download_artifact", request("two"), second));
  // Both downloads are inside their bodies at once, neither has answered...
  for (int i = 0; i < 3000 && running < 2; ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 3000 waits of 10 ms, about 30 seconds. A count of 2 can only be
  // reached if the second body starts while the first is still held at the latch.
  ASSERT_EQ(running.load(), 2);
  EXPECT_EQ(first.count() + second.count(), 0u);
  // ...and a quick command is answered meanwhile.
  AnswerBox quick;
  // state_write goes by the local data's line and not by the pool, so the two held downloads take
  // no worker from it.
  ASSERT_TRUE(send("state_write", {{"json", "while downloading"}}, quick));
  auto written = quick.wait();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->ok) << written->error;
  // Still nothing from the downloads, so the write was answered during them and not after.
  EXPECT_EQ(first.count() + second.count(), 0u);

  release.count_down();
  auto a = first.wait(), b = second.wait();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value, "one");
  EXPECT_EQ(b->value, "two");
}

// A keyring call may wait for a person to answer its unlock prompt; inside the
// dispatcher that would hold the main loop and every window with it. The
// keyring's and the local data's commands run on lines of their own, each in
// the order sent, and one line waiting holds up no other.
TEST_F(Dispatcher, QuickCommandsRunOnTheirOwnLinesInTheOrderSent) {
  // The promise plays the unlock prompt. Its future is shared because the body and the guard both
  // wait on it.
  std::promise<void> unlock;
  std::shared_future<void> unlocked = unlock.get_future().share();
  std::mutex log_mutex;
  std::vector<std::string> keyring_log;
  // Called from the keyring's line while the log belongs to the test, hence the mutex, which the
  // final check takes too.
  auto note = [&](std::string entry) {
    std::lock_guard lock(log_mutex);
    keyring_log.push_back(std::move(entry));
  };
  registry.replace_body("secret_get", [&](const commands::Args& a, const commands::Services&) {
    auto key = a.string("key");
    // As the keyring does while its prompt is up; bounded, so that a
    // dispatcher running it in place still returns and the test fails.
    unlocked.wait_for(10s);
    note("get " + key);
    return Json("value of " + key);
  });
  registry.replace_body("secret_set", [&](const commands::Args& a, const commands::Services&) {
    note("set " + a.string("key"));
    return Json(nullptr);
  });
  // Lets the waiting body go if an assertion ends the test early. A promise may be set only once
  // and a second set_value throws, so the guard first asks whether the future is ready.
  struct Unlock {
    std::promise<void>& p;
    std::shared_future<void>& f;
    ~Unlock() {
      if (f.wait_for(0s) != std::future_status::ready) p.set_value();
    }
  } guard{unlock, unlocked};

  AnswerBox get, set;
  ASSERT_TRUE(send("secret_get", {{"key", "a"}}, get));
  // A dispatcher that ran the body in place would return after the 10 second wait with one answer
  // in the box, so 0 here shows the body was handed on.
  EXPECT_EQ(get.count(), 0u) << "the keyring ran inside the dispatcher";
  ASSERT_TRUE(send("secret_set", {{"key", "b"}, {"value", "v"}}, set));

  // Local data goes on meanwhile, in order: the read after the writes reads the last.
  std::vector<AnswerBox> writes(5);
  // Five writes are queued without waiting for any of them. The read is sent sixth, so it sees the
  // last text, "document 4".
  for (size_t i = 0; i < writes.size(); ++i)
    ASSERT_TRUE(send("state_write", {{"json", "document " + std::to_string(i)}}, writes[i]));
  auto read = call("state_read");
  EXPECT_EQ(read.value, "document 4");
  // No wait is needed: the read came behind the writes on a line of one worker, so its answer
  // means theirs were given before.
  for (auto& box : writes) EXPECT_EQ(box.count(), 1u);
  EXPECT_EQ(call("blob_list").value, Json::array());
  EXPECT_EQ(get.count() + set.count(), 0u) << "the keyring's line did not wait";

  unlock.set_value();
  auto got = get.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "value of a");
  ASSERT_TRUE(set.wait());
  std::lock_guard lock(log_mutex);
  // The set was sent while the get was blocked and still came second, so it had not overtaken it.
  EXPECT_EQ(keyring_log, (std::vector<std::string>{"get a", "set b"}));
}

// Runs the deferred function by hand, in the place of the main loop, and checks that the body ran
// in that call and on that thread.
TEST_F(Dispatcher, StageWindowCommandsNeverRunInsideTheDispatcher) {
  for (const char* name : {"open_stage_window", "prepare_stage_window", "close_stage_window"}) {
    // Starts as the id of no thread, so the comparison at the end also fails if the body did not
    // run.
    std::thread::id ran_on;
    registry.replace_body(name, [&](const commands::Args&, const commands::Services&) {
      ran_on = std::this_thread::get_id();
      return Json(nullptr);
    });
    AnswerBox box;
    ASSERT_TRUE(send(name, Json::object(), box));
    EXPECT_EQ(box.count(), 0u) << name;
    ASSERT_EQ(deferred.size(), 1u) << name;
    // Moved out and the list cleared before the call, so the next name again finds exactly one
    // entry.
    auto later = std::move(deferred.front());
    deferred.clear();
    later();  // what the main loop does next
    EXPECT_EQ(box.count(), 1u);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
}

TEST_F(Dispatcher, ABodyFailureAnswersItsOwnSentence) {
  // The return type is spelled out because a body that only throws would otherwise be deduced to
  // return void.
  registry.replace_body("blob_list", [](const commands::Args&, const commands::Services&) -> Json {
    throw store::StoreError("disk I/O error");
  });
  // The exception is thrown on the line's thread and still arrives here as an ordinary failed
  // answer, with the kind of error put before its text.
  auto answer = call("blob_list");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "database error: disk I/O error");
}

}  // namespace
