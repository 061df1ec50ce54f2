// Registration against a running server: the refusals numeric by numeric,
// the welcome with ISUPPORT, LUSERS and MOTD, class limits, nick changes,
// and PING, PONG, QUIT, VERSION from an unregistered connection.
#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

#include "harness.h"

namespace {

class Registration : public ::testing::Test {
protected:
  kt::Server srv;
  int port = 0;

  // Many clients register from 127.0.0.0/24 here: no per-network rates,
  // and a flood allowance that lets a test send its queries at once.
  void start(const std::string &extra = "") {
    port = kt::free_port();
    std::string conf = kt::basic_conf(
        port, "SET {\n  IPADDR_CLIENT_RATE_NUM 0;\n  IPADDR_ACCEPT_RATE_NUM 0;\n};\n"
              "CLASS users {\n  maxclients 1000;\n  floodnum 50;\n};\n" +
                  extra);
    ASSERT_TRUE(srv.start(conf, port)) << srv.stderr_text();
  }

  std::unique_ptr<kt::Client> connect(const std::string &source = "") {
    auto c = std::make_unique<kt::Client>();
    EXPECT_TRUE(c->connect(port, source));
    return c;
  }
};

TEST_F(Registration, WelcomeIsupportLusersMotd) {
  srv.write_file("ircd.motd", "Hello there\nSecond line\n");
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("NICK alice"));
  ASSERT_TRUE(c->send("USER joe 0 * :Joe Real"));
  std::vector<std::string> want = {
      ":irc.test 001 alice :Welcome to the Internet Relay Network alice",
      ":irc.test 002 alice :Your host is irc.test, running version 2.8/kelvox-1.14",
      ":irc.test 003 alice :This server was created May 12 2003 18:32:24",
      ":irc.test 004 alice irc.test 2.8/kelvox-1.14 oOi biklmnopstv",
  };
  for (auto &w : want) {
    auto l = c->expect_re("^:irc\\.test 00[1-4] ");
    ASSERT_TRUE(l) << w;
    EXPECT_EQ(*l, w);
  }
  auto isupport = c->expect(" 005 alice ");
  ASSERT_TRUE(isupport);
  EXPECT_NE(isupport->find("NETWORK=KV"), std::string::npos);
  EXPECT_NE(isupport->find("NICKLEN=9"), std::string::npos);
  EXPECT_NE(isupport->find("MAXCHANNELS="), std::string::npos);
  EXPECT_NE(isupport->find(":are supported by this server"), std::string::npos);
  auto l = c->expect(" 251 ");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, ":irc.test 251 alice :There are 0 users and 1 invisible on 1 servers");
  l = c->expect(" 255 ");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, ":irc.test 255 alice :I have 1 clients and 0 servers");
  l = c->expect(" 250 ");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, ":irc.test 250 alice :Highest connection count: 1 (1 clients)");
  l = c->expect("You are client #");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->rfind(":irc.test NOTICE alice :You are client #1 to connect since ", 0), 0u);
  ASSERT_TRUE(c->expect(":irc.test 375 alice :- irc.test Message of the Day - "));
  l = c->next_line();
  ASSERT_TRUE(l);
  EXPECT_TRUE(std::regex_match(*l, std::regex(
                                       ":irc\\.test 372 alice :- \\d+/\\d+/\\d{4} \\d+:\\d\\d")))
      << *l;
  EXPECT_EQ(c->next_line().value_or(""), ":irc.test 372 alice :- Hello there");
  EXPECT_EQ(c->next_line().value_or(""), ":irc.test 372 alice :- Second line");
  EXPECT_EQ(c->next_line().value_or(""), ":irc.test 376 alice :End of /MOTD command.");
  EXPECT_EQ(c->next_line().value_or(""), ":alice MODE alice :+i");

  // Nothing before 001 leaks out: no 251 ahead of the welcome.
  bool welcome_first = false;
  for (auto &s : c->seen()) {
    if (s.find(" 001 ") != std::string::npos) welcome_first = true;
    if (s.find(" 251 ") != std::string::npos) {
      EXPECT_TRUE(welcome_first);
    }
  }

  // The user's own queries after registration.
  c->send("LUSERS");
  ASSERT_TRUE(c->expect(" 251 alice "));
  l = c->expect("connected since");
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("NOTICE alice :1 client has connected since "), std::string::npos) << *l;
  c->send("MOTD");
  ASSERT_TRUE(c->expect(" 376 alice "));
  c->send("TIME");
  l = c->expect(" 391 ");
  ASSERT_TRUE(l);
  EXPECT_TRUE(std::regex_search(*l, std::regex(":irc\\.test 391 alice irc\\.test :[A-Z][a-z]+ "
                                               "[A-Z][a-z]+ \\d+ \\d{4} -- \\d\\d:\\d\\d "
                                               "[+-]\\d\\d:\\d\\d$")))
      << *l;
  c->send("VERSION");
  ASSERT_TRUE(c->expect(":irc.test 351 alice 2.8/kelvox-1.14. irc.test :"));
  ASSERT_TRUE(c->expect(" 005 alice "));
  c->send("ADMIN");
  ASSERT_TRUE(c->expect(" 423 alice irc.test :No administrative info available"));
}

