/*
 * Remembers given-up nicks in a ring of slots, where a new record overwrites the slot at
 * ring_next, the oldest one once the ring is full. Entries are also chained into hash buckets by
 * nick and, while their user is connected, into that client's c_whowas list. Lookups walk one
 * bucket and rely on its newest-first order. whowas_resize or whowas_init_reload must set up ring
 * and hash before anything can be recorded; the reload pair passes both on by pointer.
 */
#include "whowas.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "hash.h"
#include "match.h"
#include "support.h"
#include "vars.h"

namespace {
// How long a nick given up can still be chased to its new owner, seconds.
constexpr int64_t CHASE_WINDOW = 60;

WhowasEntry *ring;       // ring_size slots
int ring_size;
int ring_next;           // next slot to write
// The chains run through the entries themselves, so moving the ring in memory breaks every link.
WhowasEntry **ww_hash;   // WHOWAS_HASHSIZE heads

inline WhowasEntry **bucket_of(uint32_t h) { return &ww_hash[h % WHOWAS_HASHSIZE]; }

inline bool used(const WhowasEntry *e) { return e->ww_nick != nullptr; }

void link_hash(WhowasEntry *e) {
  ilist_add<WhowasEntry, &WhowasEntry::ww_hprev, &WhowasEntry::ww_hnext>(bucket_of(e->ww_hash), e);
}

// Needs ww_online set, since the list head lives in that client.
void link_client(WhowasEntry *e) {
  ilist_add<WhowasEntry, &WhowasEntry::ww_cprev, &WhowasEntry::ww_cnext>(&e->ww_online->c_whowas,
                                                                        e);
}

// Does nothing for an entry without a client, so callers need not check first.
void unlink_client(WhowasEntry *e) {
  if (!e->ww_online) return;
  ilist_del<WhowasEntry, &WhowasEntry::ww_cprev, &WhowasEntry::ww_cnext>(&e->ww_online->c_whowas,
                                                                        e);
  e->ww_online = nullptr;
  e->ww_cprev = e->ww_cnext = nullptr;
}

void clear_slot(WhowasEntry *e) {
  *e = WhowasEntry{};
  e->ww_hash = WHOWAS_EMPTY;
}

void free_texts(WhowasEntry *e) {
  support_free(e->ww_nick);
  support_free(e->ww_username);
  support_free(e->ww_hostname);
  support_free(e->ww_server);
  support_free(e->ww_info);
}

// Empty an occupied slot: off its client's list, out of the hash, texts freed.
void drop_entry(WhowasEntry *e) {
  if (!used(e)) return;
  // Both unlinks read fields that clear_slot wipes (ww_online, ww_hash), so they have to come
  // first.
  unlink_client(e);
  if (ww_hash)
    ilist_del<WhowasEntry, &WhowasEntry::ww_hprev, &WhowasEntry::ww_hnext>(bucket_of(e->ww_hash),
                                                                          e);
  free_texts(e);
  clear_slot(e);
}

// Link every occupied slot anew into the hash and its client's list, oldest
// first, so each bucket ends up newest first. The ring is written in slot
// order, so the oldest entry sits at ring_next.
void relink_all() {
  for (int i = 0; i < WHOWAS_HASHSIZE; i++) ww_hash[i] = nullptr;
  // These heads may still point into a ring that was just freed; they are reset before any entry
  // is added again.
  for (int i = 0; i < ring_size; i++)
    if (used(&ring[i]) && ring[i].ww_online) ring[i].ww_online->c_whowas = nullptr;
  // With 4 slots and ring_next 1 the order is 1, 2, 3, 0, which leaves slot 0, the last one
  // written, at the head.
  for (int k = 0; k < ring_size; k++) {
    WhowasEntry *e = &ring[(ring_next + k) % ring_size];
    if (!used(e)) continue;
    link_hash(e);
    if (e->ww_online) link_client(e);
  }
}

WhowasEntry **new_hash() {
  return static_cast<WhowasEntry **>(support_malloc(sizeof(WhowasEntry *) * WHOWAS_HASHSIZE));
}

} // namespace

