// Loaded with LD_PRELOAD into the shell by a start-up test: listening on a
// socket bound to 127.0.0.1 fails, as when the system has no port left to give,
// so the stored-media server cannot start. Everything else listens as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

int listen(int fd, int backlog) {
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, (struct sockaddr*)&addr, &len) == 0 && addr.sin_family == AF_INET &&
      addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
    errno = EADDRINUSE;
    return -1;
  }
  // Through memcpy: ISO C has no cast from an object pointer to a function pointer.
  void* symbol = dlsym(RTLD_NEXT, "listen");
  int (*next)(int, int);
  memcpy(&next, &symbol, sizeof next);
  return next(fd, backlog);
}
