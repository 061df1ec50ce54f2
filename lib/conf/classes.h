// Connection classes: the class table, what a client's class exempts it
// from, the idle time a class shows, and the CLASS section. The ALLOW
// section that names the classes is conf/allowdeny, the admission check
// that places clients in them lib/admission. Uses the configuration record,
// the section helpers (conf/section), matching and the records.
#pragma once

#include <cstdint>
#include <type_traits>

#include "conf/conf.h"

struct Client;
struct ConfNode;

constexpr int CLASS_NAMELEN = 20;
constexpr int CLASS_HOSTLEN = 80;

// Class flags (cl_flags).
enum : uint32_t {
  CLASS_STALE = 0x1,           // no longer configured, still has members
  CLASS_BYPASSLIMITS = 0x2,    // skip every count limit of admission
  CLASS_BYPASSBANS = 0x4,      // exempt from K-lines and bans
  CLASS_NOTILDE = 0x8,         // no "~" before an unverified user name
  CLASS_IDENTONLY = 0x10,      // only clients with an ident answer
  CLASS_HIDEHOSTNAME = 0x20,   // members get cl_host as host name
  CLASS_BYPASSNICKDENY = 0x40, // exempt from nick-name denies
  CLASS_BYPASSIRCNAMEDENY = 0x80,
  CLASS_BYPASSCHANDENY = 0x100,
  CLASS_RANDOMIDLE = 0x200,        // idle time shown is random between the bounds
  CLASS_HIDEIDLEFROMOPERS = 0x400, // ... to operators as well
  CLASS_WHOISNOTICE = 0x800,
  CLASS_WHOISNOTICEGLOBAL = 0x1000,
};

struct ConnClass {
  char cl_name[CLASS_NAMELEN + 1];
  int32_t cl_maxsendq;    // bytes, copied to c_maxsendq
  int32_t cl_pingfreq;    // seconds, copied to c_pingfreq
  int32_t cl_connfreq;    // least seconds between automatic connects
  int32_t cl_recvbuf;     // socket buffers of the members; 0 = the path's default
  int32_t cl_sendbuf;
  int32_t cl_maxclients;  // 0 admits nobody unless the class bypasses limits
  int32_t cl_maxchannels; // -1 = the MAXCHANNELS variable
  int32_t cl_uhlimit;     // same address and user name in the class
  int32_t cl_hlimit;      // same address in the class
  int32_t cl_uvlimit;     // same user name in the same /24 in the class
  int32_t cl_vlimit;      // local clients from the same address, server-wide
  int32_t cl_floodnum;    // c_floodmax is three times this
  int32_t cl_floodtime;   // copied to c_floodperiod
  int32_t cl_floodexit;   // copied to c_floodkill; 0 = never
  int32_t cl_min_idle;    // bounds of the idle time shown; -1 = unset
  int32_t cl_max_idle;
  char cl_host[CLASS_HOSTLEN];
  uint32_t cl_flags;      // CLASS_*
  int32_t cl_nclients;    // members now
  int32_t cl_ipaddr_rate_time; // 0 = the IPADDR_CLIENT_RATE_TIME variable
  int32_t cl_ipaddr_rate_num;  // 0 = the IPADDR_CLIENT_RATE_NUM variable
  int64_t cl_lastautoconn;     // last automatic connect in this class; -1 = never
  Client *cl_clients;          // members, through c_clprev / c_clnext
};

static_assert(std::is_trivially_copyable_v<ConnClass>,
              "configuration records are handed from one library build to the next");

// ---- class table ----

// A new record with the defaults (name cut to 20 characters); null when out
// of memory. Not in any table yet.
ConnClass *class_new(const char *name);
// Insert record by name, taking it over. If a class of that name exists
// (stale or not), its settings are replaced by the record's (it keeps its
// place, members and last connect time and loses the stale mark) and the
// record is freed. 0, -EINVAL for no table or record, -ENOMEM.
int class_add(ConfClassTable *table, ConnClass *record);
// The class named name (case-insensitive). 0 with *out; -ENOENT when there
// is none or it is stale; -EINVAL for no table.
int class_find(ConfClassTable *table, const char *name, ConnClass **out);
// Mark every class stale; free those without members at once. Returns 0.
int class_clear(ConfClassTable *table);
// Remove record (which must be in the table) and free it. Returns 0.
int class_del(ConfClassTable *table, ConnClass *record);

// Make c a member of cl (leaving its former class first): c_class, the
// class's member list and count. cl null only leaves.
void class_join(Client *c, ConnClass *cl);
// The exit of a client: take it off its class's list, lower the count and
// free a stale class that becomes empty. c_class is cleared.
void class_leave(Client *c);
// A short-lived server link ended: the class records Now as its last
// connect, which postpones the next automatic connect by cl_connfreq.
void class_note_connect(ConnClass *cl);
// True when the client's class exempts it from K-lines and bans.
bool client_exempt_from_klines(const Client *c);

// ---- idle time ----

// Idle time of a local target as shown to viewer (may be null), from the
// bounds of its class; -22 when the target is not local or has no class.
int ircd_idle_time(Client *viewer, Client *target);

// ---- the section ----

// The CLASS section handler (see ConfSectionHandler).
int ircdconf_class_section(IrcdConf *conf, ConfNode *node, const char *section);
