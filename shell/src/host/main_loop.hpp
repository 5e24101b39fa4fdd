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

// Holds the main loop's context for the calling thread while it lives. Once
// the loop has ended nobody holds it, and `run_on_main` from another thread
// would then run its function in that thread; held, the function waits in
// the loop's queue instead, away from windows and web views.
class MainContextHold {
 public:
  MainContextHold();
  ~MainContextHold();
  MainContextHold(const MainContextHold&) = delete;
  MainContextHold& operator=(const MainContextHold&) = delete;

 private:
  bool held_;
};

}  // namespace host
