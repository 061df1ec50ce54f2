// K-lines and G-lines across a real network of three servers: votes from
// operators on different servers ban everywhere, K-lines and UNKLINEs
// aimed at another server, and votes a link forges for a user it does not
// reach.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

// Every server: G-lines on and logged, every ban right granted, and an
// operator entry "banner" with the ban privileges and notices.
kt::NetLayout ban_chain() {
  kt::NetLayout layout = kt::Network::chain(3);
  static const std::string hash = kt::mkpasswd(kt::kOperPassword);
  const std::string extra =
      "SET { CAN_GLINE on; GLINE_LOG on; REMOTE_KLINES on; };\n"
      "ALLOW { kline_from_oper \"*@*\"; };\n"
      "ALLOW { unkline_from_oper \"*@*\"; };\n"
      "ALLOW { gline_from_oper \"*@*\"; };\n"
      "OPERS {\n  name banner {\n    passwd \"" + hash + "\";\n    hostname \"*\";\n"
      "    flag { cankline; canunkline; cangline; can_remote_kline; can_remote_unkline; };\n"
      "    userflag { klines; unklines; glines; };\n  };\n};\n";
  layout.extra.assign(3, extra);
  return layout;
}

// An operator whose user name is its nick (votes count by user@host).
std::unique_ptr<kt::Client> banner(kt::Network &net, int i, const std::string &nick) {
  auto c = std::make_unique<kt::Client>();
  EXPECT_TRUE(c->connect(net.port(i)) && c->register_user(nick, nick)) << nick;
  c->send(std::string("OPER banner ") + kt::kOperPassword);
  EXPECT_TRUE(c->expect(" 381 " + nick)) << nick;
  c->drain(50);
  return c;
}

// A user with user name "victim" (~victim) on server i.
std::unique_ptr<kt::Client> victim(kt::Network &net, int i, const std::string &nick) {
  auto c = std::make_unique<kt::Client>();
  EXPECT_TRUE(c->connect(net.port(i)) && c->register_user(nick, "victim")) << nick;
  return c;
}

// c still answers and was not told it is banned.
void alive(kt::Client &c) {
  for (auto &l : c.upto_pong()) EXPECT_EQ(l.find(" 465 "), std::string::npos) << l;
}

TEST(BanNetwork, GlineVotesFromThreeServersBanEverywhereAndOneServerCountsOnce) {
  kt::Network net(ban_chain());
  for (int i = 0; i < 3; i++) net.server(i).write_file("logs/.keep", "");
  ASSERT_TRUE(net.start());
  auto op_a = banner(net, 0, "opa");
  auto op_a2 = banner(net, 0, "opa2");
  auto op_b = banner(net, 1, "opb");
  auto op_c = banner(net, 2, "opc");
  std::vector<std::unique_ptr<kt::Client>> victims;
  for (int i = 0; i < 3; i++) victims.push_back(victim(net, i, "vic" + std::to_string(i)));
  kt::Client *ops[] = {op_a.get(), op_b.get(), op_c.get()};

  op_a->send("GLINE *victim@127.0.0.1 :spam");
  for (kt::Client *op : ops)
    EXPECT_TRUE(op->expect("Received GLINE (1 vote now) for [*victim@127.0.0.1] from "
                           "opa!~opa@127.0.0.1 on a.test: spam"));
  // A second operator of a.test: refused there, and ignored by the others.
  op_a2->send("GLINE *victim@127.0.0.1 :spam");
  EXPECT_TRUE(op_a2->expect("This server has already voted for a gline of '*victim@127.0.0.1'"));
  op_b->send("GLINE *victim@127.0.0.1 :spam too");
  for (kt::Client *op : ops)
    EXPECT_TRUE(op->expect("Received GLINE (2 votes now) for [*victim@127.0.0.1] from "
                           "opb!~opb@127.0.0.1 on b.test: spam too"));
  // Two votes: nobody is banned yet.
  for (auto &v : victims) alive(*v);

  // The third server's vote triggers the ban on all three.
  op_c->send("GLINE *victim@127.0.0.1 :enough");
  for (kt::Client *op : ops) {
    EXPECT_TRUE(op->expect("Received GLINE (3 votes now)"));
    EXPECT_TRUE(op->expect("Added GLINE for [*victim@127.0.0.1] expiring at "));
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(victims[i]->expect(" 465 vic" + std::to_string(i) +
                                   " :You are banned from this server: enough"))
        << net.name(i);
    EXPECT_TRUE(victims[i]->wait_closed()) << net.name(i);
    std::string conf = net.server(i).read_file("ircd.conf");
    EXPECT_NE(conf.find("\tcomment \"GLINE by opc!~opc@127.0.0.1 from c.test\";\n\n"
                        "\tusername \"*victim\";\n\tipaddr \"127.0.0.1\";\n"),
              std::string::npos)
        << net.name(i);
  }
  // Nobody else was touched; the ban holds for new connections.
  for (kt::Client *op : ops) alive(*op);
  auto again = std::make_unique<kt::Client>();
  ASSERT_TRUE(again->connect(net.port(1)));
  again->send("NICK back");
  again->send("USER victim 0 * :x");
  EXPECT_TRUE(again->expect(" 465 back :You are banned from this server: enough"));
  // The log of a server that saw every vote.
  std::string log = net.server(1).read_file("logs/gline.log");
  EXPECT_NE(log.find("Added GLINE for [*victim@127.0.0.1] expiring at "), std::string::npos)
      << log;
}

