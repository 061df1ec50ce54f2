// The link handshake against a scripted peer: what a server sends to a new
// link, every refusal with its notice and close reason, remote server
// introductions with hub and leaf masks, and the End-of-Burst.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

constexpr char kPeer[] = "peer.test";
constexpr char kToPeer[] = "pw-out";  // this server sends it
constexpr char kFromPeer[] = "pw-in"; // the peer must send it

class Handshake : public ::testing::Test {
protected:
  // A server irc.test with a LINK block for peer.test (extra options) and
  // an operator watching the notices.
  void start(const std::string &block_options = "  hub \"*.hub\";\n  leaf \"bad.*\";\n",
             const std::string &extra = "") {
    port_ = kt::free_port();
    // The server runs on the test clock, started at the real time (the
    // peers' SVINFO carries that). Flood and throttle windows would never
    // end on it: none are set.
    clock_ = time(nullptr);
    server_.use_test_clock(clock_);
    std::string conf = kt::basic_conf(port_, kt::link_class() + kt::many_users() + kt::oper_block() +
                                                 kt::link_block(kPeer, 1, kToPeer, kFromPeer,
                                                                block_options) +
                                                 extra);
    ASSERT_TRUE(server_.start(conf, port_)) << server_.stderr_text();
    ASSERT_TRUE(op_.connect(port_) && op_.register_user("boss"));
    op_.send(std::string("OPER boss ") + kt::kOperPassword);
    ASSERT_TRUE(op_.expect(" 381 boss"));
  }

  // A linked peer, its burst read and acknowledged.
  void link(kt::Peer &peer, const std::string &name = kPeer, const std::string &pass = kFromPeer) {
    ASSERT_TRUE(peer.hello(port_, name, pass));
    ASSERT_FALSE(peer.read_burst().empty());
  }

