// Server information queries and keep-alive traffic, driven through the
// parser with the server's own command table.
#include <gtest/gtest.h>

#include <string>

#include "world/world.h"
#include "misc/parse.h"
#include "numeric.h"

namespace {

using namespace fixture;

class InfoTest : public fixture::World {
protected:
  Client *alice, *bob, *hub, *other, *leaf, *far;

  void SetUp() override {
    World::SetUp();
    numeric_init();
    ASSERT_EQ(command_tree_init(), 0);
    alice = user("alice");
    hub = link("hub.test");
    other = link("other.test");
    leaf = remote_server("leaf.test", hub);
    far = remote_server("far.test", other);
    bob = remote("bob", hub);
  }
  void TearDown() override {
    command_tree_free();
    World::TearDown();
  }

  // Parse one line from c; the parse must leave c alive.
  void line(Client *c, const std::string &text) {
    feed(c, text + "\r\n");
    ASSERT_GE(ircd_parse(c), 0) << text;
  }
};

TEST_F(InfoTest, PingFromUsersIsAnsweredOrPassedOn) {
  struct {
    const char *in;
    const char *to_alice;
    const char *to_hub;
  } cases[] = {
      {"PING", ":irc.test 409 alice :No origin specified\r\n", ""},
      {"PING :", ":irc.test 409 alice :No origin specified\r\n", ""},
      {"PING x", ":irc.test PONG irc.test :x\r\n", ""},
      {"ping x IRC.TEST", ":irc.test PONG IRC.TEST :x\r\n", ""},
      // Naming another client as origin gets the sender's link instead.
      {"PING bob", ":irc.test PONG irc.test :alice\r\n", ""},
      {"PING alice", ":irc.test PONG irc.test :alice\r\n", ""},
      {"PING x nosuch.test", ":irc.test 402 alice nosuch.test :No such server\r\n", ""},
      {"PING x bob", ":irc.test 402 alice bob :No such server\r\n", ""},
      {"PING x leaf.test", "", ":alice PING x :leaf.test\r\n"},
      {"PING bob :leaf.test", "", ":alice PING alice :leaf.test\r\n"},
  };
  for (auto &tc : cases) {
    line(alice, tc.in);
    EXPECT_EQ(bytes(alice), tc.to_alice) << tc.in;
    EXPECT_EQ(bytes(hub), tc.to_hub) << tc.in;
  }
}

TEST_F(InfoTest, PingFromUnregisteredAndFromServers) {
  Client *unk = local("");
  line(unk, "PING");
  EXPECT_EQ(bytes(unk), ":irc.test 409 * :No origin specified\r\n");
  line(unk, "PING :abc");
  EXPECT_EQ(bytes(unk), ":irc.test PONG irc.test :abc\r\n");

  // A remote server pinging another one: passed on toward it.
  line(hub, ":leaf.test PING leaf.test :far.test");
  EXPECT_EQ(bytes(other), ":leaf.test PING leaf.test :far.test\r\n");
  // A server pinging us is answered through its link.
  line(hub, ":leaf.test PING leaf.test :irc.test");
  EXPECT_EQ(bytes(hub), ":irc.test PONG irc.test :leaf.test\r\n");
}

TEST_F(InfoTest, PongEndsTheBurstAndIsRelayed) {
  alice->c_userflags = UFLAG_SNOTICES;
  bursting(hub);
  bursting(leaf);

  // The link's own PONG: burst over, operators told.
  line(hub, ":hub.test PONG hub.test :irc.test");
  EXPECT_TRUE(hub->c_flags & FLAGS_EOB);
  EXPECT_EQ(Globalinfo->bursting, 1);
  std::string notice = bytes(alice);
  EXPECT_NE(notice.find("End-of-Burst acknowledged from hub.test"), std::string::npos)
      << notice;
  // A server behind it: no notice.
  line(hub, ":leaf.test PONG leaf.test irc.test");
  EXPECT_TRUE(leaf->c_flags & FLAGS_EOB);
  EXPECT_EQ(Globalinfo->bursting, 0);
  EXPECT_EQ(bytes(alice), "");
  // Only the first PONG counts.
  line(hub, ":leaf.test PONG leaf.test irc.test");
  EXPECT_EQ(Globalinfo->bursting, 0);

  // Toward a user or another server it is passed on.
  line(hub, ":leaf.test PONG leaf.test alice");
  EXPECT_EQ(bytes(alice), ":leaf.test PONG leaf.test alice\r\n");
  line(alice, "PONG x far.test");
  EXPECT_EQ(bytes(other), ":alice PONG x far.test\r\n");

  struct {
    const char *in;
    const char *to_alice;
  } cases[] = {
      {"PONG", ":irc.test 409 alice :No origin specified\r\n"},
      {"PONG x", ""},
      {"PONG x irc.test", ""},
      {"PONG x nosuch.test", ":irc.test 402 alice nosuch.test :No such server\r\n"},
  };
  for (auto &tc : cases) {
    line(alice, tc.in);
    EXPECT_EQ(bytes(alice), tc.to_alice) << tc.in;
  }

  // Unregistered connections' PONGs are ignored (after the origin check).
  Client *unk = local("");
  line(unk, "PONG x nosuch.test");
  EXPECT_EQ(bytes(unk), "");
  line(unk, "PONG");
  EXPECT_EQ(bytes(unk), ":irc.test 409 * :No origin specified\r\n");
}

} // namespace
