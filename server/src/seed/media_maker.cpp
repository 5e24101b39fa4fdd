/*
 * Makes the seed media by two routes: ffmpeg, started through run, encodes videos, proxies,
 * thumbnails and JPEGs, while cairo draws PNGs and PDF decks in this process. make_image can use
 * both, with ffmpeg converting the PNG that cairo wrote. run waits for its child and turns a
 * failed start, a timeout or a bad exit into an exception, so an ffmpeg step is over when its
 * function returns. Pictures and decks take their colours from palette.
 */
#include "seed/media_maker.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace seed_media {
namespace {

// Keeps at most the last 600 bytes; a log that cannot be opened gives an empty string.
std::string tail_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > 600) s = s.substr(s.size() - 600);
  return s;
}

struct Rgb {
  double r, g, b;
};

// The unsigned modulo keeps any style, even a negative one, inside the table: style 7 uses entry
// 1. Each shade step adds 35%, so shade 2 turns 0.40 into 0.68, and min caps a channel at 1.0.
Rgb palette(int style, int shade) {
  static constexpr Rgb kBase[] = {{0.07, 0.22, 0.38}, {0.42, 0.12, 0.20}, {0.08, 0.33, 0.27},
                                  {0.35, 0.25, 0.06}, {0.22, 0.14, 0.40}, {0.10, 0.30, 0.45}};
  const Rgb b = kBase[static_cast<unsigned>(style) % 6];
  const double k = 1.0 + 0.35 * shade;
  return {std::min(1.0, b.r * k), std::min(1.0, b.g * k), std::min(1.0, b.b * k)};
}

void check(cairo_status_t st, const std::string& what) {
  if (st != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(what + ": " + cairo_status_to_string(st));
}

}  // namespace

void run(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  // The name holds only the process id, so calls within one process share this log and must not
  // overlap.
  const std::string log =
      std::filesystem::temp_directory_path() / ("seed-run-" + std::to_string(::getpid()) + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so descriptor 1 already points at the log when
  // 2 becomes a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn, and the list must end with a null
  // pointer. argv needs at least the program name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH and returns the error number instead of setting errno, hence strerror(rc).
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // WNOHANG makes this a poll, so the deadline can be tested while the child runs. After SIGKILL
    // a blocking waitpid reaps the child, which would otherwise stay a zombie.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error(argv[0] + " took longer than " + std::to_string(limit.count()) +
                               " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string output = tail_of(log);
  std::filesystem::remove(log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + output);
  }
}

void make_video(const std::string& path, const VideoSpec& s) {
  const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
  const std::string secs = std::to_string(s.seconds);
  // Input 0 is the picture, input 1 the tone. The picture source has no end of its own, so -t
  // before its -i stops it; codec options and the output path must follow both inputs.
  std::vector<std::string> argv = {
      "ffmpeg",
      "-hide_banner",
      "-loglevel",
      "error",
      "-nostdin",
      "-y",
      "-f",
      "lavfi",
      "-t",
      secs,
      "-i",
      s.pattern + "=size=" + size + ":rate=25",
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=" + std::to_string(s.tone_hz) + ":duration=" + secs,
      "-vf",
      "hue=h=" + std::to_string(s.hue) +
          (s.codec == "prores" ? ",format=yuv422p10le" : ",format=yuv420p"),
      "-threads",
      "2",
      "-shortest"};
  if (s.codec == "hevc") {
    argv.insert(argv.end(),
                {"-c:v", "libx265", "-preset", "ultrafast", "-crf", "30", "-tag:v", "hvc1",
                 "-x265-params", "log-level=error", "-c:a", "aac", "-b:a", "64k"});
  } else if (s.codec == "prores") {
    // PCM audio needs a container that takes it, such as MOV; ffmpeg picks the container from the
    // extension of path.
    argv.insert(argv.end(), {"-c:v", "prores_ks", "-profile:v", "0", "-c:a", "pcm_s16le"});
  } else {
    // Any codec name other than hevc and prores lands here. faststart puts the index first, so
    // playback can begin before the whole file has arrived.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-c:a", "aac",
                             "-b:a", "64k", "-movflags", "+faststart"});
  }
  argv.push_back(path);
  run(argv, std::chrono::seconds(600));
}

