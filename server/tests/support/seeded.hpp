#pragma once
#include <filesystem>

namespace testing_support {

// A copy, at `to`, of a catalogue made by "seed --profile ci". The seed runs once per build
// of the server and is shared by the test processes through a locked folder.
void copy_seeded_catalogue(const std::filesystem::path& to);

}  // namespace testing_support
