#include "lib/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/media_server.hpp"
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
