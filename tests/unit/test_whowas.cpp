// Nick history: ring, hash, client links, resizing and the reload pair.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hash.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"
#include "whowas.h"

namespace {

// Checks the nick history from the outside: entries go in through whowas_add_history and are read
// back by nick through the hash and by client through c_whowas. Each test starts from released
// history, sizes the ring itself, and moves the shared clock Now by hand so that ages are exact.
// The helpers build bare clients that sit in no name table, and count() and listed() walk the two
// kinds of chain, so a resize, overwrite or reload that breaks either one shows up as a wrong
// number.
struct WhowasTest : ::testing::Test {
  std::vector<Client *> clients;
  void SetUp() override {
    ASSERT_EQ(hash_init(), 0);
    whowas_release();
    Now = 5000;
  }
  void TearDown() override {
    // The history goes before the clients, because linked entries still point at them through
    // ww_online.
    whowas_release();
    for (Client *c : clients) support_free(c);
  }
  Client *user(const char *nick) {
    Client *c = support_new<Client>();
    support_strncpy(c->c_name, nick, sizeof c->c_name);
    strcpy(c->c_username, "~u");
    strcpy(c->c_hostname, "host.example");
    strcpy(c->c_server, "irc.example");
    strcpy(c->c_info, "Real Name");
    clients.push_back(c);
    return c;
  }
  void rename(Client *c, const char *nick) {
    // The entry must be added before the name changes, since it records the nick being left; true
    // links it to the client.
    whowas_add_history(c, true);
    support_strncpy(c->c_name, nick, sizeof c->c_name);
  }
  int count(const char *nick) {
    int n = 0;
    // The bound of 1000 turns a chain that loops back on itself into a wrong count instead of a
    // hang.
    for (WhowasEntry *e = whowas_find_next(nick, nullptr); e && n < 1000; e = whowas_find_next(nick, e))
      n++;
    return n;
  }
  // Every entry on c's list points back at c.
  int listed(Client *c) {
    int n = 0;
    for (WhowasEntry *e = c->c_whowas; e && n < 1000; e = e->ww_cnext) {
      EXPECT_EQ(e->ww_online, c);
      // The back link matters as much as the forward one: an entry overwritten in mid-list is
      // unhooked through both.
      if (e->ww_cnext) {
        EXPECT_EQ(e->ww_cnext->ww_cprev, e);
      }
      n++;
    }
    return n;
  }
};

} // namespace

TEST_F(WhowasTest, EntriesNewestFirstWithTheirTexts) {
  ASSERT_EQ(whowas_resize(100), 0);
  Client *a = user("Nick");
  whowas_add_history(a, false);
  Now += 10;
  strcpy(a->c_info, "Second");
  whowas_add_history(a, false);
  WhowasEntry *e = whowas_find_next("NICK", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->ww_info, "Second");
  EXPECT_EQ(e->ww_logoff, 5010);
  EXPECT_STREQ(e->ww_username, "~u");
  EXPECT_STREQ(e->ww_hostname, "host.example");
  EXPECT_STREQ(e->ww_server, "irc.example");
  EXPECT_EQ(e->ww_online, nullptr);
  // Passing the last match continues the search behind it, towards older entries.
  WhowasEntry *older = whowas_find_next("nick", e);
  ASSERT_NE(older, nullptr);
  EXPECT_STREQ(older->ww_info, "Real Name");
  EXPECT_EQ(whowas_find_next("nick", older), nullptr);
  EXPECT_EQ(whowas_find_next("never", nullptr), nullptr);
  EXPECT_EQ(whowas_get_history("nick", 0), nullptr); // not linked: exit entry

  int n;
  long text, fixed;
  whowas_count_memory(&n, &text, &fixed);
  EXPECT_EQ(n, 2);
  // Sizes include the terminating NUL: "Nick" 5, "~u" 3, "host.example" 13 and "irc.example" 12
  // for both entries, then "Real Name" 10 and "Second" 7, 83 in all.
  EXPECT_EQ(text, 2 * (5 + 3 + 13 + 12) + 10 + 7);
  EXPECT_EQ(fixed, (long)sizeof(WhowasEntry) * 100 + 4);
}

TEST_F(WhowasTest, NickChangeLinksUntilOffHistory) {
  ASSERT_EQ(whowas_resize(100), 0);
  Client *u = user("A");
  rename(u, "B");
  rename(u, "C");
  EXPECT_EQ(listed(u), 2);
  EXPECT_EQ(whowas_get_history("a", 60), u);
  EXPECT_EQ(whowas_get_history("b", 60), u);
  // Both entries are now 100 seconds old, past the 60 second limit asked for below.
  Now += 100;
  EXPECT_EQ(whowas_get_history("a", 60), nullptr); // too old
  EXPECT_EQ(whowas_get_history("a", 0), u);        // any age
  // Exit: the final entry, then every link is cut.
  whowas_add_history(u, false);
  whowas_off_history(u);
  EXPECT_EQ(u->c_whowas, nullptr);
  EXPECT_EQ(whowas_get_history("a", 0), nullptr);
  // Cutting the links leaves the entries themselves in place, so the nick can still be looked up.
  EXPECT_EQ(count("c"), 1);
}

