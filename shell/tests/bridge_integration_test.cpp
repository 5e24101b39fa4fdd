// The command bridge end to end: the real shell under the test display, its
// pages driving commands, events and hot keys, reporting to a loopback server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "context/app_context.hpp"
#include "support/fixture_server.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "support/x11.hpp"

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int PORT = 27831;  // fixed in the fixture shell's build

class BridgeShell : public ::testing::Test {
 protected:
  support::FixtureServer server{PORT};
  support::Scratch dir;
  std::unique_ptr<support::Process> shell;

  std::filesystem::path data_dir() const { return dir.path() / "data" / app_context::IDENTIFIER; }

  void start(const std::string& scenario) {
    server.set_value("scenario", scenario);
    shell = std::make_unique<support::Process>(
        std::vector<std::string>{KELVOR_BRIDGE_FIXTURE_SHELL},
        support::Environment{"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                             "HOME=" + dir.path().string()},
        dir.path() / "stderr.txt");
  }

  // A report of the page, parsed; fails the test when it does not come.
  Json report(const std::string& name, std::chrono::milliseconds limit = 20s) {
    auto body = server.report(name, limit);
    if (!body) {
      ADD_FAILURE() << "no report " << name << "; shell stderr:\n" << shell->stderr_text();
      return Json();
    }
    return Json::parse(*body);
  }

  // The state document as another program reads it, after the shell has gone.
  std::string stored_document() {
    shell->kill();
    sqlite3* db = nullptr;
    std::string out = "<no row>";
    if (sqlite3_open_v2((data_dir() / "presenter.db").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "SELECT json FROM app_state WHERE id = 1", -1, &stmt, nullptr);
      if (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }
};

Json refused(const std::string& text) { return {{"ok", false}, {"error", text}}; }
Json rejected(const std::string& text) {
  return {{"ok", false}, {"error", text}, {"type", "string"}};
}

const std::string REFUSAL =
    "the shell refused the call: it did not come from the application's own page";

TEST_F(BridgeShell, OnlyTheTopFrameOfTheMainAndStageWindowsReachesCommands) {
  start("commands");
  Json main = report("main.commands");
  ASSERT_FALSE(main.is_null());

  EXPECT_EQ(main["hasBridge"], "object");
  EXPECT_EQ(main["write"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(main["read"], (Json{{"ok", true}, {"value", "from main"}}));
  // A wrong secret and no secret change nothing.
  EXPECT_EQ(main["forged"], refused(REFUSAL));
  EXPECT_EQ(main["unsigned"], refused(REFUSAL));
  // Unknown names and bad arguments reject with the sentence itself, a string.
  EXPECT_EQ(main["notFound"], rejected("command State_read not found"));
  EXPECT_EQ(main["trailingBlank"], rejected("command state_read  not found"));
  EXPECT_EQ(main["wrongType"],
            rejected("invalid argument json for command state_write: expected a string"));
  EXPECT_EQ(main["missingKey"], rejected("missing argument key for command secret_get"));
  // Built-in commands stand behind the permission set.
  EXPECT_EQ(main["registerAll"], rejected("Command register_all not allowed by ACL"));
  EXPECT_EQ(main["outsideSet"], rejected("Command set_title not allowed by ACL"));
  EXPECT_EQ(main["allowedBuiltin"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(main["frozen"], true);
  // A stored file's address: the media server's base and the path as one component.
  EXPECT_EQ(main["fileUrl"],
            (Json{{"ok", true},
                  {"value", "http://127.0.0.1:27839/token/%2Fdata%2Fblobs%2Fa%20b%231%3F.bin"}}));

  // The framed page has its own origin: no bridge, no way to the parent's,
  // and the channel it can see refuses everything it sends.
  const Json& frame = main["frame"];
  ASSERT_TRUE(frame.is_object()) << frame;
  EXPECT_EQ(frame["hasBridge"], false);
  EXPECT_EQ(frame["parentBridge"], "blocked");
  ASSERT_EQ(frame["hasChannel"], true);
  EXPECT_EQ(frame["noSecret"], refused(REFUSAL));
  EXPECT_EQ(frame["emptySecret"], refused(REFUSAL));
  EXPECT_EQ(frame["builtin"], refused(REFUSAL));
  EXPECT_EQ(main["readAfter"], (Json{{"ok", true}, {"value", "from main"}}));

  // The window labelled "stage" may call; one labelled "Stage" may not.
  Json stage = report("stage.commands");
  EXPECT_EQ(stage["read"]["ok"], true) << stage;
  Json other = report("Stage.commands");
  EXPECT_EQ(other["write"], rejected(REFUSAL));
  EXPECT_EQ(other["read"], rejected(REFUSAL));

  EXPECT_EQ(stored_document(), "from main");
}

TEST_F(BridgeShell, AReloadedPageGetsANewSecretThatWorks) {
  start("reload");
  ASSERT_FALSE(report("main.beforeReload").is_null());
  Json after = report("main.afterReload");
  EXPECT_EQ(after["read"], (Json{{"ok", true}, {"value", "before reload"}}));
  EXPECT_EQ(after["shortcutKept"], (Json{{"ok", true}, {"value", false}}));
}

TEST_F(BridgeShell, EventsReachEveryWindowAndLongTasksDoNotHoldQuickCommands) {
  start("events");
  ASSERT_FALSE(report("main.listening").is_null());
  ASSERT_FALSE(report("stage.listening").is_null());
  // Listening is a built-in command: the window with another label may not.
  EXPECT_EQ(report("Stage.events")["listen"], rejected(REFUSAL));
  server.release("emit");

  Json payload = {{"from", "stage"},
                  {"text", "</script><script>window.spliced = 1</script>\"');`${1}`\u2028\\"},
                  {"n", 42},
                  {"nested", {nullptr, true, {{"deep", "é"}}}}};
  for (const char* window : {"main", "stage"}) {
    Json got = report(std::string(window) + ".events");
    EXPECT_EQ(got["ping"], Json::array({payload})) << window;  // once, intact
    EXPECT_EQ(got["other"], Json::array()) << window;
    EXPECT_EQ(got["dropped"], Json::array()) << window;  // unlistened before the emit
    EXPECT_EQ(got["spliced"], false) << window;
  }
  EXPECT_EQ(report("stage.events")["emit"], (Json{{"ok", true}}));  // resolves with nothing

  // Two long tasks are running; the quick command was answered meanwhile.
  Json quick = report("main.quick");
  EXPECT_EQ(quick["quick"]["ok"], true) << quick;
  EXPECT_EQ(quick["longDone"], false);
  EXPECT_FALSE(server.has_report("main.long"));
  std::ofstream(data_dir() / "release-task") << "";
  Json long_tasks = report("main.long");
  EXPECT_EQ(long_tasks["long"], (Json{{"ok", true}, {"value", "released held"}}));
  EXPECT_EQ(long_tasks["second"], (Json{{"ok", true}, {"value", "released held"}}));
}

TEST_F(BridgeShell, ClosingTheMainWindowEndsTheShellWithoutWaitingForTasks) {
  start("exit");
  ASSERT_FALSE(report("main.holding").is_null());
  std::string main_window;
  for (const auto& id : support::windows_of(shell->pid(), 3))
    if (support::window_title(id) == app_context::PRODUCT_NAME) main_window = id;
  ASSERT_FALSE(main_window.empty());
  // Close it the way a person would, with the close-window key.
  ASSERT_EQ(support::run({"xdotool", "windowfocus", "--sync", main_window}).status, 0);
  ASSERT_TRUE(support::press_keys("ctrl+w"));
  EXPECT_EQ(shell->wait_exit(10s), 0) << shell->stderr_text();
}

TEST_F(BridgeShell, ABurstOfCallsGetsEveryAnswerOnce) {
  start("burst");
  Json burst = report("main.burst", 60s);
  EXPECT_EQ(burst, (Json{{"read", 1000}, {"notFound", 1000}, {"refused", 1000}}));
  EXPECT_TRUE(shell->running()) << shell->stderr_text();
}

TEST_F(BridgeShell, LongTextsArriveWholeWhicheverPartChanged) {
  start("long");
  Json got = report("main.long", 60s);
  for (const char* name : {"whole", "a middle change", "the same again", "a change at the start",
                           "a change at the end", "half an emoji", "shorter", "another text"})
    EXPECT_EQ(got[name], "same") << name << ": " << got[name];
  EXPECT_EQ(got["burst"], "last");
  EXPECT_EQ(got["forged"], refused(REFUSAL));
  // What reached the database is the last text, whole.
  EXPECT_EQ(stored_document(), got["last"].get<std::string>());
}

TEST_F(BridgeShell, HotKeysDeliverPressesToTheRegisteringPage) {
  // Another program holds Control+F12 before the shell asks for it.
  support::KeyGrab other_program("F12", support::CONTROL_MASK);
  ASSERT_TRUE(other_program.held());
  start("hotkeys");
  Json registered = report("main.registered");
  ASSERT_FALSE(registered.is_null());
  const Json resolved = {{"ok", true}};  // with nothing
  EXPECT_EQ(registered["register"], resolved);
  EXPECT_EQ(registered["held"],
            rejected("could not register shortcut CommandOrControl+F12: the system refused the key "
                     "grab, another program may hold it"));
  EXPECT_EQ(registered["invalid"],
            rejected("invalid shortcut CommandOrControl+Nope: unknown key \"Nope\""));
  EXPECT_EQ(registered["again"], rejected("shortcut Ctrl+b is already registered"));
  EXPECT_EQ(registered["isRegistered"], (Json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(registered["list"], resolved);
  EXPECT_EQ(registered["listRegistered"], (Json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(registered["registerAll"], rejected("Command register_all not allowed by ACL"));

  // A press and its release reach the handler once, as a press.
  ASSERT_TRUE(support::press_keys("ctrl+b"));
  Json pressed = report("main.pressed");
  EXPECT_EQ(pressed, Json::parse(R"([["pressed", "CommandOrControl+B"]])"));
  server.release("pressed-once");
  Json unregistered = report("main.unregistered");
  EXPECT_EQ(unregistered["afterOnePress"], 1);
  EXPECT_EQ(unregistered["removed"]["ok"], true);
  EXPECT_EQ(unregistered["stillRegistered"], (Json{{"ok", true}, {"value", false}}));

  // Once unregistered, the key goes back to the system.
  ASSERT_TRUE(support::press_keys("ctrl+b"));
  server.release("pressed-again");
  EXPECT_EQ(report("main.final")["presses"], 1);
}

}  // namespace
