#pragma once
// The derivation worker: makes the derivatives that committed masters owe (a video's proxy
// and thumbnail, an image's thumbnail, a presentation's PDF rendition) with ffmpeg and, where
// installed, an office converter. Jobs live in the catalogue, so a restart loses none.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "services.hpp"

namespace derive {

// Tells a waiting worker that jobs were queued.
void wake();

class Worker {
 public:
  explicit Worker(Services& s) : s_(s) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread; jobs left running by an earlier process are queued again. Without
  // ffmpeg the worker does not start and the jobs stay queued. Masters committed before each
  // was read at its commit are read again beside it (read_earlier_masters), without delaying
  // the start.
  void start();
  void stop();
  // Runs one queued job in the calling thread; false when none was waiting.
  bool run_one();

 private:
  void loop();
  void read_earlier_masters();
  // Reads one master by the commit's rule of today; false when it could not be read now (the
  // next start tries again).
  bool read_again(const std::string& artifact_id);
  // Marks a master the converters could not read, once every conversion of it has failed; the
  // caller holds the write.
  void mark_unreadable(const std::string& source_id);

  Services& s_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::thread reader_;
};

}  // namespace derive
