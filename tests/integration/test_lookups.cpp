// Admission lookups through a running server: reverse and forward DNS
// against the project's DNS responder, and ident against its ident
// responder. The resolver's timers run on a clock the test holds still and
// steps, so give-ups and resends are seen without waiting for them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dns_responder.h"
#include "harness.h"
#include "ident_responder.h"

namespace {

std::string lookup_conf(int port, const std::vector<const kt::DnsResponder *> &ns) {
  std::string s = "GLOBAL {\n  name \"irc.test\";\n  info \"kelvox test server\";\n";
  for (auto *r : ns) s += "  nameserver " + r->addr() + ":" + std::to_string(r->port()) + ";\n";
  s += "};\n"
       "LISTEN {\n  address 127.0.0.1 {\n    port " +
       std::to_string(port) +
       ";\n  };\n};\n"
       "CLASS users {\n  pingfreq 120;\n  maxclients 100;\n  maxsendq 100000;\n"
       "  floodnum 0;\n};\n"
       "ALLOW {\n  hostname \"*\";\n  class users;\n};\n"
       "SET {\n  SHOW_HEADERS on;\n  IPADDR_CLIENT_RATE_NUM 0;\n  IPADDR_ACCEPT_RATE_NUM 0;\n};\n";
  return s;
}

// user and host of a registered client, from WHOIS of itself.
std::pair<std::string, std::string> whoami(kt::Client &c, const std::string &nick) {
  c.send("WHOIS " + nick);
  auto l = c.expect(" 311 " + nick + " " + nick + " ");
  if (!l) return {"?", "?"};
  std::string rest = l->substr(l->find(" 311 ") + 5 + 2 * nick.size() + 2);
  size_t sp = rest.find(' ');
  std::string user = rest.substr(0, sp);
  std::string host = rest.substr(sp + 1, rest.find(' ', sp + 1) - sp - 1);
  return {user, host};
}

int count_queries(const kt::DnsResponder &r, const std::string &name) {
  int n = 0;
  for (auto &q : r.query_log())
    if (q.name == name) n++;
  return n;
}

// Index of the first line seen containing text at or after from; -1 if none.
int seen_at(const kt::Client &c, const std::string &text, int from = 0) {
  const auto &s = c.seen();
  for (size_t i = static_cast<size_t>(from); i < s.size(); i++)
    if (s[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// The responder runs in its own thread: give it a moment to log a query
// the server has already sent.
int queries_reach(const kt::DnsResponder &r, const std::string &name, int want) {
  int64_t end = kt::now_ms() + 1000;
  int n = count_queries(r, name);
  while (n < want && kt::now_ms() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count_queries(r, name);
  }
  return n;
}

bool saw(const kt::Client &c, const std::string &text) { return seen_at(c, text) >= 0; }

TEST(Lookups, NoNameserverRegistersAtOnceWithTheDottedAddress) {
  kt::Server server;
  int port = kt::free_port();
  ASSERT_TRUE(server.start(lookup_conf(port, {}), port)) << server.stderr_text();
  kt::Client c;
  int64_t t0 = kt::now_ms();
  ASSERT_TRUE(c.connect(port));
  ASSERT_TRUE(c.register_user("plain", "user"));
  EXPECT_LT(kt::now_ms() - t0, 1500);
  EXPECT_EQ(whoami(c, "plain"), std::make_pair(std::string("~user"), std::string("127.0.0.1")));
  EXPECT_FALSE(saw(c, "Reverse DNS")) << "no lookup was possible";
}

TEST(Lookups, WithoutHeadersTheLookupsAreSilent) {
  kt::DnsResponder ns;
  ASSERT_TRUE(ns.ok());
  const std::string src = "127.53.6.1", name = "quiet.example.test";
  ns.add_ptr(src, name);
  ns.add_a(name, {src});
  ns.start();
  kt::Server server;
  int port = kt::free_port();
  std::string conf = lookup_conf(port, {&ns});
  conf.replace(conf.find("SHOW_HEADERS on"), 15, "SHOW_HEADERS off");
  ASSERT_TRUE(server.start(conf, port)) << server.stderr_text();
  kt::Client c;
  ASSERT_TRUE(c.connect(port, src));
  ASSERT_TRUE(c.register_user("quiet"));
  EXPECT_EQ(whoami(c, "quiet").second, name);
  EXPECT_FALSE(saw(c, "NOTICE * :***"));
  EXPECT_EQ(count_queries(ns, kt::DnsResponder::ptr_name(src)), 1);
}

// Two nameservers, a server on a clock held at base_, and a ticker: a
// registered client whose PING makes the server run a loop turn at once.
class Dns : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(ns1_.ok() && ns2_.ok());
    // Anything not in a table: ns1 says "no such name", ns2 never answers.
    kt::DnsRule silent;
    silent.silent = true;
    ns2_.set_default(silent);
    ns1_.start();
    ns2_.start();
    base_ = static_cast<int64_t>(::time(nullptr));
    port_ = kt::free_port();
    server_.use_test_clock(base_);
    ASSERT_TRUE(server_.start(lookup_conf(port_, {&ns1_, &ns2_}), port_)) << server_.stderr_text();
    ASSERT_TRUE(ticker_.connect(port_));
    ASSERT_TRUE(ticker_.register_user("ticker"));
    ticker_.drain(50);
  }

  // Move the server's clock to base_ + s and let it run its periodic work.
  void step(int s) {
    server_.set_clock(base_ + s);
    for (int i = 0; i < 2; i++) {
      std::string id = "t" + std::to_string(s) + "-" + std::to_string(i);
      ticker_.send("PING :" + id);
      ASSERT_TRUE(ticker_.expect("PONG irc.test :" + id)) << id;
    }
  }

  // Connect from source and send the registration lines; the server holds
  // them until the lookups end.
  void begin(kt::Client &c, const std::string &source, const std::string &nick) {
    ASSERT_TRUE(c.connect(port_, source));
    c.send("NICK " + nick);
    c.send("USER user 0 * :Real Name");
  }

  kt::DnsResponder ns1_, ns2_;
  kt::Server server_;
  kt::Client ticker_;
  int64_t base_ = 0;
  int port_ = 0;
};

TEST_F(Dns, ForwardConfirmationDecidesTheHostName) {
  struct Case {
    std::string source, ptr;
    std::vector<std::string> a;
    std::string host;
  };
  const std::string long_name = std::string(56, 'l') + ".example"; // 64 characters
  const std::vector<Case> cases = {
      {"127.53.1.1", "good.example.test", {"127.53.1.1"}, "good.example.test"},
      {"127.53.1.2", "other.example.test", {"127.9.9.9"}, "127.53.1.2"},
      // Only the first address counts.
      {"127.53.1.3", "second.example.test", {"127.9.9.9", "127.53.1.3"}, "127.53.1.3"},
      {"127.53.1.4", long_name, {"127.53.1.4"}, "127.53.1.4"},
      // A name the host name rules refuse is not used, even when confirmed.
      {"127.53.1.5", "bad_name!.example.test", {"127.53.1.5"}, "127.53.1.5"},
      // Nor one that would start a reply's host field with ':'.
      {"127.53.1.6", ":colon.example.test", {"127.53.1.6"}, "127.53.1.6"},
  };
  for (auto &k : cases) {
    ns1_.add_ptr(k.source, k.ptr);
    ns1_.add_a(k.ptr, k.a);
  }
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].source);
    kt::Client c;
    std::string nick = "dns" + std::to_string(i);
    begin(c, cases[i].source, nick);
    ASSERT_TRUE(c.expect(" 001 " + nick));
    EXPECT_EQ(whoami(c, nick).second, cases[i].host);
    if (i == 0) {
      // The notices, in order; the ident notices may fall in between.
      int at = 0;
      for (const char *n : {"*** Doing reverse DNS lookup...", "*** Connecting for ident request...",
                            "*** Reverse DNS reply received.", "*** Doing forward DNS lookup...",
                            "*** Forward DNS reply received."}) {
        at = seen_at(c, n, at);
        ASSERT_GE(at, 0) << n;
      }
    }
  }
}

