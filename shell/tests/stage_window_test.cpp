// The stage window in the real shell, on a private display with a window
// manager: the fixture pages of both windows run the stage commands when the
// test says so and report the answers; the test looks at the windows from
// outside.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "context/app_context.hpp"
#include "support/display.hpp"
#include "support/fixture_server.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int PORT = 27871;  // fixed in the stage fixture shell's build

const std::string MAIN_TITLE = "Kelvor Zuzozeviz";
const std::string STAGE_TITLE =
    "Kelvor Zuzozeviz " + std::string(app_context::VERSION) + " \u2014 Stage";
const std::string MOUNTED_TITLE = STAGE_TITLE + " \u2014 app loaded";
const std::string PAGE = "app://localhost/index.html";

Json ok(Json value) { return {{"ok", true}, {"value", std::move(value)}}; }

Json row(const std::string& label, const std::string& title, bool mounted) {
  return {
      {"label", label}, {"url", PAGE}, {"visible", true}, {"title", title}, {"mounted", mounted}};
}

class StageWindow : public ::testing::Test {
 protected:
  support::FixtureServer server{PORT};
  support::Scratch dir;
  support::PrivateDisplay display{dir.path()};
  std::unique_ptr<support::Process> shell;
  std::map<std::string, int> steps;
  int generation = 0;

  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "no private display";
    server.set_value("stage", std::to_string(++generation));
    shell = std::make_unique<support::Process>(
        std::vector<std::string>{KELVOR_STAGE_FIXTURE_SHELL},
        support::Environment{display.env(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                             "HOME=" + dir.path().string()},
        dir.path() / "stderr.txt");
    Json main = report("main.loaded");
    // The stage flag is the stage window's alone.
    EXPECT_EQ(main, (Json{{"flag", nullptr}, {"bridge", "object"}}));
  }

  Json report(const std::string& name, std::chrono::milliseconds limit = 20s) {
    auto body = server.report(name, limit);
    if (!body) {
      ADD_FAILURE() << "no report " << name << "; shell stderr:\n" << shell->stderr_text();
      return Json();
    }
    return Json::parse(*body);
  }

  // Has a page ("main" or "stage{n}") run the steps; answers what it reported.
  Json run(const std::string& page, const Json& steps_to_run) {
    std::string name = page + "." + std::to_string(++steps[page]);
    server.release(name, steps_to_run.dump());
    return report(name);
  }
  Json main(const std::string& command, Json args = Json::object()) {
    Json answers = run("main", Json::array({{{"name", command}, {"args", args}}}));
    return answers.is_array() && !answers.empty() ? answers[0] : Json();
  }
  Json windows() { return main("window_report"); }

  // The next stage page's reports carry the next number.
  void expect_new_stage_page() { server.set_value("stage", std::to_string(++generation)); }
  std::string stage_page() const { return "stage" + std::to_string(generation); }

  // The shell's visible windows whose title is the stage window's, in either state.
  std::vector<std::string> stage_windows() {
    std::vector<std::string> out;
    for (const auto& w : display.windows_of(shell->pid()))
      if (display.title(w).rfind(STAGE_TITLE, 0) == 0) out.push_back(w);
    return out;
  }
  std::string the_stage_window() {
    std::vector<std::string> found;
    support::eventually([&] { return (found = stage_windows()).size() == 1; });
    return found.size() == 1 ? found[0] : std::string();
  }
  // Waited for: a busy window manager may not show it yet, or again.
  std::string the_main_window() {
    std::string found;
    support::eventually([&] {
      for (const auto& w : display.windows_of(shell->pid()))
        if (display.title(w) == MAIN_TITLE) found = w;
      return !found.empty();
    });
    return found;
  }
  // Every X window, mapped or not, titled as the stage window.
  std::vector<std::string> stage_windows_anywhere() {
    std::vector<std::string> out;
    std::istringstream lines(display.xdotool({"search", "--name", "Zuzozeviz.*Stage"}));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  bool fills_the_screen(const std::string& window) {
    auto g = display.geometry(window);
    return display.fullscreen(window) && g && g->width == 1920 && g->height == 1080;
  }
  bool at_its_own_size(const std::string& window) {
    auto g = display.geometry(window);
    return !display.fullscreen(window) && g && g->width == 1440 && g->height == 810;
  }
};

TEST_F(StageWindow, OpensFullScreenReportsItselfAndKeepsItsWindowWhenOpenedAgain) {
  auto opened_at = std::chrono::steady_clock::now();
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  // The initialization script ran before the page's own script, and the
  // window made at run time has the bridge.
  EXPECT_EQ(report(stage_page() + ".loaded"), (Json{{"flag", true}, {"bridge", "object"}}));
  EXPECT_EQ(windows(),
            ok(Json::array({row("main", MAIN_TITLE, false), row("stage", STAGE_TITLE, false)})));

  std::string stage = the_stage_window();
  ASSERT_FALSE(stage.empty());
  EXPECT_TRUE(support::eventually([&] { return fills_the_screen(stage); }));

  // Past the re-title, a page that has not reported itself keeps the plain title.
  std::this_thread::sleep_until(opened_at + 4500ms);
  EXPECT_EQ(display.title(stage), STAGE_TITLE);
  EXPECT_EQ(windows()["value"][1]["mounted"], false);

  EXPECT_EQ(run(stage_page(), Json::array({{{"name", "stage_mounted"}}})),
            Json::array({ok(nullptr)}));
  EXPECT_TRUE(support::eventually([&] { return display.title(stage) == MOUNTED_TITLE; }))
      << display.title(stage);
  EXPECT_EQ(windows(),
            ok(Json::array({row("main", MAIN_TITLE, false), row("stage", MOUNTED_TITLE, true)})));

  // Opening it again only shows it: same window, flag and title untouched.
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stage_windows(), std::vector<std::string>{stage});
  EXPECT_EQ(display.title(stage), MOUNTED_TITLE);
  EXPECT_EQ(windows()["value"][1]["mounted"], true);
  EXPECT_FALSE(server.has_report("stage" + std::to_string(generation + 1) + ".loaded"));

