// The shell as it starts for real, with what the bridge tests need beside it:
// a window labelled "stage" and one labelled "Stage" on the same page as the
// main window, a stored-media address set during setup, and an update_check
// body that keeps its task busy until the file "release-task" appears in the
// local data folder.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "context/app_context.hpp"
#include "host/app.hpp"
#include "lib/command_host.hpp"
#include "lib/local_state.hpp"
#include "lib/process.hpp"

int main() {
  host::App app(app_context::build(KELVOR_API_BASE_URL));
  commands::CommandHost command_host(app);
  std::unique_ptr<shell::ShellState> state;
  std::filesystem::path data_dir;

  command_host.registry().replace_body(
      "update_check", [&data_dir](const commands::Args& args, const commands::Services&) {
        std::string base_url = args.string("baseUrl");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(data_dir / "release-task")) {
          if (std::chrono::steady_clock::now() > end) throw commands::Failure("never released");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return commands::Json("released " + base_url);
      });

  app.on_window_event([&app](const std::string& label, host::WindowEvent event) {
    process::handle_window_event(app, label, event);
  });
  app.on_ready([&] {
    data_dir = local_state::data_dir();
    state = local_state::open(data_dir);
    command_host.set_state(state.get());
    // As the stored-media server does once it listens, while the main page loads.
    command_host.bridge().set_media_base("http://127.0.0.1:27839/token");
    for (const char* label : {"stage", "Stage"}) {
      host::WindowOptions options;
      options.label = label;
      options.title = label;
      options.page = std::string("/index.html?window=") + label;
      options.width = 400;
      options.height = 300;
      app.create_window(options);
    }
  });
  int status = app.run();
  command_host.end_of_loop(status);
  return status;
}