TEST_F(Registration, MissingMotdAndNoCounter) {
  start("SET {\n  SHOW_CLIENTCOUNTER off;\n};\n");
  auto c = connect();
  ASSERT_TRUE(c->send("USER joe 0 * :Joe"));
  ASSERT_TRUE(c->send("NICK bob"));
  ASSERT_TRUE(c->expect(" 001 bob "));
  ASSERT_TRUE(c->expect(":irc.test 422 bob :MOTD File is missing"));
  for (auto &s : c->seen()) EXPECT_EQ(s.find("You are client"), std::string::npos) << s;
  ASSERT_TRUE(c->expect(":bob MODE bob :+i"));
}

struct Step {
  const char *send;   // line sent, or null to end
  const char *expect; // text of the expected reply line
};

TEST_F(Registration, RefusalsNumericByNumeric) {
  start();
  auto holder = connect();
  ASSERT_TRUE(holder->register_user("taken"));

  // Each case runs on a fresh connection.
  const std::vector<std::vector<Step>> table = {
      {{"NICK", ":irc.test 431 * :No nickname given"}},
      {{"NICK 1abc", ":irc.test 432 * 1abc :Erroneus Nickname"}},
      {{"NICK -x", ":irc.test 432 * -x :Erroneus Nickname"}},
      {{"NICK TAKEN", ":irc.test 433 * TAKEN :Nickname is already in use."}},
      {{"USER a b", ":irc.test 461 * USER :Not enough parameters"}},
      {{"NICK abcdefghijkl", nullptr},
       {"USER u 0 * :Real", ":irc.test 001 abcdefghi :"}},
      {{"NICK abc$def", nullptr}, {"USER u 0 * :Real", ":irc.test 001 abc :"}},
      {{"NICK tild~def", nullptr}, {"USER u 0 * :Real", ":irc.test 001 tild :"}},
      {{"NICK ~tilde", ":irc.test 432 * ~tilde :Erroneus Nickname"}},
      {{"NICK ok", nullptr}, {"NICK ok2", nullptr}, {"USER u 0 * :Real", ":irc.test 001 ok2 :"}},
      {{"USER u 0 * :Real", nullptr}, {"NICK late", ":irc.test 001 late :"}},
      {{"NICK reg1", nullptr},
       {"USER u 0 * :Real", " 001 reg1 "},
       {"PASS again", ":irc.test 462 reg1 :You may not reregister"},
       {"PASS", ":irc.test 461 reg1 PASS :Not enough parameters"},
       {"USER again 0 * :ignored", nullptr},
       {"NICK taken", ":irc.test 433 reg1 taken :Nickname is already in use."},
       {"NICK Reg1", ":reg1!~u@127.0.0.1 NICK :Reg1"},
       {"NICK newname", ":Reg1!~u@127.0.0.1 NICK :newname"},
       {"HELP", nullptr},
       {"PING :tok", ":irc.test PONG irc.test :tok"}},
      {{"LUSERS", ":irc.test 451 * :You have not registered"}},
  };
  for (size_t i = 0; i < table.size(); i++) {
    auto c = connect();
    for (const Step &s : table[i]) {
      ASSERT_TRUE(c->send(s.send));
      if (!s.expect) continue;
      auto l = c->expect(s.expect);
      ASSERT_TRUE(l) << "case " << i << ": " << s.send << "\n" << [&] {
        std::string all;
        for (auto &x : c->seen()) all += x + "\n";
        return all;
      }();
    }
  }
}

TEST_F(Registration, UnregisteredHolderIsOverridden) {
  start();
  auto first = connect();
  ASSERT_TRUE(first->send("NICK carol"));
  auto second = connect();
  // Make sure the first NICK was handled before the second arrives.
  ASSERT_TRUE(first->send("PING :x"));
  ASSERT_TRUE(first->expect("PONG"));
  ASSERT_TRUE(second->register_user("carol"));
  auto l = first->expect("ERROR :Closing Link:");
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("(Overridden)"), std::string::npos) << *l;
  EXPECT_TRUE(first->wait_closed());
}

