// Access lists: host-mask tables, the plain list and the address cells.
#include "access.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "cidr.h"
#include "match.h"
#include "struct.h"
#include "support.h"

namespace {

constexpr const char *kModule = "lib/access";
constexpr int kPlens = ACCESS_PLENS;
// One cell for each pair of first octet and prefix length. cell_of relies on this layout, with all
// lengths of one octet side by side.
constexpr int kCells = 256 * kPlens;
constexpr int kFirstSlots = 20;
constexpr int kGrowSlots = 10;
constexpr int kMinFree = 5;

// ---- slot arrays ----

// Make room for one more slot: a new array starts with 20 slots and grows
// by 10 whenever fewer than 5 are free.
template <typename S> bool slots_room(S **slots, int32_t num, int32_t *size) {
  // A null array is the sign of "no slots yet", whatever *size says, so whoever frees an array
  // must also null its pointer.
  if (!*slots) {
    *slots = static_cast<S *>(support_malloc(sizeof(S) * kFirstSlots));
    if (!*slots) return false;
    *size = kFirstSlots;
    return true;
  }
  // Room is made before it runs out: with 16 of 20 slots in use only 4 are free, so the array
  // grows to 30 although one more would still fit.
  if (*size - num >= kMinFree) return true;
  S *grown = static_cast<S *>(support_realloc(*slots, sizeof(S) * (*size + kGrowSlots)));
  // The caller's pointer and size are still untouched here, so after a failure the old array stays
  // in use as it was.
  if (!grown) return false;
  *slots = grown;
  *size += kGrowSlots;
  return true;
}

// The caller must have made room with slots_room first, as nothing is checked here. pos may equal
// *num, which moves nothing and appends the slot.
template <typename S> void slots_insert(S *slots, int32_t *num, int32_t pos, const S &slot) {
  memmove(slots + pos + 1, slots + pos, sizeof(S) * static_cast<size_t>(*num - pos));
  slots[pos] = slot;
  (*num)++;
}

template <typename S> void slots_remove(S *slots, int32_t *num, int32_t pos) {
  memmove(slots + pos, slots + pos + 1, sizeof(S) * static_cast<size_t>(*num - pos - 1));
  (*num)--;
}

// Gives an empty table with size slots. The code that fills it sets only some fields of a slot
// (table_insert leaves nested alone in a first slot), so it counts on support_malloc handing out
// zeroed memory.
AccessTable *table_new(int32_t size) {
  AccessTable *t = support_new<AccessTable>();
  if (!t) return nullptr;
  t->table = static_cast<AccessSlot *>(support_malloc(sizeof(AccessSlot) * size));
  if (!t->table) {
    support_free(t);
    return nullptr;
  }
  t->size = size;
  return t;
}

// Frees one level only. Splicing needs exactly that: the nested tables below have by then been
// copied into the parent's slots and live on.
void table_free(AccessTable *t) {
  if (!t) return;
  support_free(t->table);
  support_free(t);
}

// Free a table and all its nested tables (not the entries).
void table_free_tree(AccessTable *t) {
  if (!t) return;
  for (int32_t i = 0; i < t->num; i++) table_free_tree(t->table[i].nested);
  table_free(t);
}

// Every slot in use holds an entry, the last one included.
inline void table_check(const AccessTable *ce) {
  ircd_assert(kModule, !ce->num || (ce->table[ce->num-1].entry != NULL));
}

inline const char *slot_key(const AccessTable *t, int32_t i) {
  return t->table[i].entry->ae_key;
}

// ---- entries ----

bool expired(const AccessEntry *e) { return e->ae_expires != 0 && e->ae_expires < Now; }

// An existing rule covers a new user mask: it has none, or it matches it.
bool user_covers(const AccessEntry *old, const char *user) {
  // match() is read as 0 for "matches" throughout, the opposite sense of matches(), which gives 0
  // for none. A new rule without a user mask stands for everybody, so it is tested as "*" and an
  // old mask such as "bob" does not cover it.
  return !old->ae_user || !match(old->ae_user, user ? user : "*");
}

// Chains of entries with one key (by host: ae_hostnext, by address:
// ae_addrnext) whose first entry stands in the table.

// Puts e second in first's chain, unless (with ACCESS_CHECKDUP) first
// already covers e's user mask: -ENOENT, first in *dup.
template <AccessEntry *AccessEntry::*Next>
int chain_join(AccessEntry *first, AccessEntry *e, int options, AccessEntry **dup) {
  // Only the first entry of the chain is compared, so a user mask already covered by a later entry
  // of the same key still gets in.
  if ((options & ACCESS_CHECKDUP) && user_covers(first, e->ae_user)) {
    if (dup) *dup = first;
    return -ENOENT;
  }
  // Going in second leaves the table slot alone: joining D to A, B, C gives A, D, B, C, and the
  // slot still points at A.
  e->*Next = first->*Next;
  first->*Next = e;
  return 0;
}

// Takes e, which is not first, out of first's chain; -ENOENT when it is
// not there.
template <AccessEntry *AccessEntry::*Next> int chain_unlink(AccessEntry *first, AccessEntry *e) {
  // The walk starts by looking at first's successor, so first itself is never found here. The
  // callers deal with that case themselves, because the table slot has to change with it.
  for (AccessEntry *p = first; p->*Next; p = p->*Next) {
    if (p->*Next == e) {
      p->*Next = e->*Next;
      e->*Next = nullptr;
      return 0;
    }
  }
  return -ENOENT;
}

// The entry must already be out of both indexes and the list of all entries, or not yet in them:
// nothing is unlinked here.
void entry_free(AccessEntry *e) {
  support_free(e->ae_key);
  support_free(e->ae_user);
  support_free(e->ae_host);
  support_free(e->ae_addrtext);
  support_free(e->ae_text);
  support_free(e->ae_comment);
  support_free(e);
}

// Copy text into *dst; false when memory ran out (null text stays null).
bool copy_text(char **dst, const char *text) {
  if (!text) return true;
  *dst = support_strdup(text);
  return *dst != nullptr;
}

uint8_t host_class(const char *host) {
  // Sorts masks by where the fixed text stands. "*.example.com" is SUFFIX, "irc.*" and
  // "irc.example.com" are PREFIX, while "*", "irc.*.com", "*irc*" and anything with "?" or a
  // backslash is PLAIN and goes to the linear list. The tables can only order keys whose wildcard
  // is at the end.
  if (!*host) return ACCESS_HOST_PLAIN;
  for (const char *p = host; *p; p++)
    if (*p == '?' || *p == '\\') return ACCESS_HOST_PLAIN;
  if (host[0] == '*') {
    const char *rest = host + 1;
    if (!*rest || strchr(rest, '*')) return ACCESS_HOST_PLAIN;
    return ACCESS_HOST_SUFFIX;
  }
  const char *star = strchr(host, '*');
  if (!star) return ACCESS_HOST_PREFIX;
  while (*star == '*') star++;
  // Several stars at the end count as one, so "irc.**" is still PREFIX. Text after the first run
  // of stars makes the mask PLAIN.
  return *star ? ACCESS_HOST_PLAIN : ACCESS_HOST_PREFIX;
}

// Turns a leading star into a trailing one: "*.example.com" becomes "moc.elpmaxe.*", so suffix
// masks can use the same sorted tables as prefix masks. No terminator is written, so the zeroed
// last byte from support_malloc is needed to end the string.
char *reversed_copy(const char *text) {
  const size_t n = strlen(text);
  char *r = static_cast<char *>(support_malloc(n + 1));
  if (!r) return nullptr;
  for (size_t i = 0; i < n; i++) r[i] = text[n - 1 - i];
  return r;
}

void all_append(AccessList *list, AccessEntry *e) {
  e->ae_next = nullptr;
  e->ae_prev = list->conf_all_tail;
  if (list->conf_all_tail)
    list->conf_all_tail->ae_next = e;
  else
    list->conf_all = e;
  list->conf_all_tail = e;
}

void all_unlink(AccessList *list, AccessEntry *e) {
  if (e->ae_prev)
    e->ae_prev->ae_next = e->ae_next;
  else
    list->conf_all = e->ae_next;
  if (e->ae_next)
    e->ae_next->ae_prev = e->ae_prev;
  else
    list->conf_all_tail = e->ae_prev;
  e->ae_prev = e->ae_next = nullptr;
}

// The index that drops an entry last unlinks and frees it.
void entry_release(AccessList *list, AccessEntry *e, uint8_t index) {
  // ae_indexed has one bit for each index that still holds the entry. An entry filed by host and
  // by address survives the first release and is freed by the second, so the caller must not touch
  // e after its last bit has gone.
  e->ae_indexed &= static_cast<uint8_t>(~index);
  if (e->ae_indexed) return;
  all_unlink(list, e);
  entry_free(e);
}

// ---- host tables ----

enum class Rel { None, Equal, SlotWider, KeyWider };

// Files e in the tree at *root. Keys in one table do not cover each other and are kept in mycmp
// order; a key covered by another sits in the nested table of that slot. Each turn of the outer
// loop either finishes at this level or goes one level down.
int table_insert(AccessTable **root, AccessEntry *e, int options, AccessEntry **dup) {
  const char *key = e->ae_key;
  AccessTable **tp = root;
  for (;;) {
    AccessTable *t = *tp;
    if (!t) {
      t = table_new(kFirstSlots);
      if (!t) return -ENOMEM;
      t->table[0].entry = e;
      t->num = 1;
      *tp = t;
      return 0;
    }
    // An empty table never stays in the tree: table_remove frees it and nulls the pointer to it.
    ircd_assert(kModule, t->num > 0);
    int32_t lo = 0, hi = t->num - 1, mid = 0;
    Rel rel = Rel::None;
    while (lo <= hi) {
      mid = (lo + hi) / 2;
      const char *other = slot_key(t, mid);
      const int cmp = mycmp(key, other);
      // Equality has to be tested before the two match() calls, since a key also matches itself
      // and would then be nested below its twin instead of joining its chain.
      if (cmp == 0) {
        rel = Rel::Equal;
        break;
      }
      if (!match(other, key)) {
        rel = Rel::SlotWider;
        break;
      }
      if (!match(key, other)) {
        rel = Rel::KeyWider;
        break;
      }
      if (cmp < 0)
        hi = mid - 1;
      else
        lo = mid + 1;
    }
    switch (rel) {
    case Rel::Equal:
      return chain_join<&AccessEntry::ae_hostnext>(t->table[mid].entry, e, options, dup);
    case Rel::SlotWider:
      // Following the address of the nested pointer lets the next turn create that table in place
      // when there is none yet.
      tp = &t->table[mid].nested;
      continue;
    case Rel::KeyWider: {
      // The new key covers a run of neighbours: they move below it.
      int32_t a = mid, b = mid;
      while (a > 0 && !match(key, slot_key(t, a - 1))) a--;
      while (b + 1 < t->num && !match(key, slot_key(t, b + 1))) b++;
      // Inserting "irc.*" into "ftp", "irc.a", "irc.b" hits "irc.a" at mid 1. The run is a = 1 to
      // b = 2, so n = 2 and the nested table gets 7 slots.
      const int32_t n = b - a + 1;
      AccessTable *nested = table_new(n + 5);
      // Nothing has been changed up to here, so running out of memory leaves the tree whole.
      if (!nested) return -ENOMEM;
      // Whole slots are copied, so the moved keys keep their chains and their own nested tables.
      memcpy(nested->table, t->table + a, sizeof(AccessSlot) * static_cast<size_t>(n));
      nested->num = n;
      t->table[a].entry = e;
      t->table[a].nested = nested;
      memmove(t->table + a + 1, t->table + b + 1,
              sizeof(AccessSlot) * static_cast<size_t>(t->num - b - 1));
      // One slot now stands for n of them. In the example above 3 slots become 2: "ftp", then
      // "irc.*" with both keys below it.
      t->num -= n - 1;
      table_check(t);
      table_check(nested);
      return 0;
    }
    case Rel::None:
      if (!slots_room(&t->table, t->num, &t->size)) return -ENOMEM;
      // After a search without a hit, lo is the place that keeps the table sorted.
      slots_insert(t->table, &t->num, lo, AccessSlot{e, nullptr});
      table_check(t);
      return 0;
    }
  }
}

// Take entry e out of the tree at *tp (not freeing it). 0, -ENOENT when it
// is not there, -ENOMEM when splicing a nested table needed memory (the
// tree is then unchanged).
int table_remove(AccessTable **tp, AccessEntry *e) {
  AccessTable *t = *tp;
  if (!t) return -ENOENT;
  const char *key = e->ae_key;
  int32_t lo = 0, hi = t->num - 1, mid = -1;
  bool equal = false;
  while (lo <= hi) {
    const int32_t m = (lo + hi) / 2;
    const char *other = slot_key(t, m);
    const int cmp = mycmp(key, other);
    if (cmp == 0) {
      mid = m;
      equal = true;
      break;
    }
    // A slot that covers the key can only lead to e through its nested table, since insertion
    // would have put e there.
    if (!match(other, key)) {
      mid = m;
      break;
    }
    if (cmp < 0)
      hi = m - 1;
    else
      lo = m + 1;
  }
  if (mid < 0) return -ENOENT;
  AccessSlot *slot = &t->table[mid];
  // Passing the address of the nested pointer lets the call below null it when it empties that
  // table. A null nested table ends the search with -ENOENT.
  if (!equal) return table_remove(&slot->nested, e);

  // The key is found but another entry leads the chain, so the table itself does not change.
  if (slot->entry != e) return chain_unlink<&AccessEntry::ae_hostnext>(slot->entry, e);
  if (e->ae_hostnext) {
    // The next entry with this key takes its place.
    slot->entry = e->ae_hostnext;
    // The slot keeps its nested table, as the new first entry has the same key and covers the same
    // names.
    e->ae_hostnext = nullptr;
    return 0;
  }
  if (AccessTable *tmp = slot->nested) {
    // The covered keys move up into this table at this position.
    ircd_assert(kModule, tmp->num > 0);
    // The slot of e goes and the nested slots come in. With 3 slots, mid 1 and 4 nested ones, 6
    // are needed: the old slot 2 moves to 5 and the nested ones fill 1 to 4.
    const int32_t need = t->num - 1 + tmp->num;
    if (need > t->size) {
      AccessSlot *grown = static_cast<AccessSlot *>(
          support_realloc(t->table, sizeof(AccessSlot) * static_cast<size_t>(need + kGrowSlots)));
      if (!grown) return -ENOMEM;
      t->table = grown;
      t->size = need + kGrowSlots;
    }
    // The tail must move before the copy below, which would otherwise overwrite it.
    memmove(t->table + mid + tmp->num, t->table + mid + 1,
            sizeof(AccessSlot) * static_cast<size_t>(t->num - mid - 1));
    memcpy(t->table + mid, tmp->table, sizeof(AccessSlot) * static_cast<size_t>(tmp->num));
    t->num = need;
    // Only the emptied shell is freed; its slots now belong to t.
    table_free(tmp);
    table_check(t);
    return 0;
  }
  slots_remove(t->table, &t->num, mid);
  table_check(t);
  // The pointer to the table is nulled with it, so a later insert starts a new one and searches
  // see no table.
  if (t->num == 0) {
    table_free(t);
    *tp = nullptr;
  }
  return 0;
}

// ---- searching ----

struct Search {
  // Never null: callers pass an empty string when the user is unknown.
  const char *user;
  // False ends the search at the first rule that fits; true weighs all the rules visited.
  bool best;
  AccessEntry *found;
  // Score of found, kept up only when best is set.
  int score;
};

// Weigh one visited entry; true when the search is over (first match).
bool consider(Search &s, AccessEntry *e, int hostscore) {
  // Expired entries stay filed until access_flush removes them, so every lookup has to pass over
  // them here.
  if (expired(e)) return false;
  int userscore = 0;
  if (e->ae_user) {
    // A rule without a user mask fits any user but adds nothing to the score, so with equal host
    // scores a rule that names the user wins.
    userscore = matches(e->ae_user, s.user);
    if (!userscore) return false;
  }
  if (!s.best) {
    s.found = e;
    return true;
  }
  const int total = hostscore + userscore;
  // A tie keeps the earlier find, so the order of visits decides between equal scores.
  if (!s.found || total > s.score) {
    s.found = e;
    s.score = total;
  }
  return false;
}

// Visit the rules of a host table that match name, general ones first.
bool table_search(const AccessTable *t, const char *name, Search &s) {
  // Follows a single path down. Looking for "irc.a" among "ftp" and "irc.*" first probes "ftp",
  // goes right, hits "irc.*", weighs its chain and then searches only its nested table.
  while (t && t->num > 0) {
    int32_t lo = 0, hi = t->num - 1, hit = -1;
    while (lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      const char *other = slot_key(t, mid);
      if (!match(other, name)) {
        hit = mid;
        break;
      }
      if (mycmp(name, other) < 0)
        hi = mid - 1;
      else
        lo = mid + 1;
    }
    if (hit < 0) return false;
    const AccessSlot &slot = t->table[hit];
    // All entries of a chain share one key, so the host score is worked out once.
    const int score = matches(slot.entry->ae_key, name);
    for (AccessEntry *e = slot.entry; e; e = e->ae_hostnext)
      if (consider(s, e, score)) return true;
    t = slot.nested;
  }
  return false;
}

// ---- address cells ----

inline AccessCell *cell_of(AccessList *list, uint32_t net, int plen) {
  // plen must be from 0 to 32, and net must already be masked to it for a lookup to reach the cell
  // the rule was filed in.
  return &list->acl_cells[(net >> 24) * kPlens + plen];
}

int32_t cell_find(const AccessCell *c, uint32_t net) {
  int32_t lo = 0, hi = c->num - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const uint32_t v = c->table[mid].net;
    if (v == net) return mid;
    if (net < v)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  // A miss is always negative, even at position 0: lo 0 gives -1 and lo 3 gives -4, and the caller
  // gets the position back as -1 - at.
  return -1 - lo;  // insertion point encoded
}

int cell_insert(AccessList *list, AccessEntry *e, int options, AccessEntry **dup) {
  const int plen = cidr_netmask_to_plength(e->ae_mask);
  // access_add has already turned away masks that have no prefix length.
  ircd_assert(kModule, plen >= 0);
  AccessCell *c = cell_of(list, e->ae_addr, plen);
  const int32_t at = cell_find(c, e->ae_addr);
  // A network that is already there keeps its one slot, and the entry joins its chain.
  if (at >= 0) return chain_join<&AccessEntry::ae_addrnext>(c->table[at].entry, e, options, dup);
  if (!slots_room(&c->table, c->num, &c->size)) return -ENOMEM;
  slots_insert(c->table, &c->num, -1 - at, AccessAddrSlot{e->ae_addr, e});
  return 0;
}

int cell_remove(AccessList *list, AccessEntry *e) {
  const int plen = cidr_netmask_to_plength(e->ae_mask);
  if (plen < 0) return -ENOENT;
  AccessCell *c = cell_of(list, e->ae_addr, plen);
  const int32_t at = cell_find(c, e->ae_addr);
  if (at < 0) return -ENOENT;
  AccessAddrSlot *slot = &c->table[at];
  if (slot->entry == e) {
    if (e->ae_addrnext) {
      slot->entry = e->ae_addrnext;
    } else {
      slots_remove(c->table, &c->num, at);
      if (c->num == 0) {
        // Nulling the table and its size makes slots_room start afresh at the next insert.
        support_free(c->table);
        c->table = nullptr;
        c->size = 0;
      }
    }
    e->ae_addrnext = nullptr;
    return 0;
  }
  return chain_unlink<&AccessEntry::ae_addrnext>(slot->entry, e);
}

// Visit the entries of the network of cell c (prefix plen) holding addr.
bool cell_search(const AccessCell *c, int plen, uint32_t addr, Search &s) {
  // All networks in a cell have the same length, so at most one of them can hold addr and the
  // search ends with its chain, whether or not an entry there fits.
  const uint32_t mask = cidr_masks[plen];
  int32_t lo = 0, hi = c->num - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int r = cidr_match(c->table[mid].net, mask, addr);
    if (r == 0) {
      for (AccessEntry *e = c->table[mid].entry; e; e = e->ae_addrnext)
        if (consider(s, e, 0)) return true;
      return false;
    }
    if (r > 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return false;
}

// ---- host index as a whole ----

int host_insert(AccessList *list, AccessEntry *e, int options, AccessEntry **dup) {
  if (e->ae_hostclass == ACCESS_HOST_PLAIN) {
    if (options & ACCESS_CHECKDUP) {
      for (AccessEntry *p = list->acl_plain; p; p = p->ae_hostnext) {
        // The plain list has no order to search by, so each entry is compared. Unlike the tables,
        // it also refuses a host that an existing mask merely covers, and reports -EEXIST where
        // the tables and cells report -ENOENT.
        if (!match(p->ae_host, e->ae_host) && user_covers(p, e->ae_user)) {
          if (dup) *dup = p;
          return -EEXIST;
        }
      }
    }
    // New rules go in front, so a first-match lookup that reaches this list meets the newest one
    // first.
    e->ae_hostnext = list->acl_plain;
    list->acl_plain = e;
    list->acl_plainnum++;
    return 0;
  }
  AccessTable **root =
      e->ae_hostclass == ACCESS_HOST_SUFFIX ? &list->acl_suffix : &list->acl_prefix;
  return table_insert(root, e, options, dup);
}

int host_remove(AccessList *list, AccessEntry *e) {
  if (e->ae_hostclass == ACCESS_HOST_PLAIN) {
    // pp points at the link that leads to the entry, so the head of the list needs no case of its
    // own.
    for (AccessEntry **pp = &list->acl_plain; *pp; pp = &(*pp)->ae_hostnext) {
      if (*pp == e) {
        *pp = e->ae_hostnext;
        e->ae_hostnext = nullptr;
        list->acl_plainnum--;
        return 0;
      }
    }
    return -ENOENT;
  }
  AccessTable **root =
      e->ae_hostclass == ACCESS_HOST_SUFFIX ? &list->acl_suffix : &list->acl_prefix;
  return table_remove(root, e);
}

} // namespace

int access_init(AccessList *list) {
  if (!list) return -EINVAL;
  // Calling it again is harmless: access_add does so each time, and access_clear keeps the cells.
  if (list->acl_cells) return 0;
  list->acl_cells = static_cast<AccessCell *>(support_malloc(sizeof(AccessCell) * kCells));
  return list->acl_cells ? 0 : -ENOMEM;
}

// Files one rule by host, by address or by both, copying the texts it is given. On any failure the
// new entry is freed and the list holds the same rules as before; for a duplicate, *dup is the
// existing entry that covers it.
int access_add(AccessList *list, const char *user, const char *host,
               const char *addrtext, const char *shorttext, const char *text,
               int64_t expires, int32_t value, int options, AccessEntry **dup,
               const char *comment) {
  if (!list || (!host && !addrtext)) return -EINVAL;
  if (int r = access_init(list); r < 0) return r;

  // Only a well-formed address or block stands for a network.
  uint32_t net = 0, mask = 0;
  const bool has_addr = addrtext && cidr_ip2netmask(addrtext, &net, &mask);
  if (has_addr && cidr_netmask_to_plength(mask) < 0) return -EFAULT;
  // Address text that is no address is kept as text beside a host, but alone it would leave a rule
  // that no lookup could find.
  if (!has_addr && !host) return -EINVAL;

  AccessEntry *e = support_new<AccessEntry>();
  if (!e) return -ENOMEM;
  e->ae_expires = expires > 0 ? expires : 0;
  e->ae_value = value;
  support_strncpy(e->ae_class, shorttext ? shorttext : "", sizeof e->ae_class);
  e->ae_addr = has_addr ? net : 0xffffffffu;
  e->ae_mask = has_addr ? mask : 0;
  if (!copy_text(&e->ae_user, user) || !copy_text(&e->ae_host, host) ||
      !copy_text(&e->ae_addrtext, addrtext) || !copy_text(&e->ae_text, text) ||
      !copy_text(&e->ae_comment, comment)) {
    entry_free(e);
    return -ENOMEM;
  }
  if (host) {
    e->ae_hostclass = host_class(host);
    if (e->ae_hostclass == ACCESS_HOST_SUFFIX)
      e->ae_key = reversed_copy(host);
    else if (e->ae_hostclass == ACCESS_HOST_PREFIX)
      e->ae_key = support_strdup(host);
    if (e->ae_hostclass != ACCESS_HOST_PLAIN && !e->ae_key) {
      entry_free(e);
      return -ENOMEM;
    }
    if (int r = host_insert(list, e, options, dup); r < 0) {
      entry_free(e);
      return r;
    }
    // The bit is set only once the entry is really filed, because access_del and the undo below go
    // by it.
    e->ae_indexed |= ACCESS_IN_HOST;
  }
  if (has_addr) {
    if (int r = cell_insert(list, e, options, dup); r < 0) {
      if (e->ae_indexed & ACCESS_IN_HOST) {
        // A freshly added entry never needs memory to come out again.
        const int undo = host_remove(list, e);
        ircd_assert(kModule, undo == 0);
      }
      entry_free(e);
      return r;
    }
    e->ae_indexed |= ACCESS_IN_ADDR;
  }
  // Done last, so the failures above can use entry_free without unlinking the entry from the list
  // of all entries.
  all_append(list, e);
  return 0;
}

// Removes and frees one entry, which the caller must not use after a return of 0. The host index
// goes first because only its removal can run out of memory: on -ENOMEM the entry is still filed
// everywhere.
int access_del(AccessList *list, AccessEntry *chentry) {
  ircd_assert(kModule, chentry != NULL);
  if (!list) return -EINVAL;
  // Read now, since the release after the host removal may already have freed the entry.
  const bool in_addr = chentry->ae_indexed & ACCESS_IN_ADDR;
  bool removed = false;
  if (chentry->ae_indexed & ACCESS_IN_HOST) {
    if (int r = host_remove(list, chentry); r < 0) return r;
    removed = true;
    entry_release(list, chentry, ACCESS_IN_HOST);  // frees it without address
  }
  if (in_addr && list->acl_cells) {
    const int r = cell_remove(list, chentry);
    // Found by host, the same entry must be in its address cell too.
    ircd_assert(kModule, r == 0 || !removed);
    if (r < 0) return r;
    removed = true;
    entry_release(list, chentry, ACCESS_IN_ADDR);
  }
  return removed ? 0 : -ENOENT;
}

int access_clear(AccessList *access, int options) {
  (void)options;
  if (!access) return -EINVAL;
  // The indexes are taken down without touching entries; an entry can be in two of them, and
  // freeing it from each would free it twice. The list of all entries then frees each one once.
  table_free_tree(access->acl_suffix);
  table_free_tree(access->acl_prefix);
  access->acl_suffix = access->acl_prefix = nullptr;
  access->acl_plain = nullptr;
  access->acl_plainnum = 0;
  if (access->acl_cells) {
    for (int i = 0; i < kCells; i++) {
      AccessCell *c = &access->acl_cells[i];
      support_free(c->table);
      *c = AccessCell{};
    }
  }
  while (AccessEntry *e = access->conf_all) {
    all_unlink(access, e);
    entry_free(e);
  }
  ircd_assert(kModule, access->conf_all == NULL);
  access->conf_all_tail = nullptr;
  return 0;
}

int access_flush(AccessList *list, int options) {
  (void)options;
  if (!list) return 0;
  int removed = 0;
  for (AccessEntry *e = list->conf_all, *next; e; e = next) {
    // Fetched first, because access_del frees e.
    next = e->ae_next;
    // An entry whose removal ran out of memory stays; lookups skip it.
    if (expired(e) && access_del(list, e) == 0) removed++;
  }
  return removed;
}

// Looks in the suffix table, the prefix table and the plain list, in that order. A first-match
// search stops at the first rule that fits; with ACCESS_BESTMATCH all three are searched and the
// highest sum of host and user scores wins.
int access_match_hostname(AccessList *list, const char *user, const char *host,
                          int options, AccessEntry **out) {
  if (!list || !host) return -ENOENT;
  Search s{user ? user : "", (options & ACCESS_BESTMATCH) != 0, nullptr, 0};
  bool done = false;
  if (list->acl_suffix) {
    // Suffix keys are stored reversed, so the name must be too: "irc.example.com" is looked up as
    // "moc.elpmaxe.cri".
    std::string reversed(host);
    std::reverse(reversed.begin(), reversed.end());
    done = table_search(list->acl_suffix, reversed.c_str(), s);
  }
  if (!done) done = table_search(list->acl_prefix, host, s);
  for (AccessEntry *e = list->acl_plain; e && !done; e = e->ae_hostnext) {
    const int score = matches(e->ae_host, host);
    if (score) done = consider(s, e, score);
  }
  // Tests found, not done: a best-match search never reports itself as over, even when it has a
  // result.
  if (!s.found) return -ENOENT;
  if (out) *out = s.found;
  return 0;
}

// Goes from the longest prefix to the shortest, so the narrowest network with a fitting rule wins.
// The address is masked before its cell is chosen: first octet 172 under length 4 becomes 160, and
// the cell is 160 * kPlens + 4.
int access_match_ipaddr(AccessList *list, const char *user, const char *addrtext,
                        uint32_t addr, int options, AccessEntry **out) {
  (void)addrtext;
  if (!list || !list->acl_cells) return -ENOENT;
  Search s{user ? user : "", (options & ACCESS_BESTMATCH) != 0, nullptr, 0};
  // Length 0 is the catch-all, consulted by access_match_ipaddr_default.
  for (int plen = 32; plen >= 1; plen--) {
    // A network is filed under its own first octet, so look in the cell of
    // the address's first octet under this prefix (for lengths below 8
    // that is the first octet with the host bits cleared).
    const AccessCell *c = cell_of(list, addr & cidr_masks[plen], plen);
    if (c->num == 0) continue;
    if (cell_search(c, plen, addr, s)) break;
    // A best-match search weighs only the rules of one network against each other. A shorter
    // prefix is tried only when no rule of the longer ones fits, for instance because they have
    // expired or name another user.
    if (s.found) break;
  }
  if (!s.found) return -ENOENT;
  if (out) *out = s.found;
  return 0;
}

int access_match_ipaddr_default(AccessList *list, const char *user,
                                const char *addrtext, uint32_t addr, int options,
                                AccessEntry **out) {
  (void)addrtext;
  if (!list || !list->acl_cells) return -ENOENT;
  Search s{user ? user : "", (options & ACCESS_BESTMATCH) != 0, nullptr, 0};
  // The catch-all has a cell of its own, under octet 0 and length 0. Keeping it out of
  // access_match_ipaddr lets a caller tell a rule for a network from the rule for everyone.
  const AccessCell *c = cell_of(list, 0, 0);
  if (c->num > 0) cell_search(c, 0, addr, s);
  if (!s.found) return -ENOENT;
  if (out) *out = s.found;
  return 0;
}
