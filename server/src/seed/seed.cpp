#include <cstdio>

#include "cli/commands.hpp"

namespace cli {

int seed(const Args&) {
  std::fputs("catalogue-server: seed is not ready\n", stderr);
  return 1;
}

}  // namespace cli