TEST_F(Registration, ClassLimitsRefuse) {
  start("CLASS tiny {\n  maxclients 1;\n};\n"
        "CLASS closed {\n  pingfreq 90;\n};\n"
        "ALLOW {\n  ipaddr 127.0.0.5;\n  class tiny;\n};\n"
        "ALLOW {\n  ipaddr 127.0.0.6;\n  class closed;\n};\n"
        "ALLOW {\n  ipaddr 127.0.0.7;\n  class users;\n  password \"sesame\";\n};\n");
  auto a = connect("127.0.0.5");
  ASSERT_TRUE(a->register_user("first"));
  auto b = connect("127.0.0.5");
  ASSERT_TRUE(b->send("NICK second"));
  ASSERT_TRUE(b->send("USER u 0 * :Real"));
  auto l = b->expect("ERROR :Closing Link:");
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("(Class is full)"), std::string::npos) << *l;
  EXPECT_TRUE(b->wait_closed());
  // No welcome was sent to the refused client.
  for (auto &s : b->seen()) EXPECT_EQ(s.find(" 001 "), std::string::npos) << s;

  // A class without maxclients admits nobody.
  auto c = connect("127.0.0.6");
  c->send("NICK third");
  c->send("USER u 0 * :Real");
  ASSERT_TRUE(c->expect("(Class is full)"));

  // A password entry: wrong or missing PASS is refused, the right one admitted.
  auto d = connect("127.0.0.7");
  d->send("PASS wrong");
  d->send("NICK fourth");
  d->send("USER u 0 * :Real");
  ASSERT_TRUE(d->expect("(Incorrect password)"));
  auto e = connect("127.0.0.7");
  e->send("PASS sesame");
  ASSERT_TRUE(e->register_user("fifth"));

  // The refused ones were counted out again.
  a->send("LUSERS");
  l = a->expect(" 255 ");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, ":irc.test 255 first :I have 2 clients and 0 servers");
}

TEST_F(Registration, ServerFullAndNicknameDeny) {
  start("SET {\n  MAXCLIENTS 2;\n};\n"
        "DENY {\n  nickname \"bad*\";\n  reason \"no bad nicks\";\n};\n"
        "DENY {\n  ircname \"*spam*\";\n  reason \"no spam\";\n};\n"
        "DENY {\n  username \"*evil\";\n  hostname \"*\";\n  reason \"go away\";\n};\n");
  auto d = connect();
  d->send("NICK badboy");
  ASSERT_TRUE(d->expect(":irc.test 432 * badboy :Erroneus Nickname"));
  d->send("NICK good");
  d->send("USER u 0 * :buy spam now");
  auto l = d->expect(" 465 ");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, ":irc.test 465 good :You are banned from this server: no spam");
  ASSERT_TRUE(d->expect("(Invalid ircname)"));

  auto k = connect();
  k->send("NICK kline");
  k->send("USER evil 0 * :Real");
  l = k->expect(" 465 ");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, ":irc.test 465 kline :You are banned from this server: go away");
  ASSERT_TRUE(k->expect("(Banned: go away)"));

  auto a = connect();
  ASSERT_TRUE(a->register_user("one"));
  auto b = connect();
  b->send("NICK two");
  b->send("USER u 0 * :Real");
  ASSERT_TRUE(b->expect("(Server is full -- reached client maximum)"));
}

TEST_F(Registration, VersionPingPongQuit) {
  start();
  auto u = connect();
  u->send("VERSION");
  ASSERT_TRUE(u->expect(":irc.test 351 * 2.8/kelvox-1.14. irc.test :"));
  auto l = u->expect("ERROR :Closing Link:");
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("(Leaving)"), std::string::npos) << *l;
  EXPECT_TRUE(u->wait_closed());

  auto c = connect();
  ASSERT_TRUE(c->register_user("dan"));
  c->send("PING");
  ASSERT_TRUE(c->expect(":irc.test 409 dan :No origin specified"));
  c->send("PING hello");
  ASSERT_TRUE(c->expect(":irc.test PONG irc.test :hello"));
  c->send("PING hello no.such.server");
  ASSERT_TRUE(c->expect(":irc.test 402 dan no.such.server :No such server"));
  c->send("PONG");
  ASSERT_TRUE(c->expect(":irc.test 409 dan :No origin specified"));
  c->send("QUIT :Killed by me");
  l = c->expect("ERROR :Closing Link:");
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("(dan)"), std::string::npos) << *l;
  EXPECT_TRUE(c->wait_closed());

  auto q = connect();
  ASSERT_TRUE(q->register_user("erin"));
  q->send("QUIT :see you");
  l = q->expect("ERROR :Closing Link:");
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("(see you)"), std::string::npos) << *l;
}

TEST_F(Registration, MotdAndIsupportAcrossReloads) {
  srv.write_file("ircd.motd", "kept across reloads\n");
  start();
  auto c = connect();
  ASSERT_TRUE(c->register_user("frank"));
  for (int i = 0; i < 2; i++) {
    srv.kill_signal(SIGUSR1);
    std::string tag = "reloaded-" + std::to_string(i);
    ASSERT_TRUE(c->send("PING :" + tag));
    ASSERT_TRUE(c->expect(":" + tag));
    c->send("MOTD");
    ASSERT_TRUE(c->expect(":irc.test 372 frank :- kept across reloads"));
    c->send("VERSION");
    auto l = c->expect(" 005 frank ");
    ASSERT_TRUE(l);
    EXPECT_NE(l->find("NETWORK=KV"), std::string::npos);
  }
  // New users are still welcomed and counted.
  auto d = connect();
  ASSERT_TRUE(d->register_user("gina"));
  d->send("LUSERS");
  auto l = d->expect(" 255 ");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, ":irc.test 255 gina :I have 2 clients and 0 servers");
}

} // namespace
