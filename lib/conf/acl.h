// Permission lists: who may set K-lines, G-lines and UNKLINEs (the
// operator's user, host and server, and the target masks), in lists of the
// configuration record. Uses the configuration record, matching and support.
#pragma once

#include <cstdint>
#include <type_traits>

#include "conf/conf.h"

// One K-line / G-line / UNKLINE permission.
struct AclEntry {
  char *acl_oper_user;
  char *acl_oper_host;
  char *acl_server;
  char *acl_mask_user;
  char *acl_mask_host;
  int32_t acl_allow; // 1 granted (ALLOW), 0 withheld (DENY)
  AclEntry *acl_next;
};

static_assert(std::is_trivially_copyable_v<AclEntry>,
              "configuration records are handed from one library build to the next");

// The first entry of a permission list that fits every argument given (a
// null argument fits any entry): the operator's user, host and server match
// the entry's masks, and, when mask_user is given, the target masks match
// the entry's target masks. Null when none fits. The caller grants the right
// only when the entry found has acl_allow 1.
AclEntry *deny_acl_find(AclEntry *first, const char *oper_user, const char *oper_host,
                        const char *server, const char *mask_user, const char *mask_host);
// Free one entry with its texts (not in a list, or already unlinked).
void acl_entry_free(AclEntry *e);
// Free every entry of a permission list and reset it.
void acl_free(ConfAclList *list);
