// Reject holds: a connection refused by the per-address throttle can be kept
// open and silent for REJECT_HOLD seconds instead of being closed at once,
// so a flooding client does not reconnect immediately. The server reads and
// discards what a held peer sends and never writes to it. Holds are not
// clients: no Client record, not on Locals.
// Uses fdlist, list, mysocket, struct and support.
#pragma once

#include <cstdint>
#include <type_traits>

struct Client;
struct Connection;

struct RejectHold {
  Connection *rh_connptr; // owned; of the reject-hold kind, registered for reading
  int64_t rh_since;       // when the hold began
  uint32_t rh_addr;       // peer address, host order
  uint16_t rh_port;       // peer port, host order
  RejectHold *rh_prev, *rh_next; // Rejectholds
};
static_assert(std::is_trivially_copyable_v<RejectHold>,
              "reject holds are handed from one library build to the next");

// Every hold, newest first (crosses a library reload).
extern RejectHold *Rejectholds;

void add_rejecthold_to_rhlist(RejectHold **head, RejectHold *rh);
void del_rejecthold_from_rhlist(RejectHold **head, RejectHold *rh);

// Hold an accepted socket whose peer address (host order) was refused:
// non-blocking mode, the hold and its Connection, read interest, front of
// Rejectholds. 0; -ENOMEM; or the negative error of the failing socket call.
// On failure nothing is kept and the caller closes the socket.
int client_add_rejecthold(int fd, uint32_t addr);

// Close the held socket, take the hold off Rejectholds, clear the
// connection's owner and free both records. 0, -EINVAL for null.
int rejecthold_del(RejectHold *rh);

// The periodic expiry: with hold_seconds > 0, keep the holds that began less
// than hold_seconds ago and release the rest; with hold_seconds <= 0
// release every hold. Returns the number released.
int rejecthold_expire(int hold_seconds);
