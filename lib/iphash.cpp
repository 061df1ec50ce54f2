// Per-address tracking and throttling.
#include "iphash.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "cidr.h"
#include "conf/classes.h"
#include "list.h"
#include "log.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"

// Finds, counts and limits clients by network. Lookups go through Iphash, whose rows hold buckets
// of chained IpNet records; a record owns its IpEntry list and may also sit on the clones and
// throttled lists, with in_lists saying which. iphash_handle_accept may create the record,
// iphash_handle_client counts a user and sets c_ipentry, and iphash_handle_exit undoes that count.
// A record without addresses stays until ipnet_release finds it idle, on an exit or in the sweep
// of iphash_cleanup. The rows must exist first, from iphash_init or iphash_init_reload.
IpNet *Iphash_clones = nullptr;
IpNet *Iphash_throttled = nullptr;

namespace {

IpNet **Iphash[IPHASH_ROWS];
int Cleanup_calls = 0;

constexpr uint32_t NET_MASK = 0xffffff00u;
constexpr uint32_t NO_ADDRESS = 0xffffffffu;
constexpr int SWEEP_EVERY = 6;

int column_of(uint32_t addr) { return static_cast<int>((addr >> 8) & (IPHASH_COLUMNS - 1)); }

IpNet **bucket_of(uint32_t addr) {
  IpNet **row = Iphash[addr >> 24];
  return row ? &row[column_of(addr)] : nullptr;
}

// The in_lists bit makes a repeated call do nothing, so iphash_handle_client can call this for
// each user past the threshold without linking the record twice.
void clones_add(IpNet *net) {
  if (net->in_lists & IPNET_ON_CLONES) return;
  ilist_add<IpNet, &IpNet::in_cprev, &IpNet::in_cnext>(&Iphash_clones, net);
  net->in_lists |= IPNET_ON_CLONES;
}

void clones_del(IpNet *net) {
  if (!(net->in_lists & IPNET_ON_CLONES)) return;
  ilist_del<IpNet, &IpNet::in_cprev, &IpNet::in_cnext>(&Iphash_clones, net);
  net->in_cprev = net->in_cnext = nullptr;
  net->in_lists &= ~IPNET_ON_CLONES;
}

// Makes list membership follow in_flags, so it must run after each change of a throttle bit. Both
// bits share one list entry: from 0x3, lifting accepts leaves 0x2 and the network stays listed;
// lifting clients too takes it off.
void throttled_sync(IpNet *net) {
  const bool want = net->in_flags & (IPNET_ACCEPTS_THROTTLED | IPNET_CLIENTS_THROTTLED);
  const bool on = net->in_lists & IPNET_ON_THROTTLED;
  if (want && !on) {
    ilist_add<IpNet, &IpNet::in_tprev, &IpNet::in_tnext>(&Iphash_throttled, net);
    net->in_lists |= IPNET_ON_THROTTLED;
  } else if (!want && on) {
    ilist_del<IpNet, &IpNet::in_tprev, &IpNet::in_tnext>(&Iphash_throttled, net);
    net->in_tprev = net->in_tnext = nullptr;
    net->in_lists &= ~IPNET_ON_THROTTLED;
  }
}

const char *ip_text(uint32_t addr, char buf[CIDR_TEXTSIZE]) { return cidr_ip2text(addr, buf); }

void throttle_start(IpNet *net, uint32_t flag) {
  net->in_flags |= flag;
  throttled_sync(net);
}

void throttle_lift(IpNet *net, uint32_t flag) {
  if (!(net->in_flags & flag)) return;
  net->in_flags &= ~flag;
  throttled_sync(net);
  char buf[16];
  send_to_flag(UFLAG_THROTTLES, nullptr,
               flag == IPNET_ACCEPTS_THROTTLED ? "Unthrottling accepts from %s"
                                               : "Unthrottling clients from %s",
               ip_text(net->in_net, buf));
}

// Does not look for an existing record: callers first get null from ipnet_find, or the network
// would be filed twice. Starting both windows at Now keeps ipnet_release from freeing the record
// within the same second.
IpNet *ipnet_create(uint32_t addr) {
  IpNet **head = bucket_of(addr);
  if (!head) return nullptr;
  auto *net = support_new<IpNet>();
  if (!net) return nullptr;
  net->in_net = addr & NET_MASK;
  net->in_acceptstart = Now;
  net->in_clientstart = Now;
  ilist_add<IpNet, &IpNet::in_hprev, &IpNet::in_hnext>(head, net);
  return net;
}

// Free a network without addresses once nothing keeps it: no throttle and
// both windows over. 1 when it was freed.
int ipnet_release(IpNet *nhptr) {
  ircd_assert("lib/iphash", !nhptr->ipaddrs);
  if (nhptr->in_flags) return 0;
  if (nhptr->in_acceptstart + nhptr->in_accepttime >= Now) return 0;
  if (nhptr->in_clientstart + nhptr->in_clienttime >= Now) return 0;
  IpNet **head = bucket_of(nhptr->in_net);
  ircd_assert("lib/iphash", head != nullptr);
  ilist_del<IpNet, &IpNet::in_hprev, &IpNet::in_hnext>(head, nhptr);
  // Both global lists must let go before the free, or they would keep a dangling pointer. in_flags
  // is 0 here, so throttled_sync can only unlink.
  clones_del(nhptr);
  throttled_sync(nhptr);
  support_free(nhptr);
  return 1;
}

void throttle_notice(const char *what, IpNet *net, int count, int limit, int window) {
  char buf[16];
  ip_text(net->in_net, buf);
  send_to_flag(UFLAG_THROTTLES, nullptr, "Throttling %s from %s: (%i > %i) within %is", what, buf,
               count, limit, window);
  logs_printf(LOG_CLONES, "%s Throttling %s from %s: (%i > %i) within %is\n",
              support_ctime(static_cast<time_t>(Now)), what, buf, count, limit, window);
}

} // namespace

