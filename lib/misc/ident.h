// Ident lookups: ask port 113 of a new client's host which user owns the
// connection.  Every failure is harmless; the client goes on without a user
// id.  The socket is a Connection of type CONN_AUTH owned by the request.
// Uses fdlist, match, mysocket, queue, send, struct, support and vars.
#pragma once

#include <cstdint>

#include "queue.h"
#include "struct.h"

constexpr uint16_t IDENT_PORT = 113;
constexpr int IDENT_TIMEOUT = 10;   // seconds
constexpr int IDENT_QUEUESIZE = 1024;
constexpr int IDENT_MAXLEN = 29;    // characters kept of a user id

struct AuthRequest {
  Connection *auth_conn;
  Client *auth_client; // null once detached
  Queue auth_queue;    // reply bytes received so far
  int32_t auth_started;
  AuthRequest *auth_prev, *auth_next;
};
static_assert(sizeof(void *) != 8 || sizeof(AuthRequest) == 72, "AuthRequest layout changed");

// Pending ident requests.
extern AuthRequest *Auths;

void add_auth_to_alist(AuthRequest **head, AuthRequest *auth);
void del_auth_from_alist(AuthRequest **head, AuthRequest *auth);

// Start the lookup for a new local client (after its DNS lookups were
// started): connect from c_localip to port 113 of c_ipaddr, register the
// socket for reading and writing and put the request on Auths, with
// FLAGS_AUTHPENDING and c_authreq set.  Sends the progress notices when
// SHOW_HEADERS is on.  0 when started; negative when the client goes on
// without ident (nothing is left pending).
int ident_start(Client *cptr);

// End a lookup: close and unregister its socket, delete the reply queue,
// take it off Auths (setting Auths_did_delete), clear the client's
// FLAGS_AUTHPENDING and c_authreq, free the connection record and the
// request.  who is the party on whose behalf it happens.  0.
int auth_del(Client *who, AuthRequest *auth);

// Look at the reply received so far: 0 when the lookup is finished (with
// or without a user id; c_ident, c_username and FLAGS_GOTIDENT are set
// from a good reply, which must hold its line end), -1 when more input is
// needed.
int ident_read_reply(AuthRequest *auth);

// Poll events on an ident socket, dispatched by the I/O loop.  Each returns
// the client whose own connection must now go on as after a read (receive
// limits, then parsing when no DNS lookup is pending) because its lookup
// ended, or null when the lookup goes on.
//   write: the connect completed; send the request.
//   read: bytes arrived (len > 0).
//   eof: end of file or a read error.
Client *ident_handle_write(AuthRequest *auth);
Client *ident_handle_read(AuthRequest *auth, const char *data, int len);
Client *ident_handle_eof(AuthRequest *auth);

// The ident timeout task (every 2 seconds): give up lookups older than 10
// seconds.  resume(client) is called for a client that has no DNS lookup
// pending either: it parses the queued input, sets c_lastparse when the
// client survives, and returns negative when the client was removed.
void ident_timeout_scan(int (*resume)(Client *cptr));
