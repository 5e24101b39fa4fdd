#pragma once
// The native process from its entry to its end: the application context, the
// window host, the command host, the stored-media server and the loop.
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace process {

// Builds the application context and the host, runs the loop and returns the
// process status. Fatal start-up failures end the process with status 101.
int run(std::string_view api_base_setting);

// The window rule: destruction of the window labelled exactly "main" ends the
// application with status 0; every other event is ignored.
bool ends_application(const std::string& label, host::WindowEvent event);
void handle_window_event(host::App& app, const std::string& label, host::WindowEvent event);

// Writes "{message}" to standard error and ends the process with status 101.
[[noreturn]] void fail_start(const std::string& message);

}  // namespace process
