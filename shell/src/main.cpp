#include "lib/startup.hpp"

#ifndef KELVOR_API_BASE_URL
#define KELVOR_API_BASE_URL ""
#endif

int main() { return startup::run(KELVOR_API_BASE_URL); }
