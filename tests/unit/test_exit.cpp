// The exit of clients: local users (QUIT, KILL), remote users, a lost
// server link with a server and users behind it, and the link notices.
// Records freed by the exit are taken out of the world's lists first.
#include "world/world.h"

#include <algorithm>

#include "conf/conf.h"
#include "ircd.h"
#include "misc/exit.h"
#include "whowas.h"

namespace {

using namespace fixture;

class Exit : public fixture::World {
protected:
  Client *ops_;                 // local operator with the split notices
  Channel *chan_ = nullptr;

  void SetUp() override {
    World::SetUp();
    Autoconncheck = 0;
    ops_ = oper("ops");
    ops_->c_userflags |= UFLAG_SQUITS | UFLAG_CLIDISCONNECTS;
    ASSERT_EQ(vars_value_set_byname(nullptr, "CLIENTCONNECT", 1, nullptr), 0);
  }
  void join(Client *c) { chan_ = World::join("#x", c); }
};

TEST_F(Exit, LostHubTakesItsServersAndUsersDepthFirst) {
  Client *hub = link("hub.test", 1000);
  Client *plain = link("plain.test");
  Client *qs = link("qs.test", 60, CAPAB_QS);
  // This server shows itself to `masked` as *.test, so that link never saw
  // hub or leaf: no SQUITs, but being QS it needs the users' QUITs.
  Client *masked = link("masked.test", 60, CAPAB_QS);
  masked->c_hostmask = 1;
  Client *leaf = remote_server("leaf.test", hub);
  Client *a = remote("a", hub), *b = remote("b", leaf);
  Client *loc = user("loc");
  join(loc);
  join(a);
  join(b);
  clear();
  const int servers = Globalinfo->servers, users = Globalinfo->users;

  EXPECT_EQ(client_del(meptr, hub, "Connection reset"), -1);
  EXPECT_EQ(gone(hub), Lines{"ERROR :Closing Link: hub.test[127.0.0.1] irc.test (Connection reset)"});
  gone(leaf);
  gone(a);
  gone(b);

  // Servers behind first, each after the QUITs of its users; then the lost
  // server's own users and its SQUIT. A QS link only needs the top SQUIT.
  EXPECT_EQ(sent(plain), (Lines{":b QUIT :irc.test hub.test", "SQUIT leaf.test :irc.test hub.test",
                               ":a QUIT :irc.test hub.test", "SQUIT hub.test :irc.test hub.test"}));
  EXPECT_EQ(sent(qs), Lines{"SQUIT hub.test :irc.test hub.test"});
  EXPECT_EQ(sent(masked), (Lines{":b QUIT :irc.test hub.test", ":a QUIT :irc.test hub.test"}));
  EXPECT_EQ(sent(loc), (Lines{":b!r@remote.example QUIT :irc.test hub.test",
                             ":a!r@remote.example QUIT :irc.test hub.test"}));
  EXPECT_EQ(sent(ops_),
            (Lines{":irc.test NOTICE ops       :*** Notice -- Link with hub.test closed: Connection reset",
                   ":irc.test NOTICE ops       :*** Notice -- hub.test had been connected for 0 days, "
                   "00:16:40",
                   ":irc.test NOTICE ops       :*** Notice -- hub.test has split: irc.test hub.test",
                   ":irc.test NOTICE ops       :*** Notice -- leaf.test has split from hub.test: "
                   "irc.test hub.test"}));
  EXPECT_EQ(Globalinfo->servers, servers - 2);
  EXPECT_EQ(Globalinfo->users, users - 2);
  EXPECT_EQ(Globalinfo->local_servers, 3);
  for (const char *n : {"hub.test", "leaf.test", "a", "b"}) EXPECT_EQ(hash_find_client(n), nullptr) << n;
  for (Client *l = meptr->c_servers; l; l = l->c_unext) EXPECT_NE(l, hub);
  EXPECT_EQ(chan_->ch_nmembers, 1);
  EXPECT_EQ(Autoconncheck, 1) << "a link that lasted more than 900 seconds";
  // The users behind it are in the nick history.
  EXPECT_NE(whowas_find_next("a", nullptr), nullptr);
  EXPECT_NE(whowas_find_next("b", nullptr), nullptr);
  channel_remove_user_all(loc);
}

TEST_F(Exit, LinkDurationNotices) {
  struct Case {
    int64_t up;
    const char *text;
    int autoconn;
  } cases[] = {
      {900, "0 days, 00:15:00", 0}, // exactly 900 seconds is short-lived
      {901, "0 days, 00:15:01", 1},
      {86400 + 3661, "1 day, 01:01:01", 1},
      {2 * 86400 + 59, "2 days, 00:00:59", 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    Autoconncheck = 0;
    Client *l = link("gone.test", k.up);
    sent(ops_);
    client_del(meptr, l, "Ping timeout");
    gone(l);
    Lines got = sent(ops_);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], std::string(":irc.test NOTICE ops       :*** Notice -- gone.test had been "
                                  "connected for ") + k.text);
    EXPECT_EQ(Autoconncheck, k.autoconn);
  }
}

