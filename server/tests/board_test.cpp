// The attention board built from rows alone, as any store backend hands them over.
#include "domain/board.hpp"

#include <gtest/gtest.h>

#include "domain/studio.hpp"

using records::Json;

namespace {

// The version id and title are derived from the item id, so item "a" gives version "a-v1" and
// title "Title of a", and two rows of one item share a version. The mime is video/mp4 whatever the
// filename says.
records::ArtifactRow row(const std::string& id, const std::string& item, const std::string& role,
                         const std::string& state, const std::string& filename,
                         const std::string& kind = "video") {
  records::ArtifactRow r;
  r.artifact.id = id;
  r.artifact.item_id = item;
  r.artifact.version_id = item + "-v1";
  r.artifact.role = role;
  r.artifact.state = state;
  r.artifact.filename = filename;
  r.artifact.mime = "video/mp4";
  r.artifact.created_at = "2025-01-01T00:00:00.000Z";
  r.item_title = "Title of " + item;
  r.item_kind = kind;
  return r;
}

// The job id joins the master's id and the role, as in "m1-proxy", so two failed conversions of
// one master stay distinct jobs. An empty error stands for a job that failed without recording a
// reason.
records::FailedDerivation failure(const records::ArtifactRow& source, const std::string& role,
                                  std::optional<std::string> error) {
  records::FailedDerivation f;
  f.job.id = source.artifact.id + "-" + role;
  f.job.source_artifact_id = source.artifact.id;
  f.job.target_role = role;
  f.job.state = "failed";
  f.job.error = std::move(error);
  f.source = source;
  return f;
}

TEST(Board, FailedConversionsAreOneRowPerMasterAndNoLongerInFlight) {
  board::Facts f;
  const auto failing = row("m1", "a", "source", "ready", "clip.mov");
  const auto waiting = row("m2", "b", "source", "ready", "other.mov");
  f.current_artifacts = {failing, waiting};
  // Newest failure first, as the store lists them; the row names them in the order made.
  f.failed_derivations = {failure(failing, "thumbnail", std::nullopt),
                          failure(failing, "proxy", "ffmpeg exited with status 1")};
  f.counts_by_status = {{"draft", 2}};

  const Json b = board::view(f);
  ASSERT_EQ(b["failedArtifacts"].size(), 1u);
  // The whole object is compared, so an extra or a missing key fails too. The proxy's reason comes
  // first although its failure was listed second, and the thumbnail, which recorded no error, gets
  // the stock words "conversion failed".
  EXPECT_EQ(b["failedArtifacts"][0],
            Json({{"id", "m1"},
                  {"filename", "clip.mov"},
                  {"itemTitle", "Title of a"},
                  {"error", "proxy: ffmpeg exited with status 1; thumbnail: conversion failed"},
                  {"itemId", "a"},
                  {"reps", "not-live"}}));
  // One broken master is one problem however many of its conversions failed.
  EXPECT_EQ(b["processing"]["derivationFailed"], 1);
  // Only the master with nothing failed still waits on the worker, for both of its files.
  ASSERT_EQ(b["derivationsInFlight"].size(), 1u);
  // Master m1 has neither a proxy nor a thumbnail here, yet its failures keep it out of this list.
  EXPECT_EQ(b["derivationsInFlight"][0]["itemId"], "b");
  EXPECT_EQ(b["derivationsInFlight"][0]["missing"], Json({"proxy", "thumbnail"}));
  EXPECT_EQ(b["counts"]["total"], 2);
  EXPECT_TRUE(b["lastPublishAt"].is_null());
}

TEST(Board, ConversionReasonsNameNoServerPath) {
  board::Facts f;
  const auto failing = row("m1", "a", "source", "ready", "clip.mov");
  f.current_artifacts = {failing};
  f.failed_derivations = {failure(
      failing, "proxy",
      "ffmpeg exited with status 1: /srv/kelvor/media/objects/h72y/ab12: Invalid data found when "
      "processing input")};
  // The view is given no storage roots, so the path has to be recognised by its form. It goes
  // together with one of the two colons around it, which leaves a single ": " between the status
  // and the reason.
  EXPECT_EQ(board::view(f)["failedArtifacts"][0]["error"],
            "proxy: ffmpeg exited with status 1: Invalid data found when processing input");
}

TEST(WithoutPaths, KeepsTheReasonAndDropsTheFileSystem) {
  const std::vector<std::string> roots = {"/var/lib/kelvor data", "/mnt/media"};
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const auto& c : std::vector<Case>{
           {"ffmpeg exited with status 1: /var/lib/kelvor data/media/objects/h72y/ab12: Invalid "
            "data found when processing input",
            "ffmpeg exited with status 1: Invalid data found when processing input"},
           {"ffmpeg exited with status 1: Error opening output file "
            "/var/lib/kelvor data/work/derive-x/proxy.mp4.",
            "ffmpeg exited with status 1: Error opening output file"},
           {"soffice exited with status 1: could not load file:///mnt/media/objects/a/b (no such "
            "file)",
            "soffice exited with status 1: could not load (no such file)"},
           {"ffmpeg took longer than 60 seconds and was stopped",
            "ffmpeg took longer than 60 seconds and was stopped"},
           {"ratio 16/9 and 1/2 frame rate", "ratio 16/9 and 1/2 frame rate"},
           {"the master is missing from storage", "the master is missing from storage"},
       }) {
    EXPECT_EQ(studio::without_paths(c.text, roots), c.shown) << c.text;
  }
}

}  // namespace
