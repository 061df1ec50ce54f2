// Name hash tables and nick chasing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hash.h"
#include "support.h"
#include "whowas.h"

namespace {

struct HashTest : ::testing::Test {
  std::vector<Client *> clients;
  std::vector<Channel *> channels;
  void SetUp() override {
    ASSERT_EQ(hash_init(), 0);
    Channels = nullptr;
  }
  void TearDown() override {
    for (Client *c : clients) {
      hash_del_client(c);
      whowas_off_history(c);
      support_free(c);
    }
    for (Channel *ch : channels) {
      hash_del_channel(ch);
      support_free(ch);
    }
    Channels = nullptr;
    whowas_release();
  }
  Client *client(const char *name, bool add = true) {
    Client *c = support_new<Client>();
    support_strncpy(c->c_name, name, sizeof c->c_name);
    clients.push_back(c);
    if (add) {
      EXPECT_EQ(hash_add_client(c), 0);
    }
    return c;
  }
  Channel *channel(const std::string &name) {
    Channel *ch = static_cast<Channel *>(support_malloc(sizeof(Channel) + name.size()));
    memcpy(ch->ch_name, name.c_str(), name.size() + 1);
    channels.push_back(ch);
    EXPECT_EQ(hash_add_channel(ch), 0);
    return ch;
  }
};

} // namespace

TEST_F(HashTest, HashValuesAre32BitAndCaseMapped) {
  EXPECT_EQ(hash_compute_whowas(""), 1u);
  EXPECT_EQ(hash_compute_whowas("a"), 10575u);
  EXPECT_EQ(hash_compute_whowas("AB"), 31832u);
  EXPECT_EQ(hash_compute_whowas("irc.Example.NET[x]"), 2939810005u);
  EXPECT_EQ(hash_compute_whowas(std::string(40, 'x').c_str()), 4294954216u); // wraps
  EXPECT_EQ(hash_compute_channel("#"), 3875u);
  EXPECT_EQ(hash_compute_channel("#kelvox-Test^channel-with-a-long-name"), 70212492u);
  Client *e = client("", true);
  EXPECT_EQ(e->c_hashv, 1u);
  EXPECT_EQ(hash_find_client(""), e);
}

TEST_F(HashTest, CaseVariantsFindEachOther) {
  Client *a = client("Nick[a]\\^");
  EXPECT_EQ(hash_find_client("nICK{A}|~"), a);
  EXPECT_EQ(hash_find_client("nick{a}\\^"), a);
  EXPECT_EQ(hash_find_client("nick{a}|"), nullptr);
  EXPECT_EQ(a->c_hashv, hash_compute_whowas("NICK{A}|~"));
  EXPECT_EQ(hash_find_client(nullptr), nullptr);

  Client *b = client("other");
  EXPECT_EQ(hash_add_client(b), -17);
  EXPECT_EQ(hash_del_client(b), 0);
  EXPECT_EQ(hash_del_client(b), -2);
  EXPECT_EQ(hash_find_client("other"), nullptr);
  EXPECT_EQ(hash_find_client("nick[a]|^"), a);
  // A nick change: delete, rename, add.
  hash_del_client(a);
  strcpy(a->c_name, "renamed");
  hash_add_client(a);
  EXPECT_EQ(hash_find_client("Nick[a]\\^"), nullptr);
  EXPECT_EQ(hash_find_client("RENAMED"), a);
}

TEST_F(HashTest, SameBucketChainsAreWalkedFully) {
  // Two bucket mates with different full hashes, and two names ("n10",
  // "n02") with the same full hash.
  std::vector<std::string> names = {"srvafgkzszek.net", "srvgwvjcdhmk.net"};
  EXPECT_NE(hash_compute_whowas(names[0].c_str()), hash_compute_whowas(names[1].c_str()));
  EXPECT_EQ(hash_compute_whowas(names[0].c_str()) & 0xffff, hash_compute_whowas(names[1].c_str()) & 0xffff);
  EXPECT_EQ(hash_compute_whowas("n10"), hash_compute_whowas("n02"));
  names.push_back("n10");
  names.push_back("n02");
  std::vector<Client *> cs;
  for (auto &n : names) cs.push_back(client(n.c_str()));
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(hash_find_client(names[i].c_str()), cs[i]);
  hash_del_client(cs[1]); // middle of the chain
  hash_del_client(cs[2]);
  EXPECT_EQ(hash_find_client(names[0].c_str()), cs[0]);
  EXPECT_EQ(hash_find_client(names[1].c_str()), nullptr);
  EXPECT_EQ(hash_find_client(names[2].c_str()), nullptr);
  EXPECT_EQ(hash_find_client(names[3].c_str()), cs[3]);
}

