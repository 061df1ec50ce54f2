// Permission lists: who may set K-lines, G-lines and UNKLINEs (the
// operator's user, host and server, and the target masks), in lists of the
// configuration record, and the permission keys of the ALLOW and DENY
// sections that fill them (the sections themselves are conf/allowdeny).
// Uses the configuration record, the section helpers (conf/section),
// matching and support.
#pragma once

#include <cstdint>
#include <type_traits>

#include "conf/conf.h"

struct ConfNode;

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

// ---- the permission keys of a section ----

// The nine keys <kind>_<part> (gline_from_oper, kline_for_mask, ...) that an
// ALLOW or DENY section may hold.
enum AclKind : int { ACL_GLINE, ACL_KLINE, ACL_UNKLINE, ACL_KINDS };
enum AclPart : int { ACL_FROM_OPER, ACL_FROM_SERVER, ACL_FOR_MASK, ACL_PARTS };

// The permission keys read from one section: the texts of its statements
// (not copies), null for a key not given.
struct AclKeys {
  const char *v[ACL_KINDS][ACL_PARTS] = {};
  // True when the section gave any key of kind.
  bool any(int kind) const {
    return v[kind][ACL_FROM_OPER] || v[kind][ACL_FROM_SERVER] || v[kind][ACL_FOR_MASK];
  }
};

// True when n is one of the nine keys; its value is then kept in *keys, or
// a complaint made for a repeat ("ignoring extra '<key>'") or a missing value
// ("no server given", "no user@host given"). False for any other statement.
bool acl_key(ConfNode *n, AclKeys *keys);
// Append to kind's list a permission (allow 1 granted, 0 withheld) from the
// keys of kind, "*@*" / "*" for those not given, the masks split at their
// first '@'. An entry of the same sense that already covers it leaves the
// list as it is, with a complaint at the section's line (node is the
// section). Out of memory adds nothing.
void acl_add(IrcdConf *conf, int kind, const AclKeys &keys, int32_t allow, ConfNode *node);
