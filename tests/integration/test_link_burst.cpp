// The burst a newly linked server is sent, read by a scripted peer: NICK
// lines before the SJOIN lines that name them, channel modes with key and
// limit, ops and voices, ban lines of at most four masks, a large channel
// split over several SJOIN lines, local channels left out.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// The members of the SJOIN lines of one channel, in order, and the lines.
struct Sjoin {
  std::vector<std::string> lines;
  std::vector<std::string> members;
};

Sjoin sjoin_of(const std::vector<std::string> &burst, const std::string &chan) {
  Sjoin s;
  std::regex head("^:irc\\.test SJOIN \\d+ " + chan + " ");
  for (const std::string &l : burst) {
    if (!std::regex_search(l, head)) continue;
    s.lines.push_back(l);
    std::string names = l.substr(l.find(" :") + 2);
    size_t at = 0;
    while (at < names.size()) {
      size_t sp = names.find(' ', at);
      if (sp == std::string::npos) sp = names.size();
      s.members.push_back(names.substr(at, sp - at));
      at = sp + 1;
    }
  }
  return s;
}

TEST(Burst, UsersChannelsModesBansAndLongMemberLists) {
  int port = kt::free_port();
  kt::Server server;
  ASSERT_TRUE(server.start(
      kt::basic_conf(port, kt::link_class() + kt::link_block("peer.test", 1, "out", "in") +
                               kt::many_users()),
      port))
      << server.stderr_text();

  kt::Client ann, bob, cat, loner;
  ASSERT_TRUE(ann.connect(port) && ann.register_user("ann"));
  ASSERT_TRUE(bob.connect(port) && bob.register_user("bob"));
  ASSERT_TRUE(cat.connect(port) && cat.register_user("cat"));
  ASSERT_TRUE(loner.connect(port) && loner.register_user("loner"));
  loner.upto_pong("MODE loner -i");
  cat.upto_pong("MODE cat +i");
  ann.upto_pong("JOIN #full");
  bob.upto_pong("JOIN #full");
  cat.upto_pong("JOIN #full");
  ann.upto_pong("MODE #full +mtinl 10");
  ann.upto_pong("MODE #full +k sekrit");
  ann.upto_pong("MODE #full +v bob");
  for (int i = 1; i <= 9; i++) ann.upto_pong("MODE #full +b ban" + std::to_string(i) + "!*@*");
  ann.upto_pong("JOIN &here");

  // 200 members in one channel, joined after ann (its operator).
  ann.upto_pong("JOIN #big");
  auto crowd = kt::crowd(port, 200, "m", "#big");
  ASSERT_EQ(crowd.size(), 200u);

  kt::Peer peer;
  ASSERT_TRUE(peer.hello(port, "peer.test", "in"));
  auto burst = peer.read_burst();
  ASSERT_FALSE(burst.empty());

  // Every user once, as a NICK line, before the channel lines naming it.
  std::set<std::string> nicks;
  size_t first_sjoin = burst.size();
  for (size_t i = 0; i < burst.size(); i++) {
    const std::string &l = burst[i];
    if (starts(l, "NICK ")) {
      std::string nick = l.substr(5, l.find(' ', 5) - 5);
      EXPECT_TRUE(nicks.insert(nick).second) << "sent twice: " << l;
      if (nick == "loner") {
        EXPECT_TRUE(std::regex_match(
            l, std::regex("NICK loner 1 \\d+ \\+ ~?user 127\\.0\\.0\\.1 irc\\.test :Real Name")))
            << l;
      }
      if (nick == "cat") {
        EXPECT_NE(l.find(" +i "), std::string::npos) << l;
      }
    }
    if (l.find(" SJOIN ") != std::string::npos && first_sjoin == burst.size()) first_sjoin = i;
  }
  EXPECT_EQ(nicks.size(), 204u);
  // The members of the first channel come before its SJOIN.
  std::set<std::string> before;
  for (size_t i = 0; i < first_sjoin; i++)
    if (starts(burst[i], "NICK ")) before.insert(burst[i].substr(5, burst[i].find(' ', 5) - 5));
  std::string first = burst[first_sjoin < burst.size() ? first_sjoin : 0];
  std::string names = first.substr(first.find(" :") + 2);
  for (size_t at = 0; at < names.size();) {
    size_t sp = names.find(' ', at);
    if (sp == std::string::npos) sp = names.size();
    std::string n = names.substr(at, sp - at);
    while (!n.empty() && (n[0] == '@' || n[0] == '+')) n.erase(0, 1);
    EXPECT_TRUE(before.count(n)) << n << " named before its NICK line";
    at = sp + 1;
  }

  // #full: modes in the order s p m t i n l k with their values, the
  // operator first.
  Sjoin full = sjoin_of(burst, "#full");
  ASSERT_EQ(full.lines.size(), 1u);
  EXPECT_NE(full.lines[0].find(" #full +mtinlk 10 sekrit :@ann "), std::string::npos)
      << full.lines[0];
  std::set<std::string> fm(full.members.begin(), full.members.end());
  EXPECT_EQ(fm, (std::set<std::string>{"@ann", "+bob", "cat"}));

  // Nine bans: three MODE lines of 4, 4 and 1 masks.
  std::vector<std::string> bans;
  for (auto &l : burst)
    if (starts(l, ":irc.test MODE #full ")) bans.push_back(l);
  ASSERT_EQ(bans.size(), 3u);
  EXPECT_TRUE(std::regex_match(bans[0], std::regex(":irc\\.test MODE #full \\+bbbb (ban\\d!\\*@\\* ){3}ban\\d!\\*@\\*")))
      << bans[0];
  EXPECT_TRUE(starts(bans[1], ":irc.test MODE #full +bbbb "));
  EXPECT_TRUE(std::regex_match(bans[2], std::regex(":irc\\.test MODE #full \\+b ban\\d!\\*@\\*")))
      << bans[2];

  // #big: split over several lines of at most 445 characters plus one
  // member; the continuation lines carry 0 as their modes; none ends with a
  // space; all 201 members arrive, the operator first.
  Sjoin big = sjoin_of(burst, "#big");
  ASSERT_GE(big.lines.size(), 3u);
  for (size_t i = 0; i < big.lines.size(); i++) {
    const std::string &l = big.lines[i];
    EXPECT_LE(l.size(), 445u + 12u) << l;
    EXPECT_NE(l.back(), ' ') << l;
    if (i == 0)
      EXPECT_NE(l.find(" #big + :@ann "), std::string::npos) << l;
    else
      EXPECT_NE(l.find(" #big 0 :"), std::string::npos) << l;
  }
  EXPECT_EQ(big.members.size(), 201u);
  EXPECT_EQ(std::set<std::string>(big.members.begin(), big.members.end()).size(), 201u);

  // A local channel is never sent.
  for (auto &l : burst) EXPECT_EQ(l.find("&here"), std::string::npos) << l;
}

