#include "lib/task_pool.hpp"

namespace commands {

TaskPool::TaskPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Idle threads still count until they take a task, so this never leaves a
  // task waiting behind another while a thread could be started for it.
  if (queue_.size() > idle_ && threads_.size() < max_threads_)
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  else
    wake_.notify_one();
}

bool TaskPool::busy() const {
  std::lock_guard lock(mutex_);
  return running_ > 0 || !queue_.empty();
}

void TaskPool::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_now_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

void TaskPool::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    bool have = wake_.wait(lock, stop, [this] { return !queue_.empty(); });
    --idle_;
    if (!have) return;  // stop requested
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before taking the lock again
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_now_.notify_all();
  }
}

}  // namespace commands
