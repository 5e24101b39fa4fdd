// Helper programs run from an argument list, never a shell, and end at their time limit with
// whatever they started.
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/server_process.hpp"

namespace {

TEST(Process, ArgumentsReachTheProgramAsGiven) {
  const std::string tricky = "$(touch pwned); `id` > out; 'quoted' \"double\" *";
  auto o = process::run({"printf", "%s|%s", tricky, ""}, std::chrono::seconds(10));
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(o.output, tricky + "|");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(Process, FailuresAndTimeLimitsAreReported) {
  auto failed = process::run({"sh", "-c", "echo first >&2; echo 'the last word' >&2; exit 3"},
                             std::chrono::seconds(10));
  EXPECT_EQ(failed.exit_status, 3);
  EXPECT_EQ(process::describe_failure("sh", failed, std::chrono::seconds(10)),
            "sh exited with status 3: the last word");

  // The limit ends the program and what it started: the grandchild never writes its file.
  testing_support::TempDir dir;
  const auto marker = dir.path() / "late";
  auto slow = process::run({"sh", "-c", "(sleep 2; touch '" + marker.string() + "') & sleep 30"},
                           std::chrono::seconds(1));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(process::describe_failure("sh", slow, std::chrono::seconds(1)),
            "sh took longer than 1 second and was stopped");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto missing = process::run({"no-such-program-here"}, std::chrono::seconds(1));
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(process::on_path("no-such-program-here"));
  EXPECT_TRUE(process::on_path("sh"));
}

}  // namespace
