// The configuration record _ircd_conf and the tables of its ADMIN, GLOBAL,
// LISTEN, LINK and OPERS sections (listeners, server links, operators). The
// dispatcher that reads a file into it is conf/read. Uses the access lists,
// matching, the records, the descriptors and the resolver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "access.h"
#include "match.h"

// Slots of the configuration record's conf_logs.
enum LogSlot : int {
  LOG_GLINE = 0,
  LOG_NOSLOT = 1, // a slot without a log
  LOG_BADOPER = 2,
  LOG_GOODOPER = 3,
  LOG_CLONES = 4,
  LOG_USERS = 5,
  LOG_SLOTS = 6
};

struct Log;
struct Client;
struct Connection;
struct ConfNode;
struct ConfFile;
struct ConnClass;
struct StringDeny;
struct AclEntry;
struct DnsLookup;

// Time of the next automatic connect check of the server links (0: at once).
extern int64_t Autoconncheck;

// Operator privileges (OperConf op_flags, copied to a client's c_operflags).
enum : uint32_t {
  OPFLAG_LOCAL = 0x1,
  OPFLAG_CANKLINE = 0x2,
  OPFLAG_CANGLINE = 0x4,
  OPFLAG_CANLOCALROUTE = 0x8,
  OPFLAG_CANGLOBALROUTE = 0x10,
  OPFLAG_CANLOCALKILL = 0x20,
  OPFLAG_CANGLOBALKILL = 0x40,
  OPFLAG_CANFLOOD = 0x80,
  OPFLAG_CANSET = 0x100,
  OPFLAG_CANDIE = 0x200,
  OPFLAG_CANUNKLINE = 0x400,
  OPFLAG_CANREHASH = 0x800,
  OPFLAG_CANREMOTEKLINE = 0x1000,
  OPFLAG_CANREMOTEUNKLINE = 0x2000,
  OPFLAG_CANRESTART = 0x4000,
};

constexpr int CONF_CLASSLEN = 20;
constexpr uint32_t CONF_NOADDR = 0xffffffffu; // an address not known / not given

// One listening socket.
// LISTENER_PAUSED: out of descriptors, not polled for connections for a
// moment (see io_resume_listeners).
enum : uint32_t { LISTENER_DROPPED = 0x1, LISTENER_PAUSED = 0x2, LISTENER_TLS = 0x4 };
struct Listener {
  Connection *l_connptr; // owned; of the listener kind, registered for reading
  uint32_t l_ipaddr;     // host order; 0 = every address
  uint16_t l_port;
  uint32_t l_flags;      // LISTENER_*
  int32_t l_nclients;    // clients accepted through it still connected
  int64_t l_lastaccept;
  int64_t l_created;
  char l_ipstr[16];
  Client *l_clients;     // the clients accepted through it
  Listener *l_prev, *l_next;
};

// One LINK block: a server this server may link with.
enum : uint32_t { LINK_AUTOCONN = 0x1, LINK_LOOKUP = 0x2, LINK_HIDEHOST = 0x4, LINK_TLS = 0x8 };
struct LinkConf {
  char *lk_name;
  char *lk_username;  // may be null
  char *lk_host;
  uint32_t lk_bindip; // host order; CONF_NOADDR = none
  uint32_t lk_ipaddr; // host order; CONF_NOADDR = not known yet
  uint16_t lk_port;
  int64_t lk_lookup_time;
  DnsLookup *lk_lookup; // owned: the pending address lookup, or null
  char *lk_cpasswd;     // sent to the peer; may be null
  char *lk_npasswd;     // the peer must send it; may be null
  char lk_class[CONF_CLASSLEN + 1];
  ConnClass *lk_classptr; // cache of the class record
  int32_t lk_hostmask;
  uint32_t lk_flags;      // LINK_*
  int64_t lk_lastconnect;
  int64_t lk_established;
  Stringlist *lk_hubmasks;
  Stringlist *lk_leafmasks;
  LinkConf *lk_prev, *lk_next;
};

// One operator entry (one per host/user pair of an OPERS name block).
struct OperConf {
  char *op_host;
  char *op_user; // null matches every user
  char *op_passwd;
  char *op_name;
  char op_class[CONF_CLASSLEN + 1];
  uint32_t op_flags;     // OPFLAG_*
  uint32_t op_userflags; // server-notice flags
  OperConf *op_prev, *op_next;
};

// The class table: pointers to the class records, sorted by name.
struct ConfClassTable {
  int32_t capacity;
  int32_t num;
  ConnClass **classes;
};

// A permission list, in file order.
struct ConfAclList {
  AclEntry *first;
  AclEntry *last;
};