TEST_F(HashTest, MaskBucketForServerMasks) {
  Client *west = client("*.west");
  Client *hub = client("hub.east");
  EXPECT_TRUE(west->c_flags & FLAGS_MASKNAME);
  EXPECT_FALSE(hub->c_flags & FLAGS_MASKNAME);
  EXPECT_EQ(hash_find_client("hub.west"), nullptr);
  EXPECT_EQ(hash_find_client_incl_hm("hub.west"), west);
  EXPECT_EQ(hash_find_client_incl_hm("HUB.WEST"), west);
  EXPECT_EQ(hash_find_client_incl_hm("*.west"), west);
  EXPECT_EQ(hash_find_client("*.WEST"), west);
  EXPECT_EQ(hash_find_client_incl_hm("hub.east"), hub);
  // A name beginning with '*' never falls back to mask matching.
  EXPECT_EQ(hash_find_client_incl_hm("*x.west"), nullptr);
  EXPECT_EQ(hash_find_client_incl_hm("hub.north"), nullptr);
  EXPECT_EQ(hash_del_client(west), 0);
  EXPECT_FALSE(west->c_flags & FLAGS_MASKNAME);
  EXPECT_EQ(hash_find_client_incl_hm("hub.west"), nullptr);
}

TEST_F(HashTest, ChannelsSharingTheHashedPrefix) {
  std::string prefix = "#" + std::string(28, 'p'); // 29 bytes hashed
  Channel *a = channel(prefix + "-first");
  Channel *b = channel(prefix + "-second");
  EXPECT_EQ(a->ch_hashv, b->ch_hashv);
  EXPECT_EQ(hash_find_channel((prefix + "-FIRST").c_str()), a);
  EXPECT_EQ(hash_find_channel((prefix + "-Second").c_str()), b);
  EXPECT_EQ(hash_find_channel(prefix.c_str()), nullptr);
  EXPECT_EQ(Channels, b); // newest at the front
  EXPECT_EQ(b->ch_next, a);

  Channel *c = channel("#Kelvox[1]");
  EXPECT_EQ(hash_find_channel("#kelvox{1}"), c);
  EXPECT_EQ(hash_del_channel(b), 0);
  EXPECT_EQ(hash_del_channel(b), -2);
  EXPECT_EQ(hash_find_channel((prefix + "-second").c_str()), nullptr);
  EXPECT_EQ(hash_find_channel((prefix + "-first").c_str()), a);
  EXPECT_EQ(Channels, c);
  EXPECT_EQ(c->ch_next, a);
  EXPECT_EQ(a->ch_prev, c);
  EXPECT_EQ(a->ch_next, nullptr);
}

TEST_F(HashTest, ChasingFollowsARecentNickChange) {
  ASSERT_EQ(whowas_resize(64), 0);
  Now = 1000000;
  Client *u = client("Alice");
  whowas_add_history(u, true);
  hash_del_client(u);
  strcpy(u->c_name, "Bob");
  hash_add_client(u);

  EXPECT_EQ(hash_find_client("alice"), nullptr);
  EXPECT_EQ(hash_find_chasing("ALICE"), u);
  EXPECT_EQ(hash_find_chasing("bob"), u);
  Now += 60;
  EXPECT_EQ(hash_find_chasing("alice"), u);
  Now += 1;
  EXPECT_EQ(hash_find_chasing("alice"), nullptr);

  // Within the window again, but the user has left.
  Now -= 30;
  whowas_add_history(u, false);
  whowas_off_history(u);
  EXPECT_EQ(hash_find_chasing("alice"), nullptr);
  EXPECT_EQ(hash_find_chasing("nobody"), nullptr);
}