// The link blocks of a lost link's name: a failed attempt sends its block
// behind the others, a long-lived link brings it to the front.
TEST_F(Exit, LinkBlocksAreReorderedByHowTheLinkEnded) {
  LinkConf peer{}, other{};
  peer.lk_name = const_cast<char *>("peer.test");
  other.lk_name = const_cast<char *>("other.test");
  peer.lk_lastconnect = other.lk_lastconnect = Now - 30;
  peer.lk_established = Now - 100;
  _ircd_conf.conf_links = nullptr;
  ilist_add<LinkConf, &LinkConf::lk_prev, &LinkConf::lk_next>(&_ircd_conf.conf_links, &other);
  ilist_add<LinkConf, &LinkConf::lk_prev, &LinkConf::lk_next>(&_ircd_conf.conf_links, &peer);

  Client *attempt = local("PEER.test", STAT_UNKNOWN);
  attempt->c_flags |= FLAGS_OUTGOING;
  sent(ops_);
  client_del(meptr, attempt, "Connection refused");
  gone(attempt);
  EXPECT_EQ(sent(ops_), Lines{":irc.test NOTICE ops       :*** Notice -- Link with PEER.test could "
                             "not be established: Connection refused"});
  EXPECT_EQ(peer.lk_lastconnect, 0);
  EXPECT_EQ(other.lk_lastconnect, Now - 30);
  EXPECT_EQ(_ircd_conf.conf_links, &other);
  EXPECT_EQ(other.lk_next, &peer);

  // Names compare exactly for a link that was up for long.
  peer.lk_lastconnect = Now - 30;
  Client *l = link("peer.test", 1000);
  client_del(meptr, l, "Ping timeout");
  gone(l);
  EXPECT_EQ(_ircd_conf.conf_links, &peer);
  EXPECT_EQ(peer.lk_lastconnect, 0);
  EXPECT_EQ(Autoconncheck, 1);
  _ircd_conf.conf_links = nullptr;
}

TEST_F(Exit, LocalUsersQuitOrAreKilled) {
  Client *l = link("hub.test");
  Client *loc = user("loc");
  Client *q = user("q"), *k = user("k");
  umode_set(q, q->c_umodes | UMODE_i);
  join(loc);
  join(q);
  join(k);
  clear();
  const int users = Globalinfo->users;

  EXPECT_EQ(client_del(q, q, "bye now"), -1);
  EXPECT_EQ(gone(q), Lines{"ERROR :Closing Link: q[u@h.example] (bye now)"});
  EXPECT_EQ(sent(l), Lines{":q QUIT :bye now"});
  EXPECT_EQ(sent(loc), Lines{":q!u@h.example QUIT :bye now"});
  // Whatever the user said, the notice reads "Client Quit".
  EXPECT_EQ(sent(ops_), Lines{":irc.test NOTICE ops       :*** Notice -- Client exiting: q "
                             "(u@h.example) [Client Quit]"});
  EXPECT_EQ(Globalinfo->invisible, 0);
  EXPECT_EQ(Globalinfo->local_invisible, 0);
  EXPECT_NE(whowas_find_next("q", nullptr), nullptr);
  EXPECT_EQ(sent(k), Lines{":q!u@h.example QUIT :bye now"});

  // A killed user is told nothing more and no QUIT goes to the servers;
  // the notice carries the reason.
  k->c_flags |= FLAGS_KILLED | FLAGS_SHOWREASON;
  EXPECT_EQ(client_del(ops_, k, "Killed (ops (go away))"), -1);
  EXPECT_EQ(gone(k), Lines{});
  EXPECT_EQ(sent(l), Lines{});
  EXPECT_EQ(sent(loc), Lines{":k!u@h.example QUIT :Killed (ops (go away))"});
  EXPECT_EQ(sent(ops_), Lines{":irc.test NOTICE ops       :*** Notice -- Client exiting: k "
                             "(u@h.example) [Killed (ops (go away))]"});
  EXPECT_EQ(Globalinfo->users, users - 2);
  EXPECT_EQ(Globalinfo->local_users, users - 2);
  EXPECT_EQ(hash_find_client("q"), nullptr);
  EXPECT_EQ(hash_find_client("k"), nullptr);
  channel_remove_user_all(loc);
}

TEST_F(Exit, UnregisteredConnectionLeavesQuietly) {
  Client *l = link("hub.test");
  Client *c = local("", STAT_UNKNOWN);
  clear();
  EXPECT_EQ(client_del(meptr, c, "Too much time as unknown"), -1);
  EXPECT_EQ(gone(c), Lines{"ERROR :Closing Link: [UNKNOWN] irc.test (Too much time as unknown)"});
  EXPECT_EQ(sent(l), Lines{});
  EXPECT_EQ(sent(ops_), Lines{});
}

