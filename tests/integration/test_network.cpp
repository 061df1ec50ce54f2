// Real networks of kelvox servers: links coming up by themselves, SQUIT
// and CONNECT across a chain, and a library reload on a hub with links up.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "harness.h"
#include "network.h"

namespace {

bool has(const std::vector<std::string> &lines, const std::string &text) {
  for (auto &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(Network, ChainLinksUpByItselfAndEveryServerCountsAll) {
  kt::Network net(kt::Network::chain(3));
  ASSERT_TRUE(net.start());
  for (int i = 0; i < 3; i++) EXPECT_EQ(net.server_count(i), 3) << net.name(i);
}

TEST(Network, SquitAndConnectAcrossTheChainConverge) {
  kt::NetSpec spec = kt::Network::chain(3);
  spec.links[1].autoconnect = false; // b.test - c.test comes up by CONNECT
  kt::Network net(spec);
  ASSERT_TRUE(net.start(false));
  ASSERT_TRUE(net.wait_servers(0, 2));
  auto op = net.oper(1, "boss");
  op->send("CONNECT c.test");
  EXPECT_TRUE(op->expect("*** Connecting to c.test[127.0.0.1]."));
  ASSERT_TRUE(net.wait_linked());

  // b.test's operator removes the link b.test - c.test: everyone forgets
  // c.test, c.test forgets the rest.
  op->send("SQUIT c.test :enough");
  EXPECT_TRUE(op->expect("Received SQUIT c.test from boss"));
  EXPECT_TRUE(op->expect("c.test has split: b.test c.test"));
  EXPECT_TRUE(net.wait_servers(0, 2));
  EXPECT_TRUE(net.wait_servers(1, 2));
  EXPECT_TRUE(net.wait_servers(2, 1));

  // And back.
  op->send("CONNECT c.test");
  EXPECT_TRUE(net.wait_linked());
}

TEST(Network, ReloadOnAHubKeepsItsLinks) {
  kt::Network net(kt::Network::chain(3));
  ASSERT_TRUE(net.start());
  auto op = net.oper(1, "boss");
  net.server(1).kill_signal(SIGUSR1);
  EXPECT_TRUE(op->expect("the kelvox library has been reloaded", 10000));
  for (auto &l : op->seen()) EXPECT_EQ(l.find("split"), std::string::npos) << l;
  EXPECT_TRUE(net.wait_linked());
  // The links still carry traffic both ways after the reload.
  auto before = net.lusers(0);
  EXPECT_TRUE(has(before, " on 3 servers"));
  EXPECT_TRUE(has(net.lusers(2), " on 3 servers"));
}

} // namespace