// The size is applied exactly, so another aspect ratio stretches the picture. Both sides must be
// even for yuv420p with libx264.
void make_proxy(const std::string& source, const std::string& path, int width, int height) {
  run({"ffmpeg",
       "-hide_banner",
       "-loglevel",
       "error",
       "-nostdin",
       "-y",
       "-i",
       source,
       "-vf",
       "scale=" + std::to_string(width) + ":" + std::to_string(height) + ",format=yuv420p",
       "-threads",
       "2",
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-crf",
       "28",
       "-c:a",
       "aac",
       "-b:a",
       "96k",
       "-movflags",
       "+faststart",
       path},
      std::chrono::seconds(900));
}

void make_thumbnail(const std::string& source, const std::string& path, int width, bool video) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel",
                                   "error",  "-nostdin",     "-y"};
  // Before -i, -ss seeks in the input. Below, -2 derives an even height from the aspect ratio:
  // 960x540 at width 320 gives 180.
  if (video) argv.insert(argv.end(), {"-ss", "1"});
  argv.insert(argv.end(), {"-i", source, "-frames:v", "1", "-vf",
                           "scale=" + std::to_string(width) + ":-2", "-q:v", "4", path});
  run(argv, std::chrono::seconds(120));
}

void make_image(const std::string& path, int width, int height, int style) {
  const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
  const std::string png_path = png ? path : path + ".png";
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  const Rgb a = palette(style, 0), b = palette(style + 1, 1);
  cairo_pattern_t* grad = cairo_pattern_create_linear(0, 0, width, height);
  cairo_pattern_add_color_stop_rgb(grad, 0, a.r, a.g, a.b);
  cairo_pattern_add_color_stop_rgb(grad, 1, b.r, b.g, b.b);
  cairo_set_source(cr, grad);
  cairo_paint(cr);
  cairo_pattern_destroy(grad);
  // A few shapes so that each picture is recognisable.
  for (int i = 0; i < 7; ++i) {
    const Rgb c = palette(style + i, i % 3);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.55);
    // For style 1 and i = 2, x is 0.34 of the width and y is 0.3 + 0.08 * (7 % 5) = 0.46 of the
    // height; 2 + 1 is odd, so the shape is a circle.
    const double x = width * (0.1 + 0.12 * i), y = height * (0.3 + 0.08 * ((i * 3 + style) % 5));
    if ((i + style) % 2) {
      cairo_arc(cr, x, y, height * (0.08 + 0.02 * i), 0, 2 * M_PI);
    } else {
      cairo_rectangle(cr, x, y, width * 0.14, height * 0.22);
    }
    cairo_fill(cr);
  }
  check(cairo_surface_write_to_png(surface, png_path.c_str()), "could not write " + png_path);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  if (!png) {
    run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", png_path, "-q:v",
         "3", path},
        std::chrono::seconds(120));
    std::filesystem::remove(png_path);
  }
}

