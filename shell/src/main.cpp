/*
 * Starts the process with the build's API base setting and returns its status.
 */
#include "lib/process.hpp"

#ifndef KELVOR_API_BASE_URL
#define KELVOR_API_BASE_URL ""
#endif

int main() { return process::run(KELVOR_API_BASE_URL); }
