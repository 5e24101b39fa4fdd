#pragma once
// Media made on this machine for the seed catalogue: videos from ffmpeg's test sources,
// images and PDF decks drawn with cairo. Nothing is downloaded. Fixed parameters keep
// the sizes stable from run to run.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace seed_media {

// Runs a program with an argument list (never a shell) and a time limit; throws with the
// program's last output lines when it fails.
void run(const std::vector<std::string>& argv, std::chrono::seconds limit);

struct VideoSpec {
  std::string pattern;  // an ffmpeg test source: testsrc2, smptehdbars, mandelbrot, ...
  std::string codec;    // h264, hevc or prores
  int seconds = 5;
  int width = 640;
  int height = 360;
  int hue = 0;  // degrees, so that items look different
  int tone_hz = 440;
};

void make_video(const std::string& path, const VideoSpec& spec);
// An H.264 MP4 at the given size from any video.
void make_proxy(const std::string& source, const std::string& path, int width, int height);
// A JPEG still of a video (at one second) or a scaled copy of an image.
void make_thumbnail(const std::string& source, const std::string& path, int width, bool video);
// A drawn picture; PNG by extension, or JPEG through ffmpeg.
void make_image(const std::string& path, int width, int height, int style);

struct DeckLink {
  int page;  // from 1
  std::string label;
  std::string uri;
};

// A PDF of `pages` pages with real link annotations.
void make_deck(const std::string& path, const std::string& title, int pages,
               const std::vector<DeckLink>& links, int style);

// A benchmark deck: `pages` slides, each carrying a picture of pseudo-random pixels so that
// the file is about `bytes` long and nothing along the way can shrink it. Answers the size.
std::uintmax_t make_heavy_deck(const std::string& path, int pages, std::uintmax_t bytes);

}  // namespace seed_media
