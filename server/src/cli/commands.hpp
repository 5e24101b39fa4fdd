#pragma once
#include <map>
#include <string>
#include <vector>

namespace cli {

// Parsed "--name value" options and the words before them.
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

// Settings overrides from the common options (--data, --listen, --public-base-url).
std::map<std::string, std::string> setting_overrides(const Args& args);

int serve(const Args& args);
int seed(const Args& args);
int create_super_admin(const Args& args);
int publish_build(const Args& args);
int backup(const Args& args);
int restore(const Args& args);

}  // namespace cli
