// Admission over real sockets: the per-network accept throttle, reject
// holds, class limits, hidden hosts against bans and the registration
// throttle. Source addresses are
// picked in 127.0.0.0/8 so that each case has networks of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "harness.h"

namespace {

class Admission : public ::testing::Test {
protected:
  kt::Server server;
  int port = 0;

  bool start(const std::string &extra) {
    port = kt::free_port();
    if (server.start(kt::basic_conf(port, extra), port)) return true;
    ADD_FAILURE() << "the server did not start: " << server.stderr_text();
    return false;
  }
  // A connection from source that the server accepted: with headers on it
  // starts talking at once.
  static bool accepted(kt::Client &c) { return c.expect("*** ", 3000).has_value(); }

  // The server on the test clock, at clock_ seconds.
  void use_clock() { server.use_test_clock(clock_); }
  void set_clock(int64_t seconds_from_start) { server.set_clock(clock_ + seconds_from_start); }
  int64_t clock_ = 1800000000;
};

// A registration from source; returns the first line that decides it: the
// 001 welcome or the ERROR that closes the link.
std::string try_register(kt::Client &c, int port, const std::string &source,
                         const std::string &nick, const std::string &pass = "") {
  if (!c.connect(port, source)) return "no connection";
  if (!pass.empty()) c.send("PASS " + pass);
  c.send("NICK " + nick);
  c.send("USER u 0 * :Real Name");
  auto l = c.expect_re("( 001 |^ERROR )", 5000);
  return l.value_or("nothing");
}

TEST_F(Admission, AcceptThrottleCountsPerNetwork) {
  ASSERT_TRUE(start("SET {\n  IPADDR_ACCEPT_RATE_NUM 3;\n  IPADDR_ACCEPT_RATE_TIME 60;\n"
                    "  SHOW_HEADERS on;\n};\n"));
  // Three accepts from one /24, from different addresses, are fine ...
  kt::Client ok[3];
  const char *sources[] = {"127.0.1.5", "127.0.1.200", "127.0.1.5"};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(ok[i].connect(port, sources[i]));
    EXPECT_TRUE(accepted(ok[i])) << sources[i];
  }
  // ... the fourth is closed without a word (no reject holds configured),
  // and so is the next one ...
  for (const char *src : {"127.0.1.77", "127.0.1.5"}) {
    kt::Client refused;
    ASSERT_TRUE(refused.connect(port, src));
    EXPECT_TRUE(refused.wait_closed(3000)) << src;
    EXPECT_TRUE(refused.seen().empty()) << src;
  }
  // ... while another network is not affected.
  kt::Client other;
  ASSERT_TRUE(other.connect(port, "127.0.2.1"));
  EXPECT_TRUE(accepted(other));
  // The accepted ones are still there.
  for (kt::Client &c : ok) EXPECT_FALSE(c.wait_closed(100));
}

TEST_F(Admission, AcceptThrottleLiftsOnceTrafficCalmsDown) {
  use_clock();
  ASSERT_TRUE(start("SET {\n  IPADDR_ACCEPT_RATE_NUM 1;\n  IPADDR_ACCEPT_RATE_TIME 1;\n"
                    "  SHOW_HEADERS on;\n};\n"));
  kt::Client first, second;
  ASSERT_TRUE(first.connect(port, "127.0.13.1"));
  EXPECT_TRUE(accepted(first));
  ASSERT_TRUE(second.connect(port, "127.0.13.2"));
  EXPECT_TRUE(second.wait_closed(3000));
  // A window has passed when a whole second lies between its start and
  // now. The accept that ends the busy window is still refused (the busy
  // window was over the limit) and starts a quiet window; the accept that
  // ends the quiet one lifts the throttle. (Two seconds each: the
  // periodic cleanup would lift it too from three seconds on, but it runs
  // once in ten seconds.)
  set_clock(2);
  kt::Client ending_busy;
  ASSERT_TRUE(ending_busy.connect(port, "127.0.13.3"));
  EXPECT_TRUE(ending_busy.wait_closed(3000));
  EXPECT_TRUE(ending_busy.seen().empty());
  set_clock(4);
  kt::Client ending_quiet;
  ASSERT_TRUE(ending_quiet.connect(port, "127.0.13.4"));
  EXPECT_TRUE(accepted(ending_quiet));
}

