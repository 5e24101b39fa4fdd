/*
 * Gives a test an X screen of its own, with Xvfb as the server and openbox as the window manager,
 * and drives and inspects the windows on it by running xdotool and xprop. The server has to be up
 * before the window manager starts, and an empty display name is the sign that none came up.
 * Window ids pass between the methods as the decimal text xdotool prints. SizeHistory works
 * differently: it listens on its own Xlib connection, so it also catches sizes that last too
 * briefly for polling to see.
 */
#include "support/display.hpp"

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace support {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

PrivateDisplay::PrivateDisplay(const std::filesystem::path& scratch) {
  using namespace std::chrono_literals;
  // The process id picks the first number to try, so test programs running side by side tend to
  // start apart: process 1234 begins at 400 + 34 = 434. Numbers up to 999 are tried in turn.
  for (int n = 400 + getpid() % 300; n < 1000 && name_.empty(); ++n) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (std::filesystem::exists(socket) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    std::string candidate = ":" + std::to_string(n);
    xvfb_ = std::make_unique<Process>(std::vector<std::string>{"Xvfb", candidate, "-screen", "0",
                                                               "1920x1080x24", "-nolisten", "tcp"},
                                      Environment{}, scratch / "xvfb.txt");
    // Waits up to 600 times 50 ms, 30 seconds, but gives up at once if the server exits, as it
    // does when another one has just taken the number.
    for (int i = 0; i < 600 && !std::filesystem::exists(socket) && xvfb_->running(); ++i)
      std::this_thread::sleep_for(50ms);
    // The socket alone is not enough, since it may belong to another server that won the same
    // number.
    if (std::filesystem::exists(socket) && xvfb_->running())
      name_ = candidate;
    else
      xvfb_.reset();
  }
  if (name_.empty()) return;
  wm_ = std::make_unique<Process>(std::vector<std::string>{"openbox"}, Environment{env()},
                                  scratch / "openbox.txt");
  // The window manager is ready once it has claimed the screen.
  eventually([&] {
    auto r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {env()});
    return r.out.find("window id") != std::string::npos;
  });
}

PrivateDisplay::~PrivateDisplay() {
  // The window manager is a client of the server, so it ends first.
  wm_.reset();
  xvfb_.reset();
}

std::string PrivateDisplay::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return trimmed(run(argv, {env()}).out);
}

std::vector<std::string> PrivateDisplay::windows_of(pid_t pid) const {
  std::vector<std::string> ids;
  std::istringstream lines(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

std::string PrivateDisplay::title(const std::string& window) const {
  return xdotool({"getwindowname", window});
}

std::optional<Geometry> PrivateDisplay::geometry(const std::string& window) const {
  // Run directly because the exit status is needed, which xdotool() drops; a window that is gone
  // gives no geometry.
  auto r = run({"xdotool", "getwindowgeometry", "--shell", window}, {env()});
  if (r.status != 0) return std::nullopt;
  Geometry g;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // Parsed before the key is looked at, so each line with an equals sign must carry a number.
    // "WIDTH=1400" gives the key WIDTH and 1400.
    int value = std::stoi(line.substr(eq + 1));
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

bool PrivateDisplay::fullscreen(const std::string& window) const {
  auto r = run({"xprop", "-id", window, "_NET_WM_STATE"}, {env()});
  return r.out.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

void PrivateDisplay::press_in(const std::string& window, const std::string& keys) const {
  // Keys go to the window that has the focus, so the activation has to be complete first. It is
  // the window manager that activates, so this must not be called while it is held.
  xdotool({"windowactivate", "--sync", window});
  xdotool({"key", "--clearmodifiers", keys});
}

void PrivateDisplay::click_in(const std::string& window, int x, int y) const {
  xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});
}

PrivateDisplay::HeldWindowManager::HeldWindowManager(pid_t pid) : pid_(pid) {
  // A stopped window manager answers no requests; they wait until SIGCONT. The check matters
  // because kill with -1 would signal every process the account may signal.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

PrivateDisplay::HeldWindowManager::~HeldWindowManager() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::unique_ptr<PrivateDisplay::HeldWindowManager> PrivateDisplay::hold_window_manager() const {
  return std::make_unique<HeldWindowManager>(wm_ ? wm_->pid() : -1);
}

SizeHistory::SizeHistory(const PrivateDisplay& display, const std::string& window) {
  x_ = XOpenDisplay(display.name().c_str());
  if (!x_) return;
  XSelectInput(x_, static_cast<::Window>(std::stoul(window)), StructureNotifyMask);
  // Returns once the server has processed the selection, so no later size change is missed.
  XSync(x_, False);
}

SizeHistory::~SizeHistory() {
  if (x_) XCloseDisplay(x_);
}

const std::vector<Geometry>& SizeHistory::sizes() {
  // XNextEvent would block on an empty queue, hence the check before each call.
  while (x_ && XPending(x_) > 0) {
    XEvent event;
    XNextEvent(x_, &event);
    if (event.type != ConfigureNotify) continue;
    Geometry g{event.xconfigure.x, event.xconfigure.y, event.xconfigure.width,
               event.xconfigure.height};
    // A move without a resize adds nothing, but a return to an earlier size does: 1440, 1920, 1440
    // wide makes three entries.
    if (sizes_.empty() || sizes_.back().width != g.width || sizes_.back().height != g.height)
      sizes_.push_back(g);
  }
  return sizes_;
}

bool SizeHistory::saw(int width, int height) {
  const auto& seen = sizes();
  return std::any_of(seen.begin(), seen.end(),
                     [&](const Geometry& g) { return g.width == width && g.height == height; });
}

void SizeHistory::forget() {
  // Takes in the events already waiting before clearing, or old changes would later count as new.
  sizes();
  sizes_.clear();
}

}  // namespace support
