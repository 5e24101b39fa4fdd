// A keyring that is locked when the shell asks it for a credential: the
// desktop shows its unlock prompt and the keyring answers only once the
// person has typed the password. Meanwhile the windows go on drawing and the
// pages' other commands are answered. The real shell (around the stage
// fixture's pages) runs on a private display with a window manager and a
// session bus and gnome-keyring of its own, so locking this keyring touches
// no other test's.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/display.hpp"
#include "support/fixture_server.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int PORT = 27871;  // fixed in the stage fixture shell's build
const std::string KEYRING_PASSWORD = "kelvor-locked-keyring";
const std::string LOGIN_COLLECTION = "/org/freedesktop/secrets/collection/login";

Json ok(Json value) { return {{"ok", true}, {"value", std::move(value)}}; }

class LockedKeyring : public ::testing::Test {
 protected:
  support::FixtureServer server{PORT};
  support::Scratch dir;
  support::PrivateDisplay display{dir.path()};
  std::filesystem::path bus_socket = dir.path() / "bus";
  std::string bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_socket.string();
  std::unique_ptr<support::Process> dbus, keyring, shell;
  int step = 0;

  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "no private display";
    // The bus starts the desktop's prompter when the keyring asks for it, on
    // this display.
    dbus = std::make_unique<support::Process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + bus_socket.string()},
        support::Environment{display.env()}, dir.path() / "dbus.txt");
    ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(bus_socket); }))
        << dbus->stderr_text();
    std::filesystem::create_directories(dir.path() / "keyring");
    // The daemon reads the new login keyring's password on its standard input.
    keyring = std::make_unique<support::Process>(
        std::vector<std::string>{"sh", "-c",
                                 "printf %s \"$0\" | exec gnome-keyring-daemon --foreground "
                                 "--unlock --components=secrets",
                                 KEYRING_PASSWORD},
        support::Environment{display.env(), bus,
                             "XDG_DATA_HOME=" + (dir.path() / "keyring").string()},
        dir.path() / "keyring.txt");
    ASSERT_TRUE(support::eventually([&] {
      return dbus_call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
                 .out.find("boolean true") != std::string::npos;
    })) << keyring->stderr_text();

    shell = std::make_unique<support::Process>(
        std::vector<std::string>{KELVOR_STAGE_FIXTURE_SHELL},
        support::Environment{display.env(), bus, "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                             "HOME=" + dir.path().string()},
        dir.path() / "stderr.txt");
    server.set_value("stage", "1");
    report("main.loaded");
  }

  support::Finished dbus_call(std::vector<std::string> args) {
    args.insert(args.begin(), {"dbus-send", "--session", "--print-reply"});
    return support::run(args, {bus});
  }

  Json report(const std::string& name, std::chrono::milliseconds limit = 20s) {
    auto body = server.report(name, limit);
    if (!body) {
      ADD_FAILURE() << "no report " << name << "; shell stderr:\n" << shell->stderr_text();
      return Json();
    }
    return Json::parse(*body);
  }
  // Has the main window's page run the steps; answers what it reported.
  Json run(const Json& steps) {
    std::string name = "main." + std::to_string(++step);
    server.release(name, steps.dump());
    return report(name);
  }
  static Json command(const std::string& name, Json args = Json::object()) {
    return {{"name", name}, {"args", std::move(args)}};
  }

  // The desktop's unlock prompt, once it shows.
  std::string prompt() {
    std::string found;
    support::eventually(
        [&] {
          found = display.xdotool({"search", "--onlyvisible", "--name", "Unlock"});
          return !found.empty();
        },
        20s);
    return found.substr(0, found.find('\n'));
  }
  void answer(const std::string& window, const std::string& password) {
    display.xdotool({"windowactivate", "--sync", window});
    display.xdotool({"type", "--delay", "10", password});
    display.xdotool({"key", "Return"});
  }
};

TEST_F(LockedKeyring, ThePagesAreAnsweredWhileTheUnlockPromptWaitsForItsPassword) {
  ASSERT_EQ(run(Json::array({command("secret_set", {{"key", "test.locked"}, {"value", "kept"}})})),
            Json::array({ok(nullptr)}));
  auto locked =
      dbus_call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                 "org.freedesktop.Secret.Service.Lock", "array:objpath:" + LOGIN_COLLECTION});
  ASSERT_EQ(locked.status, 0) << locked.err;

  // The read waits for the keyring, which waits for the person.
  EXPECT_EQ(run(Json::array({{{"later", command("secret_get", {{"key", "test.locked"}})},
                              {"as", "main.secret"}}})),
            Json::array({{{"sent", true}}}));
  std::string window = prompt();
  ASSERT_FALSE(window.empty()) << "no unlock prompt";

  // Meanwhile the page draws, its state is written and read back in order,
  // the stage window opens and reports itself and the window report answers.
  EXPECT_EQ(run(Json::array({{{"op", "frames"}, {"count", 5}},
                             command("state_write", {{"json", "while locked"}}),
                             command("state_read"),
                             command("open_stage_window")})),
            Json::array({{{"frames", 5}}, ok(nullptr), ok("while locked"), ok(nullptr)}));
  EXPECT_EQ(report("stage1.loaded"), (Json{{"flag", true}, {"bridge", "object"}}));
  Json windows = run(Json::array({command("window_report")}));
  EXPECT_EQ(windows[0]["value"].size(), 2u) << windows;
  EXPECT_FALSE(server.has_report("main.secret"));

  // Unlocked: the read gets its answer.
  answer(window, KEYRING_PASSWORD);
  EXPECT_EQ(report("main.secret"), ok("kept"));
}

}  // namespace