TEST(BanNetwork, KlineAndUnklineAimedAtOtherServers) {
  // a.test - x.b.test - x.c.test: the mask x.* names the two others. A
  // K-line travels to the direct links the mask names, and each of them
  // passes it on the same way.
  kt::NetLayout layout = ban_chain();
  layout.names = {"a.test", "x.b.test", "x.c.test"};
  kt::Network net(layout);
  ASSERT_TRUE(net.start());
  auto op_a = banner(net, 0, "opa");
  auto op_c = banner(net, 2, "opc");
  std::vector<std::unique_ptr<kt::Client>> victims;
  for (int i = 0; i < 3; i++) victims.push_back(victim(net, i, "vic" + std::to_string(i)));

  op_a->send("KLINE *victim@127.0.0.1 ON x.c.test :not reached");
  EXPECT_TRUE(op_a->expect("NOTICE opa :Found no matching servers for remote KLINE"));
  op_a->send("KLINE 1h *victim@127.0.0.1 ON x.* :not here");
  EXPECT_TRUE(op_a->expect("NOTICE opa :KLINE \"*victim@127.0.0.1\" has been sent to x.*."));
  EXPECT_TRUE(op_c->expect("Received remote KLINE from opa!~opa@127.0.0.1 on a.test for "
                           "[*victim@127.0.0.1]: not here"));
  EXPECT_TRUE(op_c->expect("Remote KLINE added for [*victim@127.0.0.1] expiring at "));
  for (int i = 1; i < 3; i++) {
    EXPECT_TRUE(victims[i]->expect(" 465 vic" + std::to_string(i) +
                                   " :You are banned from this server: not here"));
    EXPECT_TRUE(victims[i]->wait_closed());
    EXPECT_NE(net.server(i).read_file("ircd.conf").find("\tcomment \"remote kline by "
                                                        "opa!~opa@127.0.0.1 on a.test at "),
              std::string::npos)
        << net.name(i);
  }
  // Each server that took it tells the operator its file has it.
  EXPECT_TRUE(op_a->expect("NOTICE opa :Added KLINE [*victim@127.0.0.1] to configfile"));
  EXPECT_TRUE(op_a->expect("NOTICE opa :Added KLINE [*victim@127.0.0.1] to configfile"));
  alive(*victims[0]);
  EXPECT_EQ(net.server(0).read_file("ircd.conf").find("*victim"), std::string::npos);

  op_a->send("UNKLINE *victim@127.0.0.1 ON x.*");
  EXPECT_TRUE(op_a->expect("NOTICE opa :UNKLINE \"*victim@127.0.0.1\" has been sent to x.*."));
  EXPECT_TRUE(op_c->expect("Received remote UNKLINE from opa!~opa@127.0.0.1 on a.test for "
                           "[*victim@127.0.0.1]"));
  EXPECT_TRUE(op_c->expect("opa removed 1 kline from disk with exact match of *victim@127.0.0.1"));
  EXPECT_TRUE(op_a->expect("NOTICE opa :1 ban removed from memory and 1 from .conf files"));
  EXPECT_TRUE(op_a->expect("NOTICE opa :1 ban removed from memory and 1 from .conf files"));
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(net.server(i).read_file("ircd.conf").find("*victim"), std::string::npos);
    auto back = victim(net, i, "back" + std::to_string(i));
    alive(*back);
  }
}

TEST(BanNetwork, ForgedLongFormVotesAreIgnored) {
  // A scripted server linked to a.test, which knows no GLN: it may vote
  // only for users it introduced itself.
  kt::NetLayout layout = ban_chain();
  layout.names.resize(1);
  layout.links.clear();
  layout.extra.resize(1);
  int peer_port = kt::free_port();
  layout.extra[0] += kt::link_block("fake.test", peer_port, kt::link_password("a.test", "fake.test"),
                                  kt::link_password("fake.test", "a.test"));
  kt::Network net(layout);
  ASSERT_TRUE(net.start());
  auto op = banner(net, 0, "opa");
  auto local_user = net.user(0, "ann");
  kt::Peer fake;
  ASSERT_TRUE(fake.hello(net.port(0), "fake.test", kt::link_password("fake.test", "a.test"), true,
                         {"NICK mal 1 1700000000 +i evil fake.example fake.test :M"},
                         "QS CHW KLN UNKLN ENCAP"));
  ASSERT_FALSE(fake.read_burst().empty());
  // In the name of a user of a.test itself, then of a user nobody knows.
  fake.send(":fake.test GLINE ann ~user 127.0.0.1 a.test x h.example :forged");
  EXPECT_TRUE(op->expect("Ignoring G-line for 'x@h.example' from non-existant client "
                         "(ann!~user@127.0.0.1 on a.test)"));
  fake.send(":fake.test GLINE ghost g g.example fake.test x h.example :forged");
  EXPECT_TRUE(op->expect("Ignoring G-line for 'x@h.example' from non-existant client "
                         "(ghost!g@g.example on fake.test)"));
  // Its own user votes.
  fake.send(":fake.test GLINE mal evil fake.example fake.test x h.example :real");
  EXPECT_TRUE(op->expect("Received GLINE (1 vote now) for [x@h.example] from "
                         "mal!evil@fake.example on fake.test: real"));
}

} // namespace
