// The exit of every client, local or remote, user or server (with
// everything behind a server): the closing ERROR line, the notices and the
// users log, leaving the channels, the QUIT and SQUIT lines toward the
// other links, the link bookkeeping, and freeing the records at a safe
// point of the loop. Uses the client records' life (misc/client), ident,
// reject holds, per-address counts, the configuration (classes, links,
// listeners), the logs, delivery, TLS sessions and the records below them
// (channels, counters, hashes, history, variables); nothing here parses.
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
// Close whatever the connection serves (client, ident request, reject hold).
int conn_del(Client *source, Connection *conn, const char *reason);
