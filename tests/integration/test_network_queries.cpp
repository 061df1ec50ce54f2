// A real chain of three servers, s0 - s1 - s2 with s1 as the hub: queries
// aimed at another server by name and by mask, WHOIS of a remote user
// answered by its own server, LINKS everywhere, and the commands of users on
// different servers crossing the links (messages, walls, TOPIC, MODE, KICK,
// PART, QUIT, WALLOPS/OPERWALL, OPERS@server).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "soak.h"

namespace {

bool has(const std::vector<std::string> &lines, const std::string &part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &l) { return l.find(part) != std::string::npos; });
}
int count(const std::vector<std::string> &lines, const std::string &part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(part) != std::string::npos;
  }));
}

// A user on one server of the chain.
struct User {
  std::unique_ptr<kt::Client> c;
  int server = 0;
  std::string nick;
  std::string mask; // nick!user@host as other users see it
  kt::Client *operator->() { return c.get(); }
};

class Chain : public ::testing::Test {
protected:
  static std::unique_ptr<kt::soak::Network> net;

  static void SetUpTestSuite() {
    net = std::make_unique<kt::soak::Network>(3, std::vector<std::pair<int, int>>{{0, 1}, {2, 1}});
    if (!net->start()) {
      std::string why = net->why();
      net.reset();
      GTEST_SKIP() << "no network: " << why;
    }
  }
  static void TearDownTestSuite() { net.reset(); }

  void SetUp() override { ASSERT_TRUE(net) << "the network did not start"; }

  // A user on server i, known on every server before this returns.
  User user(int i, const std::string &nick) {
    // Each from an address of its own: no per-address limit gets in the way.
    static int next = 1;
    std::string addr = "127.0.3." + std::to_string(next++);
    User u{std::make_unique<kt::Client>(), i, nick, nick + "!~user@" + addr};
    EXPECT_TRUE(u->connect(net->port(i), addr));
    EXPECT_TRUE(u->register_user(nick));
    u->upto_pong("MODE " + nick + " -i"); // visible to NAMES and WHO everywhere
    for (int s = 0; s < net->size(); s++)
      if (s != i) from(u, s);
    for (int s = 0; s < net->size(); s++)
      EXPECT_TRUE(has(net->oper(s).upto_pong("ISON " + nick), ":" + nick))
          << nick << " never reached " << net->name(s);
    return u;
  }

  // Everything u received up to the answer of a PING that u sent to server
  // j: whatever j relayed before it has reached u by then (each link keeps
  // the order of its lines).
  std::vector<std::string> from(User &u, int j) {
    u->send("PING " + u.nick + " " + net->name(j));
    std::vector<std::string> got;
    for (int i = 0; i < 1000; i++) {
      auto l = u->next_line();
      if (!l) {
        ADD_FAILURE() << "no PONG from " << net->name(j) << " for " << u.nick;
        break;
      }
      if (l->find(" PONG ") != std::string::npos && l->find(u.nick) != std::string::npos &&
          l->rfind(":" + net->name(j) + " ", 0) == 0)
        break;
      got.push_back(*l);
    }
    return got;
  }

  // u sends line and its server has handled it: what u got back.
  std::vector<std::string> says(User &u, const std::string &line) { return u->upto_pong(line); }
  // What v received from u's server up to now.
  std::vector<std::string> seen(User &v, const User &u) { return from(v, u.server); }
};

std::unique_ptr<kt::soak::Network> Chain::net;

TEST_F(Chain, LinksOnEveryServer) {
  for (int i = 0; i < 3; i++) {
    auto lines = net->oper(i).upto_pong("LINKS");
    std::string me = " op" + std::to_string(i) + " ";
    for (int s = 0; s < 3; s++) EXPECT_TRUE(has(lines, " 364" + me + net->name(s) + " ")) << i;
    EXPECT_TRUE(has(lines, " 365" + me + "* :End of /LINKS list.")) << i;
    if (i == 0) {
      // Seen from s0, s2 hangs off the hub two hops away.
      EXPECT_TRUE(has(lines, " 364 op0 s2.soak s1.soak :2 "));
    }
  }
  auto masked = net->oper(0).upto_pong("LINKS s2*");
  EXPECT_EQ(count(masked, " 364 "), 1);
  EXPECT_TRUE(has(masked, " 365 op0 s2* :End of /LINKS list."));
}

