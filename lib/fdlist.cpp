#include "fdlist.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "support.h"

Connection **Fds;
int Fds_size;
Fdlist *Fdlist_main;
int Fdlist_num;
Fdlist *Fdlist_prio;
int32_t *Fdlist_lastpoll;

namespace {

bool valid_index(const Fdlist *fl, int index) {
  return fl && index >= 0 && index < fl->fl_count;
}

short to_poll(int events) {
  short e = 0;
  if (events & FDEV_READ) e |= POLLIN;
  if (events & FDEV_WRITE) e |= POLLOUT;
  return e;
}

int from_poll(short e) {
  int r = 0;
  if (e & POLLIN) r |= FDEV_READ;
  if (e & POLLOUT) r |= FDEV_WRITE;
  return r;
}

// Removes conn's entry from its list and tells the moved neighbour its index.
void unlist(Connection *conn) {
  Fdlist *fl = conn->fdlistinfo.fdlist;
  int index = conn->fdlistinfo.index;
  if (!fl || index < 0) return;
  int moved = -1;
  fdlist_del_fd(fl, index, &moved);
  if (moved >= 0 && moved < Fds_size && Fds[moved]) Fds[moved]->fdlistinfo.index = index;
  conn->fdlistinfo.index = -1;
}

} // namespace

int fdlist_add_fd(Fdlist *fl, int fd, int events) {
  if (!fl || fd < 0 || !(events & (FDEV_READ | FDEV_WRITE))) return -EINVAL;
  if (fl->fl_count == fl->fl_capacity) {
    int cap = fl->fl_capacity + 16;
    auto *items = static_cast<struct pollfd *>(
        support_realloc(fl->fl_items, sizeof(struct pollfd) * static_cast<size_t>(cap)));
    if (!items) return -ENOMEM;
    fl->fl_items = items;
    fl->fl_capacity = cap;
  }
  int i = fl->fl_count++;
  fl->fl_items[i].fd = fd;
  fl->fl_items[i].events = to_poll(events);
  fl->fl_items[i].revents = 0;
  return i;
}

int fdlist_del_fd(Fdlist *fl, int index, int *moved) {
  if (moved) *moved = -1;
  if (!valid_index(fl, index)) return -EINVAL;
  fl->fl_count--;
  if (fl->fl_count == 0 || index == fl->fl_count) return fl->fl_count;
  fl->fl_items[index] = fl->fl_items[fl->fl_count];
  if (moved) *moved = fl->fl_items[index].fd;
  return fl->fl_count;
}

int fdlist_add_event(Fdlist *fl, int index, int events) {
  if (!valid_index(fl, index)) return -EINVAL;
  fl->fl_items[index].events |= to_poll(events);
  return from_poll(fl->fl_items[index].events);
}

int fdlist_del_event(Fdlist *fl, int index, int events) {
  if (!valid_index(fl, index)) return -EINVAL;
  fl->fl_items[index].events &= static_cast<short>(~to_poll(events));
  return from_poll(fl->fl_items[index].events);
}

int fdlist_set_events(Fdlist *fl, int index, int events) {
  if (!valid_index(fl, index) || !(events & (FDEV_READ | FDEV_WRITE))) return -EINVAL;
  fl->fl_items[index].events = to_poll(events);
  return from_poll(fl->fl_items[index].events);
}

int fdlist_get_events(Fdlist *fl, int index) {
  if (!valid_index(fl, index)) return -EINVAL;
  return from_poll(fl->fl_items[index].events);
}

int ircd_open_fd(int fd, int events, Connection *conn, Fdlist *list) {
  if (fd < 0 || !conn) return -EINVAL;
  if (fd >= Fds_size) {
    int size = fd + 1024;
    auto *fds = static_cast<Connection **>(
        support_realloc(Fds, sizeof(Connection *) * static_cast<size_t>(size)));
    if (!fds) return -ENOMEM;
    memset(fds + Fds_size, 0, sizeof(Connection *) * static_cast<size_t>(size - Fds_size));
    Fds = fds;
    Fds_size = size;
  }
  if (fd >= Sentalong_size) {
    int size = fd + 1024;
    auto *s = static_cast<uint32_t *>(
        support_realloc(Sentalong, sizeof(uint32_t) * static_cast<size_t>(size)));
    if (!s) return -ENOMEM;
    memset(s + Sentalong_size, 0, sizeof(uint32_t) * static_cast<size_t>(size - Sentalong_size));
    Sentalong = s;
    Sentalong_size = size;
    Sentalong_end = s + size;
    Sentalong_marker = 0; // the next fan-out clears the whole array
  }
  conn->fdlistinfo.fd = fd;
  Fds[fd] = conn;
  conn->fdlistinfo.fdlist = list ? list : Fdlist_main;
  if (!(events & (FDEV_READ | FDEV_WRITE))) {
    conn->fdlistinfo.index = -1;
    return 0;
  }
  int r = fdlist_add_fd(conn->fdlistinfo.fdlist, fd, events);
  conn->fdlistinfo.index = r;
  return r;
}

int ircd_forget_fd(Connection *conn) {
  if (!conn || conn->fdlistinfo.fd < 0) return -EINVAL;
  int fd = conn->fdlistinfo.fd;
  if (fd < Fds_size && Fds[fd] == conn) Fds[fd] = nullptr;
  unlist(conn);
  return 0;
}

int ircd_close_fd(Connection *conn) {
  if (!conn || conn->fdlistinfo.fd < 0) return -EINVAL;
  int fd = conn->fdlistinfo.fd;
  ircd_forget_fd(conn);
  close(fd);
  return 0;
}

int ircd_move_fd(Connection *conn, Fdlist *target, int extra_events) {
  if (!conn || !target) return -EINVAL;
  Fdlist *fl = conn->fdlistinfo.fdlist;
  int events = extra_events;
  if (fl && conn->fdlistinfo.index >= 0) {
    int e = fdlist_get_events(fl, conn->fdlistinfo.index);
    if (e > 0) events |= e;
  }
  unlist(conn);
  return ircd_open_fd(conn->fdlistinfo.fd, events, conn, target);
}

void ircd_want_write(Connection *conn, bool on) {
  if (!conn || conn->fdlistinfo.index < 0 || !conn->fdlistinfo.fdlist) return;
  if (on)
    fdlist_add_event(conn->fdlistinfo.fdlist, conn->fdlistinfo.index, FDEV_WRITE);
  else
    fdlist_del_event(conn->fdlistinfo.fdlist, conn->fdlistinfo.index, FDEV_WRITE);
}
