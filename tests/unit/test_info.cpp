// Server information queries and keep-alive traffic, driven through the
// parser with the server's own command table.
#include <gtest/gtest.h>

#include <string>

#include "local_clients.h"
#include "misc/parse.h"
#include "numeric.h"

namespace {

class InfoTest : public LocalClients {
protected:
  Client *alice, *bob, *hub, *other, *leaf, *far;

  void SetUp() override {
    LocalClients::SetUp();
    numeric_init();
    ASSERT_EQ(command_tree_init(), 0);
    alice = make_local("alice", STAT_USER);
    hub = make_local("hub.test", STAT_SERVER);
    other = make_local("other.test", STAT_SERVER);
    leaf = make_remote("leaf.test", hub, STAT_SERVER);
    far = make_remote("far.test", other, STAT_SERVER);
    bob = make_remote("bob", hub, STAT_USER);
  }
  void TearDown() override {
    for (Client *c : {bob, far, leaf, other, hub, alice}) drop(c);
    command_tree_free();
    LocalClients::TearDown();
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
    EXPECT_EQ(output(alice), tc.to_alice) << tc.in;
    EXPECT_EQ(output(hub), tc.to_hub) << tc.in;
  }
}

TEST_F(InfoTest, PingFromUnregisteredAndFromServers) {
  Client *unk = make_local(nullptr, STAT_UNKNOWN);
  line(unk, "PING");
  EXPECT_EQ(output(unk), ":irc.test 409 * :No origin specified\r\n");
  line(unk, "PING :abc");
  EXPECT_EQ(output(unk), ":irc.test PONG irc.test :abc\r\n");

  // A remote server pinging another one: passed on toward it.
  line(hub, ":leaf.test PING leaf.test :far.test");
  EXPECT_EQ(output(other), ":leaf.test PING leaf.test :far.test\r\n");
  // A server pinging us is answered through its link.
  line(hub, ":leaf.test PING leaf.test :irc.test");
  EXPECT_EQ(output(hub), ":irc.test PONG irc.test :leaf.test\r\n");
  drop(unk);
}

TEST_F(InfoTest, PongEndsTheBurstAndIsRelayed) {
  alice->c_userflags = UFLAG_SNOTICES;
  hub->c_flags |= FLAGS_BURST;
  leaf->c_flags |= FLAGS_BURST;
  Globalinfo->bursting = 2;

  // The link's own PONG: burst over, operators told.
  line(hub, ":hub.test PONG hub.test :irc.test");
  EXPECT_TRUE(hub->c_flags & FLAGS_EOB);
  EXPECT_EQ(Globalinfo->bursting, 1);
  std::string notice = output(alice);
  EXPECT_NE(notice.find("End-of-Burst acknowledged from hub.test"), std::string::npos)
      << notice;
  // A server behind it: no notice.
  line(hub, ":leaf.test PONG leaf.test irc.test");
  EXPECT_TRUE(leaf->c_flags & FLAGS_EOB);
  EXPECT_EQ(Globalinfo->bursting, 0);
  EXPECT_EQ(output(alice), "");
  // Only the first PONG counts.
  line(hub, ":leaf.test PONG leaf.test irc.test");
  EXPECT_EQ(Globalinfo->bursting, 0);

  // Toward a user or another server it is passed on.
  line(hub, ":leaf.test PONG leaf.test alice");
  EXPECT_EQ(output(alice), ":leaf.test PONG leaf.test alice\r\n");
  line(alice, "PONG x far.test");
  EXPECT_EQ(output(other), ":alice PONG x far.test\r\n");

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
    EXPECT_EQ(output(alice), tc.to_alice) << tc.in;
  }

  // Unregistered connections' PONGs are ignored (after the origin check).
  Client *unk = make_local(nullptr, STAT_UNKNOWN);
  line(unk, "PONG x nosuch.test");
  EXPECT_EQ(output(unk), "");
  line(unk, "PONG");
  EXPECT_EQ(output(unk), ":irc.test 409 * :No origin specified\r\n");
  drop(unk);
}

} // namespace