TEST_F(Dns, NoSuchNameEndsTheLookupAtOnce) {
  // ns1 answers code 3 for anything it does not know.
  kt::Client c;
  begin(c, "127.53.2.1", "nxd");
  ASSERT_TRUE(c.expect("*** Reverse DNS request failed.", 2000));
  ASSERT_TRUE(c.expect(" 001 nxd"));
  EXPECT_EQ(whoami(c, "nxd").second, "127.53.2.1");
  step(4);
  step(10);
  const std::string q = kt::DnsResponder::ptr_name("127.53.2.1");
  EXPECT_EQ(count_queries(ns1_, q), 1);
  EXPECT_EQ(count_queries(ns2_, q), 0);
}

TEST_F(Dns, RefusedIsIgnoredAndTheQueryGoesToTheNextNameserver) {
  const std::string src = "127.53.3.1", name = "refused.example.test";
  const std::string q = kt::DnsResponder::ptr_name(src);
  kt::DnsRule refused;
  refused.rcode = 5;
  ns1_.set_rule(q, kt::DNS_PTR, refused);
  ns1_.add_a(name, {src});
  ns2_.add_ptr(src, name);
  kt::Client c;
  const int replies = ns1_.replies();
  begin(c, src, "ref");
  ASSERT_TRUE(c.expect("*** Connecting for ident request..."));
  c.drain(300);
  EXPECT_EQ(ns1_.replies() - replies, 1);
  EXPECT_FALSE(saw(c, "Reverse DNS")) << "a refusal must not end the lookup";
  step(2); // too early for a resend
  EXPECT_EQ(count_queries(ns1_, q), 1);
  EXPECT_EQ(count_queries(ns2_, q), 0);
  step(4);
  ASSERT_TRUE(c.expect("*** Reverse DNS reply received."));
  ASSERT_TRUE(c.expect(" 001 ref"));
  EXPECT_EQ(whoami(c, "ref").second, name);
  EXPECT_EQ(queries_reach(ns1_, q, 2), 2);
  EXPECT_EQ(queries_reach(ns2_, q, 1), 1);
}

