// Accepting connections: the client record of an accepted socket, its
// reverse and forward DNS lookups and ident, and parsing its held input once
// the lookups are over. The top of the connections layer: uses exit
// (misc/client), I/O, ident, the resolver and everything below.
#pragma once

#include <netinet/in.h>

struct Client;
struct Listener;

// Admit an accepted socket: client record, DNS and ident lookups. 0, or a
// negative error (the caller closes the socket; nothing is left behind).
int client_add_local(Listener *l, int fd, const sockaddr_in *peer);
// Parse a client's held input once its lookups are over; -1 if it left.
int client_lookups_done(Client *c);
