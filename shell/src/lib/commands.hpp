#pragma once
// The registry of the application's 18 commands: names, argument reading,
// where each runs, and the one answer each gets. The automation build adds
// one for the benchmarks, `state_committed_at`: when the last state write's
// commit returned (g_get_real_time), how many writes there were, and the time
// of the answer.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/call.hpp"
#include "lib/shell_state.hpp"
#include "lib/task_pool.hpp"
#include "stage/stage.hpp"

namespace host {
class App;
}

namespace commands {

using Json = nlohmann::json;
using host::Answer;
using host::Respond;

// A body's failure; its text is the command's error answer.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arguments of one command, read key by key. A missing key or a value of
// the wrong type throws Failure with the sentence that names the command and
// the key; the body never runs then.
class Args {
 public:
  Args(std::string_view command, const Json& args);
  Args(std::string_view command, Json&& args) = delete;  // kept by reference

  std::string string(std::string_view key) const;
  // The same string without a copy; it lives as long as the arguments.
  const std::string& string_ref(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const Json& object(std::string_view key) const;
  // A record read by its own module: `Record::from_json` throws
  // std::invalid_argument naming the field at fault, which becomes the
  // invalid-argument sentence of `key`.
  template <typename Record>
  Record record(std::string_view key) const {
    const Json& value = object(key);
    try {
      return Record::from_json(value);
    } catch (const std::invalid_argument& e) {
      throw invalid(key, e.what());
    }
  }

  const std::string& command() const { return command_; }
  Failure missing(std::string_view key) const;
  Failure invalid(std::string_view key, std::string_view why) const;

 private:
  const Json& require(std::string_view key) const;

  std::string command_;
  const Json* args_;  // the command's own, or an empty object
};

struct Services;
// A command's body: reads its arguments (in the order of its keys) and answers
// a JSON value, or throws Failure (or store::StoreError) with its error text.
using Body = std::function<Json(const Args&, const Services&)>;

enum class Runs {
  Main,      // at once, on the main thread, inside the dispatcher
  Task,      // on the worker pool; answered when it ends
  MainLoop,  // on the main thread, but from the loop after the dispatcher returns
  // On a worker of its own concern, one command at a time in arrival order,
  // so that a write followed by a read reads what was written; answered when
  // it ends. The keyring may wait on a person answering its unlock prompt, so
  // it has a line apart from the local data's.
  Keyring,    // the desktop's credential store
  LocalData,  // presenter.db and the blobs folder
};

struct Entry {
  std::string name;
  Runs runs;
  Body body;
};

class Registry {
 public:
  // The application's 18 commands.
  static const Registry& standard();

  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // Puts another body in place of a command's (test shells use this to hold a
  // task open). Throws std::out_of_range for a name that is not registered.
  void replace_body(std::string_view name, Body body);

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// What bodies may use besides their arguments.
struct Services {
  shell::ShellState* state = nullptr;
  host::App* app = nullptr;
  stage::StageWindow* stage = nullptr;
  TaskPool* pool = nullptr;
  // The lines of Runs::Keyring and Runs::LocalData: pools of one thread each.
  TaskPool* keyring_line = nullptr;
  TaskPool* local_data_line = nullptr;
  // Sends an application-wide event to every window; callable from any thread.
  std::function<void(const std::string& event, Json payload)> emit;
  // Runs a function later on the main loop, never inside the caller.
  std::function<void(std::function<void()>)> defer;
  // Null means Registry::standard().
  const Registry* registry = nullptr;
};

// A command as the bridge hands it over. Its `args` is a JSON object; anything
// else reads as an object without keys.
using Command = host::Call;

// The shell calls this on the main thread for every command a page sends.
// Answers a name of the registry exactly once and returns true; returns false
// for any other name (nothing runs, nothing answers).
bool dispatch_command(Command command, const Services& services);

// The shell's answer to a name that is not a command.
std::string not_found(std::string_view name);

}  // namespace commands
