// STATS and TRACE across a network of real servers: the lines for server
// links, requests aimed at another server, and the request window that
// remote users share.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

using Lines = std::vector<std::string>;

bool has_re(const Lines &lines, const std::string &re) {
  std::regex r(re);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &l) { return std::regex_search(l, r); });
}
int count_re(const Lines &lines, const std::string &re) {
  std::regex r(re);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return std::regex_search(l, r);
  }));
}
std::string joined(const Lines &v) {
  std::string s;
  for (auto &l : v) s += l + "\n";
  return s;
}

// Everything c gets after sending line, up to the answer of a TIME aimed
// at server: answers from far away arrive before it, along the same path.
Lines ask_via(kt::Client &c, const std::string &line, const std::string &server) {
  if (!line.empty()) c.send(line);
  c.send("TIME " + server);
  Lines got;
  for (int i = 0; i < 500; i++) {
    auto l = c.next_line();
    if (!l) {
      ADD_FAILURE() << "no TIME answer from " << server << " after " << line;
      break;
    }
    if (l->find(" 391 ") != std::string::npos) break;
    got.push_back(*l);
  }
  return got;
}

class StatsNetwork : public ::testing::Test {
protected:
  // a.test - b.test - c.test; extra goes into c's configuration.
  std::unique_ptr<kt::Network> net;
  void start(const std::string &extra = "") {
    kt::NetLayout layout = kt::Network::chain(3);
    layout.extra = {"", "", extra};
    net = std::make_unique<kt::Network>(layout);
    ASSERT_TRUE(net->start());
  }
};

TEST_F(StatsNetwork, LinksInTraceAndStatsAndRequestsPassedOn) {
  start();
  auto ann = net->user(0, "ann");
  auto boss = net->oper(0, "boss");
  // Behind a's link to b: b and c, with one probe user each.
  Lines t = ann->upto_pong("TRACE");
  EXPECT_TRUE(has_re(t, "^:a\\.test 206 ann Serv servers 2S 2C b\\.test \\S+$")) << joined(t);
  EXPECT_TRUE(has_re(t, "^:a\\.test 204 ann Oper \\S+ boss$")) << joined(t);
  EXPECT_FALSE(has_re(t, " 205 | 209 ")) << joined(t);
  Lines o = boss->upto_pong("TRACE");
  EXPECT_TRUE(has_re(o, "^:a\\.test 205 boss User \\S+ ann$")) << joined(o);
  EXPECT_TRUE(has_re(o, "^:a\\.test 209 boss Class servers 1$")) << joined(o);

  // Aimed at c: a and b each say where it went, c answers.
  Lines far = ask_via(*ann, "TRACE c.test", "c.test");
  EXPECT_TRUE(has_re(far, "^:a\\.test 200 ann Link 2\\.8/kelvox-1\\.14 c\\.test b\\.test$"))
      << joined(far);
  EXPECT_TRUE(has_re(far, "^:b\\.test 200 ann Link 2\\.8/kelvox-1\\.14 c\\.test c\\.test$"))
      << joined(far);
  // Behind c's link to b: b and a, with their probes, ann and boss.
  EXPECT_TRUE(has_re(far, "^:c\\.test 206 ann Serv servers 2S 4C b\\.test \\S+$")) << joined(far);
  EXPECT_TRUE(has_re(far, "^:c\\.test 262 ann c\\.test :End of /TRACE list\\.$")) << joined(far);
  EXPECT_FALSE(has_re(far, " 205 ")) << joined(far); // ann is no operator there either
  // A mask is passed on by the full name of the server it found.
  far = ask_via(*ann, "TRACE c.*", "c.test");
  EXPECT_TRUE(has_re(far, "^:c\\.test 262 ann c\\.test :End")) << joined(far);

  // The link lines of STATS, and STATS aimed at another server.
  auto cat = net->user(2, "cat");

  Lines s = ann->upto_pong("STATS ?");
  EXPECT_TRUE(has_re(s, "^:a\\.test 211 ann b\\.test\\[\\S*\\] \\d+ \\d+ \\d+ \\d+ \\d+ :\\d+$"))
      << joined(s);
  EXPECT_EQ(count_re(s, " 211 "), 1) << joined(s);
  // STATS L from a user is that list; an operator gets every connection.
  s = ann->upto_pong("STATS L");
  EXPECT_EQ(count_re(s, " 211 "), 1) << joined(s);
  s = boss->upto_pong("STATS L");
  EXPECT_TRUE(has_re(s, " 211 boss b\\.test\\[")) << joined(s);
  EXPECT_TRUE(has_re(s, " 211 boss ann\\[127\\.0\\.0\\.1\\] ")) << joined(s);
  EXPECT_TRUE(has_re(s, " 211 boss a\\.test\\[\\*@127\\.0\\.0\\.1\\.")) << joined(s);

  // Aimed at c by name, and at c through a user of c.
  s = ask_via(*ann, "STATS u c.test", "c.test");
  EXPECT_TRUE(has_re(s, "^:c\\.test 242 ann :Server Up ")) << joined(s);
  EXPECT_TRUE(has_re(s, "^:c\\.test 219 ann u :End of /STATS report$")) << joined(s);
  s = ask_via(*ann, "STATS L cat", "c.test");
  EXPECT_TRUE(has_re(s, "^:c\\.test 211 ann cat\\[~user@127\\.0\\.0\\.1\\] ")) << joined(s);
  EXPECT_FALSE(has_re(s, "cat\\[127")) << joined(s); // no address for a user
  // A remote user's own bans are looked up with its own name and host.
  s = ask_via(*ann, "STATS k c.test", "c.test");
  EXPECT_TRUE(has_re(s, "^:c\\.test NOTICE ann :No bans matching ~user@127\\.0\\.0\\.1 found$"))
      << joined(s);
  s = ask_via(*ann, "STATS u nowhere.test", "c.test");
  EXPECT_TRUE(has_re(s, "^:a\\.test 402 ann nowhere\\.test :No such server$")) << joined(s);
}

// c answers at most RATELIMIT_STATS_NUM requests of remote users per
// RATELIMIT_TIME seconds, all of them together; operators and c's own
// users are not counted, and the server list is always answered.
TEST_F(StatsNetwork, RemoteUsersShareTheRequestWindow) {
  start("SET { RATELIMIT_TIME 300; };\n"); // one window for the whole test
  auto ann = net->user(0, "ann");
  auto bea = net->user(1, "bea");
  auto boss = net->oper(0, "boss");
  auto cat = net->user(2, "cat");
  for (int i = 0; i < 2; i++) ann->send("STATS u c.test");
  Lines a = ask_via(*ann, "", "c.test");
  Lines b = ask_via(*bea, "STATS u c.test\r\nSTATS u c.test\r\nSTATS ? c.test", "c.test");
  EXPECT_EQ(count_re(a, "^:c\\.test 242 ann "), 2) << joined(a);
  EXPECT_EQ(count_re(b, "^:c\\.test 242 bea "), 1) << joined(b); // the third of the window
  EXPECT_EQ(count_re(b, "^:c\\.test 219 bea u "), 1) << joined(b);
  EXPECT_EQ(count_re(b, "^:c\\.test 219 bea \\? "), 1) << joined(b);
  Lines o = ask_via(*boss, "STATS u c.test\r\nSTATS u c.test", "c.test");
  EXPECT_EQ(count_re(o, "^:c\\.test 242 boss "), 2) << joined(o);
  Lines c = cat->upto_pong("STATS u\r\nSTATS u");
  EXPECT_EQ(count_re(c, " 242 cat "), 2) << joined(c);
}

} // namespace
