// The life of client records: a new remote record, the state of a local
// client's DNS lookup, and the exit of every client, local or remote, user
// or server (with everything behind a server). Accepting a connection is
// misc/accept. Uses the channels, classes, counters, per-address counts,
// ident, delivery and the records below them; nothing here parses.
#pragma once

#include "struct.h"

struct Connection;
// Remove a client and, for a server, everything behind it. -1 when a local
// connection was closed, 0 for a remote record.
int client_del(Client *source, Client *cptr, const char *reason);
// Free every local client marked FLAGS_DEAD, in the order of Locals, with
// the reason send_dead_reason gives. Code that walks a list of clients marks
// them (a failed write, a link over its send queue) and never frees them
// itself; the main loop calls this where no walk is under way. Returns how
// many were freed.
int client_reap_dead();
// Allocate a remote user (short form) or a remote server (full form).
Client *client_new_remote(bool server);
// True when the pending DNS lookup of a local client is a reverse query.
bool client_dns_is_reverse(Client *c);
// Give up a pending DNS lookup (no callback) and clear FLAGS_DNSPENDING.
void client_dns_giveup(Client *c);
// Free the DNS lookup record of a client with its kept answers.
void client_dns_free(Client *c);
// Close whatever the connection serves (client, ident request, reject hold).
int conn_del(Client *source, Connection *conn, const char *reason);
