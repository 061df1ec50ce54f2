// The records every module shares: clients, channels and their memberships,
// DNS lookup state, the server-wide counters, and the global lists.
// Records are plain, zero-filled heap structs that survive a library reload.
// Uses fdlist, list and queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "fdlist.h"
#include "list.h"
#include "queue.h"

struct Listener;
struct ConnClass;
struct AllowEntry;
struct AuthRequest;
struct IpEntry;
struct WhowasEntry;
struct Channel;
struct ChannelLink;
struct Invite;
struct DnsLookup;

enum ClientStatus : int32_t { STAT_UNKNOWN = 0, STAT_USER = 1, STAT_SERVER = 2 };

enum : uint32_t {
  FLAGS_AUTHPENDING = 0x1,
  FLAGS_DNSPENDING = 0x2,
  FLAGS_CONNECTING = 0x4,
  FLAGS_LOCAL = 0x10,
  FLAGS_DEAD = 0x20,
  FLAGS_REGISTERED = 0x40,
  FLAGS_MASKNAME = 0x80,
  FLAGS_GOTUSER = 0x100,
  FLAGS_GOTIDENT = 0x200,
  FLAGS_TS = 0x400,
  FLAGS_SHOWREASON = 0x800,
  FLAGS_PINGSENT = 0x1000,
  FLAGS_OUTGOING = 0x2000,
  FLAGS_KILLED = 0x4000,
  FLAGS_BURST = 0x8000,
  FLAGS_EOB = 0x10000,
  // Set with FLAGS_DEAD when a server link overflowed its send queue.
  FLAGS_SENDQEX = 0x20000,
  // A server link in burst whose queued input waits for its next parse.
  FLAGS_HELDINPUT = 0x40000,
};

enum : uint32_t {
  UMODE_o = 0x1,
  UMODE_O = 0x2,
  UMODE_c = 0x8,
  UMODE_f = 0x20,
  UMODE_i = 0x80,
  UMODE_k = 0x100,
  UMODE_n = 0x400,
  UMODE_s = 0x800,
  UMODE_w = 0x2000,
  UMODE_z = 0x4000,
  UMODE_y = 0x8000,
  UMODE_OPER = UMODE_o | UMODE_O,
};

constexpr int NICKLEN = 9;
constexpr int HOSTLEN = 64;
constexpr int USERLEN = 10;
constexpr int REALLEN = 50;
constexpr int CHANNELLEN = 200;

struct Client {
  // --- short form (every record) ---
  Connection *c_connptr;
  Client *c_hprev, *c_hnext;
  IpEntry *c_ipentry;
  Client *c_iprev, *c_inext;
  Client *c_nprev, *c_nnext;
  Client **c_oslist;
  Client *c_osprev, *c_osnext;
  Client *c_from;
  Client *c_servptr;
  Client *c_users;
  Client *c_servers;
  Client *c_uprev, *c_unext;
  Invite *c_invites;
  int32_t c_ninvites;
  uint32_t c_hashv;
  int32_t c_hopcount;
  uint8_t c_burstmark;
  uint8_t c_spare[3];
  int32_t c_ts;
  int32_t c_firsttime;
  int32_t c_lastrecv;
  int32_t c_lastparse;
  char c_name[HOSTLEN + 1];
  char c_username[USERLEN + 1];
  char c_hostname[HOSTLEN + 1];
  char c_server[HOSTLEN + 1];
  char c_info[REALLEN + 1];
  char *c_away;
  ChannelLink *c_channels;
  int32_t c_nchannels;
  int32_t c_status;
  uint32_t c_flags;
  uint32_t c_umodes;
  WhowasEntry *c_whowas;
  uint32_t c_ipaddr;
  uint16_t c_port;
  // --- local and server records only ---
  AuthRequest *c_authreq;
  uint32_t c_operflags;
  int32_t c_lastmsg;
  uint32_t c_userflags;
  char c_ipstr[16];
  char *c_passwd;
  int32_t c_hostmask;
  char *c_initiator;
  int32_t c_pingfreq;
  int32_t c_maxsendq;
  int32_t c_sendqmark;
  int32_t c_sentmsgs;
  int32_t c_sentbytes;
  int32_t c_sentkbytes;
  int32_t c_recvmsgs;
  int32_t c_recvbytes;
  int32_t c_recvkbytes;
  int32_t c_sendtries;
  int32_t c_floodlines;
  int32_t c_floodtime;
  int32_t c_floodstrikes;
  int32_t c_floodlast;
  int32_t c_floodmax;
  int32_t c_floodperiod;
  int32_t c_floodkill;
  Client **c_flist;
  Client *c_floodprev, *c_floodnext;
  char c_ident[32];
  Queue c_recvq;
  Queue c_sendq;
  DnsLookup *c_dnsreq;
  uint32_t c_localip;
  uint16_t c_localport;
  Listener *c_listener;
  Client *c_lcprev, *c_lcnext;
  Client *c_lprev, *c_lnext;
  ConnClass *c_class;
  Client *c_clprev, *c_clnext;
  uint32_t c_capab;
  // Real host kept for ban matching when the class hides the host.
  char c_realhost[HOSTLEN + 1];
  // The allow entry the client was admitted by (kept by the class code).
  AllowEntry *c_allow;
};

