#include "fdlist.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

#include "support.h"
#include "tls.h"

Connection **Fds;
int Fds_size;
Fdlist *Fdlist_main;
int Fdlist_num;
Fdlist *Fdlist_prio;
int32_t *Fdlist_lastpoll;
uint32_t *Sentalong;
int Sentalong_size;
uint32_t *Sentalong_end;
uint32_t Sentalong_marker;

namespace {

// ---- epoll sets: one per list of Fdlist_main and the priority lists ----

constexpr int SETS = 101; // Fdlist_main, then up to 100 priority lists
int Set_fd[SETS];         // epoll descriptor + 1; 0 while the set is not made

// What a set knows of a descriptor number, kept beside Fds because a bare
// list entry may have no Connection.
struct Watch {
  uint32_t gen;  // bumped at each registration: tells a batch's stale events apart
  int32_t index; // the entry's position in its list
  int16_t set;   // the set it is registered in, -1 for none
  uint8_t mask;  // events registered there (FDEV_ bits)
  uint8_t dirty; // on the Dirty list
};
Watch *Watches;
int Watches_size;
int *Dirty; // descriptors whose entry may ask for other events than registered
int Dirty_count;
int Dirty_cap;
long Set_calls;

int set_of(const Fdlist *fl) {
  if (!fl) return -1;
  if (fl == Fdlist_main) return 0;
  auto p = reinterpret_cast<uintptr_t>(fl), base = reinterpret_cast<uintptr_t>(Fdlist_prio);
  if (!Fdlist_prio || p < base || Fdlist_num <= 0 || Fdlist_num >= SETS) return -1;
  uintptr_t i = (p - base) / sizeof(Fdlist);
  if (i >= static_cast<uintptr_t>(Fdlist_num) || (p - base) % sizeof(Fdlist)) return -1;
  return 1 + static_cast<int>(i);
}

Fdlist *list_of(int set) { return set == 0 ? Fdlist_main : &Fdlist_prio[set - 1]; }

uint32_t to_epoll(int events) {
  uint32_t e = 0;
  if (events & FDEV_READ) e |= EPOLLIN;
  if (events & FDEV_WRITE) e |= EPOLLOUT;
  return e;
}

bool watch_room(int fd) {
  if (fd < Watches_size) return true;
  int size = fd + 1024;
  auto *w = static_cast<Watch *>(support_realloc(Watches, sizeof(Watch) * static_cast<size_t>(size)));
  if (!w) return false;
  for (int i = Watches_size; i < size; i++) w[i] = Watch{0, -1, -1, 0, 0};
  Watches = w;
  Watches_size = size;
  return true;
}

int set_ctl(int set, int op, int fd, int events) {
  epoll_event ev{};
  ev.events = to_epoll(events);
  ev.data.u64 = static_cast<uint64_t>(Watches[fd].gen) << 32 | static_cast<uint32_t>(fd);
  Set_calls++;
  return epoll_ctl(Set_fd[set] - 1, op, fd, &ev);
}

void mark_dirty(int fd) {
  Watch &w = Watches[fd];
  if (w.dirty) return;
  if (Dirty_count == Dirty_cap) {
    int cap = Dirty_cap ? Dirty_cap * 2 : 256;
    auto *d = static_cast<int *>(support_realloc(Dirty, sizeof(int) * static_cast<size_t>(cap)));
    if (!d) {
      // No room to defer: write the change now.
      Fdlist *fl = list_of(w.set);
      int want = 0;
      if (w.index >= 0 && w.index < fl->fl_count && fl->fl_items[w.index].fd == fd) {
        short e = fl->fl_items[w.index].events;
        want = ((e & POLLIN) ? FDEV_READ : 0) | ((e & POLLOUT) ? FDEV_WRITE : 0);
      }
      if (set_ctl(w.set, EPOLL_CTL_MOD, fd, want) == 0) w.mask = static_cast<uint8_t>(want);
      return;
    }
    Dirty = d;
    Dirty_cap = cap;
  }
  Dirty[Dirty_count++] = fd;
  w.dirty = 1;
}

// Registers a descriptor of list `set` (whose set exists). Write interest
// waits for the next fdlist_sync when read interest is there too, so that
// a queue can be written before the set is asked to watch for room.
// 0, or -12 when the kernel is out of room; a descriptor the set cannot
// watch (not a socket, already closed) stays listed but is never ready.
int watch_add(int set, int fd, int index, int events) {
  if (!watch_room(fd)) return -ENOMEM;
  Watch &w = Watches[fd];
  if (w.set >= 0 && w.set != set && Set_fd[w.set]) {
    set_ctl(w.set, EPOLL_CTL_DEL, fd, 0);
  }
  int mask = (events & FDEV_READ) ? FDEV_READ : events;
  w.gen++;
  w.index = index;
  int r = set_ctl(set, EPOLL_CTL_ADD, fd, mask);
  if (r < 0 && errno == EEXIST) r = set_ctl(set, EPOLL_CTL_MOD, fd, mask);
  if (r < 0) {
    w.set = -1;
    w.mask = 0;
    return (errno == ENOMEM || errno == ENOSPC) ? -ENOMEM : 0;
  }
  w.set = static_cast<int16_t>(set);
  w.mask = static_cast<uint8_t>(mask);
  if (mask != events) mark_dirty(fd);
  return 0;
}

void watch_del(int set, int fd) {
  if (set < 0 || fd < 0 || fd >= Watches_size || Watches[fd].set != set) return;
  if (Set_fd[set]) set_ctl(set, EPOLL_CTL_DEL, fd, 0);
  Watches[fd].set = -1;
  Watches[fd].mask = 0;
}

void set_close(int set) {
  if (!Set_fd[set]) return;
  close(Set_fd[set] - 1);
  Set_fd[set] = 0;
  for (int fd = 0; fd < Watches_size; fd++)
    if (Watches[fd].set == set) {
      Watches[fd].set = -1;
      Watches[fd].mask = 0;
    }
}

// Makes the set of list `set` when it is missing and registers every entry.
bool set_make(int set) {
  if (Set_fd[set]) return true;
  int e = epoll_create1(EPOLL_CLOEXEC);
  if (e < 0) return false;
  Set_fd[set] = e + 1;
  Fdlist *fl = list_of(set);
  for (int i = 0; i < fl->fl_count; i++) {
    short pe = fl->fl_items[i].events;
    int events = ((pe & POLLIN) ? FDEV_READ : 0) | ((pe & POLLOUT) ? FDEV_WRITE : 0);
    if (watch_add(set, fl->fl_items[i].fd, i, events) < 0) {
      set_close(set);
      return false;
    }
  }
  return true;
}

// The entry's requested events when fd is registered in its list's set, else -1.
int watch_wanted(int fd) {
  const Watch &w = Watches[fd];
  if (w.set < 0) return -1;
  Fdlist *fl = list_of(w.set);
  if (w.index < 0 || w.index >= fl->fl_count || fl->fl_items[w.index].fd != fd) return -1;
  short e = fl->fl_items[w.index].events;
  return ((e & POLLIN) ? FDEV_READ : 0) | ((e & POLLOUT) ? FDEV_WRITE : 0);
}

// After an entry's events changed: queue the set's change when it differs.
void note_events(Fdlist *fl, int index) {
  int set = set_of(fl);
  if (set < 0 || !Set_fd[set]) return;
  int fd = fl->fl_items[index].fd;
  if (fd >= Watches_size || Watches[fd].set != set) return;
  if (watch_wanted(fd) != Watches[fd].mask) mark_dirty(fd);
}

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
  int set = set_of(fl);
  if (set >= 0) {
    if (Set_fd[set]) {
      if (watch_add(set, fd, i, events) < 0) {
        fl->fl_count--;
        return -ENOMEM;
      }
    } else {
      set_make(set); // registers this entry with the others; poll(2) serves the list without
    }
  }
  return i;
}

