// Accepting connections: the client record of an accepted socket, its
// reverse and forward DNS lookups and ident, and parsing its held input once
// the lookups are over. Uses the parser (misc/parse), ident, the resolver
// and everything below.
#pragma once

#include <cstdint>
#include <netinet/in.h>

struct Client;
struct Listener;

// The record of a new local connection on socket fd, accepted or dialled:
// the client with its descriptor record (not yet given to the fdlists),
// empty queues, the peer's address ip:port and the socket's own address
// `local`, the peer's address in text as its host name, and the times set
// to now. Null on failure, with nothing left behind (fd stays open) and
// *err the error of the queues, or 0 when memory for the records ran out.
Client *client_new_local(int fd, uint32_t ip, uint16_t port, const sockaddr_in &local, int *err);

// Admit an accepted socket: client record, DNS and ident lookups. 0, or a
// negative error (the caller closes the socket; nothing is left behind).
int client_add_local(Listener *l, int fd, const sockaddr_in *peer);
// Parse a client's held input once its lookups are over; -1 if it left.
int client_lookups_done(Client *c);
