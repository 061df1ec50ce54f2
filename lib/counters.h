// The user and server counters of Globalinfo (users, invisible, operators,
// servers, their local shares and the highest counts seen): every change of
// them goes through these functions. Uses the records only; sends nothing.
#pragma once

#include <cstdint>

#include "struct.h"

// Count a user that just registered (local or remote) with its current
// modes i and o; the highest counts are raised. For a local user that made a
// new highest number of connections (users and servers) that number, else 0.
int32_t counters_user_add(const Client *c);

// Uncount a leaving user with its current modes; `local` tells whether it
// was counted as a local user.
void counters_user_del(const Client *c, bool local);

// A registered user's modes change from old to now: o and i are counted
// again.
void counters_umodes(const Client *c, uint32_t old, uint32_t now);

// Count a server that just registered: a direct link (local) or one behind
// a link; the highest counts (servers, and for a link local servers and
// connections) are raised.
void counters_server_add(const Client *s);

// Uncount a leaving server; `local` tells whether it was a direct link.
void counters_server_del(const Client *s, bool local);
