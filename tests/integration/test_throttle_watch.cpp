// Operators watching the per-network throttle over a real connection: the
// THROTTLES notice, IPHASH throttles / clones / lookup, and REJECTHOLD
// listing the held sockets. Sources are spread over 127.0.0.0/8.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// Runs one server limited to three accepts per 60 seconds, then builds up state in steps that
// later checks read back. An operator first sees empty lists, then three registered users from one
// /24 provide the clone counts, and five bare connections from another /24 trip the throttle. Each
// group has its own /24 because accepts are counted per network, so one group's connections do not
// use up another's allowance. The last step closes a held socket and polls until the listing drops
// it.
TEST(ThrottleWatch, OperatorsSeeThrottlesClonesAndHolds) {
  const std::string hash = kt::mkpasswd("Watch4it");
  // rfind with position 0 can only match at the start, so this is a prefix test: the hash must
  // begin with "$" before it goes into the configuration.
  ASSERT_EQ(hash.rfind("$", 0), 0u) << hash;
  const int port = kt::free_port();
  kt::Server server;
  ASSERT_TRUE(server.start(
      kt::basic_conf(port, "CLASS users { pingfreq 120; maxclients 100; floodnum 20; };\n"
                           "OPERS { name boss { passwd \"" + hash + "\"; hostname \"*\"; }; };\n"
                           "SET {\n  IPADDR_ACCEPT_RATE_NUM 3;\n  IPADDR_ACCEPT_RATE_TIME 60;\n"
                           "  IPADDR_CLIENT_RATE_NUM 0;\n  REJECT_HOLD 60;\n};\n"),
      port))
      << server.stderr_text();

  kt::Client boss, plain;
  ASSERT_TRUE(boss.connect(port));
  ASSERT_TRUE(boss.register_user("boss"));
  ASSERT_TRUE(plain.connect(port, "127.0.60.1"));
  ASSERT_TRUE(plain.register_user("plain"));
  kt::Client early;
  // Stays unregistered on purpose, so its commands draw 451 addressed to "*" where a registered
  // non-operator gets 481.
  ASSERT_TRUE(early.connect(port, "127.0.61.1"));

  // Only local operators may look.
  for (const char *cmd : {"IPHASH throttles", "REJECTHOLD"}) {
    plain.send(cmd);
    EXPECT_TRUE(plain.expect(" 481 plain ")) << cmd;
    early.send(cmd);
    EXPECT_TRUE(early.expect(" 451 * ")) << cmd;
  }
  boss.send("OPER boss Watch4it");
  ASSERT_TRUE(boss.expect(" 381 boss "));
  boss.send("FLAGS +THROTTLES");
  ASSERT_TRUE(boss.expect_re("NOTICE boss :Current flags: .*THROTTLES"));
  boss.send("IPHASH throttles");
  EXPECT_TRUE(boss.expect("NOTICE boss :Nothing is being throttled."));
  boss.send("REJECTHOLD");
  EXPECT_TRUE(boss.expect("NOTICE boss :There are currently no IPs on REJECT_HOLD"));

  // Three users from one /24, from two addresses.
  std::vector<std::unique_ptr<kt::Client>> clones;
  // Three accepts just meet the limit, since the throttle trips at 4 > 3. Repeating .2 makes the
  // network total (3) differ from that address's own total (2), which the lookup below tells
  // apart.
  const char *sources[] = {"127.0.62.1", "127.0.62.2", "127.0.62.2"};
  for (int i = 0; i < 3; i++) {
    clones.push_back(std::make_unique<kt::Client>());
    ASSERT_TRUE(clones.back()->connect(port, sources[i]));
    ASSERT_TRUE(clones.back()->register_user("clone" + std::to_string(i), "cu")) << i;
  }

  // A fourth and a fifth accept from 127.0.63.0/24 are held: open, silent.
  kt::Client nets[5];
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(nets[i].connect(port, "127.0.63." + std::to_string(10 + i)));
  // Counted when the server accepts them, which may come after connect().
  for (int i = 0; i < 5; i++) ASSERT_TRUE(nets[i].wait_accepted()) << i;
  auto l = boss.expect("Throttling accepts from ");
  ASSERT_TRUE(l);
  // Operator notices pad the name to nine characters.
  EXPECT_NE(l->find("NOTICE boss      :*** Notice -- Throttling accepts from 127.0.63.0: "
                    "(4 > 3) within 60s"),
            std::string::npos)
      << *l;
  // Held connections count too: the notice went out at the fourth accept and says 4, while this
  // later query reports 5 attempts.
  boss.send("IPHASH throttles");
  l = boss.expect("throttled for");
  ASSERT_TRUE(l);
  EXPECT_TRUE(std::regex_search(
      *l, std::regex("NOTICE boss :Accepts throttled for 127\\.0\\.63\\.0: 5 attempts in last "
                     "\\d+s\\.$")))
      << *l;
  // The throttle notice came once.
  int notices = 0;
  for (const std::string &s : boss.seen())
    if (s.find("Throttling accepts") != std::string::npos) notices++;
  EXPECT_EQ(notices, 1);

  boss.send("REJECTHOLD");
  // next_line takes lines strictly in turn, so the order is tested as well. The expiry pattern
  // accepts 50 to 60 seconds, leaving a slow run ten seconds of the 60-second hold.
  for (const char *held : {"127.0.63.14", "127.0.63.13"}) {  // newest first
    l = boss.next_line();
    ASSERT_TRUE(l) << held;
    EXPECT_TRUE(std::regex_search(*l, std::regex(std::string("NOTICE boss :") + held +
                                                 " put on hold \\d+ seconds? ago\\.  Expires "
                                                 "in (5[0-9]|60) seconds\\.$")))
        << *l;
  }
  for (int i = 3; i < 5; i++) {
    EXPECT_TRUE(nets[i].send("NICK held"));
    // The short wait also gives any reply time to arrive before seen() is checked for silence.
    EXPECT_FALSE(nets[i].wait_closed(100));
    EXPECT_TRUE(nets[i].seen().empty());
  }

  boss.send("IPHASH clones 3");
  std::vector<std::string> want = {
      "NOTICE boss :127.0.62.0 -- 3 local and 0 remote connections",
      "NOTICE boss :  .2 -- clone2!~cu@127.0.62.2 on irc.test",
      "NOTICE boss :  .2 -- clone1!~cu@127.0.62.2 on irc.test",
      "NOTICE boss :  .1 -- clone0!~cu@127.0.62.1 on irc.test",
  };
  for (const std::string &w : want) {
    l = boss.next_line();
    ASSERT_TRUE(l) << w;
    EXPECT_NE(l->find(w), std::string::npos) << *l;
  }
  // Without a number the threshold is 5, so the three clones are not listed.
  boss.send("IPHASH clones");
  EXPECT_TRUE(boss.expect("NOTICE boss :No clients found for num >= 5."));

  boss.send("IPHASH lookup 127.0.62.2");
  EXPECT_TRUE(boss.expect("NOTICE boss :Information for \"127.0.62.0\":"));
  EXPECT_TRUE(boss.expect("NOTICE boss : Current local connections: 3  Last at: "));
  EXPECT_TRUE(boss.expect("NOTICE boss :Client rate info: "));
  EXPECT_TRUE(boss.expect("NOTICE boss :Information for \"127.0.62.2\":"));
  EXPECT_TRUE(boss.expect("NOTICE boss : Current local connections: 2  Last at: "));
  EXPECT_TRUE(boss.expect("NOTICE boss :  clone2!~cu@127.0.62.2 on irc.test"));
  boss.send("IPHASH lookup 127.0.99.1");
  EXPECT_TRUE(boss.expect("NOTICE boss :No information for \"127.0.99.1\" found"));

  // A held peer that gives up is dropped from the list at once.
  nets[4].close();
  bool gone = false;
  // The server notices the close in its own time, so ask up to 40 times, 50 ms apart.
  for (int i = 0; i < 40 && !gone; i++) {
    boss.clear_seen();
    boss.send("REJECTHOLD");
    // The answer to this PING marks the end of the listing, whose length is not known beforehand.
    boss.send("PING :listed");
    ASSERT_TRUE(boss.expect("listed"));
    gone = true;
    for (const std::string &s : boss.seen())
      if (s.find("127.0.63.14 put on hold") != std::string::npos) gone = false;
    if (!gone) usleep(50 * 1000);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(server.running());
}

} // namespace