// Rows already present are kept, so a call after -ENOMEM fills just the gaps. The buckets are used
// as they come from support_malloc, so the chains depend on it returning zeroed memory.
int iphash_init() {
  for (int i = 0; i < IPHASH_ROWS; i++) {
    if (Iphash[i]) continue;
    Iphash[i] = static_cast<IpNet **>(support_malloc(sizeof(IpNet *) * IPHASH_COLUMNS));
    if (!Iphash[i]) return -ENOMEM;
  }
  return 0;
}

IpNet *ipnet_find(uint32_t addr) {
  IpNet **head = bucket_of(addr);
  if (!head) return nullptr;
  const uint32_t net = addr & NET_MASK;
  for (IpNet *n = *head; n; n = n->in_hnext)
    if (n->in_net == net) return n;
  return nullptr;
}

IpEntry *ipentry_find(IpNet *net, uint32_t addr) {
  if (!net) net = ipnet_find(addr);
  if (!net) return nullptr;
  for (IpEntry *e = net->ipaddrs; e; e = e->ie_next)
    if (e->ie_addr == addr) return e;
  return nullptr;
}

// Counts accepts in windows of t seconds. With n = 3 and t = 10, three accepts from second 100
// pass; the 4th starts the throttle and returns 1, as does a 5th. An accept at 111 opens a new
// window but is still refused, since the old one held 5. One at 122 finds only 1 in the window
// from 111, lifts the throttle and passes.
int iphash_handle_accept(uint32_t addr) {
  const int n = vars_int(V_IPADDR_ACCEPT_RATE_NUM);
  const int t = vars_int(V_IPADDR_ACCEPT_RATE_TIME);
  if (n <= 0 || t <= 0) return 0;
  IpNet *net = ipnet_find(addr);
  if (!net) {
    net = ipnet_create(addr);
    if (net) {
      net->in_accepts = 1;
      net->in_accepttime = t;
    }
    return 0;
  }
  // Only ever raised, so ipnet_release and iphash_cleanup wait out the longest window even when
  // the setting is lowered later.
  if (net->in_accepttime < t) net->in_accepttime = t;
  if (net->in_acceptstart + t < Now) {
    net->in_acceptrate = static_cast<int32_t>(net->in_accepts / (Now - net->in_acceptstart));
    if ((net->in_flags & IPNET_ACCEPTS_THROTTLED) && net->in_accepts <= n)
      throttle_lift(net, IPNET_ACCEPTS_THROTTLED);
    net->in_accepts = 0;
    net->in_acceptstart = Now;
  }
  net->in_accepts++;
  if (net->in_flags & IPNET_ACCEPTS_THROTTLED) return 1;
  if (net->in_accepts <= n) return 0;
  throttle_start(net, IPNET_ACCEPTS_THROTTLED);
  if (net->in_accepts == n + 1) throttle_notice("accepts", net, net->in_accepts, n, t);
  return 1;
}

