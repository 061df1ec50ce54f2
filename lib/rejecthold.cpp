// Reject holds: held refused connections and their expiry.
#include "rejecthold.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fdlist.h"
#include "list.h"
#include "mysocket.h"
#include "struct.h"
#include "support.h"

RejectHold *Rejectholds = nullptr;

void add_rejecthold_to_rhlist(RejectHold **head, RejectHold *rh) {
  ilist_add<RejectHold, &RejectHold::rh_prev, &RejectHold::rh_next>(head, rh);
}

void del_rejecthold_from_rhlist(RejectHold **head, RejectHold *rh) {
  ilist_del<RejectHold, &RejectHold::rh_prev, &RejectHold::rh_next>(head, rh);
  rh->rh_prev = rh->rh_next = nullptr;
}

int client_add_rejecthold(int fd, uint32_t addr) {
  if (fd < 0) return -EINVAL;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // Both socket calls that can fail come before the allocations, so they return with nothing to
  // free.
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) < 0) return -errno;
  int r = mysocket_set_nonblocking(fd);
  if (r < 0) return r;
  auto *rh = support_new<RejectHold>();
  Connection *conn = conn_new(CONN_REJECTHOLD, rh, -1);
  // conn is made with rh before rh is checked, so both are tested together and whichever exists is
  // released.
  if (!rh || !conn) {
    support_free(rh);
    support_free(conn);
    return -ENOMEM;
  }
  conn->conn_lastactive = static_cast<int32_t>(Now);
  r = ircd_open_fd(fd, FDEV_READ, conn, nullptr);
  if (r < 0) {
    // The descriptor stays with the caller, which closes it.
    if (fd < Fds_size && Fds[fd] == conn) Fds[fd] = nullptr;
    support_free(conn);
    support_free(rh);
    return r;
  }
  rh->rh_connptr = conn;
  rh->rh_since = Now;
  rh->rh_addr = addr;
  rh->rh_port = ntohs(peer.sin_port);
  // Linked last, once nothing can fail, so expiry never meets a half-built hold and the error
  // paths need no unlinking.
  add_rejecthold_to_rhlist(&Rejectholds, rh);
  return 0;
}

int rejecthold_del(RejectHold *rh) {
  if (!rh) return -EINVAL;
  Connection *conn = rh->rh_connptr;
  if (conn) {
    // Closing works through the connection, so it has to happen before conn is freed.
    ircd_close_fd(conn);
    conn->conn_owner = nullptr;
    support_free(conn);
    rh->rh_connptr = nullptr;
  }
  del_rejecthold_from_rhlist(&Rejectholds, rh);
  support_free(rh);
  return 0;
}

int rejecthold_expire(int hold_seconds) {
  int released = 0;
  RejectHold *next;
  for (RejectHold *rh = Rejectholds; rh; rh = next) {
    // Read before rejecthold_del frees rh.
    next = rh->rh_next;
    // A hold from time 100 with 30 seconds is kept at 129 and released at 130; zero or a negative
    // value releases every hold at once.
    if (hold_seconds > 0 && Now < rh->rh_since + hold_seconds) continue;
    rejecthold_del(rh);
    released++;
  }
  return released;
}
