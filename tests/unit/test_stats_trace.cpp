// STATS and TRACE in a network of fake links: the shared request window of
// remote users, requests passed on toward another server, and the server
// lines with the size of the network behind each link.
#include "talk_world.h"

#include "commands/commands.h"
#include "gline.h"

namespace {

using Lines = std::vector<std::string>;

// irc.test - hub.test - leaf.test (ann) - twig.test
//          |          - side.test
//          |          (carl on hub.test)
//          - peer.test
class StatsTrace : public TalkWorld {
protected:
  Client *hub = nullptr, *peer = nullptr, *leaf = nullptr, *ann = nullptr, *carl = nullptr,
         *bob = nullptr;

  void SetUp() override {
    TalkWorld::SetUp();
    add_client_to_oslist(Servers, meptr);
    peer = server_link("peer.test");
    hub = server_link("hub.test");
    leaf = far_server("leaf.test", hub);
    far_server("twig.test", leaf);
    far_server("side.test", hub);
    ann = remote("ann", hub);
    ann->c_servptr = leaf;
    add_client_to_ulist(&leaf->c_users, ann);
    carl = remote("carl", hub);
    add_client_to_ulist(&hub->c_users, carl);
    bob = luser("bob");
  }
  void TearDown() override {
    for (Client *c : clients)
      if (IsServer(c)) c->c_servers = c->c_users = nullptr;
    TalkWorld::TearDown();
  }

  // A server behind `up`, reached through hub.
  Client *far_server(const char *name, Client *up) {
    Client *s = support_new<Client>();
    support_strncpy(s->c_name, name, sizeof s->c_name);
    s->c_status = STAT_SERVER;
    s->c_from = hub;
    s->c_servptr = up;
    hash_add_client(s);
    add_client_to_oslist(Servers, s);
    add_client_to_ulist(&up->c_servers, s);
    clients.push_back(s);
    peers.push_back(-1);
    return s;
  }

  Client *server_link(const char *name) {
    Client *s = link(name);
    s->c_servptr = meptr;
    s->c_hopcount = 1;
    add_client_to_oslist(Servers, s);
    return s;
  }
};

TEST_F(StatsTrace, RemoteUsersShareOneRequestWindow) {
  // The defaults: 3 requests in 6 seconds for all remote users together.
  EXPECT_EQ(run(m_stats, hub, ann, "u"), 3);
  EXPECT_EQ(run(m_stats, hub, carl, "u"), 3);
  EXPECT_EQ(run(m_stats, hub, ann, "y"), 3);
  EXPECT_EQ(count_with(out(hub), " 219 "), 3);
  clear();
  EXPECT_EQ(run(m_stats, hub, carl, "u"), 0); // refused: nothing at all
  EXPECT_TRUE(out(hub).empty());
  // The server list is never limited, nor are operators or local users.
  run(m_stats, hub, carl, "?");
  EXPECT_EQ(count_with(out(hub), " 219 carl ? "), 1);
  carl->c_umodes |= UMODE_o;
  EXPECT_EQ(run(m_stats, hub, carl, "u"), 3);
  carl->c_umodes = 0;
  for (int i = 0; i < 5; i++) EXPECT_EQ(run(m_stats, bob, "u"), 3);
  EXPECT_EQ(count_with(out(bob), " 242 bob :Server Up "), 5);
  clear();
  Now += 7; // the window is over
  EXPECT_EQ(run(m_stats, hub, ann, "u"), 3);
  EXPECT_EQ(count_with(out(hub), " 242 ann :Server Up "), 1);
}

TEST_F(StatsTrace, RequestsForAnotherServerArePassedOn) {
  clear();
  EXPECT_EQ(run(m_stats, bob, "k leaf.test"), 6);
  EXPECT_EQ(out(hub), Lines{":bob STATS k :leaf.test"});
  EXPECT_TRUE(out(bob).empty());
  // A remote user's nick as target: toward that user.
  run(m_stats, bob, "L ann");
  EXPECT_EQ(out(hub), Lines{":bob STATS L :ann"});

  run(m_trace, bob, "leaf.*");
  EXPECT_EQ(out(hub), Lines{":bob TRACE :leaf.test"});
  EXPECT_EQ(out(bob), Lines{":irc.test 200 bob Link 2.8/kelvox-1.14 leaf.* hub.test"});
  // With a second argument the request goes there first.
  run(m_trace, bob, "ann peer.test");
  EXPECT_EQ(out(peer), Lines{":bob TRACE ann :peer.test"});
  EXPECT_TRUE(out(hub).empty());
  EXPECT_TRUE(out(bob).empty());
  // A request that arrives for our own users is answered here.
  run(m_trace, hub, ann, "bob");
  EXPECT_EQ(out(hub), (Lines{":irc.test 205 ann User unknown bob",
                             ":irc.test 262 ann bob :End of /TRACE list."}));
}

TEST_F(StatsTrace, ServerLinesCountTheNetworkBehindEachLink) {
  oper(bob);
  hub->c_initiator = support_strdup("AutoConn!*@irc.test");
  run(m_trace, bob, "");
  Lines got = out(bob);
  support_free(hub->c_initiator);
  hub->c_initiator = nullptr;
  EXPECT_EQ(got, (Lines{":irc.test 204 bob Oper unknown bob",
                        ":irc.test 206 bob Serv unknown 4S 2C hub.test AutoConn!*@irc.test",
                        ":irc.test 206 bob Serv unknown 1S 0C peer.test *",
                        ":irc.test 262 bob irc.test :End of /TRACE list."}));
  // The server list: one link line per directly linked server.
  run(m_stats, bob, "?");
  got = out(bob);
  EXPECT_EQ(count_with(got, " 211 bob hub.test["), 1);
  EXPECT_EQ(count_with(got, " 211 bob peer.test["), 1);
  EXPECT_EQ(count_with(got, "leaf"), 0);
  // Operators listed by P are this server's only.
  oper(ann);
  run(m_stats, bob, "p");
  EXPECT_EQ(out(bob), (Lines{":irc.test 249 bob :[O] bob (u@h.example) idle 0s",
                             ":irc.test 219 bob p :End of /STATS report"}));
  // Remote users are counted in their short form.
  run(m_stats, bob, "Z");
  EXPECT_EQ(count_with(out(bob), "Remote: 5(" + std::to_string(2 * CLIENT_SHORT_SIZE +
                                                                 3 * sizeof(Client)) + ")"),
            1);
}

} // namespace

namespace {

// STATS G lists the records still waiting for votes; a permanent ban to be
// says so instead of showing a date before 1970.
TEST_F(StatsTrace, PendingGlinesOnly) {
  oper(bob);
  Gline *done = gline_new("a", "done.example");
  done->gl_flags |= GLINE_TRIGGERED;
  Gline *forever = gline_new("b", "forever.example");
  forever->gl_expire = -1;
  gline_vote_add(forever, "v", "vu", "vh", "hub.test", "why", 0);
  forever->gl_votes = 1;
  run(m_stats, bob, "g");
  Lines got = out(bob);
  gline_free_all();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], ":irc.test NOTICE bob :Pending G-lines -- 3 votes required");
  EXPECT_EQ(got[1].rfind(":irc.test NOTICE bob :b@forever.example expires at never (times out at ", 0), 0u)
      << got[1];
  EXPECT_EQ(got[2], ":irc.test NOTICE bob :Vote #1: v!vu@vh from hub.test: why");
  EXPECT_EQ(got[3], ":irc.test 219 bob g :End of /STATS report");
}

} // namespace