TEST_F(HashTest, ReloadAdoptsOrReinsertsTables) {
  Client *srv = client("*.mask");
  Client *u = client("user1");
  Channel *ch = channel("#room");

  // Same sizes: the tables are adopted as they are.
  Client **ct;
  Channel **cht;
  int nc, nch;
  ASSERT_EQ(hash_deinit_reload(&ct, &nc, &cht, &nch), 0);
  EXPECT_EQ(nc, 65536);
  EXPECT_EQ(nch, 24576);
  EXPECT_EQ(hash_find_client("user1"), nullptr); // nothing left here
  ASSERT_EQ(hash_init(), 0);
  ASSERT_EQ(hash_init_reload(ct, nc, cht, nch), 0);
  EXPECT_EQ(hash_find_client("USER1"), u);
  EXPECT_EQ(hash_find_client_incl_hm("a.mask"), srv);
  EXPECT_EQ(hash_find_channel("#ROOM"), ch);

  // Other sizes: every record is re-inserted by its stored hash value.
  ASSERT_EQ(hash_deinit_reload(&ct, &nc, &cht, &nch), 0);
  support_free(ct);
  support_free(cht);
  const int small = 16, smallch = 7;
  Client **oldc = static_cast<Client **>(support_malloc(sizeof(Client *) * (small + 1)));
  Channel **oldch = static_cast<Channel **>(support_malloc(sizeof(Channel *) * smallch));
  u->c_hprev = u->c_hnext = nullptr;
  srv->c_hprev = srv->c_hnext = nullptr;
  ch->ch_hprev = ch->ch_hnext = nullptr;
  Client *u2 = client("user2", false);
  u2->c_hashv = hash_compute_whowas("user2");
  // user1 and user2 share an old bucket chain; the mask server has its own.
  oldc[3] = u;
  u->c_hnext = u2;
  u2->c_hprev = u;
  oldc[small] = srv;
  oldch[ch->ch_hashv % smallch] = ch;
  ASSERT_EQ(hash_init(), 0);
  ASSERT_EQ(hash_init_reload(oldc, small, oldch, smallch), 0);
  EXPECT_EQ(hash_find_client("user1"), u);
  EXPECT_EQ(hash_find_client("user2"), u2);
  EXPECT_EQ(hash_find_client_incl_hm("b.mask"), srv);
  EXPECT_EQ(hash_find_channel("#room"), ch);
}

// Names that differ only in a few trailing digits share a hash value, so a
// crowd of them shares one chain: a name found moves to its front, the
// chain stays whole, and every name keeps finding the same record.
TEST_F(HashTest, FoundNamesMoveToTheFrontOfTheirChain) {
  std::vector<Client *> mates;
  uint32_t h = hash_compute_whowas("g5555");
  for (int i = 1000; i < 10000 && mates.size() < 30; i++) {
    std::string n = "g" + std::to_string(i);
    if (hash_compute_whowas(n.c_str()) == h) mates.push_back(client(n.c_str()));
  }
  ASSERT_GE(mates.size(), 10u);
  Client *dup_old = client("dup"), *dup_new = client("dup"); // the newer one is found
  ASSERT_EQ(hash_find_client("dup"), dup_new);

  Client *deep = mates.front(); // added first: last in the chain
  ASSERT_NE(deep->c_hprev, nullptr);
  EXPECT_EQ(hash_find_client(deep->c_name), deep);
  EXPECT_EQ(deep->c_hprev, nullptr);
  for (Client *c : mates) EXPECT_EQ(hash_find_client(c->c_name), c) << c->c_name;
  EXPECT_EQ(hash_find_client("g0000"), nullptr);

  hash_del_client(mates.back()); // the head now
  hash_del_client(mates[mates.size() / 2]);
  for (size_t i = 0; i + 1 < mates.size(); i++)
    EXPECT_EQ(hash_find_client(mates[i]->c_name), i == mates.size() / 2 ? nullptr : mates[i]);
  EXPECT_EQ(hash_find_client("dup"), dup_new);
  hash_del_client(dup_new);
  EXPECT_EQ(hash_find_client("dup"), dup_old);
}

TEST_F(HashTest, RepeatedLookupsFollowEveryChangeOfTheTable) {
  Client *first = client("Talker");
  ASSERT_EQ(hash_find_client("talker"), first);
  ASSERT_EQ(hash_find_client("TALKER"), first);
  Client *second = client("talker"); // the newer record of the name is found
  EXPECT_EQ(hash_find_client("talker"), second);
  EXPECT_EQ(hash_find_client("TALKER"), second);

  hash_del_client(second);
  EXPECT_EQ(hash_find_client("talker"), first);
  hash_del_client(first);
  EXPECT_EQ(hash_find_client("talker"), nullptr);
  EXPECT_EQ(hash_find_client("Talker"), nullptr);

  // A nick change: the old name is free, the new one found.
  Client *mover = client("mover");
  ASSERT_EQ(hash_find_client("mover"), mover);
  hash_del_client(mover);
  support_strncpy(mover->c_name, "moved", sizeof mover->c_name);
  hash_add_client(mover);
  EXPECT_EQ(hash_find_client("mover"), nullptr);
  EXPECT_EQ(hash_find_client("moved"), mover);

  // A name rewritten in place (a connection registering as a server under
  // the nick it gave first) no longer answers to the old one.
  Client *link = client("early");
  ASSERT_EQ(hash_find_client("early"), link);
  support_strncpy(link->c_name, "irc.example.net", sizeof link->c_name);
  hash_client_renamed();
  EXPECT_EQ(hash_find_client("early"), nullptr);
  Client *later = client("early");
  EXPECT_EQ(hash_find_client("early"), later);
}
