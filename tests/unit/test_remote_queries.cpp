// Queries that name another server: where _hunt_server sends them, the relay
// line of every caller, LINKS, and ENCAP between links.
#include "world/world.h"

#include "commands/commands.h"
#include "commands/hunt.h"

namespace {

using namespace fixture;

// The network seen from irc.test:
//   irc.test - hub.test - leaf.test (user ann)
//            - peer.test
//            - old.test (no ENCAP)
class RemoteQueries : public fixture::World {
protected:
  Client *hub = nullptr, *peer = nullptr, *old = nullptr, *leaf = nullptr, *ann = nullptr,
         *bob = nullptr;

  void SetUp() override {
    World::SetUp();
    old = link("old.test");
    old->c_info[0] = '\0';
    peer = link("peer.test", 60, CAPAB_ENCAP);
    support_strncpy(peer->c_info, "Peer server", sizeof peer->c_info);
    hub = link("hub.test", 60, CAPAB_ENCAP);
    support_strncpy(hub->c_info, "Hub server", sizeof hub->c_info);
    leaf = remote_server("leaf.test", hub);
    ann = remote("ann", leaf);
    bob = user("bob");
  }

  int hunt(Client *cptr, Client *sptr, const char *format, int index, const char *rest) {
    return _hunt_server(cptr, sptr, format, index, sptr->c_name, rest);
  }
};

TEST_F(RemoteQueries, HuntFindsTheServerMeant) {
  struct Case {
    const char *rest;
    int index;
    int result;
    Client *to; // the link that gets the line, or null
    const char *line;
  } cases[] = {
      {"", 1, HUNTED_ISME, nullptr, ""},
      {"irc.test", 1, HUNTED_ISME, nullptr, ""},
      {"IRC.TEST", 1, HUNTED_ISME, nullptr, ""},
      {"irc.*", 1, HUNTED_ISME, nullptr, ""},  // a mask matching this server
      {"*", 1, HUNTED_ISME, nullptr, ""},      // matches every server, this one first
      {"leaf.test", 1, HUNTED_PASS, hub, ":bob TIME :leaf.test"},
      {"*f.te?t", 1, HUNTED_PASS, hub, ":bob TIME :leaf.test"}, // mask -> full name
      {"pe*", 1, HUNTED_PASS, peer, ":bob TIME :peer.test"},
      {"ann", 1, HUNTED_PASS, hub, ":bob TIME :ann"},           // a user: its server answers
      {"bob", 1, HUNTED_ISME, nullptr, ""},                     // a local user: here
      {"nowhere.test", 1, HUNTED_NOSUCH, nullptr, ""},
      {"irc.test", 9, HUNTED_ISME, nullptr, ""},                // index out of range
      {"irc.test", 2, HUNTED_ISME, nullptr, ""},                // no such argument
  };
  for (auto &c : cases) {
    clear();
    EXPECT_EQ(hunt(bob, bob, ":%s TIME :%s", c.index, c.rest), c.result) << c.rest;
    for (Client *l : {hub, peer, old}) {
      auto got = sent(l);
      if (l == c.to)
        EXPECT_EQ(got, std::vector<std::string>{c.line}) << c.rest;
      else
        EXPECT_TRUE(got.empty()) << c.rest << " went to " << l->c_name;
    }
    auto replies = sent(bob);
    if (c.result == HUNTED_NOSUCH)
      EXPECT_EQ(replies,
                std::vector<std::string>{":irc.test 402 bob nowhere.test :No such server"});
    else
      EXPECT_TRUE(replies.empty()) << c.rest;
  }
}

TEST_F(RemoteQueries, HuntFromALinkNeverSendsToTheLinkItself) {
  // From hub: a server behind hub is still found by the walk (and the line
  // goes back out through hub), but hub itself only by its exact name.
  clear();
  EXPECT_EQ(hunt(hub, ann, ":%s VERSION :%s", 1, "leaf.test"), HUNTED_PASS);
  EXPECT_EQ(sent(hub), std::vector<std::string>{":ann VERSION :leaf.test"});
  EXPECT_EQ(hunt(hub, ann, ":%s VERSION :%s", 1, "hub.test"), HUNTED_PASS);
  EXPECT_EQ(sent(hub), std::vector<std::string>{":ann VERSION :hub.test"});
  EXPECT_EQ(hunt(hub, ann, ":%s VERSION :%s", 1, "hu*"), HUNTED_NOSUCH);
  EXPECT_EQ(sent(hub), std::vector<std::string>{":irc.test 402 ann hu* :No such server"});
  // A remote user behind the link the query came from is not a way out.
  EXPECT_EQ(hunt(hub, ann, ":%s WHOIS %s :%s", 1, "ann ann"), HUNTED_NOSUCH);
  EXPECT_EQ(sent(hub), std::vector<std::string>{":irc.test 402 ann ann :No such server"});
  // Our own user asked about from afar: answered here.
  EXPECT_EQ(hunt(hub, ann, ":%s WHOIS %s :%s", 1, "bob bob"), HUNTED_ISME);
  EXPECT_TRUE(sent(hub).empty());
}

TEST_F(RemoteQueries, EveryCallerRelaysItsOwnForm) {
  struct Case {
    Handler h;
    const char *args;
    const char *line; // what hub receives
  } cases[] = {
      {m_whois, "ann ann,x", ":bob WHOIS ann :ann,x"},
      {m_whowas, "ann 2 leaf.test", ":bob WHOWAS ann 2 :leaf.test"},
      {m_version, "*f.test", ":bob VERSION :leaf.test"},
      {m_info, "leaf.test", ":bob INFO :leaf.test"},
      {m_time, "leaf.test", ":bob TIME :leaf.test"},
      {m_admin, "leaf.test", ":bob ADMIN :leaf.test"},
      {m_lusers, "*.test leaf.test", ":bob LUSERS *.test :leaf.test"},
      {m_motd, "leaf.test", ":bob MOTD :leaf.test"},
  };
  for (auto &c : cases) {
    clear();
    run(c.h, bob, c.args);
    EXPECT_EQ(sent(hub), std::vector<std::string>{c.line}) << c.args;
    EXPECT_TRUE(sent(bob).empty()) << c.args;
  }
  // Passed-on MOTD and INFO cost more than answered ones.
  EXPECT_GT(run(m_motd, bob, "leaf.test"), run(m_motd, bob, ""));
  // Unknown names: 402 and nothing passed on.
  clear();
  run(m_admin, bob, "nosuch.test");
  run(m_whois, bob, "nosuch nick");
  EXPECT_EQ(sent(bob), (std::vector<std::string>{
                          ":irc.test 402 bob nosuch.test :No such server",
                          ":irc.test 402 bob nosuch :No such server",
                      }));
  EXPECT_TRUE(sent(hub).empty());
}

TEST_F(RemoteQueries, AnsweredHereForARemoteAsker) {
  // ":ann WHOIS bob :bob" arrives from hub: the answer (idle time included)
  // goes back through hub as numerics addressed to ann.
  clear();
  run(m_whois, hub, ann, "bob :bob");
  std::string got = text(hub);
  EXPECT_NE(got.find(":irc.test 311 ann bob u h.example * :Real Name"), std::string::npos) << got;
  EXPECT_NE(got.find(":irc.test 317 ann bob "), std::string::npos) << got;
  EXPECT_NE(got.find(":irc.test 318 ann bob :End of /WHOIS list."), std::string::npos) << got;
  EXPECT_TRUE(sent(bob).empty());
  run(m_time, hub, ann, "irc.test");
  EXPECT_NE(text(hub).find(":irc.test 391 ann irc.test :"), std::string::npos);
}

TEST_F(RemoteQueries, LinksListsEveryServer) {
  clear();
  run(m_links, bob, "");
  EXPECT_EQ(sent(bob), (std::vector<std::string>{
                          ":irc.test 364 bob leaf.test hub.test :2 Leaf server",
                          ":irc.test 364 bob hub.test irc.test :1 Hub server",
                          ":irc.test 364 bob peer.test irc.test :1 Peer server",
                          ":irc.test 364 bob old.test irc.test :1 (Unknown Location)",
                          ":irc.test 364 bob irc.test irc.test :0 Test server",
                          ":irc.test 365 bob * :End of /LINKS list.",
                      }));
  // A mask picks; a second argument changes nothing (LINKS is never passed on).
  run(m_links, bob, "*.test leaf.test");
  EXPECT_EQ(sent(bob).size(), 6u);
  EXPECT_TRUE(sent(hub).empty());
  run(m_links, bob, "*e*f*");
  EXPECT_EQ(sent(bob), (std::vector<std::string>{
                          ":irc.test 364 bob leaf.test hub.test :2 Leaf server",
                          ":irc.test 365 bob *e*f* :End of /LINKS list.",
                      }));
  // A remote user's request is answered through its link.
  run(m_links, hub, ann, "p*");
  EXPECT_EQ(sent(hub), (std::vector<std::string>{
                          ":irc.test 364 ann peer.test irc.test :1 Peer server",
                          ":irc.test 365 ann p* :End of /LINKS list.",
                      }));
  Client *anon = local("", STAT_UNKNOWN);
  run(m_links, anon, "");
  EXPECT_EQ(sent(anon), std::vector<std::string>{":irc.test 451 * :You have not registered"});
}

TEST_F(RemoteQueries, EncapGoesOnlyToMatchingLinksThatKnowIt) {
  Client *other = link("other.test", 60, CAPAB_ENCAP);
  other->c_info[0] = '\0';
  struct Case {
    Client *from;
    const char *args;
    std::vector<Client *> to;
  } cases[] = {
      {hub, "KLINE *.test :a b  c", {peer, other}}, // never back to hub, never to old
      {hub, "KLINE p* :a b", {peer}},
      {peer, "KLINE * x", {hub, other}},
      {hub, "KLINE *.test", {}},   // no rest: nowhere
      {hub, "KLINE :*.test x", {}}, // the mask took the whole line
      {bob, "KLINE * x", {}},      // not from a server
  };
  for (auto &c : cases) {
    clear();
    std::string line = std::string(":") + c.from->c_name + " ENCAP " + c.args;
    run(m_encap, c.from, c.from, c.args);
    for (Client *l : {hub, peer, old, other}) {
      bool want = std::find(c.to.begin(), c.to.end(), l) != c.to.end();
      auto got = sent(l);
      if (want)
        EXPECT_EQ(got, std::vector<std::string>{line}) << c.args << " to " << l->c_name;
      else
        EXPECT_TRUE(got.empty()) << c.args << " to " << l->c_name;
    }
  }
  EXPECT_EQ(run(m_encap, bob, "KLINE * x"), 3);
}

} // namespace