TEST_F(Admission, RejectHoldKeepsTheConnectionSilentThenReleasesIt) {
  use_clock();
  ASSERT_TRUE(start("SET {\n  IPADDR_ACCEPT_RATE_NUM 1;\n  IPADDR_ACCEPT_RATE_TIME 60;\n"
                    "  REJECT_HOLD 3;\n  SHOW_HEADERS on;\n};\n"));
  kt::Client first, held, later;
  ASSERT_TRUE(first.connect(port, "127.0.3.1"));
  EXPECT_TRUE(accepted(first));
  ASSERT_TRUE(held.connect(port, "127.0.3.2"));
  // Held: open, and whatever it sends gets no answer.
  EXPECT_TRUE(held.send("NICK held"));
  EXPECT_TRUE(held.send("USER a b c :d"));
  EXPECT_FALSE(held.wait_closed(300));

  // The expiry runs every 10 seconds, and at once in the first turn after
  // a library reload; a reload also shows that the holds and the throttle
  // are handed over. Early on, the hold stays ...
  server.kill_signal(SIGUSR1);
  EXPECT_FALSE(held.wait_closed(500));
  ASSERT_TRUE(later.connect(port, "127.0.3.3")); // the network is still throttled
  EXPECT_FALSE(later.wait_closed(300));
  // ... and once its time is over, it is released.
  set_clock(3);
  server.kill_signal(SIGUSR1);
  EXPECT_TRUE(held.wait_closed(3000));
  EXPECT_TRUE(later.wait_closed(3000));
  EXPECT_TRUE(held.seen().empty());
  EXPECT_TRUE(later.seen().empty());
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(first.wait_closed(100));
}

