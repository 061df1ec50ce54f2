// Real networks of kelvox servers: links coming up by themselves, SQUIT
// and CONNECT across a chain, and a library reload on a hub with links up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

bool has(const std::vector<std::string> &lines, const std::string &text) {
  for (auto &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Polls cond (bounded, about 10 s) until it holds.
template <typename F> bool eventually(F cond) { return kt::poll_until(10000, 200, cond); }

// The nicks named by server i's NAMES of a channel, sorted.
std::vector<std::string> names_of(kt::Client &c, const std::string &chan) {
  std::vector<std::string> nicks;
  for (auto &l : c.upto_pong("NAMES " + chan)) {
    if (l.find(" 353 ") == std::string::npos) continue;
    std::string list = l.substr(l.find(" :", l.find(chan)) + 2);
    for (size_t at = 0; at < list.size();) {
      size_t sp = list.find(' ', at);
      if (sp == std::string::npos) sp = list.size();
      if (sp > at) nicks.push_back(list.substr(at, sp - at));
      at = sp + 1;
    }
  }
  std::sort(nicks.begin(), nicks.end());
  return nicks;
}

// WHO of a channel as "nick user host server flags" lines, sorted.
std::vector<std::string> who_of(kt::Client &c, const std::string &chan) {
  std::vector<std::string> rows;
  for (auto &l : c.upto_pong("WHO " + chan)) {
    if (l.find(" 352 ") == std::string::npos) continue;
    std::istringstream in(l);
    std::string w, from, num, me, ch, user, host, server, nick, flags;
    in >> from >> num >> me >> ch >> user >> host >> server >> nick >> flags;
    rows.push_back(nick + " " + user + " " + host + " " + server + " " + flags);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The counts of LUSERS 251 and 252-254 as one text (the line's target cut).
std::string counts_of(kt::Network &net, int i) {
  std::string out;
  for (auto &l : net.lusers(i)) {
    for (const char *n : {" 251 ", " 252 ", " 254 "}) {
      size_t at = l.find(n);
      if (at == std::string::npos) continue;
      size_t text = l.find(' ', at + 5);
      out += std::string(n) + l.substr(text) + "\n";
    }
  }
  return out;
}

// A chain of n servers whose last link nobody dials at start: an operator's
// CONNECT brings it up.
kt::NetLayout last_link_by_connect(int n) {
  kt::NetLayout layout = kt::Network::chain(n);
  layout.links.back().autoconnect = false;
  return layout;
}

// One user on each server of a 3-server network (amy on a.test, bea on
// b.test, cid on c.test), all in chan; true when each sees all three there.
constexpr const char *kNicks[] = {"amy", "bea", "cid"};
bool one_user_each(kt::Network &net, const std::string &chan,
                   std::vector<std::unique_ptr<kt::Client>> &users) {
  for (int i = 0; i < 3; i++) {
    users.push_back(net.user(i, kNicks[i]));
    users.back()->upto_pong("JOIN " + chan);
  }
  bool all = true;
  for (int i = 0; i < 3; i++) {
    bool seen = eventually([&] { return names_of(*users[i], chan).size() == 3u; });
    EXPECT_TRUE(seen) << kNicks[i];
    all = all && seen;
  }
  return all;
}

// The texts of the next `want` messages to #talk that c receives whose text
// starts with `from` (bounded, about 15 s).
std::vector<std::string> talk_lines(kt::Client &c, int want, const std::string &from = "") {
  std::vector<std::string> got;
  int64_t end = kt::now_ms() + 15000;
  while (static_cast<int>(got.size()) < want && kt::now_ms() < end) {
    auto l = c.next_line(500);
    if (!l) continue;
    size_t at = l->find(" PRIVMSG #talk :" + from);
    if (at != std::string::npos) got.push_back(l->substr(at + 16));
  }
  return got;
}

TEST(Network, ChainLinksUpByItselfAndEveryServerCountsAll) {
  kt::Network net(kt::Network::chain(3));
  ASSERT_TRUE(net.start());
  for (int i = 0; i < 3; i++) EXPECT_EQ(net.server_count(i), 3) << net.name(i);
}

TEST(Network, SquitAndConnectAcrossTheChainConverge) {
  kt::Network net(last_link_by_connect(3)); // b.test - c.test comes up by CONNECT
  ASSERT_TRUE(net.start(false));
  ASSERT_TRUE(net.wait_servers(0, 2));
  auto op = net.oper(1, "boss");
  op->send("CONNECT c.test");
  EXPECT_TRUE(op->expect("*** Connecting to c.test[127.0.0.1]."));
  ASSERT_TRUE(net.wait_linked());

  // b.test's operator removes the link b.test - c.test: everyone forgets
  // c.test, c.test forgets the rest.
  op->send("SQUIT c.test :enough");
  EXPECT_TRUE(op->expect("Received SQUIT c.test from boss"));
  EXPECT_TRUE(op->expect("c.test has split: b.test c.test"));
  EXPECT_TRUE(net.wait_servers(0, 2));
  EXPECT_TRUE(net.wait_servers(1, 2));
  EXPECT_TRUE(net.wait_servers(2, 1));

  // And back.
  op->send("CONNECT c.test");
  EXPECT_TRUE(net.wait_linked());

  // The same from a.test, two servers away: SQUIT travels to b.test, which
  // tells its operators; CONNECT names b.test as the server to dial from.
  auto far = net.oper(0, "far");
  far->send("SQUIT c.test :from afar");
  EXPECT_TRUE(op->expect("Received SQUIT c.test from far (from afar)"));
  EXPECT_TRUE(net.wait_servers(0, 2));
  EXPECT_TRUE(net.wait_servers(2, 1));
  const std::string port = std::to_string(net.port(2));
  far->send("CONNECT c.test " + port + " b.test");
  EXPECT_TRUE(op->expect("Remote CONNECT c.test " + port + " from far"));
  EXPECT_TRUE(far->expect("*** Connecting to c.test[127.0.0.1]."));
  EXPECT_TRUE(net.wait_linked());
}

TEST(Network, ReloadOnAHubKeepsItsLinks) {
  kt::Network net(kt::Network::chain(3));
  ASSERT_TRUE(net.start());
  auto op = net.oper(1, "boss");
  net.server(1).kill_signal(SIGUSR1);
  EXPECT_TRUE(op->expect("the kelvox library has been reloaded", 10000));
  for (auto &l : op->seen()) EXPECT_EQ(l.find("split"), std::string::npos) << l;
  EXPECT_TRUE(net.wait_linked());
  // The links still carry traffic both ways after the reload.
  auto before = net.lusers(0);
  EXPECT_TRUE(has(before, " on 3 servers"));
  EXPECT_TRUE(has(net.lusers(2), " on 3 servers"));
}

TEST(Network, BurstBringsUsersChannelsModesAndBansToTheFarEnd) {
  kt::Network net(last_link_by_connect(3));
  ASSERT_TRUE(net.start(false));
  ASSERT_TRUE(net.wait_servers(0, 2));
  // Built on c.test while it is alone.
  auto ann = net.user(2, "ann");
  auto bob = net.user(2, "bob");
  // Visible, so that NAMES lists them to a user outside the channel.
  ann->upto_pong("MODE ann -i");
  bob->upto_pong("MODE bob -i");
  ann->upto_pong("JOIN #full");
  bob->upto_pong("JOIN #full");
  ann->upto_pong("MODE #full +mtinl 10");
  ann->upto_pong("MODE #full +k sekrit");
  ann->upto_pong("MODE #full +v bob");
  for (int i = 1; i <= 9; i++) ann->upto_pong("MODE #full +b ban" + std::to_string(i) + "!*@*");
  ann->upto_pong("JOIN #big");
  auto crowd = kt::crowd(net.port(2), 200, "m", "#big");
  ASSERT_EQ(crowd.size(), 200u);

  EXPECT_EQ(names_of(*ann, "#full"), (std::vector<std::string>{"+bob", "@ann"}));
  auto op = net.oper(1, "boss");
  op->send("CONNECT c.test");
  ASSERT_TRUE(net.wait_linked());
  EXPECT_EQ(names_of(*op, "#full"), (std::vector<std::string>{"+bob", "@ann"}));

  // Seen from a.test, two links away.
  auto far = net.user(0, "far");
  EXPECT_EQ(names_of(*far, "#full"), (std::vector<std::string>{"+bob", "@ann"}));
  std::string word;
  for (auto &l : far->upto_pong("MODE #full")) {
    size_t at = l.find(" 324 far #full ");
    if (at != std::string::npos) word = l.substr(at + 15);
  }
  std::string letters = word.substr(0, word.find(' '));
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, "+iklmnt") << word;
  int bans = 0;
  for (auto &l : far->upto_pong("MODE #full +b")) bans += l.find(" 367 ") != std::string::npos;
  EXPECT_EQ(bans, 9);
  far->upto_pong("JOIN #big");
  EXPECT_EQ(names_of(*far, "#big").size(), 202u);
  EXPECT_TRUE(eventually([&] { return who_of(*far, "#big") == who_of(*crowd[0], "#big"); }));
  far->send("JOIN #full");
  EXPECT_TRUE(far->expect_re(" 47[135] far #full "));
}

TEST(Network, SplitQuitsNameBothServersAndTheRelinkedNetworkAgrees) {
  kt::Network net(last_link_by_connect(3));
  ASSERT_TRUE(net.start(false));
  auto op = net.oper(1, "boss");
  op->send("CONNECT c.test");
  ASSERT_TRUE(net.wait_linked());
  std::vector<std::unique_ptr<kt::Client>> users;
  one_user_each(net, "#talk", users); // everyone sees everyone join

  op->send("SQUIT c.test :cut");
  EXPECT_TRUE(users[0]->expect(":cid!"));
  auto quit = users[0]->seen().back();
  EXPECT_NE(quit.find(" QUIT :b.test c.test"), std::string::npos) << quit;
  EXPECT_TRUE(users[2]->expect(" QUIT :c.test b.test"));
  EXPECT_TRUE(net.wait_servers(0, 2));
  EXPECT_EQ(names_of(*users[0], "#talk").size(), 2u);
  auto alone = names_of(*users[2], "#talk");
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_NE(alone[0].find("cid"), std::string::npos);

  op->send("CONNECT c.test");
  ASSERT_TRUE(net.wait_linked());
  EXPECT_TRUE(eventually([&] { return names_of(*users[0], "#talk").size() == 3u; }));
  auto names = names_of(*users[0], "#talk");
  auto who = who_of(*users[0], "#talk");
  auto counts = counts_of(net, 0);
  EXPECT_EQ(names.size(), 3u);
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(names_of(*users[i], "#talk"), names) << kNicks[i];
    EXPECT_EQ(who_of(*users[i], "#talk"), who) << kNicks[i];
    EXPECT_EQ(counts_of(net, i), counts) << net.name(i);
  }
}

TEST(Network, ReloadOnAHubDropsNoLinkAndNoLine) {
  kt::Network net(kt::Network::chain(3));
  ASSERT_TRUE(net.start());
  auto op = net.oper(1, "boss");
  std::vector<std::unique_ptr<kt::Client>> users;
  ASSERT_TRUE(one_user_each(net, "#talk", users));
  // amy on a.test and cid on c.test talk through b.test while it reloads
  // its library twice.
  constexpr int kLines = 60;
  for (int k = 0; k < kLines; k++) {
    users[0]->send("PRIVMSG #talk :a" + std::to_string(k));
    users[2]->send("PRIVMSG #talk :c" + std::to_string(k));
    if (k == 20 || k == 40) net.server(1).kill_signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every line once and in order, at every member of the other servers.
  std::vector<std::string> a_lines, c_lines;
  for (int k = 0; k < kLines; k++) {
    a_lines.push_back("a" + std::to_string(k));
    c_lines.push_back("c" + std::to_string(k));
  }
  // bea reads both talkers from one connection: split by origin.
  std::vector<std::string> bea_a, bea_c;
  for (auto &t : talk_lines(*users[1], 2 * kLines)) (t[0] == 'a' ? bea_a : bea_c).push_back(t);
  EXPECT_EQ(bea_a, a_lines);
  EXPECT_EQ(bea_c, c_lines);
  EXPECT_EQ(talk_lines(*users[2], kLines, "a"), a_lines);
  EXPECT_EQ(talk_lines(*users[0], kLines, "c"), c_lines);

  EXPECT_TRUE(op->expect("the kelvox library has been reloaded", 10000));
  EXPECT_TRUE(op->expect("the kelvox library has been reloaded", 10000));
  for (auto &l : op->seen()) EXPECT_EQ(l.find("split"), std::string::npos) << l;
  EXPECT_TRUE(net.wait_linked());
}

TEST(Network, TwoServersWithTheirOwnUsersAndChannelsMergeWhenTheyLink) {
  kt::Network net(last_link_by_connect(2));
  ASSERT_TRUE(net.start(false));
  auto amy = net.user(0, "amy");
  auto bea = net.user(1, "bea");
  amy->upto_pong("JOIN #both");
  amy->upto_pong("TOPIC #both :from a");
  bea->upto_pong("JOIN #both");
  bea->upto_pong("JOIN #onlyb");
  bea->upto_pong("MODE #onlyb +b no!*@*");
  auto op = net.oper(0, "boss");
  op->send("CONNECT b.test");
  ASSERT_TRUE(net.wait_linked());
  // Both bursts arrived: each side lists the same members and counts.
  EXPECT_TRUE(eventually([&] {
    return names_of(*amy, "#both").size() == 2u &&
           names_of(*amy, "#both") == names_of(*bea, "#both");
  }));
  EXPECT_EQ(who_of(*amy, "#both"), who_of(*bea, "#both"));
  EXPECT_EQ(counts_of(net, 0), counts_of(net, 1));
  amy->upto_pong("JOIN #onlyb");
  EXPECT_EQ(names_of(*amy, "#onlyb"), names_of(*bea, "#onlyb"));
  int bans = 0;
  for (auto &l : amy->upto_pong("MODE #onlyb +b"))
    bans += l.find(" 367 amy #onlyb no!*@*") != std::string::npos;
  EXPECT_EQ(bans, 1);
  // And they talk.
  amy->send("PRIVMSG #both :hello b");
  EXPECT_TRUE(bea->expect(":amy!"));
  EXPECT_NE(bea->seen().back().find("PRIVMSG #both :hello b"), std::string::npos);
}

} // namespace
