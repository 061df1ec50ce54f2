// STATS and TRACE in a network of fake links: the shared request window of
// remote users, requests passed on toward another server, and the server
// lines with the size of the network behind each link.
#include "world/world.h"

#include "commands/commands.h"
#include "gline.h"

namespace {

using namespace fixture;

// irc.test - hub.test - leaf.test (ann) - twig.test
//          |          - side.test
//          |          (carl on hub.test)
//          - peer.test
class StatsTrace : public fixture::World {
protected:
  Client *hub = nullptr, *peer = nullptr, *leaf = nullptr, *ann = nullptr, *carl = nullptr,
         *bob = nullptr;

  void SetUp() override {
    World::SetUp();
    peer = link("peer.test");
    hub = link("hub.test");
    leaf = remote_server("leaf.test", hub);
    remote_server("twig.test", leaf);
    remote_server("side.test", hub);
    ann = remote("ann", leaf);
    carl = remote("carl", hub);
    bob = user("bob");
  }
};

TEST_F(StatsTrace, RemoteUsersShareOneRequestWindow) {
  // The defaults: 3 requests in 6 seconds for all remote users together.
  EXPECT_EQ(run(m_stats, hub, ann, "u"), 3);
  EXPECT_EQ(run(m_stats, hub, carl, "u"), 3);
  EXPECT_EQ(run(m_stats, hub, ann, "y"), 3);
  EXPECT_EQ(count_with(sent(hub), " 219 "), 3);
  clear();
  EXPECT_EQ(run(m_stats, hub, carl, "u"), 0); // refused: nothing at all
  EXPECT_TRUE(sent(hub).empty());
  // The server list is never limited, nor are operators or local users.
  run(m_stats, hub, carl, "?");
  EXPECT_EQ(count_with(sent(hub), " 219 carl ? "), 1);
  oper(carl);
  EXPECT_EQ(run(m_stats, hub, carl, "u"), 3);
  umode_set(carl, 0);
  for (int i = 0; i < 5; i++) EXPECT_EQ(run(m_stats, bob, "u"), 3);
  EXPECT_EQ(count_with(sent(bob), " 242 bob :Server Up "), 5);
  clear();
  Now += 7; // the window is over
  EXPECT_EQ(run(m_stats, hub, ann, "u"), 3);
  EXPECT_EQ(count_with(sent(hub), " 242 ann :Server Up "), 1);
}

TEST_F(StatsTrace, RequestsForAnotherServerArePassedOn) {
  clear();
  EXPECT_EQ(run(m_stats, bob, "k leaf.test"), 6);
  EXPECT_EQ(sent(hub), Lines{":bob STATS k :leaf.test"});
  EXPECT_TRUE(sent(bob).empty());
  // A remote user's nick as target: toward that user.
  run(m_stats, bob, "L ann");
  EXPECT_EQ(sent(hub), Lines{":bob STATS L :ann"});

  run(m_trace, bob, "leaf.*");
  EXPECT_EQ(sent(hub), Lines{":bob TRACE :leaf.test"});
  EXPECT_EQ(sent(bob), Lines{":irc.test 200 bob Link 2.8/kelvox-1.14 leaf.* hub.test"});
  // With a second argument the request goes there first.
  run(m_trace, bob, "ann peer.test");
  EXPECT_EQ(sent(peer), Lines{":bob TRACE ann :peer.test"});
  EXPECT_TRUE(sent(hub).empty());
  EXPECT_TRUE(sent(bob).empty());
  // A request that arrives for our own users is answered here.
  run(m_trace, hub, ann, "bob");
  EXPECT_EQ(sent(hub), (Lines{":irc.test 205 ann User unknown bob",
                             ":irc.test 262 ann bob :End of /TRACE list."}));
}

TEST_F(StatsTrace, ServerLinesCountTheNetworkBehindEachLink) {
  oper(bob);
  hub->c_initiator = support_strdup("AutoConn!*@irc.test");
  run(m_trace, bob, "");
  Lines got = sent(bob);
  support_free(hub->c_initiator);
  hub->c_initiator = nullptr;
  EXPECT_EQ(got, (Lines{":irc.test 204 bob Oper unknown bob",
                        ":irc.test 206 bob Serv unknown 4S 2C hub.test AutoConn!*@irc.test",
                        ":irc.test 206 bob Serv unknown 1S 0C peer.test *",
                        ":irc.test 262 bob irc.test :End of /TRACE list."}));
  // The server list: one link line per directly linked server.
  run(m_stats, bob, "?");
  got = sent(bob);
  EXPECT_EQ(count_with(got, " 211 bob hub.test["), 1);
  EXPECT_EQ(count_with(got, " 211 bob peer.test["), 1);
  EXPECT_EQ(count_with(got, "leaf"), 0);
  // Operators listed by P are this server's only.
  oper(ann);
  run(m_stats, bob, "p");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 249 bob :[O] bob (u@h.example) idle 0s",
                             ":irc.test 219 bob p :End of /STATS report"}));
  // Remote users are counted in their short form.
  run(m_stats, bob, "Z");
  EXPECT_EQ(count_with(sent(bob), "Remote: 5(" + std::to_string(2 * CLIENT_SHORT_SIZE +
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
  Lines got = sent(bob);
  gline_free_all();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], ":irc.test NOTICE bob :Pending G-lines -- 3 votes required");
  EXPECT_EQ(got[1].rfind(":irc.test NOTICE bob :b@forever.example expires at never (times out at ", 0), 0u)
      << got[1];
  EXPECT_EQ(got[2], ":irc.test NOTICE bob :Vote #1: v!vu@vh from hub.test: why");
  EXPECT_EQ(got[3], ":irc.test 219 bob g :End of /STATS report");
}

} // namespace
