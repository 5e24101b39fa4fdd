#pragma once
// Getting work onto the GTK main loop, where everything that touches a window
// or a web view must run.
#include <chrono>
#include <functional>

namespace host {

// Runs `fn` on the main loop: at once when called there, otherwise queued.
// Callable from any thread.
void run_on_main(std::function<void()> fn);

// Queues `fn` on the main loop, also when called there, so it runs after the
// caller has returned. Callable from any thread.
void defer(std::function<void()> fn);

// Runs `fn` once on the main loop after `delay`. Callable from any thread.
void after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace host