TEST(Burst, HostmaskHidesTheServersUnderThisServersName) {
  // irc.east.test shows itself to the peer as *.east.test: a server under
  // that mask is neither sent in the burst nor introduced later.
  int port = kt::free_port();
  kt::Server server;
  ASSERT_TRUE(server.start(
      kt::basic_conf(port,
                     kt::link_class() +
                         kt::link_block("peer.test", 1, "out", "in", "  hostmask 1;\n") +
                         kt::link_block("inner.test", 1, "out2", "in2", "  hub \"*\";\n") +
                         kt::oper_block(),
                     "irc.east.test"),
      port))
      << server.stderr_text();
  kt::Peer inner;
  ASSERT_TRUE(inner.hello(port, "inner.test", "in2", true,
                          {":inner.test SERVER deep.east.test 2 :behind",
                           ":inner.test SERVER other.test 2 :behind"}));
  ASSERT_FALSE(inner.read_burst().empty());
  ASSERT_TRUE(inner.expect("PING irc.east.test :other.test"));

  kt::Peer peer;
  ASSERT_TRUE(peer.hello(port, "peer.test", "in"));
  auto burst = peer.read_burst();
  ASSERT_FALSE(burst.empty());
  EXPECT_EQ(burst[2], "SERVER *.east.test 1 :kelvox test server");
  std::vector<std::string> servers;
  for (auto &l : burst)
    if (l.find(" SERVER ") != std::string::npos) servers.push_back(l);
  EXPECT_EQ(servers, (std::vector<std::string>{":irc.east.test SERVER inner.test 2 :scripted peer",
                                                ":inner.test SERVER other.test 3 :behind"}));

  // Introduced later: the same rule.
  inner.send(":inner.test SERVER late.east.test 2 :x");
  inner.send(":inner.test SERVER late.test 2 :x");
  EXPECT_TRUE(peer.expect(":inner.test SERVER late.test 3 :x"));
  for (auto &l : peer.seen()) EXPECT_EQ(l.find("late.east"), std::string::npos) << l;
}

