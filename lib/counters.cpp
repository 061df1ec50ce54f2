// User counters.
#include "counters.h"

namespace {

// The comparison is strict, so merely equalling the old peak keeps the time at which it was first
// reached.
void raise_max(int32_t value, int32_t &max, int32_t &when) {
  if (value > max) {
    max = value;
    when = static_cast<int32_t>(Now);
  }
}

// A user gains (+1) or loses (-1) the counted modes among `modes`.
void count_modes(uint32_t modes, bool local, int32_t by) {
  // The two tests are independent: a user with both modes counts in both totals, and a local one
  // in the local shares too.
  if (modes & UMODE_o) {
    Globalinfo->opers += by;
    if (local) Globalinfo->local_opers += by;
  }
  if (modes & UMODE_i) {
    Globalinfo->invisible += by;
    if (local) Globalinfo->local_invisible += by;
  }
}

// One user with modes `modes` comes (+1) or goes (-1).
void count(uint32_t modes, bool local, int32_t by) {
  count_modes(modes, local, by);
  Globalinfo->users += by;
  if (local) Globalinfo->local_users += by;
}

} // namespace

int32_t counters_user_add(const Client *c) {
  if (!Globalinfo) return 0;
  bool local = IsLocal(c);
  count(c->c_umodes, local, 1);
  raise_max(Globalinfo->users, Globalinfo->max_users, Globalinfo->max_users_time);
  if (!local) return 0;
  raise_max(Globalinfo->local_users, Globalinfo->max_local_users,
            Globalinfo->max_local_users_time);
  // Written out instead of using raise_max because the caller needs to know about a new peak: with
  // a peak of 10, 8 users plus 3 servers store and return 11.
  int32_t connections = Globalinfo->local_users + Globalinfo->local_servers;
  if (connections <= Globalinfo->max_connections) return 0;
  Globalinfo->max_connections = connections;
  Globalinfo->max_connections_time = static_cast<int32_t>(Now);
  return connections;
}

void counters_user_del(const Client *c, bool local) {
  // Subtracts by the modes held now, so earlier mode changes must have gone through
  // counters_umodes or the totals drift. Peaks stay.
  if (Globalinfo) count(c->c_umodes, local, -1);
}

void counters_umodes(const Client *c, uint32_t old, uint32_t now) {
  if (!Globalinfo) return;
  bool local = IsLocal(c);
  // Unchanged bits drop out of both masks: going from i to i and o adds one operator and leaves
  // invisible alone.
  count_modes(now & ~old, local, 1);
  count_modes(old & ~now, local, -1);
}

void counters_server_add(const Client *s) {
  if (!Globalinfo) return;
  GlobalInfo *g = Globalinfo;
  g->servers++;
  raise_max(g->servers, g->max_servers, g->max_servers_time);
  if (!IsLocal(s)) return;
  g->local_servers++;
  raise_max(g->local_servers, g->max_local_servers, g->max_local_servers_time);
  raise_max(g->local_servers + g->local_users, g->max_connections, g->max_connections_time);
}

void counters_server_del(const Client *, bool local) {
  if (!Globalinfo) return;
  Globalinfo->servers--;
  if (local) Globalinfo->local_servers--;
}