TEST_F(Dns, ReplyFromTheWrongAddressIsIgnored) {
  const std::string src = "127.53.4.1", name = "forged.example.test";
  const std::string q = kt::DnsResponder::ptr_name(src);
  // ns1 answers the right question with the right id, from elsewhere.
  kt::DnsRule forged;
  forged.answers.push_back({kt::DNS_PTR, name, ""});
  forged.reply_from = "127.0.0.2";
  ns1_.set_rule(q, kt::DNS_PTR, forged);
  ns1_.add_a(name, {src});
  kt::Client c;
  const int replies = ns1_.replies();
  begin(c, src, "forge");
  ASSERT_TRUE(c.expect("*** Connecting for ident request..."));
  c.drain(300);
  EXPECT_EQ(ns1_.replies() - replies, 1);
  EXPECT_FALSE(saw(c, "Reverse DNS"));
  // Nothing but the forgery ever answers: the lookup runs out normally.
  for (int s : {2, 4, 6, 8, 10, 12, 14}) step(s);
  EXPECT_FALSE(saw(c, "Reverse DNS"));
  step(16);
  ASSERT_TRUE(c.expect("*** Reverse DNS request failed."));
  ASSERT_TRUE(c.expect(" 001 forge"));
  EXPECT_EQ(whoami(c, "forge").second, src);
}

TEST_F(Dns, SilentNameserversAreAddedOneByOneThenGivenUp) {
  const std::string src = "127.53.5.1";
  const std::string q = kt::DnsResponder::ptr_name(src);
  kt::DnsRule silent;
  silent.silent = true;
  ns1_.set_rule(q, kt::DNS_PTR, silent);
  kt::Client c;
  begin(c, src, "mute");
  ASSERT_TRUE(c.expect("*** Connecting for ident request..."));
  c.drain(200);
  // Steps of the 2-second timer: sent at 0 to ns1, at 4 to both, at 10 to
  // both again (only two are configured), given up after 15 seconds.
  const std::vector<std::pair<int, std::pair<int, int>>> expect = {
      {2, {1, 0}}, {4, {2, 1}}, {6, {2, 1}}, {8, {2, 1}}, {10, {3, 2}}, {12, {3, 2}}, {14, {3, 2}}};
  for (auto &e : expect) {
    step(e.first);
    EXPECT_EQ(queries_reach(ns1_, q, e.second.first), e.second.first) << "at " << e.first;
    EXPECT_EQ(queries_reach(ns2_, q, e.second.second), e.second.second) << "at " << e.first;
  }
  c.drain(100);
  EXPECT_FALSE(saw(c, "Reverse DNS"));
  EXPECT_FALSE(saw(c, " 001 "));
  step(16);
  ASSERT_TRUE(c.expect("*** Reverse DNS request failed."));
  ASSERT_TRUE(c.expect(" 001 mute"));
  EXPECT_EQ(whoami(c, "mute").second, src);
  EXPECT_EQ(count_queries(ns1_, q), 3);
}