TEST_F(Admission, ClassLimitsAtRegistration) {
  ASSERT_TRUE(start("CLASS host2 { maxclients 10; hlimit 2; };\n"
                    "CLASS v1 { maxclients 10; vlimit 1; };\n"
                    "CLASS one { maxclients 1; };\n"
                    "ALLOW { ipaddr 127.0.6.0/24; class host2; };\n"
                    "ALLOW { ipaddr 127.0.7.0/24; class v1; };\n"
                    "ALLOW { ipaddr 127.0.8.0/24; class nosuch; };\n"
                    "ALLOW { ipaddr 127.0.9.0/24; class one; };\n"
                    "SET { IPADDR_CLIENT_RATE_NUM 100; };\n"));
  struct Case {
    const char *source, *nick, *outcome;
  } cases[] = {
      {"127.0.6.1", "h1", " 001 "},
      {"127.0.6.1", "h2", " 001 "},
      {"127.0.6.1", "h3", "(Class host limit exceeded)"},
      {"127.0.6.2", "h4", " 001 "},
      {"127.0.7.1", "v1", " 001 "},
      {"127.0.7.1", "v2", "(Class vhost limit exceeded)"},
      {"127.0.7.2", "v3", " 001 "},
      {"127.0.8.1", "e1", "(Class error: -2)"},
      {"127.0.9.1", "o1", " 001 "},
      {"127.0.9.2", "o2", "(Class is full)"},
  };
  std::vector<std::unique_ptr<kt::Client>> clients;
  for (const Case &c : cases) {
    clients.push_back(std::make_unique<kt::Client>());
    std::string got = try_register(*clients.back(), port, c.source, c.nick);
    EXPECT_NE(got.find(c.outcome), std::string::npos) << c.nick << ": " << got;
  }
  // A member that leaves makes room in its class.
  clients[8]->send("QUIT :bye");
  EXPECT_TRUE(clients[8]->wait_closed());
  bool admitted = false;
  for (int i = 0; i < 20 && !admitted; i++) {
    kt::Client again;
    admitted = try_register(again, port, "127.0.9.3", "o3" + std::to_string(i)).find(" 001 ") !=
               std::string::npos;
    if (!admitted) usleep(100000);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(Admission, HiddenHostsStillMeetTheirBans) {
  ASSERT_TRUE(start("CLASS hidden { maxclients 10; hostname 7; };\n"
                    "ALLOW { ipaddr 127.0.12.0/24; class hidden; };\n"
                    "DENY { hostname 127.0.12.66; reason \"real host\"; };\n"));
  kt::Client shown;
  ASSERT_NE(try_register(shown, port, "127.0.12.1", "shown").find(" 001 "), std::string::npos);
  ASSERT_TRUE(shown.send("WHOIS shown"));
  auto l = shown.expect(" 311 ");
  ASSERT_TRUE(l);
  EXPECT_NE(l->find(" user7.on.irc.test "), std::string::npos) << *l;
  EXPECT_EQ(l->find("127.0.12.1"), std::string::npos) << *l;
  // The DENY names the real host: hiding it does not help.
  kt::Client banned;
  std::string got = try_register(banned, port, "127.0.12.66", "banned");
  EXPECT_NE(got.find("Banned: real host"), std::string::npos) << got;
}

TEST_F(Admission, AddressRulesOfEveryShape) {
  // 0.0.0.0/1 and 64.0.0.0/2 cover all of 127.0.0.0/8 although their first
  // octets differ from 127; 127.0.41.300 is a typo, not 127.0.42.44.
  ASSERT_TRUE(start("CLASS wide { maxclients 1; };\n"
                    "ALLOW { username \"*wide\"; ipaddr 64.0.0.0/2; class wide; };\n"
                    "DENY { username \"*bob\"; ipaddr 0.0.0.0/1; reason \"short prefix\"; };\n"
                    "DENY { ipaddr 127.0.40.0/24; reason \"whole net\"; };\n"
                    "DENY { ipaddr 127.0.41.300; reason \"typo\"; };\n"
                    "SET { IPADDR_CLIENT_RATE_NUM 0; SHOW_HEADERS on; };\n"));
  // A rule for every user of a network closes the connection at once,
  // without a word.
  kt::Client shut;
  ASSERT_TRUE(shut.connect(port, "127.0.40.5"));
  EXPECT_TRUE(shut.wait_closed(3000));
  EXPECT_TRUE(shut.seen().empty());
  struct Case {
    const char *source, *user, *nick, *outcome;
  } cases[] = {
      {"127.0.42.44", "u", "typo", " 001 "},
      {"127.0.41.44", "u", "typo2", " 001 "},
      {"127.0.43.1", "bob", "bob", "(Banned: short prefix)"},
      {"127.0.43.2", "bobby", "bobby", " 001 "},
      {"127.0.44.1", "wide", "wide1", " 001 "},
      {"127.0.45.1", "wide", "wide2", "(Class is full)"},
      {"127.0.46.1", "other", "other", " 001 "},  // not in the wide class
  };
  std::vector<std::unique_ptr<kt::Client>> clients;
  for (const Case &c : cases) {
    clients.push_back(std::make_unique<kt::Client>());
    kt::Client &k = *clients.back();
    ASSERT_TRUE(k.connect(port, c.source));
    k.send(std::string("NICK ") + c.nick);
    k.send(std::string("USER ") + c.user + " 0 * :Real Name");
    std::string got = k.expect_re("( 001 |^ERROR )", 5000).value_or("nothing");
    EXPECT_NE(got.find(c.outcome), std::string::npos) << c.nick << ": " << got;
  }
}

TEST_F(Admission, StringDeniesAndTheClassesExemptFromThem) {
  ASSERT_TRUE(start("CLASS free { maxclients 10; flag { bypass_nickname_deny; "
                    "bypass_ircname_deny; bypass_channel_deny; }; };\n"
                    "ALLOW { ipaddr 127.0.14.0/24; class free; };\n"
                    "DENY { nickname \"guest*\"; reason \"no guests\"; };\n"
                    "DENY { ircname \"*spam*\"; reason \"no spam\"; };\n"
                    "DENY { channel \"#warez*\"; reason \"no warez\"; };\n"
                    "DENY { channel \"#quiet\"; };\n"  // no reason: denies nothing
                    "SET { IPADDR_CLIENT_RATE_NUM 0; };\n"));
  // An ordinary user meets every deny.
  kt::Client u;
  ASSERT_TRUE(u.connect(port, "127.0.15.1"));
  u.send("NICK guest1");
  EXPECT_TRUE(u.expect(":irc.test 432 * guest1 :Erroneus Nickname"));
  ASSERT_TRUE(u.register_user("plainuser"));
  u.send("JOIN #warez-den");
  EXPECT_TRUE(u.expect(":irc.test 437 plainuser #warez-den :Nick/channel is temporarily "
                       "unavailable"));
  u.send("JOIN #quiet");
  EXPECT_TRUE(u.expect(" JOIN :#quiet"));
  u.send("NICK GUEST2");
  EXPECT_TRUE(u.expect(":irc.test 432 plainuser GUEST2 :Erroneus Nickname"));
  kt::Client spam;
  ASSERT_TRUE(spam.connect(port, "127.0.15.2"));
  spam.send("NICK spammer");
  spam.send("USER u 0 * :cheap spam here");
  EXPECT_TRUE(spam.expect(":irc.test 465 spammer :You are banned from this server: no spam"));
  EXPECT_TRUE(spam.expect("(Invalid ircname)"));
  // A member of the exempt class passes all three (nick changes after
  // registration, when its class is known).
  kt::Client f;
  ASSERT_TRUE(f.connect(port, "127.0.14.1"));
  ASSERT_TRUE(f.register_user("freeone", "u", "more spam please"));
  f.send("NICK guest3");
  EXPECT_TRUE(f.expect(":freeone!~u@127.0.14.1 NICK :guest3"));
  f.send("JOIN #warez-den");
  EXPECT_TRUE(f.expect(":guest3!~u@127.0.14.1 JOIN :#warez-den"));
}

TEST_F(Admission, RegistrationThrottlePerNetwork) {
  ASSERT_TRUE(start("SET { IPADDR_CLIENT_RATE_NUM 2; IPADDR_CLIENT_RATE_TIME 60; };\n"));
  kt::Client a, b, c, d;
  EXPECT_NE(try_register(a, port, "127.0.10.1", "a").find(" 001 "), std::string::npos);
  EXPECT_NE(try_register(b, port, "127.0.10.2", "b").find(" 001 "), std::string::npos);
  std::string got = try_register(c, port, "127.0.10.3", "c");
  EXPECT_NE(got.find("Clients from your network are throttled"), std::string::npos) << got;
  EXPECT_NE(try_register(d, port, "127.0.11.1", "d").find(" 001 "), std::string::npos);
}

} // namespace