// Bytes allocated for a remote user: everything up to and including c_port.
constexpr size_t CLIENT_SHORT_SIZE = offsetof(Client, c_authreq);
// Client records cross library reloads as they are: keep the layout.
static_assert(std::is_trivially_copyable_v<Client>, "Client must stay a plain record");
static_assert(sizeof(void *) != 8 || (sizeof(Client) == 904 && CLIENT_SHORT_SIZE == 488 &&
                                      offsetof(Client, c_name) == 176 &&
                                      offsetof(Client, c_recvq) == 680),
              "Client layout changed");

inline bool IsLocal(const Client *c) { return c->c_flags & FLAGS_LOCAL; }
inline bool IsUser(const Client *c) { return c->c_status == STAT_USER; }
inline bool IsServer(const Client *c) { return c->c_status == STAT_SERVER; }
inline bool IsUnknown(const Client *c) { return c->c_status == STAT_UNKNOWN; }
inline bool IsOper(const Client *c) { return c->c_umodes & UMODE_OPER; }
// Full record: local connections, servers and meptr.
inline bool HasFullRecord(const Client *c) { return IsLocal(c) || IsServer(c); }
// The host to match bans against (the real one when the class hides it).
inline const char *client_ban_host(const Client *c) {
  return HasFullRecord(c) && c->c_realhost[0] ? c->c_realhost : c->c_hostname;
}
inline bool IsBursting(const Client *c) {
  return (c->c_flags & (FLAGS_BURST | FLAGS_EOB)) == FLAGS_BURST;
}

// ---- channels ----

enum : uint32_t {
  CHMODE_s = 0x01,
  CHMODE_p = 0x02,
  CHMODE_m = 0x04,
  CHMODE_t = 0x10,
  CHMODE_i = 0x20,
  CHMODE_n = 0x40,
};

enum : uint32_t { CHFL_OP = 0x1, CHFL_VOICE = 0x2, CHFL_OPSLOST = 0x4 };

struct ChannelMember {
  Client *cm_client;
  uint32_t cm_flags;
  ChannelLink *cm_link;
  ChannelMember *cm_prev, *cm_next;
};

struct ChannelLink {
  Channel *cl_channel;
  ChannelMember *cl_member;
  ChannelLink *cl_prev, *cl_next;
};

struct Ban {
  char *b_mask;
  char *b_who;
  int32_t b_when;
  char *b_prefix;
  uint32_t b_net;
  uint32_t b_netmask;
  Ban *b_prev, *b_next;
};

struct Invite {
  char *inv_chname;
  Invite *inv_prev, *inv_next;
};

struct Channel {
  uint32_t ch_hashv;
  int32_t ch_ts;
  uint32_t ch_modes;
  char *ch_key;
  int32_t ch_limit;
  int32_t ch_modetime; // when modes, key or limit last changed here; 0: not since this build
  char *ch_topic;
  char *ch_topic_nick;
  int32_t ch_topic_time;
  ChannelMember *ch_members;
  int32_t ch_nmembers;
  int32_t nbans;
  Ban *ch_bans;
  Channel *ch_prev, *ch_next;   // Channels
  Channel *ch_hprev, *ch_hnext; // hash chain
  char ch_name[1];              // allocated to the name's length
};

// Channel records live on across library reloads: plain records with
// pinned layouts.
static_assert(std::is_trivially_copyable_v<Channel> && std::is_trivially_copyable_v<Ban> &&
                  std::is_trivially_copyable_v<ChannelMember> &&
                  std::is_trivially_copyable_v<ChannelLink> && std::is_trivially_copyable_v<Invite>,
              "channel records must stay plain");
static_assert(sizeof(void *) != 8 || (sizeof(ChannelMember) == 40 && sizeof(ChannelLink) == 32 &&
                                      sizeof(Ban) == 56 && sizeof(Invite) == 24 &&
                                      sizeof(Channel) == 120 && offsetof(Channel, ch_topic) == 32 &&
                                      offsetof(Channel, ch_name) == 112),
              "channel record layout changed");

// ---- DNS lookups of a local connection ----

struct ResRequest;
struct hostent;

