// Access lists: indexed sets of user@host rules whose host part is a
// host-name mask, an IPv4 network, or both. They back ALLOW, DENY, K-lines
// and G-lines, and answer "which rule matches this user and host name /
// this user and address" without scanning every rule.
//
// Host masks are filed by shape:
//   suffix  "*text" with no further '*'        key: the mask reversed
//   prefix  "text" or "text*" (stars only at the end)   key: the mask
//   plain   anything else ('?', a middle '*', "*text*", "*", "",
//           or a backslash escape): no key, kept in a scanned list
// The suffix and prefix tables are sorted slot arrays; a key that covers
// other keys (as a wildcard mask) holds them in its nested table, so a
// lookup descends from the most general rule to the most specific one.
// Addresses are filed in 256 x 33 cells by (first octet of the network,
// prefix length), each cell a slot array sorted by network.
//
// Everything is plain zero-filled heap records (support_malloc): the lists
// live in the configuration record and survive a library reload.
// Uses cidr, match, struct and support.
#pragma once

#include <cstdint>
#include <type_traits>

constexpr int ACCESS_CLASSLEN = 20;

// Options of access_add.
constexpr int ACCESS_CHECKDUP = 1;  // refuse a rule an existing one already covers
// Options of the match functions.
constexpr int ACCESS_BESTMATCH = 2;  // most specific rule instead of the first

// One rule. Texts are heap copies owned by the entry. Entries never change
// after being added; they are only removed.
struct AccessEntry {
  int64_t ae_expires;  // absolute expiry time, 0 = never
  char *ae_key;        // index key of the host mask; null when not indexed
  char *ae_user;       // user-name mask; null = any user
  char *ae_host;       // host-name mask as given; null = by address only
  uint32_t ae_addr;    // network; all ones when there is no usable address
  uint32_t ae_mask;    // network mask
  char *ae_addrtext;   // the address text as given (may be null)
  int32_t ae_value;    // integer payload (allow list: 1 = checkhostname)
  char ae_class[ACCESS_CLASSLEN + 1];  // short text payload, may be empty
  void *ae_cache;      // slot for the owner (allow list: its class record)
  char *ae_text;       // text payload (password or reason), may be null
  char *ae_comment;    // second text payload, may be null
  AccessEntry *ae_prev;  // list of all entries of the list, conf_all
  AccessEntry *ae_next;
  // Index links (internal).
  AccessEntry *ae_hostnext;  // next entry of the same host slot / plain list
  AccessEntry *ae_addrnext;  // next entry of the same address slot
  uint8_t ae_hostclass;      // ACCESS_HOST_*
  uint8_t ae_indexed;        // ACCESS_IN_* bits: which indexes hold it
};

enum : uint8_t {
  ACCESS_HOST_NONE = 0,
  ACCESS_HOST_SUFFIX = 1,
  ACCESS_HOST_PREFIX = 2,
  ACCESS_HOST_PLAIN = 3,
};
enum : uint8_t { ACCESS_IN_HOST = 1, ACCESS_IN_ADDR = 2 };
constexpr int ACCESS_PLENS = 33;  // address cells per first octet

// Index records (internal to this module; shown for debugging and tests).

struct AccessTable;

// One key of a host table: the first entry with this key, further entries
// with an equal key chained behind it (ae_hostnext, newest first), and the
// table of the keys this one covers.
struct AccessSlot {
  AccessEntry *entry;
  AccessTable *nested;
};

// Slots sorted by key (mycmp); no key matches another of the same table.
struct AccessTable {
  int32_t num;
  int32_t size;
  AccessSlot *table;
};

// One network of an address cell: first entry plus its chain (ae_addrnext).
struct AccessAddrSlot {
  uint32_t net;
  AccessEntry *entry;
};

// Slots sorted by network, increasing unsigned order.
struct AccessCell {
  int32_t num;
  int32_t size;
  AccessAddrSlot *table;
};

struct AccessList {
  AccessTable *acl_suffix;   // suffix table (null when empty)
  AccessTable *acl_prefix;   // prefix table (null when empty)
  AccessEntry *acl_plain;    // plain list, newest first (via ae_hostnext)
  int32_t acl_plainnum;
  AccessCell *acl_cells;     // 256 * 33 address cells
  AccessEntry *conf_all;     // every entry, in the order added
  AccessEntry *conf_all_tail;
};

static_assert(std::is_trivially_copyable_v<AccessEntry> &&
              std::is_trivially_copyable_v<AccessTable> &&
              std::is_trivially_copyable_v<AccessCell> &&
              std::is_trivially_copyable_v<AccessList>,
              "access records are handed from one library build to the next");

// Allocate the empty index of list (which must be zeroed or cleared).
// 0, or -ENOMEM.
int access_init(AccessList *list);

// Add one rule; every text is copied. host and/or addrtext must be given.
// addrtext is used only when it is a well-formed address or block
// (cidr_ip2netmask); otherwise the rule has no address part. An expires
// above 0 is stored, 0 or below means never. With ACCESS_CHECKDUP in
// options, a rule already covered (same index key or network, and a user
// mask that is absent or matches the new one) is refused and reported
// through *dup (when dup is given).
// 0 on success; -EINVAL nothing to index / an address-only rule without a
// usable address; -EFAULT the mask is not a contiguous prefix; -EEXIST
// (plain list) or -ENOENT (indexes) for a refused duplicate; -ENOMEM.
// On any error nothing remains of the rule.
int access_add(AccessList *list, const char *user, const char *host,
               const char *addrtext, const char *shorttext, const char *text,
               int64_t expires, int32_t value, int options, AccessEntry **dup,
               const char *comment);

// Remove that very entry (by identity) from the list and free it.
// 0, or -ENOENT when the entry is not in this list.
int access_del(AccessList *list, AccessEntry *chentry);

// Remove and free every entry; the list stays usable. Returns 0.
int access_clear(AccessList *list, int options);

// Remove and free every entry whose expiry time lies before Now.
// Returns the number removed.
int access_flush(AccessList *list, int options);

// Find a rule for user (null = "") and host name. First match: the first
// rule in search order (suffix rules, prefix rules, then plain rules, each
// from general to specific). ACCESS_BESTMATCH: the rule with the highest
// host score plus user score (matches), the first seen on equal totals.
// Expired rules and rules whose user mask does not match are skipped.
// 0 with the rule in *out (when out is given), or -ENOENT.
int access_match_hostname(AccessList *list, const char *user, const char *host,
                          int options, AccessEntry **out);

// Find a rule for user (null = "") and address (host order). Networks are
// tried from prefix length 32 down to 1, so a longer prefix always wins;
// ACCESS_BESTMATCH picks, within the first length that has acceptable
// rules, the one with the best user score. The catch-all 0.0.0.0/0 is
// left to access_match_ipaddr_default. addrtext is informational.
// 0 with the rule in *out (when out is given), or -ENOENT.
int access_match_ipaddr(AccessList *list, const char *user, const char *addrtext,
                        uint32_t addr, int options, AccessEntry **out);

// As access_match_ipaddr, restricted to the catch-all rules (0.0.0.0/0).
int access_match_ipaddr_default(AccessList *list, const char *user,
                                const char *addrtext, uint32_t addr, int options,
                                AccessEntry **out);