TEST_F(Chain, QueriesAimedAtTheFarServer) {
  auto ann = user(0, "qann");
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"VERSION s2.soak", ":s2.soak 351 qann "},
      {"VERSION s2*", ":s2.soak 351 qann "},
      {"TIME s2.soak", ":s2.soak 391 qann s2.soak :"},
      {"TIME *2.soak", ":s2.soak 391 qann s2.soak :"},
      {"ADMIN s1.soak", ":s1.soak 423 qann s1.soak :No administrative info available"},
      {"MOTD s2*", ":s2.soak 422 qann :MOTD File is missing"},
      {"INFO s2.soak", ":s2.soak 374 qann :End of /INFO list."},
      {"LUSERS s2* s2.soak", ":s2.soak 251 qann :There are "},
      {"TIME s0.soak", ":s0.soak 391 qann s0.soak :"},
      {"TIME nowhere.soak", ":s0.soak 402 qann nowhere.soak :No such server"},
  };
  for (auto &c : cases) {
    ann->send(c.line);
    EXPECT_TRUE(ann->expect(c.reply)) << c.line << "\n" << ::testing::PrintToString(ann->seen());
    ann->clear_seen();
  }
  // LUSERS with a mask counts the users of the matching servers only: the
  // operator and the (invisible) probe user on s2.
  auto lusers = says(ann, "LUSERS s2.soak");
  EXPECT_TRUE(has(lusers, " 251 qann :There are 1 users and 1 invisible on 1 servers"))
      << ::testing::PrintToString(lusers);
}

TEST_F(Chain, RemoteMotdRequestsShareTheServersRateLimit) {
  // Three requests per six seconds from users of other servers; the fourth
  // is not answered. (Only this test asks s1 for its MOTD.)
  // The limit is the server's, not the user's: four users, one request each.
  std::vector<User> users;
  for (int i = 0; i < 4; i++) users.push_back(user(0, "rann" + std::to_string(i)));
  // s1's answer may come before or after s0's own PONG, so it is looked for
  // only up to s1's PONG, which follows it on the same path.
  for (auto &u : users) u->send("MOTD s1.soak");
  int answered = 0;
  for (auto &u : users) answered += count(from(u, 1), ":s1.soak 422 " + u.nick + " ");
  EXPECT_EQ(answered, 3);
}

TEST_F(Chain, WhoisOfARemoteUserIsAnsweredByItsServer) {
  auto ann = user(0, "wann");
  auto bob = user(2, "wbob");
  // Plain WHOIS is answered here, without the idle time.
  auto here = says(ann, "WHOIS wbob");
  EXPECT_TRUE(has(here, ":s0.soak 311 wann wbob "));
  EXPECT_TRUE(has(here, ":s0.soak 312 wann wbob s2.soak :"));
  EXPECT_FALSE(has(here, " 317 "));
  // The double form travels to s2, which knows the idle time.
  ann->send("WHOIS wbob wbob");
  auto there = from(ann, 2);
  EXPECT_TRUE(has(there, ":s2.soak 311 wann wbob ")) << ::testing::PrintToString(there);
  EXPECT_TRUE(has(there, ":s2.soak 317 wann wbob "));
  EXPECT_TRUE(has(there, ":s2.soak 318 wann wbob :End of /WHOIS list."));
  EXPECT_TRUE(has(says(ann, "WHOIS nobody nobody"), ":s0.soak 402 wann nobody :No such server"));
}

