#pragma once
// What answers the pages: the bridge on every window the host makes, the
// command registry behind it, the worker pool for the long commands, the
// keyring's and the local data's lines for the quick ones, and the stage
// window the commands open and close.
#include <cstddef>

#include "host/app.hpp"
#include "host/bridge.hpp"
#include "lib/commands.hpp"
#include "lib/shell_state.hpp"
#include "lib/task_pool.hpp"
#include "stage/stage.hpp"

namespace commands {

class CommandHost {
 public:
  // Must be made before the loop runs; it takes App::on_web_view_created.
  explicit CommandHost(host::App& app, size_t workers = 6);
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  // The state made by setup; commands find it from then on.
  void set_state(shell::ShellState* state) { services_.state = state; }

  host::Bridge& bridge() { return bridge_; }
  // A window event from the host: the stage window closed by hand is told to
  // every page (stage::CLOSED_EVENT), a held window shown lets its page's
  // kept events go, and the stage window hears of its own. Main thread.
  void window_event(const std::string& label, host::WindowEvent event);
  // The commands in use: a copy of the standard registry (test shells swap bodies).
  Registry& registry() { return registry_; }
  const Services& services() const { return services_; }

  // Called once the loop has ended. The keyring's and the local data's lines
  // finish what the pages sent them (a last state write, a sign-out's
  // deletions); work still running on the pool is not waited for: the process
  // ends here with `status` when there is any.
  void end_of_loop(int status);

 private:
  host::Bridge bridge_;
  TaskPool pool_;
  TaskPool keyring_line_{1};
  TaskPool local_data_line_{1};
  Registry registry_;
  stage::StageWindow stage_;
  Services services_;
};

}  // namespace commands
