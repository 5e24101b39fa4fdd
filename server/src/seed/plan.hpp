#pragma once
// The seeded catalogue: what every screen needs something real to show.
#include <optional>
#include <string>
#include <vector>

#include "domain/records.hpp"
#include "seed/media_maker.hpp"

namespace seed {

struct TagPlan {
  std::vector<std::string> sectors{}, lines{}, regions{}, delivery{}, scales{}, clients{};
  std::vector<int> years{};
  std::optional<int> crowd{}, closer{}, wow{}, depth{};
  std::vector<std::string> audience{}, objections{}, budget{};
  std::optional<std::string> show_when{}, avoid_when{};
};

records::Json tags_json(const TagPlan& t);

enum class MediaKind { kVideo, kImage, kDeck, kSlides };  // kSlides: a .pptx with a PDF rendition

struct MediaPlan {
  MediaKind kind = MediaKind::kVideo;
  seed_media::VideoSpec video{};
  int width = 1280, height = 720;  // images
  std::string image_ext = "png";
  int pages = 0;  // decks
  std::vector<seed_media::DeckLink> links;
  int style = 0;
};

// What the studio board should find on an item besides its media.
enum class Special {
  kNone,
  kNoUpload,          // published, its version holds nothing
  kPendingUpload,     // published, its only file never finished uploading
  kStillConverting,   // a committed video master whose proxy and cover are still owed
  kFailedDerivation,  // the proxy could not be made
  kFailedUpload,      // an extra upload whose bytes did not match
};

struct ItemPlan {
  std::string title;
  std::string kind;
  std::string client;
  std::string status;
  std::string summary;
  TagPlan tags;
  std::vector<std::string> changelogs;  // one per version, oldest first
  MediaPlan media;
  Special special = Special::kNone;
  bool in_ci = false;
};

// Every item of the demo catalogue; the ci profile keeps those marked in_ci.
std::vector<ItemPlan> catalogue_plan();

// The published video that "seed advance" opens a new version of.
inline constexpr const char* kAdvanceTitle = "Stadium night-mode reveal";

}  // namespace seed
