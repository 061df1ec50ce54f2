// The descriptor table (Fds) and poll lists. A poll list is kept in the
// layout poll(2) takes; removal swaps the last entry into the hole.
#pragma once

#include <cstdint>
#include <poll.h>

struct Fdlist;

enum ConnType : int32_t {
  CONN_CLIENT = 1,
  CONN_AUTH = 2,
  CONN_LISTENER = 4,
  CONN_RESOLVER = 8,
  CONN_REJECTHOLD = 16,
};

struct FdlistInfo {
  int32_t fd;
  Fdlist *fdlist;
  int32_t index; // position in fdlist, -1 when registered without events
};

struct Connection {
  FdlistInfo fdlistinfo;
  int32_t conn_type;
  int32_t conn_lastactive;
  void *conn_owner;
};

struct Fdlist {
  struct pollfd *fl_items;
  int32_t fl_capacity;
  int32_t fl_count;
};

// Event sets taken and returned by the functions below.
enum : int { FDEV_READ = 1, FDEV_WRITE = 2 };

extern Connection **Fds;
extern int Fds_size;
extern Fdlist *Fdlist_main;
extern int Fdlist_num;
extern Fdlist *Fdlist_prio;      // array of Fdlist_num lists
extern int32_t *Fdlist_lastpoll; // their last-poll times

// Sentalong (one delivery marker per descriptor number, grown together with
// Fds) belongs to the delivery module.
#include "send.h"

// Append an entry; its index, -22 (bad args), -12 (no memory).
int fdlist_add_fd(Fdlist *fl, int fd, int events);
// Remove entry index; new count. *moved = descriptor now at index or -1.
int fdlist_del_fd(Fdlist *fl, int index, int *moved);
// Add/remove events; new requested-events set (1 read, 2 write).
int fdlist_add_event(Fdlist *fl, int index, int events);
int fdlist_del_event(Fdlist *fl, int index, int events);
// Replace events (must be non-empty); new set or -22.
int fdlist_set_events(Fdlist *fl, int index, int events);
// Requested events as a set, or -22.
int fdlist_get_events(Fdlist *fl, int index);

// Register fd in list (null = Fdlist_main); index, 0 for no events, or <0.
int ircd_open_fd(int fd, int events, Connection *conn, Fdlist *list);
// Close and unregister; 0 or -22.
int ircd_close_fd(Connection *conn);
// Unregister without closing (the descriptor is handed elsewhere); 0 or -22.
int ircd_forget_fd(Connection *conn);
// Move conn to another list with the same events (plus extra); index or <0.
int ircd_move_fd(Connection *conn, Fdlist *target, int extra_events);
// Add/remove interest for a registered connection; no-op when unlisted.
void ircd_want_write(Connection *conn, bool on);

struct Client;
// Close whatever the connection serves (client, ident request, reject hold).
int conn_del(Client *source, Connection *conn, const char *reason);