TEST(Burst, LongKeyFromAServerIsSentOnWhole) {
  int port = kt::free_port();
  kt::Server server;
  ASSERT_TRUE(server.start(kt::basic_conf(port, kt::link_class() +
                                                    kt::link_block("src.test", 1, "o1", "i1") +
                                                    kt::link_block("dst.test", 1, "o2", "i2")),
                           port))
      << server.stderr_text();
  const std::string key(120, 'k');
  const std::string ts = std::to_string(time(nullptr));
  kt::Peer src;
  ASSERT_TRUE(src.hello(port, "src.test", "i1", true,
                        {"NICK pk 1 " + ts + " + u h src.test :r",
                         ":src.test SJOIN " + ts + " #long +ntk " + key + " :@pk"}));
  ASSERT_FALSE(src.read_burst().empty());
  src.send("PING :sync");
  ASSERT_TRUE(src.expect("PONG irc.test :sync"));
  kt::Peer dst;
  ASSERT_TRUE(dst.hello(port, "dst.test", "i2"));
  bool seen = false;
  for (auto &l : dst.read_burst())
    if (l.find(" SJOIN ") != std::string::npos && l.find(" #long ") != std::string::npos) {
      seen = true;
      EXPECT_NE(l.find(" #long +tnk " + key + " :@pk"), std::string::npos) << l;
    }
  EXPECT_TRUE(seen);
}

TEST(Burst, BurstLargerThanTheLinksSendQueueLimitStillGoesOut) {
  // The class allows 8000 queued bytes and small socket buffers; the burst
  // of 200 users is several times that. It must go out whole and the link
  // stay up: the limit is for what follows the burst.
  int port = kt::free_port();
  kt::Server server;
  ASSERT_TRUE(server.start(
      kt::basic_conf(port, "CLASS servers {\n  pingfreq 90;\n  connfreq 300;\n  maxclients 20;\n"
                           "  maxsendq 8000;\n  sendbuf 4096;\n};\n" +
                               kt::link_block("peer.test", 1, "out", "in") + kt::many_users()),
      port))
      << server.stderr_text();
  std::vector<std::unique_ptr<kt::Client>> crowd;
  for (int i = 0; i < 200; i++) {
    crowd.push_back(std::make_unique<kt::Client>());
    ASSERT_TRUE(crowd.back()->connect(port));
    crowd.back()->send("NICK crowd" + std::to_string(i % 10) + std::to_string(i / 10));
    crowd.back()->send("USER u 0 * :a rather long real name for a bigger burst");
  }
  for (auto &c : crowd) ASSERT_TRUE(c->expect(" 001 "));
  kt::Peer peer;
  ASSERT_TRUE(peer.connect(port));
  int small = 2048;
  setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  peer.set_name("peer.test");
  peer.send_raw("PASS in :TS\r\nCAPAB :QS\r\nSERVER peer.test 1 :x\r\nSVINFO 5 5 0 :1\r\n"
                ":peer.test PONG peer.test\r\n");
  // Let the server queue what the socket does not take, and try to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto burst = peer.read_burst(10000);
  int nicks = 0;
  for (auto &l : burst) nicks += l.rfind("NICK ", 0) == 0;
  EXPECT_EQ(nicks, 200);
  peer.send("PING :after");
  EXPECT_TRUE(peer.expect("PONG irc.test :after"));
}

} // namespace
