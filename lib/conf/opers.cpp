// The OPERS section and the operator table.
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

#include "cidr.h"
#include "conf/conf.h"
#include "conf/reader.h"
#include "conf/section.h"
#include "list.h"
#include "match.h"
#include "struct.h"
#include "support.h"

namespace {

// Turns the OPERS section into a linked list of OperConf records and searches that list.
// ircdconf_opers_section hands each well-formed entry to read_oper, which gathers the settings and
// calls oline_add once per host pattern, so one entry can yield several records with the same
// name, password and flags. The word tables translate flag names to bits on the way. oline_find
// later walks the finished list by name, user and host.
struct Word {
  const char *name;
  uint32_t bit;
};

// Both spellings of a privilege map to the same bit. An entry must not have a zero bit, because
// word_bit returns 0 for an unknown word.
constexpr Word Privileges[] = {
    {"local", OPFLAG_LOCAL},
    {"cankline", OPFLAG_CANKLINE},
    {"can_kline", OPFLAG_CANKLINE},
    {"cangline", OPFLAG_CANGLINE},
    {"can_gline", OPFLAG_CANGLINE},
    {"canlocalroute", OPFLAG_CANLOCALROUTE},
    {"can_local_route", OPFLAG_CANLOCALROUTE},
    {"canglobalroute", OPFLAG_CANGLOBALROUTE},
    {"can_global_route", OPFLAG_CANGLOBALROUTE},
    {"canlocalkill", OPFLAG_CANLOCALKILL},
    {"can_local_kill", OPFLAG_CANLOCALKILL},
    {"canglobalkill", OPFLAG_CANGLOBALKILL},
    {"can_global_kill", OPFLAG_CANGLOBALKILL},
    {"canflood", OPFLAG_CANFLOOD},
    {"can_flood", OPFLAG_CANFLOOD},
    {"canset", OPFLAG_CANSET},
    {"can_set", OPFLAG_CANSET},
    {"candie", OPFLAG_CANDIE},
    {"can_die", OPFLAG_CANDIE},
    {"canunkline", OPFLAG_CANUNKLINE},
    {"can_unkline", OPFLAG_CANUNKLINE},
    {"canrehash", OPFLAG_CANREHASH},
    {"can_rehash", OPFLAG_CANREHASH},
    {"can_remote_kline", OPFLAG_CANREMOTEKLINE},
    {"can_remote_unkline", OPFLAG_CANREMOTEUNKLINE},
    {"can_restart", OPFLAG_CANRESTART},
};

// Names of the server-notice flags (the bits of c_userflags).
constexpr Word Notice_flags[] = {
    {"OWALLOPS", UFLAG_OWALLOPS},         {"SWALLOPS", UFLAG_SWALLOPS},
    {"STATSNOTICES", UFLAG_STATSNOTICES}, {"OKILLS", UFLAG_OKILLS},
    {"SKILLS", UFLAG_SKILLS},             {"SNOTICES", UFLAG_SNOTICES},
    {"CLICONNECTS", UFLAG_CLICONNECTS},   {"CLIDISCONNECTS", UFLAG_CLIDISCONNECTS},
    {"THROTTLES", UFLAG_THROTTLES},       {"NICKCHANGES", UFLAG_NICKCHANGES},
    {"IPMISMATCHES", UFLAG_IPMISMATCHES}, {"LWALLOPS", UFLAG_LWALLOPS},
    {"CONNECTS", UFLAG_CONNECTS},         {"SQUITS", UFLAG_SQUITS},
    {"KLINES", UFLAG_KLINES},             {"UNKLINES", UFLAG_UNKLINES},
    {"GLINES", UFLAG_GLINES},
};

template <size_t N> uint32_t word_bit(const Word (&table)[N], const char *name) {
  for (const Word &w : table)
    if (strcasecmp(w.name, name) == 0) return w.bit;
  return 0;
}

// The pointers are borrowed and nothing here frees them; oline_add makes its own copies.
struct HostPair {
  const char *host, *user;
};

void read_from(ConfNode *key, std::vector<HostPair> &pairs) {
  if (!config_has_body(key)) {
    CONF_COMPLAIN(key, "%s:%i: no section for from");
    return;
  }
  HostPair p{nullptr, nullptr};
  for (ConfNode *n = key->cn_children; n; n = n->cn_next) {
    if (strcasecmp(n->cn_name, "hostname") == 0)
      conf_single(n, p.host, "hostname");
    else if (strcasecmp(n->cn_name, "username") == 0)
      conf_single(n, p.user, "username");
    else
      CONF_COMPLAIN(n, "%s:%i: unknown option for from");
  }
  // A from block without a hostname adds no pair, even when it gives a username.
  if (p.host) pairs.push_back(p);
}

// Collects all settings before adding anything, so their order in the entry does not matter: a
// flag written after a from block still reaches the record made for that block.
void read_oper(IrcdConf *conf, ConfNode *entry) {
  const char *cls = nullptr, *host = nullptr, *user = nullptr, *passwd = nullptr;
  uint32_t flags = 0, userflags = 0;
  std::vector<HostPair> pairs;
  for (ConfNode *n = entry->cn_children; n; n = n->cn_next) {
    const char *key = n->cn_name;
    if (strcasecmp(key, "class") == 0) {
      conf_single(n, cls, "class", CONF_NAME);
    } else if (strcasecmp(key, "hostname") == 0) {
      conf_single(n, host, "hostname");
    } else if (strcasecmp(key, "username") == 0) {
      conf_single(n, user, "username");
    } else if (strcasecmp(key, "passwd") == 0) {
      conf_single(n, passwd, "passwd");
    } else if (strcasecmp(key, "from") == 0) {
      read_from(n, pairs);
    } else if (strcasecmp(key, "flag") == 0) {
      conf_each_value(n, [&](const char *v, ConfNode *at) {
        if (!v) return CONF_COMPLAIN(at, "%s:%i: no flag given");
        uint32_t bit = word_bit(Privileges, v);
        if (!bit) return CONF_COMPLAIN(at, "%s:%i: unknown flag");
        // Bits accumulate over all flag lines. An unknown word is reported and leaves the bits
        // gathered so far untouched.
        flags |= bit;
      });
    } else if (strcasecmp(key, "userflag") == 0) {
      conf_each_value(n, [&](const char *v, ConfNode *at) {
        if (!v) return CONF_COMPLAIN(at, "%s:%i: no flag given");
        uint32_t bit = word_bit(Notice_flags, v);
        if (!bit) return CONF_COMPLAIN(at, "%s:%i: unknown user flag");
        userflags |= bit;
      });
    }
  }
  // A password and at least one host pattern are required, either directly or through a from
  // block; otherwise no record is made.
  if (!passwd || (!host && pairs.empty())) return;
  const char *name = entry->cn_value;
  // A direct hostname plus two usable from blocks leads to three oline_add calls.
  if (host) oline_add(&conf->conf_opers, host, user, name, passwd, flags, cls, userflags);
  for (const HostPair &p : pairs)
    oline_add(&conf->conf_opers, p.host, p.user, name, passwd, flags, cls, userflags);
}

// Also used on half-built records from oline_add, so string fields may be null. op_class is an
// array inside the record and needs no freeing.
void oline_free(OperConf *o) {
  support_free(o->op_host);
  support_free(o->op_user);
  support_free(o->op_passwd);
  support_free(o->op_name);
  support_free(o);
}

} // namespace