int whowas_resize(int size) {
  if (size <= 0) size = WHOWAS_DEFAULT_SIZE;
  if (!ww_hash) {
    ww_hash = new_hash();
    if (!ww_hash) return -ENOMEM;
  }
  if (ring && size == ring_size) return 0;
  WhowasEntry *fresh = static_cast<WhowasEntry *>(support_malloc(sizeof(WhowasEntry) * size));
  if (!fresh) return -ENOMEM;
  // The old ring is untouched until both allocations have succeeded, so a failure above loses no
  // history.
  for (int i = 0; i < size; i++) clear_slot(&fresh[i]);
  // Slots that do not fit any more go first, while the links still point
  // into the old ring; the rest move to the same positions.
  for (int i = size; i < ring_size; i++) drop_entry(&ring[i]);
  // The copy takes over the text pointers, so only the old array is freed below. The copied list
  // links still refer to the old ring until relink_all rebuilds them.
  for (int i = 0; i < ring_size && i < size; i++) fresh[i] = ring[i];
  support_free(ring);
  ring = fresh;
  ring_size = size;
  // After shrinking from 8 to 4 with ring_next 6, writing goes on at slot 0, the oldest of the
  // four kept.
  if (ring_next >= ring_size) ring_next = 0;
  relink_all();
  return 0;
}

void whowas_init() { whowas_resize(Vars_Table ? vars_int(V_WHOWAS_SIZE) : 0); }

void whowas_add_history(Client *c, bool online) {
  if (!c || !ring || !ww_hash || !c->c_name[0]) return;
  WhowasEntry *e = &ring[ring_next];
  // The previous record of this slot is given up even if copying the new texts fails below.
  drop_entry(e);
  e->ww_nick = support_strdup(c->c_name);
  e->ww_username = support_strdup(c->c_username);
  e->ww_hostname = support_strdup(c->c_hostname);
  e->ww_server = support_strdup(c->c_server);
  e->ww_info = support_strdup(c->c_info);
  // An entry is kept with all five texts or not at all; whowas_count_memory depends on that.
  // ring_next stays put, so the next call uses this slot again.
  if (!e->ww_nick || !e->ww_username || !e->ww_hostname || !e->ww_server || !e->ww_info) {
    free_texts(e);
    clear_slot(e);
    return;
  }
  e->ww_hash = hash_compute_whowas(c->c_name);
  e->ww_logoff = static_cast<int32_t>(Now);
  link_hash(e);
  // Without online the entry can be found by nick but leads to no client.
  if (online) {
    e->ww_online = c;
    link_client(e);
  }
  if (++ring_next >= ring_size) ring_next = 0;
}

// Has to run before the client is freed, because whowas_get_history hands out ww_online as it is.
// The entries stay in the ring and the hash.
void whowas_off_history(Client *c) {
  if (!c) return;
  WhowasEntry *e = c->c_whowas;
  while (e) {
    WhowasEntry *next = e->ww_cnext;
    e->ww_online = nullptr;
    e->ww_cprev = e->ww_cnext = nullptr;
    e = next;
  }
  c->c_whowas = nullptr;
}

WhowasEntry *whowas_find_next(const char *nick, WhowasEntry *after) {
  if (!nick || !ww_hash) return nullptr;
  uint32_t h = hash_compute_whowas(nick);
  WhowasEntry *e = after ? after->ww_hnext : *bucket_of(h);
  // A bucket mixes nicks whose hashes share a remainder; comparing the full hash first spares most
  // string compares.
  for (; e; e = e->ww_hnext)
    if (e->ww_hash == h && !mycmp(e->ww_nick, nick)) return e;
  return nullptr;
}

