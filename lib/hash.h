// Name hash tables: every user and server by name, every channel by name.
// Chains run through link fields inside the records; names compare under the
// server's case mapping and hash the mapped characters.
// Uses match, struct and support.
#pragma once

#include <cstdint>

#include "struct.h"

constexpr int HASH_CLIENT_SIZE = 65536;          // hashed buckets
constexpr int HASH_MASK_BUCKET = HASH_CLIENT_SIZE; // names beginning with '*'
constexpr int HASH_CHANNEL_SIZE = 24576;

// Allocate both tables empty (freeing any this library held before); 0 or
// -12. Called at every library entry, before reload state is applied.
int hash_init();
// Insert under the current c_name (a name beginning with '*' goes to the mask
// bucket and gets FLAGS_MASKNAME); 0, -22 for null, -17 when already in.
int hash_add_client(Client *c);
// Remove from its bucket; 0, -22 for null, -2 when not in the table.
int hash_del_client(Client *c);
// Exact name, case-insensitive; null when none.
Client *hash_find_client(const char *name);
// A hashed record's name was rewritten in place (without a remove and add).
void hash_client_renamed();
// As hash_find_client; when nothing matches exactly and name does not begin
// with '*', the first mask-bucket record whose name as a mask matches name.
Client *hash_find_client_incl_hm(const char *name);
// Store the hash, insert in the table and at the front of Channels; 0, -22.
int hash_add_channel(Channel *ch);
// Remove from the table and from Channels; 0, -22, -2 when not in the table.
int hash_del_channel(Channel *ch);
// Channel by name, case-insensitive; null when none.
Channel *hash_find_channel(const char *name);
// Full 32-bit client-name hash (no mask rule); 1 for "".
uint32_t hash_compute_whowas(const char *name);
// Channel-name hash (first 29 bytes only).
uint32_t hash_compute_channel(const char *name);
// Hand both tables out with their sizes (65536 hashed buckets plus the mask
// bucket, 24576); an omitted (null) output leaves that table here. 0.
int hash_deinit_reload(Client ***clients, int *nclients, Channel ***channels, int *nchannels);
// Adopt tables from the previous library: in place when the size is ours,
// else re-inserted by the stored hash values and freed. Null tables are
// skipped. 0.
int hash_init_reload(Client **clients, int nclients, Channel **channels, int nchannels);
