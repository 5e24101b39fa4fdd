#pragma once
// A small pool of worker threads for the commands that wait on the network, on
// files or on the keyring. Threads start on demand, up to a fixed number; tasks
// beyond that wait their turn in arrival order, so a pool of one thread runs
// its tasks one after another in the order they came.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace commands {

class TaskPool {
 public:
  explicit TaskPool(size_t max_threads);
  // Drops tasks that have not started and waits for the running ones. The
  // process does not come here while a task runs (see `busy`).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);
  // Whether a task is running or waiting.
  bool busy() const;
  // Returns once no task is running or waiting (tasks submitted meanwhile
  // included).
  void wait_until_idle();

 private:
  void work(std::stop_token stop);

  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any idle_now_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t running_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace commands
