#include "misc/io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "access.h"
#include "cidr.h"
#include "conf/conf.h"
#include "fdlist.h"
#include "iphash.h"
#include "process.h"
#include "rejecthold.h"
#include "misc/accept.h"
#include "misc/exit.h"
#include "misc/ident.h"
#include "misc/parse.h"
#include "res.h"
#include "send.h"
#include "tls.h"
#include "vars.h"

namespace {

struct pollfd *Scratch; // copy of a list without an epoll set, for poll(2)
int Scratch_size;
// Events of one wait; more ready descriptors than this are left to the
// next wait, which returns at once.
constexpr int EVENTS_MAX = 1024;
struct epoll_event *Events;
// Connections one listener event accepts at most: a burst of connections
// does not pay a turn each, and a flood of them does not stall the turn.
constexpr int ACCEPT_BURST = 64;
char Readbuf[65536];

void count_in(Client *c, int n) {
  c->c_recvbytes += n;
  c->c_recvkbytes += c->c_recvbytes / 1024;
  c->c_recvbytes %= 1024;
  if (IsUser(c))
    Globalinfo->bytes_in_users += n;
  else if (IsServer(c))
    Globalinfo->bytes_in_servers += n;
}

void read_reason(char *buf, size_t size, ssize_t n, int err);
bool tls_read_rest(Connection *conn, Client *c);
bool tls_after_input(Client *c);

// n bytes of Readbuf into a client's receive queue, counted; false when the
// queue refused them and the connection is gone.
bool queue_input(Connection *conn, Client *c, ssize_t n) {
  if (queue_data_add(&c->c_recvq, Readbuf, static_cast<int>(n)) < 0) {
    conn_del(meptr, conn, "Couldn't add to RecvQ");
    return false;
  }
  count_in(c, static_cast<int>(n));
  return true;
}

// Accepts one connection; false when none was there (or none could be
// taken). `first`: the first try of a listener event.
bool accept_one(Connection *conn, bool first) {
  auto *l = static_cast<Listener *>(conn->conn_owner);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(conn->fdlistinfo.fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors (or buffers): the connection stays queued and the
    // next poll reports it at once, which would spin the loop. Stop asking
    // until a second has passed; conn_lastactive is the time of this try.
    // Later in a burst the descriptors may be held by the ident lookups
    // of those just accepted, which end soon: the next turn tries again.
    if (first && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
      l->l_flags |= LISTENER_PAUSED;
      fdlist_del_event(conn->fdlistinfo.fdlist, conn->fdlistinfo.index, FDEV_READ);
    }
    return false;
  }
  l->l_lastaccept = static_cast<int32_t>(Now);
  uint32_t addr = ntohl(peer.sin_addr.s_addr);
  if (iphash_handle_accept(addr)) {
    if (vars_int(V_REJECT_HOLD) <= 0 || client_add_rejecthold(fd, addr) < 0) close(fd);
    return true;
  }
  char ipstr[CIDR_TEXTSIZE];
  cidr_ip2text(addr, ipstr);
  if (access_match_ipaddr(&_ircd_conf.conf_deny, nullptr, ipstr, addr, 0, nullptr) == 0) {
    close(fd);
    return true;
  }
  // A TLS port: the session starts with the connection; the handshake runs
  // on its first input, and nothing is sent before it is done.
  if ((l->l_flags & LISTENER_TLS) && tls_accept(fd) < 0) {
    close(fd);
    return true;
  }
  if (client_add_local(l, fd, &peer) < 0) {
    tls_forget(fd);
    close(fd);
  }
  return true;
}

void handle_accept(Connection *conn) {
  for (int i = 0; i < ACCEPT_BURST && accept_one(conn, i == 0); i++) {
  }
}

// After input on a TLS connection: output that waited for the handshake
// (or for the peer's records) goes out now, and a read that needs the
// socket to drain asks for writability. False when the connection is gone.
bool tls_after_input(Client *c) {
  Connection *conn = c->c_connptr;
  if (!conn) return false;
  int fd = conn->fdlistinfo.fd;
  uint32_t f = tls_flags(fd);
  if (f & TLS_READ_WANTS_WRITE) ircd_want_write(conn, true);
  // Output held for the handshake (or for the peer's records) is tried
  // again now; what still does not go waits for room or the next input.
  if (c->c_sendq.q_length > 0 && !(f & TLS_READ_WANTS_WRITE)) {
    char err[128];
    if (client_queue_flush(c, err) < 0) {
      conn_del(meptr, conn, err);
      return false;
    }
    if (c->c_sendq.q_length > 0 && tls_write_waits_for_socket(fd)) ircd_want_write(conn, true);
  }
  return true;
}

// The rest of a TLS client's input: one socket read can bring several
// records, and what the session holds decrypted never shows in a poll.
// False when the connection is gone.
bool tls_read_rest(Connection *conn, Client *c) {
  int fd = conn->fdlistinfo.fd;
  for (;;) {
    ssize_t n = tls_read(fd, Readbuf, sizeof Readbuf - 1);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      // The end comes after what arrived before it.
      if (client_input_ready(c) < 0) return false;
      char reason[128];
      read_reason(reason, sizeof reason, n, n < 0 ? errno : 0);
      conn_del(meptr, conn, reason);
      return false;
    }
    if (!queue_input(conn, c, n)) return false;
    if (client_recvq_over_limit(c)) return true; // client_input_ready drops it
  }
}

