/*
 * Wires the bridge, the command registry, the workers and the stage window together. Commands from
 * a page go through dispatch_command with services_, whose pointers lead to this object's own
 * members.
 */
#include "lib/command_host.hpp"

#include <cstdio>
#include <cstdlib>

#include "host/main_loop.hpp"

namespace commands {

CommandHost::CommandHost(host::App& app, size_t workers)
    : bridge_(app), pool_(workers), registry_(Registry::standard()), stage_(app) {
  services_.app = &app;
  services_.stage = &stage_;
  services_.pool = &pool_;
  services_.keyring_line = &keyring_line_;
  services_.local_data_line = &local_data_line_;
  services_.registry = &registry_;
  services_.defer = host::defer;
  services_.emit = [this](const std::string& event, Json payload) {
    bridge_.emit_from_any_thread(event, std::move(payload));
  };
  // services_ is read at each call, so a state set after construction reaches later commands.
  bridge_.on_command(
      [this](host::Call& call) { return dispatch_command(std::move(call), services_); });
  bridge_.on_not_found(not_found);
  app.on_web_view_created([this](host::Window& window) { bridge_.attach(window); });
}

void CommandHost::window_event(const std::string& label, host::WindowEvent event) {
  if (stage::closed_by_hand(label, event)) bridge_.emit(std::string(stage::CLOSED_EVENT), nullptr);
  if (event == host::WindowEvent::Shown) bridge_.window_shown(label);
  stage_.window_event(label, event);
}

void CommandHost::end_of_loop(int status) {
  {
    // The lines' answers go nowhere now; they must not run on the lines' threads.
    host::MainContextHold hold;
    local_data_line_.wait_until_idle();
    keyring_line_.wait_until_idle();
  }
  if (!pool_.busy()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors, so the busy pool is not joined; it need not flush stdio either,
  // hence the flushes above.
  std::_Exit(status);
}

}  // namespace commands
