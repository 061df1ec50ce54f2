// Making and breaking links against scripted peers: CONNECT and its
// refusals, the outgoing handshake, automatic connects with their class
// rotation, SQUIT with its notices and limits, ERROR from a peer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

std::string opers_with_limits() {
  static std::string hash = kt::mkpasswd(kt::kOperPassword);
  auto entry = [](const std::string &name, const std::string &flags) {
    return "  name " + name + " {\n    passwd \"" + hash + "\";\n    hostname \"*\";\n" +
           (flags.empty() ? "" : "    flag { " + flags + " };\n") + "  };\n";
  };
  return "OPERS {\n" + entry("noroute", "") + entry("localonly", "canlocalroute;") +
         entry("localop", "local; canlocalroute;") + "};\n";
}

class Links : public ::testing::Test {
protected:
  void start(const std::string &extra, bool test_clock = false) {
    port_ = kt::free_port();
    if (test_clock) server_.use_test_clock(clock_);
    std::string conf = kt::basic_conf(port_, kt::link_class(10) + kt::many_users() +
                                                 kt::oper_block() + opers_with_limits() + extra);
    ASSERT_TRUE(server_.start(conf, port_)) << server_.stderr_text();
    ASSERT_TRUE(op_.connect(port_) && op_.register_user("boss"));
    op_.send(std::string("OPER boss ") + kt::kOperPassword);
    ASSERT_TRUE(op_.expect(" 381 boss"));
  }

  // The peer side of an outgoing link: accept, read the opening, answer.
  void answer(kt::PeerListener &l, kt::Peer &peer, const std::string &name,
              const std::string &pass) {
    ASSERT_TRUE(l.accept(peer));
    ASSERT_TRUE(peer.expect("SERVER irc.test 1 :"));
    peer.send_hello(name, pass, "irc.test");
  }

  // Sets the test clock and returns once the server has run its periodic
  // tasks (the automatic connect check among them) at that time: the PONG
  // to the first PING comes from the turn that read the new time, the
  // second one from the turn after it.
  void step_clock(int64_t t) {
    server_.set_clock(t);
    op_.upto_pong();
    op_.upto_pong();
  }

  kt::Server server_;
  kt::Client op_;
  int port_ = 0;
  int64_t clock_ = 1800000000;
};

