// ENCAP between real links: one server with three scripted peers, two that
// announced ENCAP and one that did not. A line from one peer reaches only
// the other peers that know ENCAP and whose names match its mask, and never
// goes back to where it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

const char *const kPeers[] = {"east.test", "west.test", "old.test"};

TEST(Encap, ReachesMatchingLinksThatAnnouncedIt) {
  int port = kt::free_port();
  std::string blocks;
  for (const char *p : kPeers) blocks += kt::link_block(p, 1, "out", std::string("in-") + p);
  kt::Server server;
  ASSERT_TRUE(server.start(kt::basic_conf(port, kt::link_class() + kt::oper_block() + blocks), port))
      << server.stderr_text();
  kt::Client op;
  ASSERT_TRUE(op.connect(port) && op.register_user("boss"));

  kt::Peer peers[3];
  for (int i = 0; i < 3; i++) {
    std::string capab = i == 2 ? "QS CHW" : "QS CHW GLN KLN UNKLN ENCAP";
    ASSERT_TRUE(peers[i].hello(port, kPeers[i], std::string("in-") + kPeers[i], true, {}, capab));
    ASSERT_FALSE(peers[i].read_burst().empty()) << kPeers[i];
  }
  // Every link is through its burst (its input is read at once again).
  for (int t = 0; t < 60; t++) {
    bool bursting = false;
    for (auto &l : op.upto_pong("LUSERS")) bursting |= l.find("still bursting") != std::string::npos;
    if (!bursting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto &p : peers) p.drain(100);

  struct Case {
    int from;
    std::string line;      // after ":<from> ENCAP "
    std::vector<int> to;   // peers that get it
  } cases[] = {
      {0, "KLINE *.test :1 a@b :a reason", {1}}, // not back to east, not to old
      {0, "KLINE w* x y", {1}},
      {1, "KLINE e* x", {0}},
      {1, "KLINE nomatch.* x", {}},
      {0, "KLINE *.test", {}},                   // nothing after the mask
  };
  for (auto &c : cases) {
    std::string line = std::string(":") + kPeers[c.from] + " ENCAP " + c.line;
    ASSERT_TRUE(peers[c.from].send(line));
    // A PING from each peer to the server fences what the server sent it.
    for (int i = 0; i < 3; i++) {
      auto got = peers[i].upto_pong();
      bool want = std::find(c.to.begin(), c.to.end(), i) != c.to.end();
      bool has = false;
      for (auto &l : got) has |= l == line;
      EXPECT_EQ(has, want) << c.line << " at " << kPeers[i];
    }
  }
}

} // namespace