// Read error text for a failed or finished read.
void read_reason(char *buf, size_t size, ssize_t n, int err) {
  if (n == 0)
    snprintf(buf, size, "EOF of client");
  else
    snprintf(buf, size, "Read error %i: %s", err, err ? strerror(err) : "Undefined error");
}

// Input on anything but a listener or the resolver. False when the
// entry's output must not be handled in this pass.
bool handle_input(Connection *conn) {
  bool tls = conn->conn_type == CONN_CLIENT && tls_active(conn->fdlistinfo.fd);
  ssize_t n = tls ? tls_read(conn->fdlistinfo.fd, Readbuf, sizeof Readbuf - 1)
                  : read(conn->fdlistinfo.fd, Readbuf, sizeof Readbuf - 1);
  if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK)) {
    // A TLS handshake step or a partial record: no data, but output that
    // waits for the handshake may be due now.
    if (tls) tls_after_input(static_cast<Client *>(conn->conn_owner));
    return false;
  }
  if (n <= 0) {
    char reason[128];
    read_reason(reason, sizeof reason, n, n < 0 ? errno : 0);
    if (tls && tls_refusal(conn->fdlistinfo.fd))
      support_strncpy(reason, tls_refusal(conn->fdlistinfo.fd), sizeof reason);
    if (conn->conn_type == CONN_AUTH) {
      Client *c = ident_handle_eof(static_cast<AuthRequest *>(conn->conn_owner));
      if (c) client_input_ready(c);
      return false;
    }
    conn_del(meptr, conn, reason);
    return false;
  }
  Readbuf[n] = '\0';
  switch (conn->conn_type) {
  case CONN_REJECTHOLD:
    return true;
  case CONN_AUTH: {
    Client *c =
        ident_handle_read(static_cast<AuthRequest *>(conn->conn_owner), Readbuf, static_cast<int>(n));
    if (c) client_input_ready(c);
    return false;
  }
  case CONN_CLIENT: {
    auto *c = static_cast<Client *>(conn->conn_owner);
    c->c_lastrecv = static_cast<int32_t>(Now);
    if (!queue_input(conn, c, n)) return false;
    if (tls && !tls_read_rest(conn, c)) return false;
    if (client_input_ready(c) < 0) return false;
    return !tls || tls_after_input(c);
  }
  default:
    return true;
  }
}

void handle_output(Connection *conn) {
  if (conn->conn_type == CONN_AUTH) {
    Client *c = ident_handle_write(static_cast<AuthRequest *>(conn->conn_owner));
    if (c) client_input_ready(c);
    return;
  }
  if (conn->conn_type != CONN_CLIENT) return;
  auto *c = static_cast<Client *>(conn->conn_owner);
  if (tls_flags(conn->fdlistinfo.fd) & TLS_READ_WANTS_WRITE) {
    // A TLS read waited for the socket to drain: read again first.
    if (!handle_input(conn)) return;
    if (c->c_sendq.q_length == 0) ircd_want_write(conn, false);
  }
  if (c->c_flags & FLAGS_CONNECTING) {
    c->c_flags &= ~FLAGS_CONNECTING;
    if (c->c_sendq.q_length == 0) ircd_want_write(conn, false);
  }
  if (c->c_maxsendq != -1 && c->c_sendq.q_length > c->c_maxsendq) {
    char reason[96];
    snprintf(reason, sizeof reason, "Max SendQ Exceeded: %i > %i", c->c_sendq.q_length,
             c->c_maxsendq);
    conn_del(meptr, conn, reason);
    return;
  }
  char err[128];
  if (client_queue_flush(c, err) < 0) conn_del(meptr, conn, err);
}

} // namespace