  EXPECT_EQ(main("stage_set_fullscreen", {{"fullscreen", false}}), ok(false));
  EXPECT_TRUE(support::eventually([&] { return at_its_own_size(stage); }));
  EXPECT_EQ(main("stage_set_fullscreen", {{"fullscreen", true}}), ok(true));
  EXPECT_TRUE(support::eventually([&] { return fills_the_screen(stage); }));
}

// A video's own full-screen button puts the page in element full screen, and
// WebKit puts the window in full screen with it unless it already is. Leaving,
// the window must end as the shell wants it: still in full screen when the
// shell put it there, else at its own size. WebKit waits for the window
// manager neither way, so the entry may reach the window only after the page
// has left; each case is run in the order it names.
TEST_F(StageWindow, LeavingElementFullScreenKeepsTheWindowFullScreen) {
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  report(stage_page() + ".loaded");
  std::string stage = the_stage_window();
  ASSERT_FALSE(stage.empty());
  ASSERT_TRUE(support::eventually([&] { return fills_the_screen(stage); }));
  support::SizeHistory sizes(display, stage);

  // A key press is the user gesture element full screen needs, as the
  // button's click is; unlike a click it reaches the page without the window
  // manager, which may be held.
  int entries = 0;
  auto enter_element = [&] {
    EXPECT_EQ(report(stage_page() + ".fullscreen" + std::to_string(++entries)),
              (Json{{"entered", true}}));
  };
  auto press_enter_key = [&] {
    display.xdotool({"windowactivate", "--sync", stage});
    display.xdotool({"key", "f"});
  };
  auto leave_element = [&] {
    EXPECT_EQ(run(stage_page(), Json::array({{{"op", "exitFullscreen"}}})),
              Json::array({{{"fullscreenElement", false}}}));
  };
  // The page is laid out at the whole screen only once the shell has seen
  // the window manager put the window in full screen.
  auto page_fills_the_screen = [&] {
    return run(stage_page(), Json::array({{{"op", "size"}}})) ==
           Json::array({{{"width", 1920}, {"height", 1080}}});
  };
  auto make_plain = [&] {
    EXPECT_EQ(main("stage_set_fullscreen", {{"fullscreen", false}}), ok(false));
    ASSERT_TRUE(support::eventually([&] { return at_its_own_size(stage); }));
  };

  // Entered and left while the shell keeps the window in full screen: WebKit
  // leaves the window alone.
  press_enter_key();
  enter_element();
  leave_element();
  EXPECT_TRUE(support::eventually([&] { return fills_the_screen(stage); }));

  // Entered from a plain window and shown; the shell asks for full screen
  // meanwhile (the interface opens the stage again at every item). WebKit
  // takes the window out on leaving, and the shell puts it back.
  make_plain();
  press_enter_key();
  enter_element();
  EXPECT_TRUE(support::eventually(page_fills_the_screen));
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  sizes.forget();
  leave_element();
  EXPECT_TRUE(support::eventually([&] { return sizes.saw(1440, 810); }));
  EXPECT_TRUE(support::eventually([&] { return fills_the_screen(stage); }));

  // Without that ask, leaving gives the plain window back.
  make_plain();
  press_enter_key();
  enter_element();
  EXPECT_TRUE(support::eventually(page_fills_the_screen));
  leave_element();
  EXPECT_TRUE(support::eventually([&] { return at_its_own_size(stage); }));

  // Entered and left before the window manager has put the window in full
  // screen: the entry arrives late, and the window then goes back to what
  // the shell wants, with or without its ask.
  for (bool shell_asks : {false, true}) {
    SCOPED_TRACE(shell_asks ? "the shell asks for full screen" : "no ask");
    make_plain();
    display.xdotool({"windowactivate", "--sync", stage});
    sizes.forget();
    {
      auto held = display.hold_window_manager();
      display.xdotool({"key", "f"});
      enter_element();
      if (shell_asks) {
        EXPECT_EQ(main("open_stage_window"), ok(nullptr));
      }
      leave_element();
    }
    EXPECT_TRUE(support::eventually([&] { return sizes.saw(1920, 1080); }));
    EXPECT_TRUE(support::eventually(
        [&] { return shell_asks ? fills_the_screen(stage) : at_its_own_size(stage); }));
  }
}