// Returns 0 also when memory runs out: the client is then let in uncounted, with c_ipentry null,
// and iphash_handle_exit ignores it. A client already counted is skipped, so a second call cannot
// count it twice.
int iphash_handle_client(Client *c, const char **reason) {
  if (c->c_ipaddr == NO_ADDRESS || c->c_ipentry) return 0;
  IpNet *net = ipnet_find(c->c_ipaddr);
  if (!net) net = ipnet_create(c->c_ipaddr);
  if (!net) return 0;
  if (net->in_flags & IPNET_ACCEPTS_THROTTLED) {
    if (reason) *reason = "Accepts from your network are throttled";
    return 1;
  }
  const bool local = IsLocal(c);
  if (local) {
    const ConnClass *cl = c->c_class;
    // A nonzero class value wins over the global setting, each of the two on its own: a class with
    // 5 and 0 allows 5 registrations within the global time. A negative class value also wins and,
    // failing the n > 0 test, switches the limit off.
    int n = cl && cl->cl_ipaddr_rate_num ? cl->cl_ipaddr_rate_num
                                         : vars_int(V_IPADDR_CLIENT_RATE_NUM);
    int t = cl && cl->cl_ipaddr_rate_time ? cl->cl_ipaddr_rate_time
                                          : vars_int(V_IPADDR_CLIENT_RATE_TIME);
    if (n > 0 && t > 0) {
      if (net->in_clienttime < t) net->in_clienttime = t;
      if (net->in_clientstart + t < Now) {
        if ((net->in_flags & IPNET_CLIENTS_THROTTLED) && net->in_clients <= n)
          throttle_lift(net, IPNET_CLIENTS_THROTTLED);
        net->in_clients = 0;
        net->in_clientstart = Now;
      }
      // Refused attempts count as well, so a network that keeps trying more than n times per
      // window stays throttled.
      net->in_clients++;
      if (!(net->in_flags & IPNET_CLIENTS_THROTTLED) && net->in_clients > n) {
        throttle_start(net, IPNET_CLIENTS_THROTTLED);
        if (net->in_clients == n + 1)
          throttle_notice("client connections", net, net->in_clients, n, t);
      }
      if (net->in_flags & IPNET_CLIENTS_THROTTLED) {
        if (reason) *reason = "Clients from your network are throttled";
        return 1;
      }
    }
  }
  IpEntry *ie = ipentry_find(net, c->c_ipaddr);
  if (!ie) {
    ie = support_new<IpEntry>();
    if (!ie) return 0;
    ie->ie_addr = c->c_ipaddr;
    ie->ie_net = net;
    ilist_add<IpEntry, &IpEntry::ie_prev, &IpEntry::ie_next>(&net->ipaddrs, ie);
  }
  if (local) {
    ie->ie_local++;
    net->in_local++;
    ie->ie_lastlocal = net->in_lastlocal = Now;
  } else {
    ie->ie_remote++;
    net->in_remote++;
    ie->ie_lastremote = net->in_lastremote = Now;
  }
  if (net->in_local + net->in_remote >= IPHASH_CLONES_MIN) clones_add(net);
  add_client_to_ilist(&ie->ie_users, c);
  add_client_to_nlist(&net->in_users, c);
  c->c_ipentry = ie;
  return 0;
}

void iphash_handle_exit(Client *c) {
  IpEntry *ie = c->c_ipentry;
  if (!ie) return;
  IpNet *net = ie->ie_net;
  del_client_from_ilist(&ie->ie_users, c);
  del_client_from_nlist(&net->in_users, c);
  c->c_iprev = c->c_inext = nullptr;
  c->c_nprev = c->c_nnext = nullptr;
  c->c_ipentry = nullptr;
  // IsLocal picks the counter, so its answer must still be the one it gave when the client was
  // counted.
  if (IsLocal(c)) {
    if (ie->ie_local > 0) ie->ie_local--;
    if (net->in_local > 0) net->in_local--;
  } else {
    if (ie->ie_remote > 0) ie->ie_remote--;
    if (net->in_remote > 0) net->in_remote--;
  }
  if (net->in_local + net->in_remote < IPHASH_CLONES_MIN) clones_del(net);
  // The entry goes with its last user. The network may outlive it, as ipnet_release keeps it
  // during a throttle or an open window.
  if (ie->ie_local + ie->ie_remote > 0 || ie->ie_users) return;
  ilist_del<IpEntry, &IpEntry::ie_prev, &IpEntry::ie_next>(&net->ipaddrs, ie);
  support_free(ie);
  if (!net->ipaddrs) ipnet_release(net);
}

