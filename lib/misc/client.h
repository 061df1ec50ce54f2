// The life of client records before their exit: a new remote record and
// the state of a local client's DNS lookup. Accepting a connection is
// misc/accept, the exit misc/exit. Uses the resolver, support and the
// records.
#pragma once

#include "struct.h"

// Allocate a remote user (short form) or a remote server (full form).
Client *client_new_remote(bool server);
// True when the pending DNS lookup of a local client is a reverse query.
bool client_dns_is_reverse(Client *c);
// Give up a pending DNS lookup (no callback) and clear FLAGS_DNSPENDING.
void client_dns_giveup(Client *c);
// Free the DNS lookup record of a client with its kept answers.
void client_dns_free(Client *c);
