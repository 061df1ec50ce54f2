// Turning poll events into work: accepting, reading into receive queues,
// enforcing queue limits, flushing send queues.
#pragma once

#include "struct.h"

// Poll one list (wait in seconds) and handle its events. 0; -12 when the
// scratch array cannot grow; the poll's negative result when it fails.
int poll_fdlist(Fdlist *list, int wait_seconds);
// Write a client's send queue as far as the socket allows. 0, or -1 when
// the connection failed (errbuf, if given, holds at least 64 bytes).
int client_queue_flush(Client *cptr, char *errbuf);
// Receive limits and parsing of a client connection after input arrived
// (also after an ident exchange ends). -1 when the client was removed.
int client_input_ready(Client *cptr);
// Listeners that ran out of descriptors stop being polled for a moment;
// this puts back those paused for a second or more (cheap: call each turn).
void io_resume_listeners();
// Release the poll scratch array (before a hand-off).
void io_release_scratch();
// Limits: users, other non-servers.
constexpr int RECVQ_USER_MAX = 8192;
constexpr int RECVQ_OTHER_MAX = 65536;