int fdlist_del_fd(Fdlist *fl, int index, int *moved) {
  if (moved) *moved = -1;
  if (!valid_index(fl, index)) return -EINVAL;
  int set = set_of(fl);
  watch_del(set, fl->fl_items[index].fd);
  fl->fl_count--;
  if (fl->fl_count == 0 || index == fl->fl_count) return fl->fl_count;
  fl->fl_items[index] = fl->fl_items[fl->fl_count];
  int fd = fl->fl_items[index].fd;
  if (moved) *moved = fd;
  if (set >= 0 && fd < Watches_size && Watches[fd].set == set) Watches[fd].index = index;
  return fl->fl_count;
}

int fdlist_add_event(Fdlist *fl, int index, int events) {
  if (!valid_index(fl, index)) return -EINVAL;
  short e = fl->fl_items[index].events;
  // Asked for once per queued line: no change is the common case.
  if ((e | to_poll(events)) != e) {
    fl->fl_items[index].events = static_cast<short>(e | to_poll(events));
    note_events(fl, index);
  }
  return from_poll(fl->fl_items[index].events);
}

int fdlist_del_event(Fdlist *fl, int index, int events) {
  if (!valid_index(fl, index)) return -EINVAL;
  short e = fl->fl_items[index].events;
  if ((e & ~to_poll(events)) != e) {
    fl->fl_items[index].events = static_cast<short>(e & ~to_poll(events));
    note_events(fl, index);
  }
  return from_poll(fl->fl_items[index].events);
}