TEST_F(Exit, RemoteUsersAndServersGoInTheirDirection) {
  Client *hub = link("hub.test");
  Client *other = link("other.test");
  Client *leaf = remote_server("leaf.test", hub);
  Client *r = remote("r", hub), *s = remote("s", leaf);
  Client *loc = user("loc");
  join(loc);
  join(r);
  join(s);
  clear();

  // A remote QUIT: passed on to every other link, shown to the channel.
  EXPECT_EQ(client_del(r, r, "later"), 0);
  gone(r);
  EXPECT_EQ(sent(hub), Lines{});
  EXPECT_EQ(sent(other), Lines{":r QUIT :later"});
  EXPECT_EQ(sent(loc), Lines{":r!r@remote.example QUIT :later"});

  // An operator here removes a server behind hub: hub is told with a
  // prefixed SQUIT, the other links with a plain one, and the users behind
  // it quit with the names of its uplink and itself.
  EXPECT_EQ(client_del(ops_, leaf, "cleanup"), 0);
  gone(leaf);
  gone(s);
  EXPECT_EQ(sent(hub), Lines{":ops SQUIT leaf.test :cleanup"});
  EXPECT_EQ(sent(other), (Lines{":s QUIT :hub.test leaf.test", "SQUIT leaf.test :cleanup"}));
  EXPECT_EQ(sent(loc), Lines{":s!r@remote.example QUIT :hub.test leaf.test"});
  EXPECT_EQ(hub->c_servers, nullptr);
  EXPECT_EQ(sent(ops_), Lines{":irc.test NOTICE ops       :*** Notice -- leaf.test has split from "
                             "hub.test: cleanup"});
  channel_remove_user_all(loc);
}

// A fan-out only marks a link that cannot take its line; the walk goes on
// to the members and links after it, and the dead links are freed later, at
// the loop's safe point, in the order of the local list, each with the
// reason of its mark. A link freed under the walk would be a use after free.
TEST_F(Exit, LinksThatDieInAFanOutAreFreedAtTheSafePoint) {
  Client *good = link("good.test");
  Client *full = link("full.test");
  Client *broken = link("broken.test");
  Client *loc = user("loc"), *loc2 = user("loc2");
  Client *f = remote("f", full), *b = remote("b", broken), *g = remote("g", good);
  for (Client *c : {loc, f, b, loc2, g}) join(c);
  // full.test has no room for a line; broken.test's socket is gone.
  full->c_maxsendq = 0;
  ircd_close_fd(broken->c_connptr);
  support_free(broken->c_connptr);
  broken->c_connptr = nullptr;
  clear();
  const int servers = Globalinfo->servers, users = Globalinfo->users;

  Send_marked_dead = false;
  send_to_channel_butone(nullptr, SEND_SERVERS | SEND_USERS, chan_, loc, "PRIVMSG #x :hi");
  send_to_servers(nullptr, "PING :irc.test");
  EXPECT_TRUE(full->c_flags & FLAGS_DEAD);
  EXPECT_TRUE(full->c_flags & FLAGS_SENDQEX);
  EXPECT_TRUE(Send_marked_dead); // the main loop frees the marked at the end of the turn
  // Nothing was freed: the members and links after the dead ones had
  // their lines, and the dead ones are still where they were.
  EXPECT_EQ(sent(loc2), Lines{":loc!u@h.example PRIVMSG #x :hi"});
  EXPECT_EQ(sent(good), (Lines{":loc PRIVMSG #x :hi", "PING :irc.test"}));
  EXPECT_EQ(hash_find_client("full.test"), full);
  EXPECT_EQ(hash_find_client("b"), b);
  EXPECT_EQ(Globalinfo->servers, servers);
  broken->c_flags |= FLAGS_DEAD; // as a failed write marks it

  EXPECT_EQ(client_reap_dead(), 2);
  for (Client *c : {full, broken, f, b}) EXPECT_EQ(gone(c), Lines{});
  EXPECT_EQ(hash_find_client("full.test"), nullptr);
  EXPECT_EQ(hash_find_client("broken.test"), nullptr);
  EXPECT_EQ(Globalinfo->servers, servers - 2);
  EXPECT_EQ(Globalinfo->users, users - 2);
  // Locals is newest first: broken.test goes before full.test.
  EXPECT_EQ(sent(good), (Lines{":b QUIT :irc.test broken.test",
                              "SQUIT broken.test :irc.test broken.test",
                              ":f QUIT :irc.test full.test", "SQUIT full.test :irc.test full.test"}));
  // The reason of each mark is the one the operators are given.
  const std::string n = ":irc.test NOTICE ops       :*** Notice -- ";
  EXPECT_EQ(sent(ops_), (Lines{n + "Link with broken.test closed: Dead client",
                              n + "broken.test had been connected for 0 days, 00:01:00",
                              n + "broken.test has split: irc.test broken.test",
                              n + "Link with full.test closed: Max SendQ Exceeded",
                              n + "full.test had been connected for 0 days, 00:01:00",
                              n + "full.test has split: irc.test full.test"}));
  EXPECT_EQ(sent(loc2), (Lines{":b!r@remote.example QUIT :irc.test broken.test",
                              ":f!r@remote.example QUIT :irc.test full.test"}));
  // Nothing left to reap.
  EXPECT_EQ(client_reap_dead(), 0);
  EXPECT_EQ(sent(good), Lines{});
  for (Client *c : {loc, loc2, g}) channel_remove_user_all(c);
}

} // namespace
