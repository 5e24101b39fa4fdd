// The credential commands against the real keyring of the test session (a
// gnome-keyring inside dbus-run-session, see scripts/with-keyring).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "context/app_context.hpp"
#include "lib/commands.hpp"
#include "support/command_call.hpp"
#include "support/process.hpp"

using commands::Json;

namespace {

const std::string SERVICE(app_context::IDENTIFIER);

// Keys of their own per test and process, so parallel runs never meet.
std::string key_for(const std::string& what) {
  return "test." + what + "." + std::to_string(getpid());
}

// The credential commands run on the keyring's line, one after another.
commands::Answer call(const std::string& name, Json args) {
  static commands::TaskPool keyring_line(1);
  commands::Services services;
  services.keyring_line = &keyring_line;
  return support::call_and_wait(name, std::move(args), services);
}

Json value_of(const commands::Answer& answer) {
  EXPECT_TRUE(answer.ok) << answer.error;
  return answer.value;
}

// How many keyring items another program finds for the key.
int items_for(const std::string& key) {
  auto found = support::run({"secret-tool", "search", "--all", "service", SERVICE, "account", key});
  int count = 0;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) count += line.rfind("[/", 0) == 0;
  return count;
}

TEST(Credentials, SetGetAndDeleteRoundTripThroughTheKeyring) {
  const std::string key = key_for("round-trip");
  EXPECT_EQ(value_of(call("secret_get", {{"key", key}})), nullptr);
  EXPECT_EQ(value_of(call("secret_delete", {{"key", key}})), nullptr);  // nothing to delete

  EXPECT_EQ(value_of(call("secret_set", {{"key", key}, {"value", "first"}})), nullptr);
  EXPECT_EQ(value_of(call("secret_get", {{"key", key}})), "first");
  // A second write replaces the value of the one entry.
  const std::string second = "{\"user\":\"Zoë\",\n\"token\":\"a\\\"b\"} ✓";
  EXPECT_EQ(value_of(call("secret_set", {{"key", key}, {"value", second}})), nullptr);
  EXPECT_EQ(value_of(call("secret_get", {{"key", key}})), second);
  EXPECT_EQ(items_for(key), 1);
  // Stored under exactly the key given: another case is another entry.
  std::string upper = key;
  upper[0] = 'T';
  EXPECT_EQ(value_of(call("secret_get", {{"key", upper}})), nullptr);

  EXPECT_EQ(value_of(call("secret_delete", {{"key", key}})), nullptr);
  EXPECT_EQ(value_of(call("secret_get", {{"key", key}})), nullptr);
  EXPECT_EQ(items_for(key), 0);
}

TEST(Credentials, AnEmptyKeyIsRefusedAndTouchesNothing) {
  auto before = support::run({"secret-tool", "search", "--all", "service", SERVICE, "account", ""});
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Json>>{{"secret_get", {{"key", ""}}},
                                                 {"secret_set", {{"key", ""}, {"value", "v"}}},
                                                 {"secret_delete", {{"key", ""}}}}) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.error.rfind("credential store unavailable: ", 0), 0u) << answer.error;
  }
  auto after = support::run({"secret-tool", "search", "--all", "service", SERVICE, "account", ""});
  EXPECT_EQ(after.out, before.out);
}

TEST(Credentials, ASecretThatIsNotTextCannotBeRead) {
  const std::string key = key_for("not-utf8");
  // Another program stores bytes that are not UTF-8 under our service.
  auto stored =
      support::run({"sh", "-c",
                    "printf '\\377\\376ok' | secret-tool store --label=other service \"$0\" "
                    "account \"$1\"",
                    SERVICE, key});
  ASSERT_EQ(stored.status, 0) << stored.err;
  auto answer = call("secret_get", {{"key", key}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error.rfind("could not read credential: ", 0), 0u) << answer.error;
  EXPECT_EQ(value_of(call("secret_delete", {{"key", key}})), nullptr);
  EXPECT_EQ(items_for(key), 0);
}

// Runs twice: as the test, it starts itself again with no Secret Service on
// the bus (the bus address leads nowhere); as that child, it prints the answers.
TEST(Credentials, WithoutASecretServiceTheAnswerSaysTheStoreIsUnavailable) {
  if (std::getenv("KELVOR_CREDENTIALS_CHILD")) {
    Json out = Json::array();
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, Json>>{{"secret_get", {{"key", "k"}}},
                                                   {"secret_set", {{"key", "k"}, {"value", "v"}}},
                                                   {"secret_delete", {{"key", "k"}}}}) {
      auto answer = call(name, args);
      out.push_back({{"ok", answer.ok}, {"error", answer.error}});
    }
    std::printf("ANSWERS %s\n", out.dump().c_str());
    return;
  }
  auto child = support::run(
      {"/proc/self/exe",
       "--gtest_filter=Credentials.WithoutASecretServiceTheAnswerSaysTheStoreIsUnavailable"},
      {"KELVOR_CREDENTIALS_CHILD=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kelvor-bus"});
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  auto at = child.out.find("ANSWERS ");
  ASSERT_NE(at, std::string::npos) << child.out;
  Json answers = Json::parse(child.out.substr(at + 8, child.out.find('\n', at) - at - 8));
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    EXPECT_EQ(a["ok"], false);
    std::string error = a["error"];
    EXPECT_EQ(error.rfind("credential store unavailable: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("credential store unavailable: ").size());
  }
}

}  // namespace
