// The descriptor table (Fds) and poll lists. A poll list is kept in the
// layout poll(2) takes; removal swaps the last entry into the hole.
// Fdlist_main and the priority lists each keep an epoll set in step with
// their entries: readiness comes from the set, the entries stay what the
// rest of the server reads and changes. Interest changes are written to a
// set lazily (fdlist_sync), registrations and removals at once.
// Uses support.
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

// Delivery markers: one per descriptor number, grown here together with Fds
// and used by the fan-outs of the delivery module (send). A fan-out takes a
// new marker; a connection whose entry equals it has the line. When the
// marker would wrap (or was reset to 0), all entries are cleared and
// counting restarts at 1.
extern uint32_t *Sentalong;
extern int Sentalong_size;
extern uint32_t *Sentalong_end;
extern uint32_t Sentalong_marker;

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

// A new connection record of the given type and owner for descriptor fd
// (-1: none yet, ircd_open_fd sets it), registered nowhere; null when out
// of memory. Freed with support_free once unregistered.
Connection *conn_new(ConnType type, void *owner, int fd);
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

struct epoll_event;
// Apply the interest changes made since the last call to the epoll sets.
// A connection about to gain write interest in its set is first handed to
// before_write (may be null), which may write its queue and drop the
// interest, or remove the connection: a line written at once never
// touches a set.
void fdlist_sync(void (*before_write)(Connection *conn));
// True when fl is watched through an epoll set (Fdlist_main and the
// priority lists); a set that could not be made is tried again here.
bool fdlist_has_set(Fdlist *fl);
// Wait up to timeout_ms for readiness in fl's set; fills at most max
// events. The count, or minus the error (-95 when fl has no set).
int fdlist_wait(Fdlist *fl, struct epoll_event *events, int max, int timeout_ms);
// The connection one event of a batch of fl is for, with *revents the poll
// events it stands for (those the entry asks for, errors and hang-ups
// always). Null when the descriptor left fl, or was closed (and perhaps
// reused), after the batch was taken, or when nothing asked for remains.
Connection *fdlist_event(Fdlist *fl, const struct epoll_event *event, short *revents);
// Close the epoll sets and forget their bookkeeping (before a hand-off;
// the lists stay as they are).
void fdlist_sets_release();
// Make the sets of every non-empty list again from its entries (after a
// takeover). Number of descriptors registered, or minus the error.
int fdlist_sets_rebuild();
// System calls made on the sets so far (registrations, changes, removals).
long fdlist_set_calls();