// Ident answers come from a responder on port 113 of the client's own
// source address.
class Ident : public ::testing::Test {
protected:
  void SetUp() override {
    ident_ = std::make_unique<kt::IdentResponder>();
    if (!ident_->ok()) GTEST_SKIP() << "cannot listen on port 113 of a loopback address";
    port_ = kt::free_port();
    ASSERT_TRUE(server_.start(lookup_conf(port_, {}), port_)) << server_.stderr_text();
  }
  std::unique_ptr<kt::IdentResponder> ident_;
  kt::Server server_;
  int port_ = 0;
};

TEST_F(Ident, UserIdFromTheReplyIsTheUserName) {
  ident_->answer_user("bob");
  ident_->start();
  kt::Client c;
  ASSERT_TRUE(c.connect(port_, ident_->addr()));
  ASSERT_TRUE(c.register_user("idbob", "given"));
  EXPECT_TRUE(saw(c, "*** Ident reply received."));
  EXPECT_EQ(whoami(c, "idbob"), std::make_pair(std::string("bob"), ident_->addr()));
  // The request named the client's port and the server's.
  auto reqs = ident_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find(" , " + std::to_string(port_)), std::string::npos) << reqs[0];
}

TEST_F(Ident, ReplyWithoutUserIdKeepsTheGivenName) {
  ident_->answer_raw({"{req} : ERROR : NO-USER\r\n"});
  ident_->start();
  kt::Client c;
  ASSERT_TRUE(c.connect(port_, ident_->addr()));
  ASSERT_TRUE(c.register_user("noid", "given"));
  EXPECT_TRUE(saw(c, "*** Ident reply received."));
  EXPECT_EQ(whoami(c, "noid").first, "~given");
}

// An ident service that takes the connection and never answers: the
// client waits, then registers without a user id once 10 seconds are past.
TEST(IdentTimeout, SilentServiceIsGivenUpAfterTenSeconds) {
  kt::IdentResponder ident;
  if (!ident.ok()) GTEST_SKIP() << "cannot listen on port 113 of a loopback address";
  ident.set_mode(kt::IdentResponder::Mode::Silent);
  ident.start();
  kt::Server server;
  const int64_t base = static_cast<int64_t>(::time(nullptr));
  server.use_test_clock(base);
  int port = kt::free_port();
  ASSERT_TRUE(server.start(lookup_conf(port, {}), port)) << server.stderr_text();
  kt::Client ticker;
  ASSERT_TRUE(ticker.connect(port));
  ASSERT_TRUE(ticker.register_user("ticker"));
  auto step = [&](int s) {
    server.set_clock(base + s);
    for (int i = 0; i < 2; i++) {
      std::string id = "t" + std::to_string(s) + "-" + std::to_string(i);
      ticker.send("PING :" + id);
      ASSERT_TRUE(ticker.expect("PONG irc.test :" + id)) << id;
    }
  };

  kt::Client c;
  ASSERT_TRUE(c.connect(port, ident.addr()));
  c.send("NICK slowid");
  c.send("USER given 0 * :Real Name");
  ASSERT_TRUE(c.expect("*** Sending ident request..."));
  step(10); // not yet: the lookup may take 10 seconds
  c.drain(100);
  EXPECT_FALSE(saw(c, " 001 "));
  step(12);
  ASSERT_TRUE(c.expect("*** Ident request failed: Timed out"));
  ASSERT_TRUE(c.expect(" 001 slowid"));
  EXPECT_EQ(whoami(c, "slowid").first, "~given");
}

} // namespace
