// Admission of accepted connections and the exit of every client, local or
// remote, user or server (with everything behind a server).
#pragma once

#include <netinet/in.h>

#include "struct.h"

struct Listener;

// Admit an accepted socket: client record, DNS and ident lookups. 0, or a
// negative error (the caller closes the socket; nothing is left behind).
int client_add_local(Listener *l, int fd, const sockaddr_in *peer);
// Remove a client and, for a server, everything behind it. -1 when a local
// connection was closed, 0 for a remote record.
int client_del(Client *source, Client *cptr, const char *reason);
// Allocate a remote user (short form) or a remote server (full form).
Client *client_new_remote(bool server);
// True when the pending DNS lookup of a local client is a reverse query.
bool client_dns_is_reverse(Client *c);
// Give up a pending DNS lookup (no callback) and clear FLAGS_DNSPENDING.
void client_dns_giveup(Client *c);
// Free the DNS lookup record of a client with its kept answers.
void client_dns_free(Client *c);
// Parse a client's held input once its lookups are over; -1 if it left.
int client_lookups_done(Client *c);
