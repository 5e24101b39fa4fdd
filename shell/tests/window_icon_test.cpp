// The default window icon, the bundle's icon files made from the brand mark, and
// the real shell's window as a person sees it: the mark as its icon, the page in its own colours.
#include "host/window_icon.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

const fs::path ICONS = fs::path(KELVOR_FIXTURES).parent_path().parent_path() / "icons";

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

Pixbuf load(const fs::path& path) {
  GError* error = nullptr;
  Pixbuf pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (error) {
    ADD_FAILURE() << path << ": " << error->message;
    g_error_free(error);
  }
  return pixbuf;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const unsigned char* pixel(const app_context::WindowIcon& icon, int x, int y) {
  return icon.rgba.data() + (static_cast<size_t>(y) * icon.width + x) * 4;
}

TEST(WindowIcon, IsTheMarkAsThirtyTwoSquareRgbaOnATransparentGround) {
  auto icon = app_context::build("").window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The hexagon leaves every corner empty; its left edge in the middle row is
  // drawn, in the bright start of the brand gradient (blue clearly over red).
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(pixel(icon, x, y)[3], 0) << x << "," << y;
  const unsigned char* edge = pixel(icon, 5, 16);
  EXPECT_EQ(edge[3], 255);
  EXPECT_GT(edge[2], edge[0] + 100);

  // The array is generated from the committed PNG; the two must not drift apart.
  Pixbuf png = load(ICONS / "32x32.png");
  ASSERT_TRUE(png);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(png.get()), 4);
  ASSERT_EQ(gdk_pixbuf_get_width(png.get()), 32);
  const guchar* rows = gdk_pixbuf_read_pixels(png.get());
  int stride = gdk_pixbuf_get_rowstride(png.get());
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(std::memcmp(rows + y * stride, pixel(icon, 0, y), 32 * 4), 0) << "row " << y;
}

TEST(WindowIcon, BecomesGtksDefaultIconAndAMalformedOneIsIgnored) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display to initialise GTK on";
  auto icon = app_context::build("").window_icon;
  host::install_default_window_icon(icon);

  auto check_default = [&] {
    GList* list = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(list), 1u);
    auto* pixbuf = static_cast<GdkPixbuf*>(list->data);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
    EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(pixbuf), icon.rgba.data(), 4096), 0);
    g_list_free(list);
  };
  check_default();

  // A buffer too short for its stated size would make GTK read past its end.
  static const std::vector<unsigned char> short_pixels(100, 0x7f);
  host::install_default_window_icon({32, 32, short_pixels});
  check_default();
}

// The output of a shell command line built from fixed text; `trim` drops the
// trailing line break.
std::string output_of(const std::string& command, bool trim = true) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
  }
  while (trim && !out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Polls `probe` every 100 ms until it answers true, for at most 20 s.
template <typename F>
bool eventually(F probe) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!probe()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The real shell, with the real interface, on the test's display and with a
// data folder of its own; killed when the test ends.
class RealShell {
 public:
  RealShell() : data_(fs::temp_directory_path() / ("kelvor-look-" + std::to_string(getpid()))) {
    fs::create_directories(data_);
    std::string xdg = "XDG_DATA_HOME=" + data_.string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) envp.push_back(*e);
    envp.push_back(xdg.data());
    envp.push_back(nullptr);
    std::string binary = KELVOR_SHELL_BINARY;
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RealShell() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(data_, ignored);
  }
  RealShell(const RealShell&) = delete;
  RealShell& operator=(const RealShell&) = delete;

  // The X id of the main window of this process only, so that a shell another
  // test left open cannot answer; empty when it never appears.
  std::string main_window() const {
    if (pid_ <= 0) return {};
    std::string find = "xdotool search --all --pid " + std::to_string(pid_) +
                       " --name '^Kelvor Zuzozeviz$' 2>/dev/null | head -n1";
    std::string window;
    eventually([&] { return !(window = output_of(find)).empty(); });
    return window;
  }

 private:
  fs::path data_;
  pid_t pid_ = -1;
};

TEST(WindowIcon, TheRealShellsMainWindowCarriesIt) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  RealShell shell;
  std::string window = shell.main_window();
  ASSERT_FALSE(window.empty()) << "the main window never appeared";
  // Width, height and the first ARGB word. GTK sets the title before the icon.
  std::string icon;
  eventually([&] {
    icon = output_of("xprop -id " + window + " -notype -f _NET_WM_ICON 32c '$0,$1,$2' " +
                     "_NET_WM_ICON 2>/dev/null | sed 's/^_NET_WM_ICON//'");
    return icon.rfind("32,32,", 0) == 0;
  });
  EXPECT_EQ(icon.rfind("32,32,", 0), 0u) << "window icon: " << icon;
}

// The page's own style sheet reaches the web view: the window is drawn on the
// page colour, not on the engine's white.
TEST(PageLook, TheRealShellDrawsThePageOnItsOwnBackground) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  RealShell shell;
  std::string window = shell.main_window();
  ASSERT_FALSE(window.empty()) << "the main window never appeared";
  std::array<int, 3> seen{-1, -1, -1};
  eventually([&] {
    std::string png =
        output_of("/usr/bin/import -silent -window " + window + " png:- 2>/dev/null", false);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* shot = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      int x = gdk_pixbuf_get_width(shot) - 10, y = gdk_pixbuf_get_height(shot) - 10;
      const guchar* p = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                        x * gdk_pixbuf_get_n_channels(shot);
      seen = {p[0], p[1], p[2]};
    }
    g_object_unref(loader);
    return seen == std::array<int, 3>{0x00, 0x0a, 0x19};
  });
  EXPECT_EQ(seen, (std::array<int, 3>{0x00, 0x0a, 0x19}))
      << "corner pixel " << seen[0] << "," << seen[1] << "," << seen[2];
}

TEST(BundleIcons, EveryFileIsMadeAtItsSize) {
  struct Case {
    const char* file;
    int size;
  } cases[] = {{"32x32.png", 32}, {"64x64.png", 64}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& c : cases) {
    Pixbuf png = load(ICONS / c.file);
    ASSERT_TRUE(png) << c.file;
    EXPECT_EQ(gdk_pixbuf_get_width(png.get()), c.size) << c.file;
    EXPECT_EQ(gdk_pixbuf_get_height(png.get()), c.size) << c.file;
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(png.get())) << c.file;
  }

  // ICO: reserved 0, type 1, then the image count; the largest entry is 256 (stored as 0).
  std::string ico = read_bytes(ICONS / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  int images = static_cast<unsigned char>(ico[4]) | static_cast<unsigned char>(ico[5]) << 8;
  EXPECT_GE(images, 3);
  Pixbuf ico_image = load(ICONS / "icon.ico");
  ASSERT_TRUE(ico_image);

  // ICNS: the magic and a big-endian length equal to the file's.
  std::string icns = read_bytes(ICONS / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  uint32_t length = 0;
  for (int i = 4; i < 8; ++i) length = length << 8 | static_cast<unsigned char>(icns[i]);
  EXPECT_EQ(length, icns.size());
  EXPECT_NE(icns.find("ic09"), std::string::npos) << "no 512px image";
}

}  // namespace