// The configuration record. It crosses a library reload as a byte copy of
// sizeof(IrcdConf) bytes, so the layout is pinned below.
struct IrcdConf {
  char *conf_servername;
  char *conf_info;
  struct sockaddr_in *conf_nameservers; // address and port in network order
  int32_t conf_nnameservers;
  AccessList conf_allow;
  AccessList conf_deny;
  OperConf *conf_opers;
  ConfClassTable conf_classes;
  LinkConf *conf_links;
  Listener *conf_listeners;
  StringDeny *conf_nickdeny;
  StringDeny *conf_ircnamedeny;
  StringDeny *conf_chandeny;
  ConfAclList conf_gline_acl;
  ConfAclList conf_kline_acl;
  ConfAclList conf_unkline_acl;
  char **conf_admin; // lines, ending with null
  Log *conf_logs[LOG_SLOTS];
};
static_assert(sizeof(void *) != 8 || sizeof(IrcdConf) == 312,
              "IrcdConf crosses a reload: keep its layout");
static_assert(sizeof(void *) != 8 || offsetof(IrcdConf, conf_logs) == 264,
              "IrcdConf crosses a reload: keep its layout");

extern IrcdConf _ircd_conf;

// A section handler: the record, the statement, the section's name as
// written. -1 when the section has no body, else 0.
typedef int (*ConfSectionHandler)(IrcdConf *conf, ConfNode *node, const char *section);

// The section handlers of this module. (CLASS has its own in conf/classes,
// ircdconf_class_section, and ALLOW and DENY theirs in conf/allowdeny,
// ircdconf_allow_section and ircdconf_deny_section, with this same
// signature.)
int ircdconf_admin_section(IrcdConf *conf, ConfNode *node, const char *section);
int ircdconf_global_section(IrcdConf *conf, ConfNode *node, const char *section);
int ircdconf_listen_section(IrcdConf *conf, ConfNode *node, const char *section);
int ircdconf_link_section(IrcdConf *conf, ConfNode *node, const char *section);
int ircdconf_opers_section(IrcdConf *conf, ConfNode *node, const char *section);

// Frees the ADMIN lines.
void ircdconf_admin_clear(IrcdConf *conf);
// Frees the name-server array.
void ircdconf_nameservers_clear(IrcdConf *conf);

// The listener list: insert at the front, unlink in constant time.
void add_listener_to_llist(Listener **head, Listener *l);
void del_listener_from_llist(Listener **head, Listener *l);

// Listeners. add: 0 (also when it exists already: its dropped mark is
// cleared) or a negative error from opening or registering the socket.
int listener_add(Listener **list, uint16_t port, uint32_t address, uint32_t flags);
// Marks every listener dropped (before a rehash reads the file again); 0, or
// -22 for no list. The read that follows clears the mark of every listener
// it still names, so those keep their sockets, and then closes the ones
// still marked that have no clients (listener_sweep).
int listener_clear(Listener **list);
// Closes and frees every dropped listener without clients.
void listener_sweep(Listener **list);
// For the exit of a client: when l is dropped and has no clients left, takes
// it off conf_listeners, closes and frees it and returns 1; else 0.
int listener_release(Listener *l);

// Server links. add: 0, or -22 without list, name or host (the mask lists
// are then left to the caller). The strings are copied, the mask lists taken.
int servlink_add(LinkConf **list, const char *name, const char *host,
                 const char *username, const char *cpasswd, const char *npasswd,
                 int32_t hostmask, uint16_t port, uint32_t flags, Stringlist *hubmasks,
                 Stringlist *leafmasks, const char *classname, uint32_t bindip);
// Frees every block, cancelling pending lookups.
void servlink_clear(LinkConf **list);
// First block named name (mycmp) whose address is known and equals the
// client's c_ipaddr, or null.
LinkConf *servlink_find(const char *name, Client *client);
// Moves the block to the end of conf_links and caches its class record.
void servlink_rotate(LinkConf *link);
// A link of that name was lost: every block of the name gets its
// lk_lastconnect cleared. After a long-lived link (long_lived; the name
// compared exactly) the blocks move to the front of conf_links; after a
// failed attempt (the name compared with mycmp) each one established in
// the last ten minutes moves to the end (servlink_rotate) when conf_links
// holds more than one block. At most 64 blocks of one name are touched.
void servlink_reset_by_name(const char *name, bool long_lived);
// Starts the address lookups of blocks whose address is not known.
void servlink_lookups();

// Operators. add: 0, or -22 without list, host or name.
int oline_add(OperConf **list, const char *host, const char *user, const char *name,
              const char *passwd, uint32_t flags, const char *classname,
              uint32_t userflags);
void oline_clear(OperConf **list);
// 0 with the first matching entry in *out, or -2.
int oline_find(OperConf *list, const char *name, const char *username,
               const char *hostname, uint32_t ipaddr, OperConf **out);

// This server's name as shown to a link with hostmask count: the first
// count labels replaced by "*" (buffer holds 66 characters), or name itself.
const char *conf_myname_for_link(const char *name, int count, char *buffer);