Client *whowas_get_history(const char *name, int64_t seconds) {
  WhowasEntry *e = whowas_find_next(name, nullptr);
  if (!e) return nullptr;
  // With Now 1000 and 60 seconds, an entry made at 940 still counts and one made at 939 does not.
  // Only the newest entry is looked at, even if an older one has a connected user.
  if (seconds > 0 && e->ww_logoff < Now - seconds) return nullptr;
  return e->ww_online;
}

Client *hash_find_chasing(const char *name) {
  Client *c = hash_find_client(name);
  if (c || !name) return c;
  return whowas_get_history(name, CHASE_WINDOW);
}

Client *hash_find_chasing_away(const char *name, Client *link) {
  if (!name) return nullptr;
  Client *c = hash_find_client(name);
  if (c && IsUser(c) && c->c_from != link) return c;
  for (WhowasEntry *e = whowas_find_next(name, nullptr); e; e = whowas_find_next(name, e)) {
    // The bucket is newest first, so the entries after this one are older still.
    if (e->ww_logoff < Now - CHASE_WINDOW) break;
    Client *u = e->ww_online;
    if (u && IsUser(u) && u->c_from != link) return u;
  }
  return nullptr;
}

void whowas_count_memory(int *entries, long *textbytes, long *fixed) {
  int n = 0;
  long bytes = 0;
  for (int i = 0; i < ring_size; i++) {
    const WhowasEntry *e = &ring[i];
    if (!used(e)) continue;
    n++;
    for (const char *t : {e->ww_nick, e->ww_username, e->ww_hostname, e->ww_server, e->ww_info})
      bytes += static_cast<long>(strlen(t)) + 1;
  }
  if (entries) *entries = n;
  if (textbytes) *textbytes = bytes;
  if (fixed) *fixed = static_cast<long>(sizeof(WhowasEntry)) * ring_size + 4;
}

int whowas_size() { return ring_size; }

int whowas_deinit_reload(WhowasEntry **out_ring, int *size, WhowasEntry ***hash, int *hashsize,
                         int *next) {
  if (out_ring) *out_ring = ring;
  if (size) *size = ring_size;
  if (hash) *hash = ww_hash;
  if (hashsize) *hashsize = WHOWAS_HASHSIZE;
  if (next) *next = ring_next;
  // Ownership has moved with the pointers. Clearing ours keeps a later whowas_release from freeing
  // memory the next library uses.
  ring = nullptr;
  ring_size = ring_next = 0;
  ww_hash = nullptr;
  return 0;
}

int whowas_init_reload(WhowasEntry *in_ring, int size, WhowasEntry **hash, int hashsize,
                       int next) {
  whowas_release();
  if (!in_ring || size <= 0) {
    support_free(hash);
    return whowas_resize(Vars_Table ? vars_int(V_WHOWAS_SIZE) : 0);
  }
  ring = in_ring;
  ring_size = size;
  ring_next = (next >= 0 && next < size) ? next : 0;
  // Buckets are chosen modulo WHOWAS_HASHSIZE, so a table of another size would have entries in
  // the wrong places. relink_all rebuilds it from the stored ww_hash values.
  if (hash && hashsize == WHOWAS_HASHSIZE) {
    ww_hash = hash;
    return 0;
  }
  support_free(hash);
  ww_hash = new_hash();
  if (!ww_hash) return -ENOMEM;
  relink_all();
  return 0;
}

void whowas_release() {
  for (int i = 0; i < ring_size; i++) {
    WhowasEntry *e = &ring[i];
    if (!used(e)) continue;
    // Takes the entry off its client's list while the ring still exists, or c_whowas would point
    // into freed memory. The hash needs no such care, as it goes as a whole.
    unlink_client(e);
    free_texts(e);
  }
  support_free(ring);
  support_free(ww_hash);
  ring = nullptr;
  ww_hash = nullptr;
  ring_size = ring_next = 0;
}