  // Until LUSERS shows no server still bursting. A bursting link's input
  // is read once in five seconds only: a look that still finds one moves
  // the clock on by that much, and gives the server a moment to read it.
  // At most six steps: half a minute stays well within the ping interval
  // of a link, which a busy server must not be pushed past.
  bool wait_burst_over() {
    int steps = 0;
    for (int i = 0; i < 60; i++) {
      bool bursting = false;
      for (auto &l : op_.upto_pong("LUSERS"))
        bursting |= l.find("still bursting") != std::string::npos;
      if (!bursting) return true;
      if (steps < 6) {
        step_clock(5);
        steps++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void step_clock(int seconds) {
    clock_ += seconds;
    server_.set_clock(clock_);
  }

  kt::Server server_;
  kt::Client op_;
  int port_ = 0;
  int64_t clock_ = 0;
};

TEST_F(Handshake, AcceptedLinkGetsHandshakeBurstAndPingInOrder) {
  start();
  kt::Peer peer;
  ASSERT_TRUE(peer.hello(port_, kPeer, kFromPeer, false));
  auto lines = peer.read_burst();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::string("PASS ") + kToPeer + " :TS");
  EXPECT_EQ(lines[1], "CAPAB :QS CHW GLN KLN UNKLN ENCAP TOPICTS");
  EXPECT_EQ(lines[2], "SERVER irc.test 1 :kelvox test server");
  EXPECT_TRUE(lines[3].rfind("SVINFO 5 5 0 :", 0) == 0) << lines[3];
  EXPECT_EQ(lines.back(), ":irc.test PING irc.test :peer.test");
  // The operator's own user is in the burst.
  bool boss = false;
  for (auto &l : lines)
    if (l.rfind("NICK boss 1 ", 0) == 0) boss = true;
  EXPECT_TRUE(boss);
  EXPECT_TRUE(op_.expect("Link with peer.test (TS) established."));

  // Until the peer answers, LUSERS counts it as bursting.
  auto lusers = op_.upto_pong("LUSERS");
  bool bursting = false;
  for (auto &l : lusers) bursting |= l.find("1 server still bursting.") != std::string::npos;
  EXPECT_TRUE(bursting);
  peer.send(":peer.test PONG peer.test :irc.test");
  EXPECT_TRUE(wait_burst_over());
}

// Each refusal: what the peer sends, the close reason it is told, and the
// operator notice (empty: none checked).
struct Refusal {
  const char *what;
  const char *source; // local address the peer connects from
  std::vector<std::string> lines;
  const char *reason;
  const char *notice;
};

TEST_F(Handshake, EveryRefusalClosesWithItsReasonAndNotice) {
  start("", kt::link_block("noclass.test", 1, "x", "pw-nc", "", "nosuch") +
                "LINK unres.test {\n  host \"unres.invalid\";\n  class servers;\n"
                "  accept_password pw-un;\n};\n");
  const std::vector<Refusal> cases = {
      {"no name", "", {"SERVER"}, "No servername", ""},
      {"no dot", "", {"PASS pw-in :TS", "SERVER peer 1 :x"}, "Invalid servername",
       "Bogus server name (peer) from"},
      {"control byte", "", {"PASS pw-in :TS", "SERVER pe\x01" "er.test 1 :x"}, "Invalid servername",
       "Bogus server name (pe^Ber.test)"},
      {"no info", "", {"PASS pw-in :TS", "SERVER peer.test 1 :"},
       "No server info specified for peer.test", ""},
      {"no password", "", {"SERVER peer.test 1 :x"}, "No password given",
       "Link peer.test cancelled, no password given"},
      {"not TS", "", {"PASS pw-in", "SERVER peer.test 1 :x"}, "non-TS server",
       "Link peer.test dropped, non-TS server"},
      {"wrong password", "", {"PASS pw-inx :TS", "SERVER peer.test 1 :x"},
       "Access denied (passwd mismatch)", "Access denied (passwd mismatch) peer.test"},
      {"no block", "", {"PASS pw-in :TS", "SERVER other.test 1 :x"}, "No C/N conf lines",
       "Received unauthorized connection from other.test"},
      {"other address", "127.0.0.2", {"PASS pw-in :TS", "SERVER peer.test 1 :x"}, "No C/N conf lines", ""},
      {"unresolved block", "", {"PASS pw-un :TS", "SERVER unres.test 1 :x"}, "No C/N conf lines",
       "Received unauthorized connection from unres.test"},
      {"no class", "", {"PASS pw-nc :TS", "SERVER noclass.test 1 :x"},
       "Configuration Error -- Class not found",
       "Class nosuch not found in conf -- denying noclass.test"},
      {"my own name", "", {"PASS pw-in :TS", "SERVER irc.test 1 :x"}, "Server Exists",
       "Link irc.test cancelled, server irc.test already exists"},
      {"old TS version", "", {"PASS pw-in :TS", "SERVER peer.test 1 :x", "SVINFO 3 1 0 :1"},
       "wrong TS protocol", "Link peer.test dropped, wrong TS protocol version (3,1)"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.what);
    kt::Peer peer;
    ASSERT_TRUE(peer.connect(port_, c.source));
    std::string out;
    for (auto &l : c.lines) out += l + "\r\n";
    peer.send_raw(out);
    auto closing = peer.expect("ERROR :Closing Link:");
    ASSERT_TRUE(closing);
    EXPECT_NE(closing->find(std::string("(") + c.reason + ")"), std::string::npos) << *closing;
    EXPECT_TRUE(peer.wait_closed());
    if (*c.notice) {
      EXPECT_TRUE(op_.expect(c.notice));
    }
  }
  op_.upto_pong();
  // No password ever shows in what the operators are told.
  for (auto &l : op_.seen()) EXPECT_EQ(l.find("pw-"), std::string::npos) << l;
  // After all that the right peer still links.
  kt::Peer good;
  link(good);
}

TEST_F(Handshake, NewerTsVersionIsAccepted) {
  start();
  kt::Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  peer.set_name(kPeer);
  peer.send_raw(std::string("PASS ") + kFromPeer + " :TS\r\nSERVER peer.test 1 :x\r\n"
                "SVINFO 6 5 0 :1\r\n:peer.test PONG peer.test\r\n");
  ASSERT_FALSE(peer.read_burst().empty());
  peer.send("PING :alive");
  EXPECT_TRUE(peer.expect("PONG irc.test :alive"));
}

TEST_F(Handshake, StrangerClaimingALinkedNameNeverCutsTheLink) {
  start();
  kt::Peer peer;
  link(peer);
  for (const char *pass : {"", "PASS wrong :TS"}) {
    SCOPED_TRACE(pass);
    kt::Peer stranger;
    ASSERT_TRUE(stranger.connect(port_));
    if (*pass) stranger.send(pass);
    stranger.send("SERVER peer.test 1 :x");
    EXPECT_TRUE(stranger.expect("ERROR :Closing Link:"));
    EXPECT_TRUE(stranger.wait_closed());
  }
  peer.send("PING :still");
  EXPECT_TRUE(peer.expect("PONG irc.test :still"));
}

TEST_F(Handshake, RemoteServersNeedAHubMaskAndNoLeafMask) {
  start();
  kt::Peer peer;
  link(peer);
  // Under the hub mask: introduced, and asked for its burst
  // acknowledgement through the peer. Until then it counts as bursting;
  // its PONG or any numeric from it ends that.
  peer.send(":peer.test SERVER one.hub 2 :behind the peer");
  peer.send(":peer.test SERVER two.hub 2 :behind the peer");
  EXPECT_TRUE(peer.expect(":irc.test PING irc.test :one.hub"));
  EXPECT_TRUE(peer.expect(":irc.test PING irc.test :two.hub"));
  EXPECT_TRUE(op_.expect("Server one.hub[behind the peer] being introduced by peer.test"));
  bool four = false, bursting = false;
  for (auto &l : op_.upto_pong("LUSERS")) {
    four |= l.find(" on 4 servers") != std::string::npos;
    bursting |= l.find("2 servers still bursting.") != std::string::npos;
  }
  EXPECT_TRUE(four);
  EXPECT_TRUE(bursting);
  peer.send(":one.hub PONG one.hub :irc.test");
  peer.send(":two.hub 999 irc.test :a numeric ends it too");
  EXPECT_TRUE(wait_burst_over());

  // A name without a dot from a linked server: ignored, the link stays.
  peer.send(":peer.test SERVER nodot 2 :x");
  EXPECT_TRUE(op_.expect("Bogus server name (nodot) from peer.test"));
  peer.send("PING :still");
  EXPECT_TRUE(peer.expect("PONG irc.test :still"));

  // Under a leaf mask, or outside the hub mask: the link is closed.
  peer.send(":peer.test SERVER bad.hub 2 :x");
  EXPECT_TRUE(peer.expect("(Matching leaf mask found in config for server)"));
  EXPECT_TRUE(op_.expect("Link peer.test introduced bad.hub, but matches a leaf mask [bad.*]"));
  kt::Peer again;
  link(again);
  again.send(":peer.test SERVER other.test 2 :x");
  EXPECT_TRUE(again.expect("(No matching hub mask in config for server)"));
  EXPECT_TRUE(op_.expect("Link peer.test introduced other.test, but has no matching hub mask"));
}

TEST_F(Handshake, SecondRouteToAServerLosesToTheOlderOne) {
  start("  hub \"*\";\n",
        kt::link_block("second.test", 1, "x2", "pw-2", "  hub \"*\";\n"));
  kt::Peer first;
  link(first);
  first.send(":peer.test SERVER twice.test 2 :x");
  EXPECT_TRUE(first.expect("PING irc.test :twice.test"));
  // A second passes, so the first route is strictly older.
  step_clock(1);
  kt::Peer second;
  link(second, "second.test", "pw-2");
  second.send(":second.test SERVER twice.test 2 :x");
  EXPECT_TRUE(second.expect("ERROR :Server twice.test already exists"));
  EXPECT_TRUE(second.expect("(Server Exists)"));
  EXPECT_TRUE(op_.expect("Link second.test cancelled, server twice.test already exists"));
  first.send("PING :still");
  EXPECT_TRUE(first.expect("PONG irc.test :still"));
}

TEST_F(Handshake, MalformedServerLinesLeaveTheLinkWorking) {
  start();
  kt::Peer peer;
  link(peer);
  const std::string many(600, 'Q');
  const std::vector<std::string> lines = {
      "SVINFO",
      "SVINFO 5",
      "SVINFO 5 5 0",
      "CAPAB",
      "CAPAB :",
      "CAPAB :" + many,
      "CAPAB :QS QS  ENCAP  qs",
      "ERROR",
      "ERROR :",
      "CONNECT",
      "CONNECT nosuch.test 0 irc.test",
      ":peer.test SERVER odd\x7f.hub 2 :x",
      ":peer.test SERVER " + many + ".hub 2 :x",
      ":peer.test SERVER hop.hub notanumber :info",
      ":peer.test SERVER zero.hub 0 :info",
      ":peer.test SERVER hop.hub 2 :again", // already known through this link
  };
  for (const std::string &l : lines) peer.send(l);
  // The second introduction of hop.hub closes the link that made it.
  EXPECT_TRUE(peer.expect("(Server Exists)"));
  EXPECT_TRUE(peer.wait_closed());

  kt::Peer again;
  link(again);
  again.send("PING :alive");
  EXPECT_TRUE(again.expect("PONG irc.test :alive"));
  again.send("SERVER");
  EXPECT_TRUE(again.expect("(No servername)"));
  kt::Peer last;
  link(last);
}

} // namespace
