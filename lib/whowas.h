// Nick history: a fixed-size ring of the most recent nicks that went out of
// use, hashed by nick. Entries made at a nick change keep a link to the
// still-connected user for nick chasing.
// Uses hash, match, struct, support and vars.
#pragma once

#include <cstdint>

#include "struct.h"

constexpr int WHOWAS_HASHSIZE = 32768;
constexpr int WHOWAS_DEFAULT_SIZE = 8192; // for a size of 0 or less
constexpr uint32_t WHOWAS_EMPTY = 0xffffffffu;

struct WhowasEntry {
  uint32_t ww_hash; // hash_compute_whowas of the nick; WHOWAS_EMPTY when unused
  char *ww_nick;    // null when the slot is unused
  char *ww_username;
  char *ww_hostname;
  char *ww_server;
  char *ww_info;
  int32_t ww_logoff;
  Client *ww_online; // user still behind this entry (nick change), or null
  WhowasEntry *ww_hprev, *ww_hnext; // hash bucket, newest first
  WhowasEntry *ww_cprev, *ww_cnext; // c_whowas list of ww_online
};
static_assert(std::is_trivially_copyable_v<WhowasEntry>, "the history ring is copied as it is");
static_assert(sizeof(void *) != 8 || sizeof(WhowasEntry) == 96, "WhowasEntry layout changed");

// Create the hash (once) and create or resize the ring to size slots (0 or
// less means 8192). Growing keeps every slot in place; shrinking drops the
// slots at and beyond the new size. 0 or -12 (the old ring is then kept).
int whowas_resize(int size);
// whowas_resize to the WHOWAS_SIZE variable: at startup and as the
// variable's change hook.
void whowas_init();
// Record the client's current nick, user, host, server and real name; with
// online the entry links to the client until whowas_off_history.
void whowas_add_history(Client *c, bool online);
// Cut every entry's link to the client and empty its c_whowas list.
void whowas_off_history(Client *c);
// ww_online of the newest entry for name (case-insensitive) if it was made
// within the last seconds (any age for 0); null when none or too old.
Client *whowas_get_history(const char *name, int64_t seconds);
// The user named name (hash_find_client); else the user who gave the name
// up within the last 60 seconds and is still connected under another nick;
// else null.
Client *hash_find_chasing(const char *name);
// The user a nick-collision kill that arrived over link means by name: the
// user named name unless it is reached through link; else the newest user
// who gave the name up within the last 60 seconds, is still connected and
// is not reached through link; else null. (The kill travels toward the
// loser's server, so a user on the side it came from is never the one.)
Client *hash_find_chasing_away(const char *name, Client *link);
// Entries for nick, newest first: after == null gives the newest, otherwise
// the next older one after 'after'. Null at the end.
WhowasEntry *whowas_find_next(const char *nick, WhowasEntry *after);
// Occupied slots, bytes of their five texts (length + 1 each), and the fixed
// size of the ring (slot size times slots, plus 4). Outputs optional.
void whowas_count_memory(int *entries, long *textbytes, long *fixed);
// Current ring size (0 before whowas_init).
int whowas_size();
// Hand ring, ring size, hash, hash size and next-slot index over to the
// next library; this library then holds nothing. Outputs optional. 0.
int whowas_deinit_reload(WhowasEntry **ring, int *size, WhowasEntry ***hash, int *hashsize,
                         int *next);
// Adopt the handed-over history (freeing any of our own). The hash is taken
// as it is when hashsize is ours, else rebuilt from the ring. 0 or -12.
int whowas_init_reload(WhowasEntry *ring, int size, WhowasEntry **hash, int hashsize, int next);
// Free the ring, its texts and the hash (entries' clients lose their lists).
void whowas_release();
