// Keeps a fuzz target inside its sandbox, whatever its input names (log
// files, listeners, nameservers, links): every IPv4 bind goes to 127.0.0.1
// with a port of the kernel's choosing (no port of a running test or server
// is ever taken); connections and datagrams go only to the loopback ports
// the target allowed (its own listener or nameserver): any other connect is
// refused, any other datagram dropped as if sent; files are opened for writing only below the working
// directory (relative paths without ".."), besides /dev/null and /dev/zero.
// Include it in exactly one file of a target: it replaces the C library's
// functions.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sandbox {

// Loopback ports the target itself listens on; nothing else is reached.
inline int allowed[4];
inline void allow_port(int port) {
  for (int &p : allowed)
    if (p == port || !p) {
      p = port;
      return;
    }
}

inline bool outside(const sockaddr *a, socklen_t len) {
  if (!a || a->sa_family != AF_INET || len < sizeof(sockaddr_in)) return false;
  auto *in = reinterpret_cast<const sockaddr_in *>(a);
  if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) return true;
  for (int p : allowed)
    if (p && p == ntohs(in->sin_port)) return false;
  return true;
}

inline bool may_write(const char *path, int flags) {
  if (!(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND))) return true;
  if (!path) return false;
  if (!strcmp(path, "/dev/null") || !strcmp(path, "/dev/zero")) return true;
  return path[0] != '/' && !strstr(path, "..");
}

// An open call of the target: the mode argument is there only when the
// flags create a file.
inline int open_checked(int dirfd, const char *path, int flags, va_list ap) {
  if (!may_write(path, flags)) {
    errno = EACCES;
    return -1;
  }
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

} // namespace sandbox

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = sandbox::open_checked(dirfd, path, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = sandbox::open_checked(AT_FDCWD, path, flags, ap);
  va_end(ap);
  return fd;
}

// The same call as open on this platform.
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));

extern "C" int bind(int fd, const sockaddr *a, socklen_t len) {
  if (a && a->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in local;
    memcpy(&local, a, sizeof local);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = 0;
    return static_cast<int>(syscall(SYS_bind, fd, &local, sizeof local));
  }
  return static_cast<int>(syscall(SYS_bind, fd, a, len));
}

extern "C" int connect(int fd, const sockaddr *a, socklen_t len) {
  if (sandbox::outside(a, len)) {
    errno = ECONNREFUSED;
    return -1;
  }
  return static_cast<int>(syscall(SYS_connect, fd, a, len));
}

extern "C" ssize_t sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *a,
                          socklen_t len) {
  if (sandbox::outside(a, len)) return static_cast<ssize_t>(n);
  return syscall(SYS_sendto, fd, buf, n, flags, a, len);
}

extern "C" ssize_t sendmsg(int fd, const msghdr *m, int flags) {
  if (m && sandbox::outside(static_cast<const sockaddr *>(m->msg_name), m->msg_namelen)) {
    size_t n = 0;
    for (size_t i = 0; i < m->msg_iovlen; i++) n += m->msg_iov[i].iov_len;
    return static_cast<ssize_t>(n);
  }
  return syscall(SYS_sendmsg, fd, m, flags);
}
