// The README's deployment, as far as it runs without systemd: the server started as
// deploy/catalogue-server.service starts it (its command line, deploy/catalogue.env as its
// environment, its state folder), the first super admin made with the README's own command
// while it serves, and a sign-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/server_process.hpp"

using namespace testing_support;

namespace {

const fs::path kSource = KELVOR_SOURCE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// KEY=VALUE lines, as systemd reads a unit's section or an EnvironmentFile.
std::map<std::string, std::string> key_values(const std::string& text, const std::string& section) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      current = line;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || current != section) continue;
    out[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
  }
  return out;
}

// Words of a command line; double quotes group words, as a shell's would here.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(word);
  return out;
}

// The README's line that holds `marker`, in words.
std::vector<std::string> readme_command(const std::string& marker) {
  std::istringstream in(read_text(kSource / "README.md"));
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) != std::string::npos) return words_of(trimmed(line));
  }
  ADD_FAILURE() << "the README has no line with " << marker;
  return {};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Deployment, TheReadmesStepsServeACatalogueItsFirstAdministratorSignsInTo) {
  const auto unit = key_values(read_text(kSource / "deploy/catalogue-server.service"), "[Service]");
  const std::string user = unit.at("User");
  const std::string state_folder = "/var/lib/" + unit.at("StateDirectory");
  const std::string settings_file = unit.at("EnvironmentFile");

  // The service's command line, run from the test's folders; systemd makes its state folder.
  std::vector<std::string> exec = words_of(unit.at("ExecStart"));
  ASSERT_GE(exec.size(), 2u);
  EXPECT_EQ(exec.front(), "/usr/local/bin/catalogue-server");
  exec.erase(exec.begin());
  TempDir dir;
  const fs::path data = dir.path() / "kelvor";
  const fs::path settings = dir.path() / "catalogue.env";
  auto local = [&](std::string word) {
    if (word == state_folder) return data.string();
    if (word == settings_file) return settings.string();
    return word;
  };
  for (auto& word : exec) word = local(word);
  const auto data_at = std::find(exec.begin(), exec.end(), "--data");
  ASSERT_NE(data_at, exec.end());
  ASSERT_EQ(*(data_at + 1), data.string()) << "the service's data folder is its state folder";
  fs::create_directory(data);
  fs::permissions(data,
                  static_cast<fs::perms>(std::stoul(unit.at("StateDirectoryMode"), nullptr, 8)));

  // Its settings, with the port the kernel gives in place of the reference one.
  auto env = key_values("[env]\n" + read_text(kSource / "deploy/catalogue.env"), "[env]");
  ASSERT_TRUE(env.count("LISTEN"));
  env["LISTEN"] = env["LISTEN"].substr(0, env["LISTEN"].rfind(':')) + ":0";
  {
    std::ofstream out(settings);
    for (const auto& [key, value] : env) out << key << "=" << value << "\n";
  }

  ServerProcess server(data, exec, env);
  const std::string hint = server.out();
  EXPECT_NE(hint.find("the catalogue has no accounts, so nobody can sign in yet"),
            std::string::npos)
      << hint;
  EXPECT_NE(hint.find("catalogue-server create-super-admin --data " + data.string() +
                      " --email EMAIL --name NAME"),
            std::string::npos)
      << hint;

  // The README's command, as the service's user, while the server runs.
  auto command = readme_command("catalogue-server create-super-admin --settings");
  ASSERT_GE(command.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(command.begin(), command.begin() + 4),
            (std::vector<std::string>{"sudo", "-u", user, "catalogue-server"}));
  command.erase(command.begin(), command.begin() + 4);
  for (auto& word : command) word = local(word);
  const auto email_at = std::find(command.begin(), command.end(), "--email");
  ASSERT_NE(email_at, command.end());
  const std::string email = *(email_at + 1);
  const std::string password = "Harbour-Lights-Ledger-42";
  const auto made = run_command(command, password + "\n");
  ASSERT_EQ(made.status, 0) << made.err;

  const Session session = sign_in(server, email, password);
  EXPECT_EQ(session.user["role"], "super_admin");
  EXPECT_FALSE(session.access.empty());

  // What the server made of its folder is the service user's alone.
  for (const char* folder : {"media", "downloads", "secrets"}) {
    EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(data / "secrets" / "media-signing.key"), 0600u);
  EXPECT_EQ(mode_of(data / "catalogue.db"), 0600u);
}

}  // namespace