// Bad entries are reported and skipped while the rest are still read; -1 means the section had no
// body.
int ircdconf_opers_section(IrcdConf *conf, ConfNode *node, const char *) {
  if (!config_has_body(node)) {
    CONF_COMPLAIN(node, "%s:%i: no section for opers");
    return -1;
  }
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) {
    if (strcasecmp(n->cn_name, "name") != 0)
      CONF_COMPLAIN(n, "%s:%i: unknown option");
    else if (!config_has_body(n))
      CONF_COMPLAIN(n, "%s:%i: no section for oper name");
    else if (!n->cn_value)
      CONF_COMPLAIN(n, "%s:%i no name specified");
    else
      read_oper(conf, n);
  }
  return 0;
}

int oline_add(OperConf **list, const char *host, const char *user, const char *name,
              const char *passwd, uint32_t flags, const char *classname,
              uint32_t userflags) {
  if (!list || !host || !name) return -EINVAL;
  OperConf *o = support_new<OperConf>();
  if (!o) return -ENOMEM;
  // All four copies are attempted before any check, so oline_free finds every pointer set, to a
  // copy or to null.
  o->op_host = support_strdup(host);
  o->op_user = support_strdup(user);
  o->op_passwd = support_strdup(passwd ? passwd : "");
  o->op_name = support_strdup(name);
  // A null op_user counts as a failed copy only when a user was given, since a record without one
  // is valid.
  if (!o->op_host || !o->op_name || !o->op_passwd || (user && !o->op_user)) {
    oline_free(o);
    return -ENOMEM;
  }
  support_strncpy(o->op_class, classname, sizeof o->op_class);
  o->op_flags = flags;
  o->op_userflags = userflags;
  // Linked last, so a failure above cannot leave a partial record in the list.
  ilist_add<OperConf, &OperConf::op_prev, &OperConf::op_next>(list, o);
  return 0;
}

void oline_clear(OperConf **list) {
  if (list) ilist_clear<OperConf, &OperConf::op_next>(list, oline_free);
}

// Returns the first record in list order that fits name, user and host. The password is not
// compared here, so a hit alone does not authenticate anyone.
int oline_find(OperConf *list, const char *name, const char *username,
               const char *hostname, uint32_t ipaddr, OperConf **out) {
  if (!name) return -ENOENT;
  for (OperConf *o = list; o; o = o->op_next) {
    if (mycmp(o->op_name, name) != 0) continue;
    // A record without a user pattern accepts any username.
    if (o->op_user && match(o->op_user, username ? username : "") != 0) continue;
    uint32_t net, mask;
    bool host_ok = hostname && match(o->op_host, hostname) == 0;
    if (!host_ok && cidr_ip2netmask(o->op_host, &net, &mask) &&
        cidr_match(net, mask, ipaddr) == 0)
      host_ok = true;
    if (!host_ok) continue;
    // The result points into the list and is good only while the record exists. On failure *out is
    // not written.
    if (out) *out = o;
    return 0;
  }
  return -ENOENT;
}