TEST_F(Chain, ChannelTrafficCrossesEachLinkOnce) {
  auto a = user(0, "ca"), b = user(1, "cb"), c = user(2, "cc"), d = user(2, "cd");
  // Each joins once the channel reached its server, so ca stays its only
  // operator.
  says(a, "JOIN #x");
  for (User *u : {&b, &c, &d}) {
    seen(*u, a);
    says(*u, "JOIN #x");
    seen(a, *u);
  }
  // A message from s0 reaches the members on s1 and s2 once each.
  says(a, "PRIVMSG #x :hello all");
  for (User *u : {&b, &c, &d}) EXPECT_EQ(count(seen(*u, a), "PRIVMSG #x :hello all"), 1);
  says(c, "NOTICE ca :psst");
  EXPECT_TRUE(has(seen(a, c), ":" + c.mask + " NOTICE ca :psst"));

  // ca created #x and is its operator; cc gets voice and writes to the
  // operators, then to the operators and voiced members.
  says(a, "MODE #x +v cc");
  EXPECT_TRUE(has(seen(d, a), ":" + a.mask + " MODE #x +v cc"));
  says(c, "PRIVMSG @#x :ops only");
  EXPECT_TRUE(has(seen(a, c), ":" + c.mask + " PRIVMSG @#x :ops only"));
  EXPECT_FALSE(has(seen(b, c), "ops only"));
  says(c, "PRIVMSG +#x :voiced too");
  EXPECT_TRUE(has(seen(a, c), "voiced too"));
  EXPECT_FALSE(has(seen(d, c), "voiced too"));

  // TOPIC and MODE from the operator on s0, seen on the other servers.
  says(a, "TOPIC #x :remote topic");
  EXPECT_TRUE(has(seen(d, a), ":" + a.mask + " TOPIC #x :remote topic"));
  EXPECT_TRUE(has(says(d, "TOPIC #x"), " 332 cd #x :remote topic"));
  says(a, "MODE #x +nt-v cc");
  seen(b, a);
  auto modes = says(b, "MODE #x");
  EXPECT_TRUE(has(modes, " 324 cb #x +tn")) << ::testing::PrintToString(modes);

  // KICK of a user on s2 from s0; PART and QUIT seen across.
  says(a, "KICK #x cd :out");
  EXPECT_TRUE(has(seen(b, a), ":" + a.mask + " KICK #x cd :out"));
  EXPECT_TRUE(has(seen(d, a), "KICK #x cd :out"));
  says(c, "PART #x");
  EXPECT_TRUE(has(seen(a, c), ":" + c.mask + " PART #x"));
  b->send("QUIT :bye now");
  EXPECT_TRUE(b->wait_closed());
  EXPECT_TRUE(has(seen(a, b), ":" + b.mask + " QUIT :bye now"));
  auto names = says(a, "NAMES #x");
  EXPECT_TRUE(has(names, " 353 ca = #x :@ca")) << ::testing::PrintToString(names);
  seen(c, a);
  auto far = says(c, "NAMES #x");
  EXPECT_TRUE(has(far, " 353 cc = #x :@ca")) << ::testing::PrintToString(far);
}

TEST_F(Chain, OperatorNoticesAcrossTheNetwork) {
  // The operators op0..op2 hold the operator wallops flag.
  User op[3];
  for (int s = 0; s < 3; s++) {
    op[s].server = s;
    op[s].nick = "op" + std::to_string(s);
  }
  auto wallops = net->oper(0).upto_pong("WALLOPS :all hands");
  EXPECT_TRUE(has(wallops, ":op0!~user@127.0.0.1 WALLOPS :all hands"));
  for (int s = 1; s < 3; s++) {
    kt::Client &o = net->oper(s);
    o.send("PING op" + std::to_string(s) + " s0.soak");
    auto got = o.expect(" WALLOPS :all hands");
    EXPECT_TRUE(got && got->find(":op0!~user@127.0.0.1 WALLOPS") == 0) << s;
    EXPECT_TRUE(o.expect(":s0.soak PONG"));
  }
  // OPERS@s2 from an operator on s0 reaches the operators of s2 only.
  net->oper(0).upto_pong("PRIVMSG OPERS@s2.soak :meeting");
  net->oper(2).send("PING op2 s0.soak");
  EXPECT_TRUE(net->oper(2).expect("PRIVMSG op2 :** TO LOCAL OPERS ** meeting"));
  net->oper(1).send("PING op1 s0.soak");
  auto o1 = net->oper(1).expect_re("meeting|:s0.soak PONG");
  EXPECT_TRUE(o1 && o1->find("meeting") == std::string::npos);
}

TEST_F(Chain, NickChangesTyingAcrossServersLeaveNoGhosts) {
  // Users on s0 and s2 take the same new nick in the same second: every
  // server removes both, and all three end with the same users.
  std::vector<User> a, b;
  for (int i = 0; i < 4; i++) {
    a.push_back(user(0, "xa" + std::to_string(i)));
    b.push_back(user(2, "xb" + std::to_string(i)));
  }
  for (int i = 0; i < 4; i++) {
    std::string n = "xz" + std::to_string(i);
    a[static_cast<size_t>(i)]->send("NICK " + n);
    b[static_cast<size_t>(i)]->send("NICK " + n);
  }
  // Two rounds of PINGs between every pair of servers: the collisions and
  // the exits they cause have crossed the chain.
  for (int round = 0; round < 2; round++)
    for (int s = 0; s < 3; s++)
      for (int t = 0; t < 3; t++) {
        if (s == t) continue;
        kt::Client &o = net->oper(s);
        o.send("PING op" + std::to_string(s) + " " + net->name(t));
        EXPECT_TRUE(o.expect(":" + net->name(t) + " PONG"));
      }
  std::vector<kt::soak::View> v;
  for (int s = 0; s < 3; s++) v.push_back(net->view(s));
  for (int s = 1; s < 3; s++) {
    auto d = kt::soak::compare("s0", v[0], net->name(s), v[static_cast<size_t>(s)]);
    EXPECT_TRUE(d.empty()) << ::testing::PrintToString(d);
  }
}

} // namespace