TEST_F(Links, ConnectRefusalsSayWhy) {
  kt::PeerListener silent;
  start(kt::link_block("nopass.test", 1, "out", "") +
        kt::link_block("silent.test", silent.port(), "out", "in"));
  struct Case {
    const char *who; // "" = boss
    const char *line;
    const char *answer;
  };
  const std::vector<Case> cases = {
      {"", "CONNECT", " 461 boss CONNECT :Not enough parameters"},
      {"", "CONNECT nosuch.test", "Connect: Host nosuch.test not listed in config file"},
      {"", "CONNECT nopass*", "Connect: Missing cpasswd or npasswd from conf file for nopass*"},
      {"", "CONNECT silent.test 0", "Connect: Invalid port."},
      {"", "CONNECT silent.test x1", "Connect: Invalid port."},
      {"noroute", "CONNECT silent.test", "You are not allowed to LOCAL ROUTE"},
      {"localonly", "CONNECT silent.test 1 irc.test", "You are not allowed to GLOBAL ROUTE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    kt::Client other;
    kt::Client *who = &op_;
    if (*c.who) {
      ASSERT_TRUE(other.connect(port_) && other.register_user(c.who));
      other.send(std::string("OPER ") + c.who + " " + kt::kOperPassword);
      ASSERT_TRUE(other.expect(" 381 "));
      who = &other;
    }
    who->send(c.line);
    EXPECT_TRUE(who->expect(c.answer)) << c.answer;
  }
  kt::Client user;
  ASSERT_TRUE(user.connect(port_) && user.register_user("user"));
  user.send("CONNECT silent.test");
  EXPECT_TRUE(user.expect(" 481 user :Permission Denied"));

  // A peer that accepts and says nothing: the second try within a minute
  // is refused.
  op_.send("CONNECT silent.test");
  EXPECT_TRUE(op_.expect("*** Connecting to silent.test[127.0.0.1]."));
  kt::Peer peer;
  ASSERT_TRUE(silent.accept(peer));
  EXPECT_TRUE(peer.expect("SERVER irc.test 1 :"));
  op_.send("CONNECT silent.test");
  EXPECT_TRUE(op_.expect("Connect: Already trying to connect to silent.test"));
}

TEST_F(Links, UnresolvedHostIsReportedAndNotHeldAsTried) {
  start("LINK unres.test {\n  host \"unres.invalid\";\n  port 1;\n  class servers;\n"
        "  send_password out;\n  accept_password in;\n  flag hidehostname;\n};\n");
  for (int i = 0; i < 2; i++) {
    op_.send("CONNECT unres.test");
    EXPECT_TRUE(op_.expect("*** Connecting to unres.test."));
    EXPECT_TRUE(op_.expect("*** Couldn't connect to unres.test: Unknown host -- try /REHASH to "
                           "try to resolve again"));
  }
}

TEST_F(Links, OutgoingHandshakeSendsSvinfoBurstAndPingOnly) {
  kt::PeerListener l;
  start(kt::link_block("out.test", l.port(), "pw-to-out", "pw-from-out"));
  op_.send("CONNECT out.test");
  kt::Peer peer;
  ASSERT_TRUE(l.accept(peer));
  auto opening = peer.drain(300);
  ASSERT_EQ(opening.size(), 3u);
  EXPECT_EQ(opening[0], "PASS pw-to-out :TS");
  EXPECT_EQ(opening[1], "CAPAB :QS CHW GLN KLN UNKLN ENCAP TOPICTS");
  EXPECT_EQ(opening[2], "SERVER irc.test 1 :kelvox test server");
  peer.send_hello("out.test", "pw-from-out", "irc.test");
  auto burst = peer.read_burst();
  ASSERT_FALSE(burst.empty());
  EXPECT_TRUE(burst[0].rfind("SVINFO 5 5 0 :", 0) == 0) << burst[0];
  for (auto &line : burst) {
    EXPECT_NE(line.rfind("PASS", 0), 0u) << line;
    EXPECT_NE(line.rfind("SERVER", 0), 0u) << line;
  }
  EXPECT_TRUE(op_.expect("Link with out.test (TS) established."));

  // ERROR from the linked peer is shown to the operators.
  peer.send("ERROR :going away");
  EXPECT_TRUE(op_.expect("ERROR from out.test: going away"));
}

TEST_F(Links, OutgoingLinkMustAnswerWithTheNameDialled) {
  kt::PeerListener l;
  start(kt::link_block("out.test", l.port(), "pw-to-out", "pw-from-out"));
  op_.send("CONNECT out.test");
  kt::Peer peer;
  ASSERT_TRUE(l.accept(peer));
  ASSERT_TRUE(peer.expect("SERVER irc.test 1 :"));
  peer.send("ERROR :not you");
  EXPECT_TRUE(op_.expect("ERROR from out.test: not you"));
  peer.send_hello("wrong.test", "pw-from-out");
  EXPECT_TRUE(peer.expect("(servername mismatch)"));
  EXPECT_TRUE(op_.expect("Link out.test dropped, name mismatch -- wrong.test"));
  EXPECT_TRUE(op_.expect("Link with out.test could not be established: servername mismatch"));
}

TEST_F(Links, ConnectionThatFailsIsReported) {
  start(kt::link_block("dead.test", kt::free_port(), "out", "in"));
  op_.send("CONNECT dead.test");
  EXPECT_TRUE(op_.expect("*** Connecting to dead.test[127.0.0.1]."));
  EXPECT_TRUE(op_.expect("Link with dead.test could not be established: "));
  // A failed attempt does not count as one under way.
  op_.send("CONNECT dead.test");
  EXPECT_TRUE(op_.expect("*** Connecting to dead.test[127.0.0.1]."));
}

TEST_F(Links, AutomaticConnectsTakeTheBlocksOfAClassInTurn) {
  // Two blocks in one class (connect interval 10): the block listed first
  // (the last in the file) is tried first and goes to the end; while its
  // link is up the other is never tried; once it is gone and the class's
  // interval has passed, the other is.
  kt::PeerListener la, lb;
  start(kt::link_block("b.test", lb.port(), "out", "in", "  flag autoconn;\n") +
            kt::link_block("a.test", la.port(), "out", "in", "  flag autoconn;\n"),
        true);
  kt::Peer a;
  answer(la, a, "a.test", "in");
  ASSERT_FALSE(a.read_burst().empty());
  EXPECT_TRUE(op_.expect("Link with a.test (TS) established."));
  kt::Peer b;
  // A dial would be waiting on b.test's listener as soon as the check made
  // it (loopback).
  for (int step = 1; step <= 3; step++) {
    step_clock(clock_ + 11 * step);
    EXPECT_FALSE(lb.accept(b, 100)) << "b.test tried while a.test is up";
  }
  // a.test goes (a short-lived link): the class waits its interval, then
  // b.test is tried.
  a.close();
  EXPECT_TRUE(op_.expect("Link with a.test closed"));
  step_clock(clock_ + 38);
  EXPECT_FALSE(lb.accept(b, 100));
  server_.set_clock(clock_ + 50);
  EXPECT_TRUE(op_.expect("Trying to connect to b.test[127.0.0.1].", 8000));
  EXPECT_TRUE(lb.accept(b, 5000));
}

TEST_F(Links, LongLivedLinkThatIsLostIsTriedAgainFirstAndAtOnce) {
  // Blocks x.test and y.test of one class: y.test (listed first) is tried
  // and goes to the end of the list. Its link then lives past 900 seconds:
  // lost, its block comes back to the front and is tried at once, before
  // x.test and without waiting for the class's interval.
  kt::PeerListener lx, ly;
  start(kt::link_block("x.test", lx.port(), "out", "in", "  flag autoconn;\n") +
            kt::link_block("y.test", ly.port(), "out", "in", "  flag autoconn;\n") +
            "CLASS users { pingfreq 1000000; maxclients 100; maxsendq 100000; floodnum 0; };\n"
            "CLASS servers { pingfreq 1000000; connfreq 10; maxclients 20; maxsendq 4000000; };\n",
        true);
  kt::Peer y;
  answer(ly, y, "y.test", "in");
  ASSERT_FALSE(y.read_burst().empty());
  EXPECT_TRUE(op_.expect("Link with y.test (TS) established."));
  server_.set_clock(clock_ + 901);
  op_.upto_pong(); // the server has seen the new time
  y.close();
  EXPECT_TRUE(op_.expect("y.test had been connected for 0 days, 00:15:01"));
  kt::Peer again, other;
  EXPECT_TRUE(ly.accept(again, 5000));
  EXPECT_FALSE(lx.accept(other, 500));
}

TEST_F(Links, SquitNoticesAndLimits) {
  start(kt::link_block("one.test", 1, "out1", "in1", "  hub \"*\";\n") +
        kt::link_block("two.test", 1, "out2", "in2"));
  kt::Peer one, two;
  ASSERT_TRUE(one.hello(port_, "one.test", "in1", true, {":one.test SERVER far.test 2 :behind"}));
  ASSERT_FALSE(one.read_burst().empty());
  ASSERT_TRUE(two.hello(port_, "two.test", "in2"));
  auto burst = two.read_burst();
  std::vector<std::string> servers;
  for (auto &l : burst)
    if (l.find(" SERVER ") != std::string::npos) servers.push_back(l);
  EXPECT_EQ(servers, (std::vector<std::string>{":irc.test SERVER one.test 2 :scripted peer",
                                                ":one.test SERVER far.test 3 :behind"}));

  op_.send("SQUIT nosuch.test");
  EXPECT_TRUE(op_.expect(" 402 boss nosuch.test "));
  kt::Client lo;
  ASSERT_TRUE(lo.connect(port_) && lo.register_user("lo"));
  lo.send(std::string("OPER localop ") + kt::kOperPassword);
  ASSERT_TRUE(lo.expect(" 381 lo"));
  lo.send("SQUIT far.test");
  EXPECT_TRUE(lo.expect(" 481 lo "));

  // A server behind one.test, removed by name: one.test is told, two.test
  // hears of the split.
  op_.send("SQUIT far.test :pruned");
  EXPECT_TRUE(one.expect(":boss SQUIT far.test :pruned"));
  EXPECT_TRUE(two.expect("SQUIT far.test :pruned"));

  // A peer removing a link of ours: the operators see the wallops, every
  // link gets it too.
  one.send(":one.test SQUIT two.test :from afar");
  EXPECT_TRUE(two.expect("ERROR :Closing Link: two.test"));
  EXPECT_TRUE(op_.expect_re("WALLOPS :Received SQUIT two.test from one.test.* \\(from afar\\)"));
  EXPECT_TRUE(one.expect_re(":irc.test WALLOPS :Received SQUIT two.test from one.test.* \\(from afar\\)"));


  // A local link removed by an operator with mode O, reason shown.
  lo.send("SQUIT one.test :bye");
  EXPECT_TRUE(one.expect("ERROR :Closing Link: one.test"));
  EXPECT_TRUE(one.wait_closed());
  EXPECT_TRUE(op_.expect("Received SQUIT one.test from lo"));
  EXPECT_TRUE(op_.expect("Link with one.test closed: bye"));
}

TEST_F(Links, SquitOfOurOwnNameDropsTheLinkItCameOver) {
  start(kt::link_block("one.test", 1, "out1", "in1"));
  kt::Peer one;
  ASSERT_TRUE(one.hello(port_, "one.test", "in1"));
  ASSERT_FALSE(one.read_burst().empty());
  one.send("SQUIT irc.test :loop");
  EXPECT_TRUE(one.expect("ERROR :Closing Link: one.test"));
  EXPECT_TRUE(one.wait_closed());
  EXPECT_TRUE(op_.expect("Link with one.test closed: loop"));
}

TEST_F(Links, LostHubIsRemovedDepthFirstAndQsLinksAreToldOnce) {
  start(kt::link_block("hub.test", 1, "o1", "i1", "  hub \"*\";\n") +
        kt::link_block("qs.test", 1, "o2", "i2") + kt::link_block("old.test", 1, "o3", "i3"));
  const std::string ts = std::to_string(time(nullptr));
  kt::Peer hub, qs, old;
  ASSERT_TRUE(hub.hello(port_, "hub.test", "i1", true,
                        {":hub.test SERVER x1.test 2 :one", ":x1.test SERVER x2.test 3 :two",
                         "NICK deep 3 " + ts + " + u h x2.test :r",
                         "NICK near 1 " + ts + " + u h hub.test :r"}));
  ASSERT_FALSE(hub.read_burst().empty());
  ASSERT_TRUE(hub.expect("PING irc.test :x2.test"));
  ASSERT_TRUE(qs.hello(port_, "qs.test", "i2"));
  ASSERT_FALSE(qs.read_burst().empty());
  ASSERT_TRUE(old.hello(port_, "old.test", "i3", true, {}, "CHW ENCAP"));
  auto burst = old.read_burst();
  int nicks = 0;
  for (auto &l : burst) nicks += l.rfind("NICK deep ", 0) == 0 || l.rfind("NICK near ", 0) == 0;
  ASSERT_EQ(nicks, 2);

  hub.close();
  auto split_lines = [](kt::Peer &p) {
    std::vector<std::string> got;
    while (auto l = p.next_line()) {
      if (l->find("QUIT") == std::string::npos && l->find("SQUIT") == std::string::npos) continue;
      got.push_back(*l);
      if (l->find("SQUIT hub.test") != std::string::npos) break;
    }
    return got;
  };
  const std::string why = " :irc.test hub.test";
  EXPECT_EQ(split_lines(old),
            (std::vector<std::string>{":deep QUIT" + why, "SQUIT x2.test" + why, "SQUIT x1.test" + why,
                                      ":near QUIT" + why, "SQUIT hub.test" + why}));
  EXPECT_EQ(split_lines(qs), (std::vector<std::string>{"SQUIT hub.test" + why}));
  EXPECT_TRUE(op_.expect("hub.test has split: irc.test hub.test"));
  EXPECT_TRUE(op_.expect("x1.test has split from hub.test: irc.test hub.test"));
  EXPECT_TRUE(op_.expect("x2.test has split from x1.test: irc.test hub.test"));
}

TEST_F(Links, ConnectionsMidHandshakeSurviveAReload) {
  // One outgoing connection waiting for its peer's answer and one incoming
  // link still bursting when the library is reloaded: both complete after.
  kt::PeerListener l;
  start(kt::link_block("out.test", l.port(), "pw-to-out", "pw-from-out") +
        kt::link_block("in.test", 1, "pw-to-in", "pw-from-in"));
  op_.send("CONNECT out.test");
  kt::Peer out;
  ASSERT_TRUE(l.accept(out));
  ASSERT_TRUE(out.expect("SERVER irc.test 1 :"));
  kt::Peer in;
  ASSERT_TRUE(in.hello(port_, "in.test", "pw-from-in", false));
  ASSERT_FALSE(in.read_burst().empty());
  server_.kill_signal(SIGUSR1);
  EXPECT_TRUE(op_.expect("the kelvox library has been reloaded", 10000));
  out.send_hello("out.test", "pw-from-out", "irc.test");
  EXPECT_FALSE(out.read_burst().empty());
  in.send(":in.test PONG in.test :irc.test");
  EXPECT_TRUE(op_.expect("End-of-Burst acknowledged from in.test", 10000));
  out.send("PING :after");
  EXPECT_TRUE(out.expect("PONG irc.test :after"));
}

TEST_F(Links, RehashKeepsLinksUpAndUsesTheNewBlocks) {
  start(kt::link_block("one.test", 1, "out1", "in1"));
  kt::Peer one;
  ASSERT_TRUE(one.hello(port_, "one.test", "in1"));
  ASSERT_FALSE(one.read_burst().empty());
  // The new file changes the password a new link must give.
  server_.write_file("ircd.conf",
                     kt::basic_conf(port_, kt::link_class(10) + kt::many_users() +
                                               kt::oper_block() +
                                               kt::link_block("one.test", 1, "out1", "new1") +
                                               kt::link_block("two.test", 1, "out2", "in2")));
  op_.send("REHASH");
  EXPECT_TRUE(op_.expect("Rehash has been queued."));
  kt::Peer two;
  bool linked = false;
  for (int i = 0; i < 40 && !linked; i++) {
    kt::Peer p;
    ASSERT_TRUE(p.hello(port_, "two.test", "in2"));
    auto l = p.expect_re("(PING irc.test :two.test|ERROR :Closing Link)");
    linked = l && l->find("PING") != std::string::npos;
    if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(linked);
  one.send("PING :still");
  EXPECT_TRUE(one.expect("PONG irc.test :still"));
  // The old password is refused now, and the link it claims stays.
  kt::Peer again;
  ASSERT_TRUE(again.hello(port_, "one.test", "in1"));
  EXPECT_TRUE(again.expect("(Access denied (passwd mismatch))"));
  one.send("PING :still there");
  EXPECT_TRUE(one.expect("PONG irc.test :still there"));
}

} // namespace