struct DnsLookup {
  ResRequest *dns_request; // first field: the resolver's request slot
  int32_t dns_started;
  int32_t dns_sent;
  struct hostent *dns_reverse;
  struct hostent *dns_forward;
  DnsLookup *dns_prev, *dns_next;
};
static_assert(sizeof(void *) != 8 || sizeof(DnsLookup) == 48, "DnsLookup layout changed");

// ---- server-wide counters ----

struct GlobalInfo {
  int32_t local_invisible, invisible;
  int32_t local_opers, opers;
  int32_t local_users, users;
  int32_t local_servers, servers;
  int32_t max_users, max_users_time;
  int32_t max_servers, max_servers_time;
  int32_t max_connections, max_connections_time;
  int32_t max_local_users, max_local_users_time;
  int32_t max_local_servers, max_local_servers_time;
  int32_t connections_total, counting_since;
  int32_t bursting;
  int32_t channels, max_channels, max_channels_time;
  // traffic window
  int32_t traffic_since;
  int32_t bytes_in_users, bytes_out_users, bytes_in_servers, bytes_out_servers;
  int32_t rate_in_users, rate_out_users, rate_in_servers, rate_out_servers;
};

// ---- globals ----

extern int64_t Now;
extern Client *meptr;
extern GlobalInfo *Globalinfo;
extern Client **Clients;  // head cell
extern Client **Opers;    // head cell
extern Client **Servers;  // head cell
extern Client **Flooders; // head cell
extern Client *Locals;
extern Channel *Channels;
extern DnsLookup *Reqlist;
extern int Flooders_did_delete;
extern int Auths_did_delete;

// ---- list pairs: head is the address of the head pointer or cell ----

void add_client_to_llist(Client **head, Client *c);
void del_client_from_llist(Client **head, Client *c);
void add_client_to_lolist(Client **head, Client *c);
void del_client_from_lolist(Client **head, Client *c);
void add_client_to_cllist(Client **head, Client *c);
void del_client_from_cllist(Client **head, Client *c);
void add_client_to_ilist(Client **head, Client *c);
void del_client_from_ilist(Client **head, Client *c);
void add_client_to_nlist(Client **head, Client *c);
void del_client_from_nlist(Client **head, Client *c);
// Sets c_oslist to head; del clears it.
void add_client_to_oslist(Client **head, Client *c);
void del_client_from_oslist(Client **head, Client *c);
void add_client_to_ulist(Client **head, Client *c);
void del_client_from_ulist(Client **head, Client *c);
void add_client_to_flist(Client **head, Client *c);
void del_client_from_flist(Client **head, Client *c);
void add_clientlist_to_list(ChannelMember **head, ChannelMember *m);
void del_clientlist_from_list(ChannelMember **head, ChannelMember *m);
void add_channellist_to_list(ChannelLink **head, ChannelLink *l);
void del_channellist_from_list(ChannelLink **head, ChannelLink *l);
void add_invite_to_list(Invite **head, Invite *i);
void del_invite_from_list(Invite **head, Invite *i);
void add_ban_to_list(Ban **head, Ban *b);
void del_ban_from_list(Ban **head, Ban *b);
void add_reqlist_to_list(DnsLookup **head, DnsLookup *d);
void del_reqlist_from_list(DnsLookup **head, DnsLookup *d);

// Server-notice flags (c_userflags).
enum : uint32_t {
  UFLAG_OWALLOPS = 0x1,
  UFLAG_SWALLOPS = 0x2,
  UFLAG_STATSNOTICES = 0x4,
  UFLAG_OKILLS = 0x8,
  UFLAG_SKILLS = 0x10,
  UFLAG_SNOTICES = 0x20,
  UFLAG_CLICONNECTS = 0x40,
  UFLAG_CLIDISCONNECTS = 0x80,
  UFLAG_THROTTLES = 0x100,
  UFLAG_NICKCHANGES = 0x200,
  UFLAG_IPMISMATCHES = 0x400,
  UFLAG_LWALLOPS = 0x800,
  UFLAG_CONNECTS = 0x1000,
  UFLAG_SQUITS = 0x2000,
  UFLAG_KLINES = 0x4000,
  UFLAG_UNKLINES = 0x8000,
  UFLAG_GLINES = 0x10000,
};

// Capability bits a server link announced with CAPAB (c_capab).
enum : uint32_t {
  CAPAB_QS = 0x4,
  CAPAB_CHW = 0x10,
  CAPAB_GLN = 0x20,
  CAPAB_KLN = 0x40,
  CAPAB_UNKLN = 0x80,
  CAPAB_ENCAP = 0x100,
  CAPAB_TOPICTS = 0x200, // takes topics with their time and setter (TOPICTS)
};
