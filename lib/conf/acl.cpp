// Permission lists, and the permission keys of ALLOW and DENY sections.
#include "conf/acl.h"

#include <cstdio>
#include <strings.h>

#include "conf/reader.h"
#include "conf/section.h"
#include "match.h"
#include "support.h"

namespace {

// Turns the permission keys of a section into list entries and finds the entry that applies to a
// request. While a section is read, acl_key stores pointers to the statement texts in an AclKeys;
// afterwards acl_add copies the texts of one kind into a new entry at the tail of that kind's
// list. The nodes must therefore live until acl_add returns. deny_acl_find takes the first fit, so
// the order of the sections decides between overlapping entries. Throughout, match gives zero for
// a fit.
constexpr const char *Acl_kind_names[ACL_KINDS] = {"gline", "kline", "unkline"};
constexpr const char *Acl_part_names[ACL_PARTS] = {"from_oper", "from_server", "for_mask"};
// Indexed by AclPart, like the names above. The server default has no '@' because acl_add splits
// just the operator and target masks.
constexpr const char *Acl_defaults[ACL_PARTS] = {"*@*", "*", "*@*"};

// The permission list of the record that kind fills.
ConfAclList *acl_list(IrcdConf *conf, int kind) {
  switch (kind) {
  case ACL_GLINE: return &conf->conf_gline_acl;
  case ACL_KLINE: return &conf->conf_kline_acl;
  default: return &conf->conf_unkline_acl;
  }
}

} // namespace

AclEntry *deny_acl_find(AclEntry *first, const char *oper_user, const char *oper_host,
                        const char *server, const char *mask_user, const char *mask_host) {
  // The first fit ends the search whatever its acl_allow says. With an ALLOW for *@* ahead of a
  // DENY for joe@*, joe is still found as allowed.
  for (AclEntry *e = first; e; e = e->acl_next) {
    if (oper_user && match(e->acl_oper_user, oper_user)) continue;
    if (oper_host && match(e->acl_oper_host, oper_host)) continue;
    if (server && match(e->acl_server, server)) continue;
    // The target host is looked at only together with a target user; a mask_host given alone is
    // ignored.
    if (mask_user) {
      if (match(e->acl_mask_user, mask_user)) continue;
      if (mask_host && match(e->acl_mask_host, mask_host)) continue;
    }
    return e;
  }
  return nullptr;
}

// Neighbours in a list are not relinked here. acl_add also passes entries whose copying failed
// part way, so some of the texts may be null.
void acl_entry_free(AclEntry *e) {
  support_free(e->acl_oper_user);
  support_free(e->acl_oper_host);
  support_free(e->acl_server);
  support_free(e->acl_mask_user);
  support_free(e->acl_mask_host);
  support_free(e);
}

void acl_free(ConfAclList *list) {
  if (!list) return;
  AclEntry *next;
  for (AclEntry *e = list->first; e; e = next) {
    next = e->acl_next;
    acl_entry_free(e);
  }
  // acl_add appends through last, so a pointer left here would lead it into freed memory.
  list->first = list->last = nullptr;
}

// ---------------------------------------------------------------- section keys

bool acl_key(ConfNode *n, AclKeys *keys) {
  for (int kind = 0; kind < ACL_KINDS; kind++)
    for (int part = 0; part < ACL_PARTS; part++) {
      char name[32];
      // Kind 0 with part 2 gives "gline_for_mask". The longest name, "unkline_from_server", has 19
      // characters and fits the buffer.
      snprintf(name, sizeof name, "%s_%s", Acl_kind_names[kind], Acl_part_names[part]);
      if (strcasecmp(n->cn_name, name) != 0) continue;
      // The first accepted value wins. A key without a value leaves the slot null, so a later
      // statement can still fill it.
      const char **slot = &keys->v[kind][part];
      if (*slot)
        CONF_COMPLAIN(n, "%s:%i: ignoring extra '%s'", name);
      else if (!conf_has_value(n))
        CONF_COMPLAIN(n, part == ACL_FROM_SERVER ? "%s:%i: no server given"
                                                 : "%s:%i: no user@host given");
      else
        *slot = n->cn_value;
      // Also true after a complaint, so that the section handler does not report the same
      // statement as an unknown option.
      return true;
    }
  return false;
}

void acl_add(IrcdConf *conf, int kind, const AclKeys &keys, int32_t allow, ConfNode *node) {
  const char *oper = keys.v[kind][ACL_FROM_OPER] ? keys.v[kind][ACL_FROM_OPER]
                                                 : Acl_defaults[ACL_FROM_OPER];
  const char *server = keys.v[kind][ACL_FROM_SERVER] ? keys.v[kind][ACL_FROM_SERVER]
                                                     : Acl_defaults[ACL_FROM_SERVER];
  const char *mask = keys.v[kind][ACL_FOR_MASK] ? keys.v[kind][ACL_FOR_MASK]
                                                : Acl_defaults[ACL_FOR_MASK];
  // The split needs writable text, and the complaint below still prints the unsplit originals.
  char *oper_copy = support_strdup(oper), *mask_copy = support_strdup(mask);
  if (!oper_copy || !mask_copy) {
    support_free(oper_copy);
    support_free(mask_copy);
    return;
  }
  char *ou, *oh, *mu, *mh;
  ircd_userhost_split(oper_copy, &ou, &oh);
  ircd_userhost_split(mask_copy, &mu, &mh);
  ConfAclList *list = acl_list(conf, kind);
  // Each part of the new permission is tested as plain text against the masks of older entries of
  // the same sense. An older *@* covers a new joe@*, while an older joe@* does not stop a new *@*.
  for (AclEntry *e = list->first; e; e = e->acl_next) {
    if (e->acl_allow == allow && !match(e->acl_oper_user, ou) && !match(e->acl_oper_host, oh) &&
        !match(e->acl_server, server) && !match(e->acl_mask_user, mu) &&
        !match(e->acl_mask_host, mh)) {
      const char *kn = Acl_kind_names[kind];
      CONF_COMPLAIN_SECTION(node,
                            "%s:%i %s_from_oper %s, %s_from_server %s, %s_for_mask %s already exists",
                            kn, oper, kn, server, kn, mask);
      support_free(oper_copy);
      support_free(mask_copy);
      return;
    }
  }
  auto *e = support_new<AclEntry>();
  if (e) {
    e->acl_oper_user = support_strdup(ou);
    e->acl_oper_host = support_strdup(oh);
    e->acl_server = support_strdup(server);
    e->acl_mask_user = support_strdup(mu);
    e->acl_mask_host = support_strdup(mh);
    e->acl_allow = allow;
    // An entry goes in complete or not at all, since deny_acl_find hands its texts to match.
    if (!e->acl_oper_user || !e->acl_oper_host || !e->acl_server || !e->acl_mask_user ||
        !e->acl_mask_host) {
      acl_entry_free(e);
    } else {
      // Appending keeps the entries in the order of the sections, which the first-fit search
      // depends on.
      if (list->last)
        list->last->acl_next = e;
      else
        list->first = e;
      list->last = e;
    }
  }
  support_free(oper_copy);
  support_free(mask_copy);
}

