#include "hash.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "match.h"
#include "support.h"

namespace {

// multiplier[c] = case-mapped c times 109.
constexpr std::array<uint32_t, 256> make_multipliers() {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    uint32_t lc = c;
    if ((c >= 'A' && c <= 'Z') || (c >= 91 && c <= 94)) lc = c + 32;
    t[c] = lc * 109u;
  }
  return t;
}
constexpr auto kMultiplier = make_multipliers();

constexpr int kChannelHashLen = 29;

Client **client_table;  // HASH_CLIENT_SIZE + 1 heads
Channel **channel_table; // HASH_CHANNEL_SIZE heads

// Recent name lookups. Nick names that differ in a few digits share their
// hash value by the thousand, so a chain walk costs a cache miss per idle
// user passed; the talkers are found here at once instead. An entry holds
// what the walk returned, and counts only while no record was added to or
// taken from the table since (Lookup_gen), so a hit is always what the walk
// would find. Not handed over at a reload: the next library starts empty.
struct Lookup {
  Client *c;
  uint32_t gen;
  uint32_t key;
};
constexpr uint32_t kLookups = 4096;
Lookup *lookups;
uint32_t Lookup_gen = 1;

void forget_lookups() {
  if (++Lookup_gen == 0) {
    Lookup_gen = 1;
    if (lookups) memset(lookups, 0, sizeof(Lookup) * kLookups);
  }
}

// A second hash of the name, case-mapped like the first, that spreads
// names that share a chain.
uint32_t lookup_key(const char *name) {
  uint32_t k = 2166136261u;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    k = (k ^ kMultiplier[*p]) * 16777619u;
  return k ^ (k >> 15);
}

uint32_t client_hash(const char *name) {
  uint32_t h = 1;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    h = 2 * h + kMultiplier[*p];
  return h;
}

int client_bucket(const char *name, uint32_t h) {
  return name[0] == '*' ? HASH_MASK_BUCKET : static_cast<int>(h % HASH_CLIENT_SIZE);
}

int stored_client_bucket(const Client *c) {
  return (c->c_flags & FLAGS_MASKNAME) ? HASH_MASK_BUCKET
                                       : static_cast<int>(c->c_hashv % HASH_CLIENT_SIZE);
}

void push_client(Client *c, int bucket) {
  ilist_add<Client, &Client::c_hprev, &Client::c_hnext>(&client_table[bucket], c);
}

void push_channel(Channel *ch) {
  ilist_add<Channel, &Channel::ch_hprev, &Channel::ch_hnext>(
      &channel_table[ch->ch_hashv % HASH_CHANNEL_SIZE], ch);
}

// A record found moves to the front of its chain: names differing only in
// a few trailing digits share a hash value, and a chain of thousands of
// idle users must not be walked for every message to a talker. Records of
// one name keep their order among themselves, so the first match of every
// name stays the same.
Client *find_in_bucket(int bucket, uint32_t h, const char *name) {
  Client **head = &client_table[bucket];
  for (Client *c = *head; c; c = c->c_hnext)
    if (c->c_hashv == h && !mycmp(c->c_name, name)) {
      if (c != *head) {
        ilist_del<Client, &Client::c_hprev, &Client::c_hnext>(head, c);
        ilist_add<Client, &Client::c_hprev, &Client::c_hnext>(head, c);
      }
      return c;
    }
  return nullptr;
}

// Take back the table memory of this library instance.
void free_tables() {
  support_free(lookups);
  lookups = nullptr;
  support_free(client_table);
  support_free(channel_table);
  client_table = nullptr;
  channel_table = nullptr;
}

Client **new_client_table() {
  return static_cast<Client **>(support_malloc(sizeof(Client *) * (HASH_CLIENT_SIZE + 1)));
}

Channel **new_channel_table() {
  return static_cast<Channel **>(support_malloc(sizeof(Channel *) * HASH_CHANNEL_SIZE));
}

} // namespace

int hash_init() {
  free_tables();
  client_table = new_client_table();
  channel_table = new_channel_table();
  if (!client_table || !channel_table) {
    free_tables();
    return -ENOMEM;
  }
  return 0;
}

uint32_t hash_compute_whowas(const char *name) { return name ? client_hash(name) : 1; }

uint32_t hash_compute_channel(const char *name) {
  uint32_t h = 1;
  if (!name) return h;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
  for (int k = 0; k < kChannelHashLen && p[k]; k++)
    h = 2 * h + kMultiplier[p[k]] + 2u * static_cast<uint32_t>(kChannelHashLen - k);
  return h;
}

int hash_add_client(Client *c) {
  if (!c || !client_table) return -EINVAL;
  if (c->c_hprev || client_table[stored_client_bucket(c)] == c) return -EEXIST;
  uint32_t h = client_hash(c->c_name);
  int bucket = client_bucket(c->c_name, h);
  c->c_hashv = h;
  forget_lookups();
  if (bucket == HASH_MASK_BUCKET)
    c->c_flags |= FLAGS_MASKNAME;
  else
    c->c_flags &= ~FLAGS_MASKNAME;
  push_client(c, bucket);
  return 0;
}

