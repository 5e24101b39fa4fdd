#include <cstdio>

int main() {
  std::fputs("catalogue-server: not built yet\n", stderr);
  return 1;
}