void iphash_cleanup() {
  IpNet *next;
  for (IpNet *net = Iphash_throttled; net; net = next) {
    // Read first because a lift can unlink net. With a window of 10 started at 100, the throttle
    // ends once Now is past 120.
    next = net->in_tnext;
    if ((net->in_flags & IPNET_ACCEPTS_THROTTLED) &&
        net->in_acceptstart + 2 * static_cast<int64_t>(net->in_accepttime) < Now)
      throttle_lift(net, IPNET_ACCEPTS_THROTTLED);
    if ((net->in_flags & IPNET_CLIENTS_THROTTLED) &&
        net->in_clientstart + 2 * static_cast<int64_t>(net->in_clienttime) < Now)
      throttle_lift(net, IPNET_CLIENTS_THROTTLED);
  }
  if (++Cleanup_calls < SWEEP_EVERY) return;
  Cleanup_calls = 0;
  for (IpNet **row : Iphash) {
    if (!row) continue;
    for (int col = 0; col < IPHASH_COLUMNS; col++)
      for (IpNet *net = row[col]; net; net = next) {
        next = net->in_hnext;
        if (!net->ipaddrs) ipnet_release(net);
      }
  }
}

void iphash_count_memory(int *nets, int *entries, int *buckets) {
  int n = 0, e = 0;
  for (IpNet **row : Iphash) {
    if (!row) continue;
    for (int col = 0; col < IPHASH_COLUMNS; col++)
      for (IpNet *net = row[col]; net; net = net->in_hnext) {
        n++;
        for (IpEntry *ie = net->ipaddrs; ie; ie = ie->ie_next) e++;
      }
  }
  if (nets) *nets = n;
  if (entries) *entries = e;
  if (buckets) *buckets = IPHASH_COLUMNS;
}

// After this the module owns nothing: rows, records and lists belong to the holder of out, and
// lookups here find no row.
void iphash_deinit_reload(IphashReload *out) {
  auto **copy = static_cast<void **>(support_malloc(sizeof(void *) * IPHASH_ROWS));
  if (copy)
    for (int i = 0; i < IPHASH_ROWS; i++) copy[i] = Iphash[i];
  out->first = copy;
  out->size = IPHASH_COLUMNS;
  out->list1 = Iphash_clones;
  out->list2 = Iphash_throttled;
  for (IpNet **&row : Iphash) row = nullptr;
  Iphash_clones = Iphash_throttled = nullptr;
}

void iphash_init_reload(IphashReload *in) {
  Iphash_clones = static_cast<IpNet *>(in->list1);
  Iphash_throttled = static_cast<IpNet *>(in->list2);
  Cleanup_calls = 0;
  if (!in->first) {
    // Nothing was handed over (the copy could not be made): start empty.
    iphash_init();
    return;
  }
  auto **old = reinterpret_cast<IpNet ***>(in->first);
  if (in->size == IPHASH_COLUMNS) {
    for (int i = 0; i < IPHASH_ROWS; i++) Iphash[i] = old[i];
    support_free(in->first);
    in->first = nullptr;
    return;
  }
  // Rows of another size: file every network again into rows of ours.
  for (IpNet **&row : Iphash) row = nullptr;
  iphash_init();
  for (int i = 0; i < IPHASH_ROWS; i++) {
    IpNet **row = old[i];
    if (!row) continue;
    for (int col = 0; col < in->size; col++) {
      IpNet *next;
      for (IpNet *net = row[col]; net; net = next) {
        // ilist_add below rewrites in_hnext, so it is read first. The records do not move, so the
        // two global lists and each ie_net stay valid.
        next = net->in_hnext;
        IpNet **head = bucket_of(net->in_net);
        if (head) ilist_add<IpNet, &IpNet::in_hprev, &IpNet::in_hnext>(head, net);
      }
    }
    support_free(row);
  }
  support_free(in->first);
  in->first = nullptr;
}