int hash_del_client(Client *c) {
  if (!c || !client_table) return -EINVAL;
  int bucket = stored_client_bucket(c);
  if (!c->c_hprev && client_table[bucket] != c) return -ENOENT;
  ilist_del<Client, &Client::c_hprev, &Client::c_hnext>(&client_table[bucket], c);
  c->c_hprev = c->c_hnext = nullptr;
  c->c_flags &= ~FLAGS_MASKNAME;
  forget_lookups();
  return 0;
}

Client *hash_find_client(const char *name) {
  if (!name || !client_table) return nullptr;
  uint32_t h = client_hash(name);
  if (!lookups) lookups = static_cast<Lookup *>(support_malloc(sizeof(Lookup) * kLookups));
  uint32_t key = lookup_key(name);
  Lookup *l = lookups ? &lookups[key % kLookups] : nullptr;
  if (l && l->gen == Lookup_gen && l->key == key && l->c->c_hashv == h &&
      !mycmp(l->c->c_name, name))
    return l->c;
  Client *c = find_in_bucket(client_bucket(name, h), h, name);
  if (c && l) *l = Lookup{c, Lookup_gen, key};
  return c;
}

void hash_client_renamed() { forget_lookups(); }

Client *hash_find_client_incl_hm(const char *name) {
  Client *c = hash_find_client(name);
  if (c || !name || name[0] == '*' || !client_table) return c;
  for (c = client_table[HASH_MASK_BUCKET]; c; c = c->c_hnext)
    if (!match(c->c_name, name)) return c;
  return nullptr;
}

int hash_add_channel(Channel *ch) {
  if (!ch || !channel_table) return -EINVAL;
  ch->ch_hashv = hash_compute_channel(ch->ch_name);
  push_channel(ch);
  ilist_add<Channel, &Channel::ch_prev, &Channel::ch_next>(&Channels, ch);
  return 0;
}

int hash_del_channel(Channel *ch) {
  if (!ch || !channel_table) return -EINVAL;
  Channel **bucket = &channel_table[ch->ch_hashv % HASH_CHANNEL_SIZE];
  if (!ch->ch_hprev && *bucket != ch) return -ENOENT;
  ilist_del<Channel, &Channel::ch_hprev, &Channel::ch_hnext>(bucket, ch);
  ilist_del<Channel, &Channel::ch_prev, &Channel::ch_next>(&Channels, ch);
  ch->ch_hprev = ch->ch_hnext = nullptr;
  ch->ch_prev = ch->ch_next = nullptr;
  return 0;
}

Channel *hash_find_channel(const char *name) {
  if (!name || !channel_table) return nullptr;
  uint32_t h = hash_compute_channel(name);
  for (Channel *ch = channel_table[h % HASH_CHANNEL_SIZE]; ch; ch = ch->ch_hnext)
    if (ch->ch_hashv == h && !mycmp(ch->ch_name, name)) return ch;
  return nullptr;
}

int hash_deinit_reload(Client ***clients, int *nclients, Channel ***channels, int *nchannels) {
  support_free(lookups);
  lookups = nullptr;
  forget_lookups();
  if (clients) {
    *clients = client_table;
    client_table = nullptr;
  }
  if (nclients) *nclients = HASH_CLIENT_SIZE;
  if (channels) {
    *channels = channel_table;
    channel_table = nullptr;
  }
  if (nchannels) *nchannels = HASH_CHANNEL_SIZE;
  return 0;
}

int hash_init_reload(Client **clients, int nclients, Channel **channels, int nchannels) {
  forget_lookups();
  if (!client_table) client_table = new_client_table();
  if (!channel_table) channel_table = new_channel_table();
  if (clients && nclients > 0) {
    if (nclients == HASH_CLIENT_SIZE && client_table) {
      support_free(client_table);
      client_table = clients;
    } else if (client_table) {
      // nclients hashed buckets plus the old mask bucket.
      for (int i = 0; i <= nclients; i++) {
        Client *c = clients[i];
        while (c) {
          Client *next = c->c_hnext;
          push_client(c, stored_client_bucket(c));
          c = next;
        }
      }
      support_free(clients);
    }
  }
  if (channels && nchannels > 0) {
    if (nchannels == HASH_CHANNEL_SIZE && channel_table) {
      support_free(channel_table);
      channel_table = channels;
    } else if (channel_table) {
      for (int i = 0; i < nchannels; i++) {
        Channel *ch = channels[i];
        while (ch) {
          Channel *next = ch->ch_hnext;
          push_channel(ch);
          ch = next;
        }
      }
      support_free(channels);
    }
  }
  return 0;
}