int fdlist_set_events(Fdlist *fl, int index, int events) {
  if (!valid_index(fl, index) || !(events & (FDEV_READ | FDEV_WRITE))) return -EINVAL;
  fl->fl_items[index].events = to_poll(events);
  note_events(fl, index);
  return from_poll(fl->fl_items[index].events);
}

int fdlist_get_events(Fdlist *fl, int index) {
  if (!valid_index(fl, index)) return -EINVAL;
  return from_poll(fl->fl_items[index].events);
}

Connection *conn_new(ConnType type, void *owner, int fd) {
  Connection *conn = support_new<Connection>();
  if (!conn) return nullptr;
  conn->conn_type = type;
  conn->conn_owner = owner;
  conn->fdlistinfo.fd = fd;
  conn->fdlistinfo.index = -1;
  return conn;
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
  tls_forget(fd); // before the close: the number may be reused at once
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

void fdlist_sync(void (*before_write)(Connection *conn)) {
  // Entries appended while the list is worked through (a flush that
  // removes a client queues lines to others) are taken in the same pass.
  for (int i = 0; i < Dirty_count; i++) {
    int fd = Dirty[i];
    if (fd < 0 || fd >= Watches_size) continue;
    Watches[fd].dirty = 0;
    int want = watch_wanted(fd);
    if (want < 0) continue;
    if ((want & FDEV_WRITE) && !(Watches[fd].mask & FDEV_WRITE) && before_write) {
      Connection *conn = fd < Fds_size ? Fds[fd] : nullptr;
      if (conn && conn->fdlistinfo.fd == fd) {
        before_write(conn);
        if (fd >= Watches_size || Watches[fd].dirty) continue; // queued again: later in this pass
        want = watch_wanted(fd);
        if (want < 0) continue;
      }
    }
    Watch &w = Watches[fd];
    if (want == w.mask) continue;
    if (set_ctl(w.set, EPOLL_CTL_MOD, fd, want) == 0) w.mask = static_cast<uint8_t>(want);
  }
  Dirty_count = 0;
}

bool fdlist_has_set(Fdlist *fl) {
  int set = set_of(fl);
  return set >= 0 && set_make(set);
}

int fdlist_wait(Fdlist *fl, struct epoll_event *events, int max, int timeout_ms) {
  int set = set_of(fl);
  if (set < 0 || !Set_fd[set]) return -EOPNOTSUPP;
  int n = epoll_wait(Set_fd[set] - 1, events, max, timeout_ms);
  return n < 0 ? -errno : n;
}

Connection *fdlist_event(Fdlist *fl, const struct epoll_event *event, short *revents) {
  int set = set_of(fl);
  auto fd = static_cast<int>(static_cast<uint32_t>(event->data.u64));
  auto gen = static_cast<uint32_t>(event->data.u64 >> 32);
  if (set < 0 || fd < 0 || fd >= Watches_size) return nullptr;
  const Watch &w = Watches[fd];
  // A registration made after the batch was taken (the descriptor was
  // closed and its number reused, or it changed lists) has another gen.
  if (w.gen != gen || w.set != set) return nullptr;
  int want = watch_wanted(fd);
  if (want < 0 || fd >= Fds_size || !Fds[fd]) return nullptr;
  short rev = 0;
  if ((event->events & EPOLLIN) && (want & FDEV_READ)) rev |= POLLIN;
  if ((event->events & EPOLLOUT) && (want & FDEV_WRITE)) rev |= POLLOUT;
  if (event->events & EPOLLERR) rev |= POLLERR;
  if (event->events & EPOLLHUP) rev |= POLLHUP;
  if (event->events & EPOLLPRI) rev |= POLLPRI;
  if ((event->events & (EPOLLIN | EPOLLOUT)) & ~to_epoll(want)) mark_dirty(fd);
  *revents = rev;
  return rev ? Fds[fd] : nullptr;
}

void fdlist_sets_release() {
  for (int set = 0; set < SETS; set++)
    if (Set_fd[set]) close(Set_fd[set] - 1);
  memset(Set_fd, 0, sizeof Set_fd);
  support_free(Watches);
  support_free(Dirty);
  Watches = nullptr;
  Dirty = nullptr;
  Watches_size = Dirty_count = Dirty_cap = 0;
}

int fdlist_sets_rebuild() {
  int count = 0;
  for (int set = 0; set < SETS && (set == 0 || set <= Fdlist_num); set++) {
    Fdlist *fl = set == 0 ? Fdlist_main : (Fdlist_prio ? &Fdlist_prio[set - 1] : nullptr);
    if (!fl || fl->fl_count == 0) continue;
    if (!set_make(set)) return -errno;
    count += fl->fl_count;
  }
  return count;
}

long fdlist_set_calls() { return Set_calls; }
