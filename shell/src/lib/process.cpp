#include "lib/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "host/media_server.hpp"
#include "host/web_sandbox.hpp"
#include "lib/command_host.hpp"
#include "lib/local_state.hpp"

namespace process {

bool ends_application(const std::string& label, host::WindowEvent event) {
  return label == "main" && event == host::WindowEvent::Destroyed;
}

void handle_window_event(host::App& app, const std::string& label, host::WindowEvent event) {
  if (ends_application(label, event)) app.exit(0);
}

void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// WebKit's media stack seeks a stored video several times faster from its file
// than over HTTP. A page may play file addresses only where every web process
// runs in WebKit's sandbox and sees, of the user's files, the stored files'
// folder alone; elsewhere videos play through the stored-media server.
static void play_stored_media_from_disk_where_confined(host::App& app, host::Bridge& bridge) {
  std::filesystem::path data_dir;
  try {
    data_dir = local_state::data_dir();
  } catch (const local_state::StartError&) {
    return;  // setup stops the start with this error
  }
  local_state::make_folders(data_dir);
  std::filesystem::path blobs = local_state::blobs_dir(data_dir);
  std::error_code error;
  // The sandbox shows the folder under its own path; one reached through a
  // link is left to the server rather than bound under a second name.
  auto canonical = std::filesystem::canonical(blobs, error);
  if (error || canonical != blobs) return;
  if (!host::web_process_sandbox_available()) return;
  app.confine_web_processes(blobs.string());
  app.context().origins.local_media = "file:";
  bridge.set_local_media_folder(blobs.string());
}

int run(std::string_view api_base_setting) {
  app_context::Context context;
  try {
    context = app_context::build(api_base_setting);
  } catch (const std::exception& e) {
    fail_start(std::string("the application context failed during its creation: ") + e.what());
  }

  host::App app(std::move(context));
  commands::CommandHost command_host(app);
  std::unique_ptr<shell::ShellState> state;
  // The stored-media server listens before the first page is served, so its
  // origin is in every page's policy and its address in every bootstrap. It
  // serves files once the data folder is known. Without it the application
  // still runs; only stored media cannot be shown, and that is said here once
  // rather than left to every video that fails to load.
  std::unique_ptr<host::MediaServer> media;
  try {
    media = std::make_unique<host::MediaServer>(std::string(app_context::PAGE_ORIGIN));
    app.context().origins.media = media->origin();
    command_host.bridge().set_media_base(media->base_url());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[presenter] stored media cannot be shown: %s\n", e.what());
  }
  play_stored_media_from_disk_where_confined(app, command_host.bridge());
  app.on_window_event([&app, &command_host](const std::string& label, host::WindowEvent event) {
    command_host.window_event(label, event);
    handle_window_event(app, label, event);
  });
  app.on_ready([&state, &command_host, &media] {
    try {
      auto data_dir = local_state::data_dir();
      state = local_state::open(data_dir);
      if (media)
        media->serve_folder(data_dir, [store = state->store.get()](const std::string& path) {
          return store->blob_mime(path);
        });
    } catch (const local_state::StartError& e) {
      fail_start(e.what());
    }
    command_host.set_state(state.get());
  });
  int status = app.run();
  if (status != 0) fail_start("error while running Kelvor Zuzozeviz");
  command_host.end_of_loop(status);
  return status;
}

}  // namespace process