void io_resume_listeners() {
  for (Listener *l = _ircd_conf.conf_listeners; l; l = l->l_next) {
    if (!(l->l_flags & LISTENER_PAUSED)) continue;
    Connection *conn = l->l_connptr;
    if (conn && Now < static_cast<int64_t>(conn->conn_lastactive) + 1) continue;
    l->l_flags &= ~LISTENER_PAUSED;
    if (conn) fdlist_add_event(conn->fdlistinfo.fdlist, conn->fdlistinfo.index, FDEV_READ);
  }
}

void io_release_scratch() {
  support_free(Scratch);
  Scratch = nullptr;
  Scratch_size = 0;
  support_free(Events);
  Events = nullptr;
}


namespace {

// One descriptor's events, from either kind of wait.
void dispatch(Connection *conn, short rev) {
  int fd = conn->fdlistinfo.fd;
  conn->conn_lastactive = static_cast<int32_t>(Now);
  if (conn->conn_type == CONN_RESOLVER) {
    ircdres_get_answer(static_cast<ResState *>(conn->conn_owner));
    return;
  }
  if (conn->conn_type == CONN_LISTENER) {
    if (rev & (POLLIN | POLLERR | POLLHUP)) handle_accept(conn);
    return;
  }
  bool alive = true;
  if (rev & ~(POLLIN | POLLOUT)) rev |= POLLIN;
  if (rev & POLLIN) alive = handle_input(conn);
  if (!(rev & POLLOUT)) return;
  // Skip output when the read was refused or the connection went away.
  if (!alive) return;
  if (fd < Fds_size && Fds[fd] == conn) handle_output(conn);
}

// A queue about to make its connection ask for room is written first:
// mostly the socket takes it all and the epoll set is never touched.
void flush_before_wait(Connection *conn) {
  if (conn->conn_type != CONN_CLIENT) return;
  auto *c = static_cast<Client *>(conn->conn_owner);
  if (c->c_flags & FLAGS_CONNECTING) return;
  handle_output(conn);
}

// A list without an epoll set: a copy of it goes to poll(2).
int poll_copy(Fdlist *list, int wait_seconds) {
  if (list->fl_count > Scratch_size) {
    int size = list->fl_count + 64;
    auto *s = static_cast<struct pollfd *>(
        support_realloc(Scratch, sizeof(struct pollfd) * static_cast<size_t>(size)));
    if (!s) return -ENOMEM;
    Scratch = s;
    Scratch_size = size;
  }
  int count = list->fl_count;
  memcpy(Scratch, list->fl_items, sizeof(struct pollfd) * static_cast<size_t>(count));
  int ready = poll(Scratch, static_cast<nfds_t>(count), wait_seconds * 1000);
  ircd_update_now();
  if (ready <= 0) return ready < 0 ? -errno : 0;
  for (int i = 0; i < count && ready > 0; i++) {
    short rev = Scratch[i].revents;
    if (!rev) continue;
    ready--;
    int fd = Scratch[i].fd;
    if (fd < 0 || fd >= Fds_size || !Fds[fd]) continue;
    dispatch(Fds[fd], rev);
  }
  return 0;
}

} // namespace

int poll_fdlist(Fdlist *list, int wait_seconds) {
  if (!list) return 0;
  fdlist_sync(flush_before_wait);
  if (list->fl_count == 0) return 0;
  if (!fdlist_has_set(list)) return poll_copy(list, wait_seconds);
  if (!Events) {
    Events = static_cast<struct epoll_event *>(
        support_malloc(sizeof(struct epoll_event) * EVENTS_MAX));
    if (!Events) return -ENOMEM;
  }
  int ready = fdlist_wait(list, Events, EVENTS_MAX, wait_seconds * 1000);
  ircd_update_now();
  if (ready <= 0) return ready;
  // Listeners last: descriptors this batch frees (connections closed,
  // ident lookups ended) are there for the connections they accept.
  bool listeners = false;
  for (int i = 0; i < ready; i++) {
    short rev = 0;
    Connection *conn = fdlist_event(list, &Events[i], &rev);
    if (!conn) continue;
    if (conn->conn_type == CONN_LISTENER)
      listeners = true;
    else
      dispatch(conn, rev);
  }
  for (int i = 0; listeners && i < ready; i++) {
    short rev = 0;
    Connection *conn = fdlist_event(list, &Events[i], &rev);
    if (conn && conn->conn_type == CONN_LISTENER) dispatch(conn, rev);
  }
  return 0;
}