TEST_F(StageWindow, ClosingTheStageLeavesTheAppAndClosingMainEndsIt) {
  // No stage window: nothing to change, the flag set without a title.
  EXPECT_EQ(main("stage_set_fullscreen", {{"fullscreen", true}}),
            (Json{{"ok", false}, {"error", "the stage window is not open"}}));
  EXPECT_EQ(main("stage_mounted"), ok(nullptr));
  EXPECT_EQ(main("close_stage_window"),
            ok({{"existed", false}, {"labels", Json::array({"main"})}}));
  EXPECT_EQ(windows(), ok(Json::array({row("main", MAIN_TITLE, false)})));

  // A new window reads as not mounted until its own page reports itself.
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  report(stage_page() + ".loaded");
  EXPECT_EQ(windows()["value"][1], row("stage", STAGE_TITLE, false));
  run(stage_page(), Json::array({{{"name", "stage_mounted"}}}));

  // Closed by the user: the application goes on, and the pages hear of it.
  std::string stage = the_stage_window();
  ASSERT_FALSE(stage.empty());
  display.press_in(stage, "ctrl+w");
  EXPECT_TRUE(support::eventually([&] { return stage_windows().empty(); }));
  EXPECT_TRUE(shell->running());
  EXPECT_EQ(windows(), ok(Json::array({row("main", MAIN_TITLE, false)})));
  EXPECT_EQ(report("main.stage-closed1"), (Json{{"payload", nullptr}}));

  // Closed by command, twice.
  expect_new_stage_page();
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  report(stage_page() + ".loaded");
  EXPECT_EQ(windows()["value"][1], row("stage", STAGE_TITLE, false));
  Json closes = run("main", Json::array({{{"name", "close_stage_window"}},
                                         {{"name", "close_stage_window"}},
                                         {{"name", "window_report"}}}));
  EXPECT_EQ(closes, Json::array({ok({{"existed", true}, {"labels", Json::array({"main"})}}),
                                 ok({{"existed", false}, {"labels", Json::array({"main"})}}),
                                 ok(Json::array({row("main", MAIN_TITLE, false)}))}));
  EXPECT_TRUE(support::eventually([&] { return stage_windows().empty(); }));
  EXPECT_TRUE(shell->running());

  // A close followed at once by an open ends with a new stage window, not
  // with the one being destroyed.
  expect_new_stage_page();
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  report(stage_page() + ".loaded");
  expect_new_stage_page();
  Json both =
      run("main", Json::array({{{"together", Json::array({{{"name", "close_stage_window"}},
                                                          {{"name", "open_stage_window"}}})}}}));
  EXPECT_EQ(both, Json::array({Json::array(
                      {ok({{"existed", true}, {"labels", Json::array({"main"})}}), ok(nullptr)})}));
  EXPECT_EQ(report(stage_page() + ".loaded"), (Json{{"flag", true}, {"bridge", "object"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stage_windows().size(), 1u);
  EXPECT_EQ(windows(),
            ok(Json::array({row("main", MAIN_TITLE, false), row("stage", STAGE_TITLE, false)})));

  // Closes by command are the cockpit's own: no page is told of them.
  EXPECT_FALSE(server.has_report("main.stage-closed2"));

  // The main window closed while the stage is open ends the process with 0.
  std::string main_window = the_main_window();
  ASSERT_FALSE(main_window.empty());
  display.press_in(main_window, "ctrl+w");
  EXPECT_EQ(shell->wait_exit(10s), 0) << shell->stderr_text();
}

// Built ahead, the stage window loads its page but has no window on the
// display, takes no part in the pages' events and answers none of the stage
// commands until it is opened; opened, it is the same page, shown at once.
TEST_F(StageWindow, BuiltAheadStaysOffTheDisplayUntilOpenedAndIsBuiltAgainAfterAClose) {
  const std::string ahead = stage_page();
  EXPECT_EQ(main("prepare_stage_window"), ok(nullptr));
  EXPECT_EQ(report(ahead + ".loaded"), (Json{{"flag", true}, {"bridge", "object"}}));
  EXPECT_EQ(run(ahead, Json::array({{{"op", "visibility"}}})),
            Json::array({{{"visibility", "hidden"}}}));
  EXPECT_TRUE(stage_windows_anywhere().empty());
  EXPECT_EQ(windows(), ok(Json::array({row("main", MAIN_TITLE, false)})));
  EXPECT_EQ(main("stage_set_fullscreen", {{"fullscreen", true}}),
            (Json{{"ok", false}, {"error", "the stage window is not open"}}));

  // Its page's events wait, and it hears none.
  EXPECT_EQ(run(ahead, Json::array({{{"op", "emit"}, {"event", "hello"}, {"payload", "ahead"}},
                                    {{"name", "stage_mounted"}}})),
            Json::array({{{"sent", "hello"}}, ok(nullptr)}));
  run("main", Json::array({{{"op", "emit"}, {"event", "hello"}, {"payload", "main"}}}));
  EXPECT_EQ(report("main.hello1"), (Json{{"payload", "main"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(server.has_report("main.hello2"));
  EXPECT_FALSE(server.has_report(ahead + ".hello1"));

  // Asked again, and closed by command: the one built ahead stays as it is.
  expect_new_stage_page();
  EXPECT_EQ(main("prepare_stage_window"), ok(nullptr));
  EXPECT_EQ(main("close_stage_window"),
            ok({{"existed", false}, {"labels", Json::array({"main"})}}));
  EXPECT_EQ(windows(), ok(Json::array({row("main", MAIN_TITLE, false)})));

  // Opened: the same page, full screen, already reporting itself mounted.
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  std::string stage = the_stage_window();
  ASSERT_FALSE(stage.empty());
  EXPECT_TRUE(support::eventually([&] { return fills_the_screen(stage); }));
  EXPECT_EQ(stage_windows_anywhere(), std::vector<std::string>{stage});
  EXPECT_EQ(display.title(stage), MOUNTED_TITLE);
  EXPECT_EQ(windows(),
            ok(Json::array({row("main", MAIN_TITLE, false), row("stage", MOUNTED_TITLE, true)})));
  // What it sent while held leaves now, to every window as always, itself included.
  EXPECT_EQ(report("main.hello2"), (Json{{"payload", "ahead"}}));
  EXPECT_EQ(report(ahead + ".hello1"), (Json{{"payload", "ahead"}}));
  run("main", Json::array({{{"op", "emit"}, {"event", "hello"}, {"payload", "shown"}}}));
  EXPECT_EQ(report(ahead + ".hello2"), (Json{{"payload", "shown"}}));
  EXPECT_EQ(run(ahead, Json::array({{{"op", "visibility"}}})),
            Json::array({{{"visibility", "visible"}}}));
  EXPECT_FALSE(server.has_report(stage_page() + ".loaded"));

  // Closed by hand: the pages hear of it, and the next one is built ahead, off the display.
  display.press_in(stage, "ctrl+w");
  EXPECT_EQ(report("main.stage-closed1"), (Json{{"payload", nullptr}}));
  EXPECT_EQ(report(stage_page() + ".loaded"), (Json{{"flag", true}, {"bridge", "object"}}));
  EXPECT_TRUE(stage_windows_anywhere().empty());
  EXPECT_EQ(windows(), ok(Json::array({row("main", MAIN_TITLE, false)})));
  EXPECT_EQ(windows()["value"].size(), 1u);

  // Opened again it is the new page's window, not yet reported mounted.
  EXPECT_EQ(main("open_stage_window"), ok(nullptr));
  EXPECT_FALSE(the_stage_window().empty());
  EXPECT_EQ(windows()["value"][1], row("stage", STAGE_TITLE, false));

  // The main window closed ends the process with 0, a stage window built ahead or not.
  expect_new_stage_page();
  EXPECT_EQ(main("close_stage_window")["value"]["existed"], true);
  EXPECT_EQ(report(stage_page() + ".loaded"), (Json{{"flag", true}, {"bridge", "object"}}));
  std::string main_window = the_main_window();
  ASSERT_FALSE(main_window.empty());
  display.press_in(main_window, "ctrl+w");
  EXPECT_EQ(shell->wait_exit(10s), 0) << shell->stderr_text();
}

}  // namespace
