/*
 * Wraps the socket calls so that failures come back as negative errno values. Listening and
 * connecting both build their addresses and descriptors with the same two local helpers, and a
 * descriptor is closed on each path that returns an error after creating it. A returned descriptor
 * belongs to the caller.
 */
#include "mysocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in make_addr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr == 0xffffffffu ? htonl(INADDR_ANY) : htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

int new_socket() {
  // Close-on-exec: a RESTART must not hand old sockets to the new process.
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

} // namespace

int mysocket_set_nonblocking(int fd) {
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) < 0) return -errno;
  return 0;
}

int mysocket_listenport(uint32_t addr, uint16_t port, int flags) {
  int fd = new_socket();
  if (fd < 0) return -errno;
  if (flags & MYSOCK_REUSE) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in sa = make_addr(addr, port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 1024) < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    return -e;
  }
  if (flags & MYSOCK_NONBLOCK) mysocket_set_nonblocking(fd);
  return fd;
}

int mysocket_connectip(uint32_t addr, uint16_t port, uint32_t localaddr, int flags) {
  if (addr == 0xffffffffu || port == 0) return -EINVAL;
  int fd = new_socket();
  if (fd < 0) return -errno;
  int on = 1;
  if (flags & MYSOCK_REUSE) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (flags & MYSOCK_KEEPALIVE) setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (localaddr != 0xffffffffu) {
    // Port 0 leaves the choice of local port to the kernel.
    sockaddr_in la = make_addr(localaddr, 0);
    (void)bind(fd, reinterpret_cast<sockaddr *>(&la), sizeof la);
  }
  // Must come before connect, which would otherwise block until the handshake ends; in this mode
  // it reports EINPROGRESS, accepted below as success.
  if (flags & MYSOCK_NONBLOCK) {
    int r = mysocket_set_nonblocking(fd);
    if (r < 0) {
      close(fd);
      return r;
    }
  }
  sockaddr_in sa = make_addr(addr, port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}
