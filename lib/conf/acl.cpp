// Permission lists.
#include "conf/acl.h"

#include "match.h"
#include "support.h"

AclEntry *deny_acl_find(AclEntry *first, const char *oper_user, const char *oper_host,
                        const char *server, const char *mask_user, const char *mask_host) {
  for (AclEntry *e = first; e; e = e->acl_next) {
    if (oper_user && match(e->acl_oper_user, oper_user)) continue;
    if (oper_host && match(e->acl_oper_host, oper_host)) continue;
    if (server && match(e->acl_server, server)) continue;
    if (mask_user) {
      if (match(e->acl_mask_user, mask_user)) continue;
      if (mask_host && match(e->acl_mask_host, mask_host)) continue;
    }
    return e;
  }
  return nullptr;
}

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
  list->first = list->last = nullptr;
}
