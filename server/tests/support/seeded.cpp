/*
 * Seeds a catalogue in a shared temporary folder when none is ready for this server binary, then
 * copies it to where the test wants it. An exclusive file lock is held from the check to the end
 * of the copy, so no other process using it can remove or rebuild the folder meanwhile.
 */
#include "support/seeded.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/server_process.hpp"

namespace testing_support {

void copy_seeded_catalogue(const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  // The binary's modification time names the folder, so a rebuilt server gets a new seed.
  const auto stamp = fs::last_write_time(CATALOGUE_SERVER_BINARY).time_since_epoch().count();
  const std::string prefix = "catalogue-ci-seed-";
  const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(stamp));
  const fs::path lock = fs::temp_directory_path() / (prefix + "lock");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
    throw std::runtime_error("could not lock the seed folder");
  if (!fs::exists(dir / "seeded")) {
    // Seeds of older builds are of no use any more.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      const std::string name = e.path().filename().string();
      // The lock file shares the prefix but is not a directory, so it stays.
      if (name.rfind(prefix, 0) == 0 && e.is_directory() && e.path() != dir)
        fs::remove_all(e.path());
    }
    // A folder without the marker comes from a seed that did not finish.
    fs::remove_all(dir);
    const auto r = run_command({"seed", "--profile", "ci", "--data", dir.string()});
    if (r.status != 0) {
      ::close(fd);
      throw std::runtime_error("seed failed: " + r.err);
    }
    std::ofstream(dir / "seeded") << "ok\n";
  }
  fs::copy(dir, to, fs::copy_options::recursive);
  fs::remove(to / "seeded");
  ::close(fd);  // releases the lock
}

}  // namespace testing_support