void make_deck(const std::string& path, const std::string& title, int pages,
               const std::vector<DeckLink>& links, int style) {
  const double w = 960, h = 540;  // 16:9 slides, in points
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), w, h);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_t* cr = cairo_create(surface);
  for (int page = 1; page <= pages; ++page) {
    const Rgb bg = palette(style, page == 1 ? 0 : 1);
    cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_font_size(cr, page == 1 ? 40 : 30);
    cairo_move_to(cr, 60, page == 1 ? 250 : 90);
    cairo_show_text(cr, page == 1 ? title.c_str() : ("Slide " + std::to_string(page)).c_str());
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 18);
    cairo_move_to(cr, 60, page == 1 ? 300 : 140);
    cairo_show_text(cr, (std::to_string(page) + " of " + std::to_string(pages)).c_str());
    // A simple chart on content pages.
    if (page > 1) {
      for (int bar = 0; bar < 6; ++bar) {
        const Rgb c = palette(style + bar, 2);
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        // Heights run from 40 to 239: bar 2 on page 3 gives 40 + (74 + 69) % 200 = 183.
        // Subtracting from 470 stands the bars on one baseline, as y grows downwards.
        const double bh = 40 + ((bar * 37 + page * 23) % 200);
        cairo_rectangle(cr, 80 + bar * 90, 470 - bh, 60, bh);
        cairo_fill(cr);
      }
    }
    // The link column restarts on each page. Boxes step by 64, so the fifth spans 456 to 500 and
    // is the last to fit a page 540 high.
    double y = 200;
    for (const auto& link : links) {
      if (link.page != page) continue;
      // The tag makes a real link annotation over the label's box.
      const double x = 600, bw = 300, bh = 44;
      cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
      cairo_rectangle(cr, x, y, bw, bh);
      cairo_fill(cr);
      // The explicit rect makes the whole box clickable; without it cairo would take the area from
      // the text drawn inside the tag.
      char attrs[1024];
      std::snprintf(attrs, sizeof attrs, "rect=[%g %g %g %g] uri='%s'", x, y, bw, bh,
                    link.uri.c_str());
      cairo_tag_begin(cr, CAIRO_TAG_LINK, attrs);
      cairo_set_source_rgb(cr, 0.1, 0.2, 0.6);
      cairo_set_font_size(cr, 18);
      cairo_move_to(cr, x + 14, y + 28);
      cairo_show_text(cr, link.label.c_str());
      cairo_tag_end(cr, CAIRO_TAG_LINK);
      y += 64;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF, so the status is read only afterwards.
  cairo_surface_finish(surface);
  check(cairo_surface_status(surface), "could not write " + path);
  cairo_surface_destroy(surface);
}

std::uintmax_t make_heavy_deck(const std::string& path, int pages, std::uintmax_t bytes) {
  if (pages < 1) throw std::runtime_error("a deck needs at least one page");
  const double w = 960, h = 540;
  // Three bytes a pixel, stored as they are: random pixels do not compress.
  const double per_page = static_cast<double>(bytes) / pages;
  // 3,000,000 bytes over 10 pages is 300,000 a page, so side is 316 and the pixels take 299,568.
  // With the floor of 8, very small requests come out larger than asked.
  const int side = std::max(8, static_cast<int>(std::sqrt(per_page / 3.0)));
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
  check(cairo_surface_status(picture), "could not make a picture");
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), w, h);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "Benchmark deck");
  cairo_t* cr = cairo_create(surface);
  // An xorshift state must not be zero, or it stays zero. It carries over between pages, so their
  // pixels differ, yet a rerun repeats them.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int page = 1; page <= pages; ++page) {
    // Cairo needs a flush before direct pixel access and mark_dirty after it, or it may go on
    // using an earlier page's pixels.
    cairo_surface_flush(picture);
    unsigned char* data = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    for (int row = 0; row < side; ++row) {
      auto* px = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
      for (int col = 0; col < side; ++col) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // RGB24 holds a pixel in 32 bits and ignores the top byte.
        px[col] = static_cast<std::uint32_t>(x) & 0x00ffffffu;
      }
    }
    cairo_surface_mark_dirty(picture);

    const Rgb bg = palette(page, 1);
    cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_font_size(cr, 30);
    cairo_move_to(cr, 60, 90);
    cairo_show_text(cr, ("Slide " + std::to_string(page)).c_str());
    cairo_set_font_size(cr, 18);
    cairo_move_to(cr, 60, 130);
    cairo_show_text(cr, (std::to_string(page) + " of " + std::to_string(pages)).c_str());
    cairo_save(cr);
    cairo_translate(cr, 480, 60);
    // Whatever side is, the picture fills the square from (480, 60) to (900, 480); restore drops
    // the scaling before the next page's text.
    cairo_scale(cr, 420.0 / side, 420.0 / side);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  check(cairo_surface_status(surface), "could not write " + path);
  cairo_surface_destroy(surface);
  cairo_surface_destroy(picture);
  return std::filesystem::file_size(path);
}

}  // namespace seed_media