TEST_F(WhowasTest, RingOverwritesOldestAndUnlinksIt) {
  ASSERT_EQ(whowas_resize(1), 0);
  Client *u = user("first");
  rename(u, "second");
  EXPECT_EQ(listed(u), 1);
  rename(u, "third");
  EXPECT_EQ(count("first"), 0); // only the last nick is remembered
  EXPECT_EQ(count("second"), 1);
  // Still 1, not 2: overwriting "first" also took it off the client's list.
  EXPECT_EQ(listed(u), 1);

  ASSERT_EQ(whowas_resize(3), 0);
  for (int i = 0; i < 7; i++) {
    char nick[16];
    snprintf(nick, sizeof nick, "n%d", i);
    Client *c = user(nick);
    // Odd numbers are linked and even ones are not, so the ring overwrites entries of both kinds.
    // Seven adds into three slots leave n4, n5 and n6.
    whowas_add_history(c, i % 2);
  }
  int n;
  whowas_count_memory(&n, nullptr, nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(count("n3"), 0);
  EXPECT_EQ(count("n4"), 1);
  EXPECT_EQ(count("n6"), 1);
}

TEST_F(WhowasTest, ResizeKeepsEntriesFindable) {
  ASSERT_EQ(whowas_resize(4), 0);
  Client *u = user("x0");
  // Each pass records the nick being left, so six passes store x0 to x5 while the client ends up
  // as x6.
  for (int i = 1; i <= 6; i++) {
    char nick[16];
    snprintf(nick, sizeof nick, "x%d", i);
    Now++;
    rename(u, nick);
  }
  // Ring of 4 after 6 adds: slot0 x4, slot1 x5, slot2 x2, slot3 x3; next = 2.
  EXPECT_EQ(listed(u), 4);
  ASSERT_EQ(whowas_resize(50), 0); // grow
  EXPECT_EQ(whowas_size(), 50);
  for (const char *nick : {"x2", "x3", "x4", "x5"}) {
    EXPECT_EQ(count(nick), 1) << nick;
    EXPECT_EQ(whowas_get_history(nick, 60), u) << nick;
  }
  EXPECT_EQ(listed(u), 4);
  // Two more changes of the same nick: the bucket stays newest first.
  Client *v = user("same");
  whowas_add_history(v, false);
  Now++;
  strcpy(v->c_info, "newer");
  // The first "same" went into slot 2 and this one goes into slot 3, replacing x2 and x3.
  whowas_add_history(v, true);
  ASSERT_EQ(whowas_resize(3), 0); // shrink: slots 0..2 stay
  EXPECT_EQ(count("x4"), 1);
  EXPECT_EQ(count("x5"), 1);
  EXPECT_EQ(count("x2"), 0); // was in slot 2, overwritten by "same" after the grow
  EXPECT_EQ(count("x3"), 0);
  EXPECT_EQ(count("same"), 1);
  EXPECT_EQ(listed(u), 2);
  EXPECT_EQ(whowas_get_history("x5", 60), u);
  // The linked "same" was in slot 3, which the shrink dropped; the one left in slot 2 was never
  // linked.
  EXPECT_EQ(listed(v), 0);
  // Adding after a shrink reuses a slot and keeps every link valid.
  rename(u, "later");
  int n;
  whowas_count_memory(&n, nullptr, nullptr);
  // The ring was already full at 3, so the new entry replaces one instead of adding to the count.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(whowas_resize(0), 0); // 0 means the default
  EXPECT_EQ(whowas_size(), 8192);
}

TEST_F(WhowasTest, ReloadHandsTheHistoryOver) {
  ASSERT_EQ(whowas_resize(10), 0);
  Client *u = user("old");
  rename(u, "mid");
  Now++;
  strcpy(u->c_info, "second");
  // Set directly rather than through rename(), so "mid" leaves no entry and "old" is recorded
  // twice with different info texts.
  strcpy(u->c_name, "old");
  rename(u, "new");
  WhowasEntry *ring, **hash;
  int size, hashsize, next;
  ASSERT_EQ(whowas_deinit_reload(&ring, &size, &hash, &hashsize, &next), 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(hashsize, 32768);
  // Two adds filled slots 0 and 1, so the next write goes to slot 2; this position has to travel
  // with the ring.
  EXPECT_EQ(next, 2);
  // Once handed over, the history answers as empty until it is given a ring again.
  EXPECT_EQ(whowas_find_next("old", nullptr), nullptr);

  // Adopted with the hash as it is.
  ASSERT_EQ(whowas_init_reload(ring, size, hash, hashsize, next), 0);
  EXPECT_EQ(count("old"), 2);
  EXPECT_EQ(whowas_get_history("OLD", 60), u);

  // A hash of another size is rebuilt from the ring, newest first.
  ASSERT_EQ(whowas_deinit_reload(&ring, &size, &hash, &hashsize, &next), 0);
  WhowasEntry **other = static_cast<WhowasEntry **>(support_malloc(sizeof(WhowasEntry *) * 8));
  // The caller owns the tables after the handover, so the hash that is not passed back is freed
  // here.
  support_free(hash);
  ASSERT_EQ(whowas_init_reload(ring, size, other, 8, next), 0);
  WhowasEntry *e = whowas_find_next("old", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->ww_info, "second");
  EXPECT_EQ(count("old"), 2);
  EXPECT_EQ(listed(u), 2);
  EXPECT_EQ(whowas_get_history("old", 60), u);
}

TEST_F(WhowasTest, SizeVariableDrivesTheRing) {
  ASSERT_EQ(vars_init(), 0);
  // The variables must be set up first: the size comes from them, 16384 here, not the 8192 that
  // whowas_resize(0) falls back to.
  whowas_init();
  EXPECT_EQ(whowas_size(), 16384);
  Client *u = user("keep");
  whowas_add_history(u, false);
  // Setting the variable resizes the live ring without a call to whowas_resize, and the entry in
  // the first slot survives the shrink.
  ASSERT_EQ(vars_value_set_byname(nullptr, "WHOWAS_SIZE", 5, nullptr), 0);
  EXPECT_EQ(whowas_size(), 5);
  EXPECT_EQ(count("keep"), 1);
  vars_free();
}
