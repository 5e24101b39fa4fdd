// The attention board built from rows alone, as any store backend hands them over.
#include "domain/board.hpp"

#include <gtest/gtest.h>

using records::Json;

namespace {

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
  EXPECT_EQ(b["failedArtifacts"][0],
            Json({{"id", "m1"},
                  {"filename", "clip.mov"},
                  {"itemTitle", "Title of a"},
                  {"error", "proxy: ffmpeg exited with status 1; thumbnail: conversion failed"},
                  {"itemId", "a"}}));
  EXPECT_EQ(b["processing"]["derivationFailed"], 2);
  // Only the master with nothing failed still waits on the worker, for both of its files.
  ASSERT_EQ(b["derivationsInFlight"].size(), 1u);
  EXPECT_EQ(b["derivationsInFlight"][0]["itemId"], "b");
  EXPECT_EQ(b["derivationsInFlight"][0]["missing"], Json({"proxy", "thumbnail"}));
  EXPECT_EQ(b["counts"]["total"], 2);
  EXPECT_TRUE(b["lastPublishAt"].is_null());
}

}  // namespace
