// Per-address tracking and throttling. Every /24 network from which users
// are connected or which connected recently has an IpNet record, every single
// address with counted users an IpEntry. They count users per address and
// per network (for class limits and the IPHASH command) and enforce two rate
// limits per network: raw accepts (checked before anything is allocated for
// a connection) and registrations of local clients. A network that exceeds
// a limit is throttled until its traffic stays away for two windows or a
// later window finds it back within the limit.
// Uses conf/classes, list, log, send, struct, support and vars.
#pragma once

#include <cstdint>
#include <type_traits>

struct Client;
struct IpEntry;

// in_flags
enum : uint32_t { IPNET_ACCEPTS_THROTTLED = 0x1, IPNET_CLIENTS_THROTTLED = 0x2 };
// in_lists: the global lists the network is on
enum : uint32_t { IPNET_ON_CLONES = 0x1, IPNET_ON_THROTTLED = 0x2 };

// Users counted from one network before it is listed as a clone source.
constexpr int IPHASH_CLONES_MIN = 3;

// The network hash: 256 rows (first octet) of 1024 buckets (bits 8 to 17).
constexpr int IPHASH_ROWS = 256;
constexpr int IPHASH_COLUMNS = 1024;

struct IpNet {
  uint32_t in_net;         // address with the last octet cleared, host order
  int32_t in_accepts;      // accepts in the current accept window
  int64_t in_acceptstart;  // start of that window
  int32_t in_acceptrate;   // accepts per second over the last closed window
  int32_t in_accepttime;   // longest accept window applied so far (seconds)
  int32_t in_clienttime;   // longest client window applied so far
  int32_t in_clients;      // registrations in the current client window
  int64_t in_clientstart;  // start of that window
  uint32_t in_flags;       // IPNET_*_THROTTLED
  uint32_t in_lists;       // IPNET_ON_*
  int32_t in_local;        // local users from this network now
  int32_t in_remote;       // remote users (with a known address)
  int64_t in_lastlocal;    // when the last local / remote one was counted
  int64_t in_lastremote;
  IpEntry *ipaddrs;        // the addresses of this network, newest first
  Client *in_users;        // its users, through c_nprev / c_nnext
  IpNet *in_hprev, *in_hnext; // hash chain
  IpNet *in_cprev, *in_cnext; // Iphash_clones
  IpNet *in_tprev, *in_tnext; // Iphash_throttled
};

struct IpEntry {
  uint32_t ie_addr;
  int32_t ie_local;
  int32_t ie_remote;
  int64_t ie_lastlocal;
  int64_t ie_lastremote;
  IpNet *ie_net;
  Client *ie_users;           // through c_iprev / c_inext
  IpEntry *ie_prev, *ie_next; // the network's ipaddrs
};

static_assert(std::is_trivially_copyable_v<IpNet> && std::is_trivially_copyable_v<IpEntry>,
              "address records are handed from one library build to the next");

// Networks with IPHASH_CLONES_MIN or more counted users / with a throttle.
extern IpNet *Iphash_clones;
extern IpNet *Iphash_throttled;

// The hand-off of the tables across a library reload: a heap copy of the
// 256 row pointers, the row size, the clones list and the throttled list.
struct IphashReload {
  void **first;
  int size;
  void *list1;
  void *list2;
};

// First start: allocate the 256 rows of empty buckets. 0 or -ENOMEM.
int iphash_init();

// Every accepted connection, with the peer address (host order), before
// anything else is done with it: 1 when it must be refused, else 0.
int iphash_handle_accept(uint32_t addr);
// A user registers: 0 when it is now counted (or has no known address);
// 1 when its network is throttled: *reason (when given) is then set to the
// text the caller removes the client with. Nothing here removes a client.
int iphash_handle_client(Client *c, const char **reason);
// Every exit of a counted client (c_ipentry set): uncount it.
void iphash_handle_exit(Client *c);

// The network record of an address, or null.
IpNet *ipnet_find(uint32_t addr);
// The record of one address (looking its network up when net is null), or
// null.
IpEntry *ipentry_find(IpNet *net, uint32_t addr);

// Every 10 seconds: lift the throttles of networks whose traffic has stayed
// away for two windows; every sixth call also frees the idle networks.
void iphash_cleanup();

// Record counts for the memory statistics; *buckets is the row size.
void iphash_count_memory(int *nets, int *entries, int *buckets);

// Library reload. deinit fills out (the copy of the row pointers is a new
// heap block); init adopts the rows when the size matches this build's and
// otherwise re-files every network into new rows, and frees the copy.
void iphash_deinit_reload(IphashReload *out);
void iphash_init_reload(IphashReload *in);
