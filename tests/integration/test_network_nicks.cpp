// Nick introductions, collisions, KILL and SJOIN over real sockets: a
// scripted peer for the exact rules against one server, and real networks
// for what two servers do to each other after a split.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

using Lines = std::vector<std::string>;

bool has(const Lines &lines, const std::string &text) {
  for (auto &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> w;
  for (size_t at = 0; at < line.size();) {
    size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    w.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  return w;
}

constexpr const char *kPeer = "peer.test";

// One server linked to a scripted peer that may introduce any server
// behind itself; an operator "boss" watching the kill and collision
// notices.
class PeerNicks : public ::testing::Test {
protected:
  kt::Server server_;
  kt::Client op_;
  kt::Peer peer_;
  int port_ = 0;

  void SetUp() override {
    port_ = kt::free_port();
    std::string conf = kt::basic_conf(
        port_, kt::link_class() + kt::oper_block() + kt::many_users() +
                   kt::link_block(kPeer, 1, "to-peer", "from-peer", "  hub \"*\";\n") +
                   "SET { MAX_MODE_PARAMS 4; };\n");
    ASSERT_TRUE(server_.start(conf, port_)) << server_.stderr_text();
    ASSERT_TRUE(op_.connect(port_) && op_.register_user("boss"));
    op_.send(std::string("OPER boss ") + kt::kOperPassword);
    ASSERT_TRUE(op_.expect(" 381 boss"));
    op_.upto_pong("FLAGS +SKILLS +OKILLS");
    ASSERT_TRUE(peer_.hello(port_, kPeer, "from-peer"));
    ASSERT_FALSE(peer_.read_burst().empty());
    ASSERT_TRUE(burst_over());
    op_.clear_seen();
  }

  bool burst_over() {
    for (int i = 0; i < 60; i++) {
      if (!has(op_.upto_pong("LUSERS"), "still bursting")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Everything the server sent the peer up to the answer of a PING.
  Lines peer_sync(const std::string &line = "") {
    if (!line.empty()) peer_.send(line);
    peer_.send("PING peer.test");
    Lines got;
    while (auto l = peer_.next_line()) {
      if (l->find(" PONG ") != std::string::npos) return got;
      got.push_back(*l);
    }
    ADD_FAILURE() << "no PONG for the peer";
    return got;
  }
  // A local user; the NICK line the peer was sent for it.
  std::vector<std::string> local_user(kt::Client &c, const std::string &nick) {
    EXPECT_TRUE(c.connect(port_) && c.register_user(nick));
    auto l = peer_.expect("NICK " + nick + " 1 ");
    EXPECT_TRUE(l) << nick << " was not introduced to the link";
    return l ? words(*l) : std::vector<std::string>{};
  }
  // The server that WHOIS names for nick, "" when there is no such nick.
  std::string server_of(const std::string &nick) {
    for (auto &l : op_.upto_pong("WHOIS " + nick)) {
      auto w = words(l);
      if (w.size() > 4 && w[1] == "312") return w[4];
    }
    return "";
  }
};

TEST_F(PeerNicks, LocalUsersAndTheirNickChangesReachTheLink) {
  kt::Client ann;
  auto intro = local_user(ann, "ann");
  ASSERT_GE(intro.size(), 9u);
  // NICK nick hop ts modes user host server :real name
  EXPECT_EQ(intro[4], "+i");
  EXPECT_EQ(intro[7], "irc.test");
  EXPECT_EQ(intro[8], ":Real");
  ann.send("NICK anne");
  auto change = peer_.expect(":ann NICK anne :");
  ASSERT_TRUE(change);
  EXPECT_GE(std::stoll(words(*change)[3].substr(1)), std::stoll(intro[3]));
}

// The holder is a local user "ann"; the peer introduces another ann.
struct Collision {
  const char *name;
  int delta;         // incoming timestamp minus ann's
  bool same_person;  // the same user and host as ann
  bool ann_stays;
  bool created;      // the incoming ann now exists here
  const char *notice; // null: no collision notice
};

TEST_F(PeerNicks, IntroductionsCollidingWithALocalUser) {
  const Collision cases[] = {
      {"equal timestamps: both go", 0, false, false, false, nullptr},
      {"older incoming claim wins", -100, false, false, true, "(newer killed)"},
      {"newer incoming claim is dropped", 100, false, true, false, nullptr},
      {"same person: the older session goes", 100, true, false, true, "(older killed)"},
      {"same person, older incoming is dropped", -100, true, true, false, nullptr},
  };
  for (const Collision &k : cases) {
    SCOPED_TRACE(k.name);
    kt::Client ann;
    auto intro = local_user(ann, "ann");
    ASSERT_GE(intro.size(), 9u);
    long long ts = std::stoll(intro[3]) + k.delta;
    std::string user = k.same_person ? intro[5] : "other", host = k.same_person ? intro[6] : "x.y";
    op_.clear_seen();
    Lines back = peer_sync("NICK ann 1 " + std::to_string(ts) + " + " + user + " " + host +
                           " peer.test :the other ann");
    // A local loser quits toward the link (the peer may not have seen the
    // collision, its own ann gone to another nick by then); a claim that
    // did not win comes back as a kill of the nick, for the peer to remove
    // its ann.
    EXPECT_EQ(has(back, ":ann QUIT :Nick collision"), !k.ann_stays) << back.front();
    EXPECT_EQ(has(back, ":irc.test KILL ann :irc.test!irc.test (Nick collision)"), !k.created)
        << back.front();
    if (k.ann_stays) {
      EXPECT_EQ(server_of("ann"), "irc.test");
    } else {
      EXPECT_TRUE(ann.expect(" 436 ann ann :Nickname collision KILL"));
      EXPECT_TRUE(ann.wait_closed());
      EXPECT_EQ(server_of("ann"), k.created ? kPeer : "");
    }
    op_.upto_pong();
    const Lines &notices = op_.seen();
    if (k.notice) {
      EXPECT_TRUE(has(notices, "Nick collision on ann(ann <- peer.test[") &&
                  has(notices, k.notice));
    } else {
      EXPECT_FALSE(has(notices, "Nick collision"));
    }
    if (k.created) peer_sync(":ann QUIT :done");
    ann.close();
    for (int i = 0; i < 50 && !server_of("ann").empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(PeerNicks, IntroductionsThatCreateNobody) {
  // A connection that only sent NICK gives the nick up.
  kt::Client early;
  ASSERT_TRUE(early.connect(port_));
  early.send("NICK dup");
  early.upto_pong();
  peer_sync("NICK dup 1 100 + u h peer.test :remote dup");
  EXPECT_TRUE(early.expect("(Overridden)"));
  EXPECT_EQ(server_of("dup"), kPeer);

  // A server that is not behind the link, this one included, counts as
  // unknown; a nick too long for this network is refused.
  kt::Client ann;
  local_user(ann, "ann");
  for (const char *server : {"nowhere.test", "irc.test"}) {
    peer_sync(std::string("NICK ghost 1 100 + u h ") + server + " :x");
    EXPECT_TRUE(op_.expect(std::string("Ignoring new client ghost from peer.test -- unknown "
                                       "server: ") +
                           server));
    EXPECT_EQ(server_of("ghost"), "");
  }
  peer_sync("NICK abcdefghij 1 100 + u h peer.test :x");
  EXPECT_TRUE(op_.expect("Bad Nick: abcdefghij From: peer.test"));
  peer_sync("NICK noname 1 100 + u h peer.test");
  EXPECT_TRUE(op_.expect("No ircname for new nick \"noname\" from remote \"peer.test\""));
  EXPECT_EQ(server_of("noname"), "");
}

TEST_F(PeerNicks, RemoteUsersChangeNicksAndLoseToOlderOnes) {
  kt::Client ann;
  auto mine = local_user(ann, "ann");
  ASSERT_GE(mine.size(), 9u);
  ann.upto_pong("JOIN #room");
  peer_sync("NICK rob 1 1000 + r remote.host peer.test :rob");
  peer_sync(":peer.test SJOIN 1 #room + :rob");
  ASSERT_TRUE(ann.expect(":rob!r@remote.host JOIN :#room"));
  peer_sync(":rob NICK robert :1005");
  EXPECT_TRUE(ann.expect(":rob!r@remote.host NICK :robert"));
  EXPECT_EQ(server_of("robert"), kPeer);

  // Into the nick of a user that is older: the changer goes.
  peer_sync(":robert NICK ann :" + std::to_string(std::stoll(mine[3]) + 100));
  EXPECT_TRUE(ann.expect(":robert!r@remote.host QUIT :Nick collision"));
  EXPECT_EQ(server_of("robert"), "");
  EXPECT_EQ(server_of("ann"), "irc.test");
  EXPECT_TRUE(has(op_.seen(), "Nick collision on ann(ann <- peer.test["));
}

TEST_F(PeerNicks, KillFromTheLinkAndToIt) {
  kt::Client ann, watcher;
  local_user(ann, "ann");
  local_user(watcher, "watcher");
  ann.upto_pong("JOIN #room");
  watcher.upto_pong("JOIN #room");
  peer_sync("NICK killer 1 1000 +o k remote.host peer.test :killer");
  peer_sync("NICK far 1 1000 + f remote.host peer.test :far");

  // The peer is told the user is gone too: it may have been sent the user
  // again before its kill was read here.
  Lines back = peer_sync(":killer KILL ann :x.b!killer (flood)");
  EXPECT_EQ(back, (Lines{":ann QUIT :Killed (killer (flood))"}));
  auto seen = ann.expect(" KILL ann :");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rfind(":killer!k@remote.host KILL ann :peer.test", 0), 0u) << *seen;
  EXPECT_NE(seen->find("]!x.b!killer (flood)"), std::string::npos) << *seen;
  EXPECT_TRUE(ann.wait_closed());
  for (auto &l : ann.seen()) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
  EXPECT_TRUE(watcher.expect(" QUIT :Killed (killer (flood))"));
  EXPECT_TRUE(op_.expect("Received KILL message for ann. From killer Path: peer.test["));

  // An operator here kills the peer's user: the KILL goes to the peer.
  op_.send("KILL far :enough");
  auto relayed = peer_.expect(":boss KILL far :");
  ASSERT_TRUE(relayed);
  EXPECT_NE(relayed->find("!boss (enough)"), std::string::npos) << *relayed;
  EXPECT_EQ(server_of("far"), "");
  // A local kill stays here; the user's QUIT is what the peer hears.
  kt::Client vic;
  local_user(vic, "vic");
  op_.send("KILL vic :local");
  EXPECT_TRUE(peer_.expect(":vic QUIT :Local kill by boss (local)"));
}

// A kill from the peer server itself: only the text this server sends
// toward a collision loser makes it a collision kill (436, and a QUIT back
// to the peer); any other one kills as an operator's does, and the peer
// gets the QUIT of the user it killed.
TEST_F(PeerNicks, ServerKillsFromTheLink) {
  struct Case {
    const char *reason;
    bool collision;
  } cases[] = {
      {"x.b!oper (flood)", false},
      {"x.b!x.b (Nick collision)", false},
      {"peer.test!peer.test (Nick collision)", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reason);
    kt::Client vic, watcher;
    local_user(vic, "vic");
    local_user(watcher, "watcher");
    vic.upto_pong("JOIN #room");
    watcher.upto_pong("JOIN #room");
    peer_sync();
    Lines back = peer_sync(std::string(":peer.test KILL vic :") + c.reason);
    EXPECT_TRUE(op_.expect("Received KILL message for vic. From peer.test Path: peer.test["));
    if (c.collision) {
      EXPECT_EQ(back, (Lines{":vic QUIT :Nick collision"}));
      EXPECT_TRUE(vic.expect(" 436 vic vic :Nickname collision KILL"));
      EXPECT_TRUE(watcher.expect(" QUIT :Nick collision"));
    } else {
      std::string tail = std::string(c.reason).substr(std::string(c.reason).find('!') + 1);
      EXPECT_EQ(back, (Lines{":vic QUIT :Killed (" + tail + ")"}));
      auto seen = vic.expect(" KILL vic :");
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->rfind(":peer.test KILL vic :peer.test[", 0), 0u) << *seen;
      EXPECT_NE(seen->find(std::string("]!") + c.reason), std::string::npos) << *seen;
      EXPECT_TRUE(watcher.expect(" QUIT :Killed (" + tail + ")"));
    }
    EXPECT_TRUE(vic.wait_closed());
    EXPECT_EQ(server_of("vic"), "");
    watcher.send("QUIT");
    EXPECT_TRUE(peer_.expect(":watcher QUIT"));
  }
}

TEST_F(PeerNicks, SjoinTimestampsDecideModesAndOperators) {
  kt::Client ann;
  local_user(ann, "ann");
  ann.upto_pong("JOIN #c");
  auto sj = peer_.expect(" SJOIN ");
  ASSERT_TRUE(sj);
  auto w = words(*sj);
  ASSERT_EQ(w[0] + " " + w[4] + " " + w[5], ":irc.test + :@ann");
  long long ts = std::stoll(w[2]);
  ann.upto_pong("MODE #c +k abc");
  peer_sync("NICK bob 1 1000 + b remote.host peer.test :bob");
  for (int i = 1; i <= 6; i++)
    peer_sync("NICK n" + std::to_string(i) + " 1 1000 + n remote.host peer.test :n");

  // Equal timestamps: the greater key wins, both sides keep operators, and
  // six new operators are shown four per line.
  ann.clear_seen();
  Lines back = peer_sync(":peer.test SJOIN " + std::to_string(ts) + " #c +k abd :@n1 @n2 @n3 " +
                         "@n4 @n5 @n6");
  EXPECT_TRUE(back.empty()) << "the only link is where it came from";
  Lines seen = ann.upto_pong();
  ASSERT_GE(seen.size(), 9u);
  EXPECT_EQ(seen[0], ":peer.test MODE #c +k abd");
  EXPECT_TRUE(has(seen, ":peer.test MODE #c +oooo n1 n2 n3 n4"));
  EXPECT_TRUE(has(seen, ":peer.test MODE #c +oo n5 n6"));

  // A newer channel: bob joins without status, nothing else changes.
  peer_sync(":peer.test SJOIN " + std::to_string(ts + 50) + " #c +i :@bob");
  seen = ann.upto_pong("NAMES #c");
  EXPECT_EQ(seen[0], ":bob!b@remote.host JOIN :#c");
  EXPECT_TRUE(has(seen, ":bob ")) << seen[1];
  EXPECT_FALSE(has(seen, "@bob"));
  EXPECT_FALSE(has(seen, " MODE "));

  // An older channel: every status here goes, their modes are taken.
  peer_sync("NICK cy 1 1000 + c remote.host peer.test :cy");
  peer_sync(":peer.test SJOIN " + std::to_string(ts - 100) + " #c +nt :@cy");
  seen = ann.upto_pong("MODE #c");
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].rfind(":irc.test MODE #c -oooo ", 0), 0u) << seen[0];
  EXPECT_TRUE(has(seen, ":peer.test MODE #c +nt-k abd"));
  EXPECT_TRUE(has(seen, ":cy!c@remote.host JOIN :#c"));
  EXPECT_TRUE(has(seen, ":peer.test MODE #c +o cy"));
  EXPECT_TRUE(has(seen, " 324 ann #c +tn"));
  seen = ann.upto_pong("NAMES #c");
  EXPECT_TRUE(has(seen, "@cy")) << seen[0];
  EXPECT_FALSE(has(seen, "@ann")) << seen[0];

  // Nobody acceptable: a channel made for it is gone again, nothing is
  // passed on.
  peer_sync(":peer.test SJOIN 5 #empty +nt :@nobody");
  seen = ann.upto_pong("LIST #empty");
  EXPECT_FALSE(has(seen, " 322 "));
}

TEST_F(PeerNicks, MalformedServerLinesLeaveServerAndLinkStanding) {
  kt::Client ann;
  local_user(ann, "ann");
  ann.upto_pong("JOIN #c");
  peer_sync("NICK rob 1 1000 + r remote.host peer.test :rob");
  const char *lines[] = {
      "NICK", "NICK :", "NICK x", "NICK x 1", "NICK x 1 2 3 4 5 6",
      "NICK x -5 -99999999999999999999 +zzzz u h peer.test :r",
      "NICK @@ 1 1 + u h peer.test :r", "NICK y 1 1 + u h peer.test :",
      ":rob NICK", ":rob NICK :", ":rob NICK rob", ":rob NICK @bad 5",
      "SJOIN", "SJOIN 1", "SJOIN 1 #c", "SJOIN 1 #c +", "SJOIN 1 #c +kl", "SJOIN 1 #c +kl :",
      "SJOIN 1 #c +lk 99999999999 :rob", "SJOIN x #c +k :@@+@rob", "SJOIN 1 #c + :@ + @+ +@",
      "SJOIN 1 # + :rob", "SJOIN 1 #c +spmtinlk 5 key extra :rob rob rob",
      "KILL", "KILL :", "KILL nobody", ":rob KILL ann :no operator",
      ":peer.test KILL peer.test :servers stay", ":peer.test KILL irc.test :me too",
  };
  for (const char *l : lines) peer_.send(l);
  peer_sync();
  // Everybody is where they were; the server still answers on both sides.
  EXPECT_EQ(server_of("ann"), "irc.test");
  EXPECT_EQ(server_of("rob"), kPeer);
  EXPECT_FALSE(ann.upto_pong("NAMES #c").empty());
  EXPECT_TRUE(has(op_.upto_pong("LUSERS"), " on 2 servers"));
}

// ---- real networks ----

// Until every server lists `nick` with ISON (or, with gone, none does).
bool ison_everywhere(kt::Network &net, const std::string &nick, bool present) {
  for (int round = 0; round < 100; round++) {
    bool all = true;
    for (int i = 0; i < net.size(); i++) {
      bool here = has(net.probe(i).upto_pong("ISON " + nick), " :" + nick);
      if (here != present) all = false;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// a.test - b.test - c.test, both links brought up at once by the hub.
void start_chain3(kt::Network &net) {
  ASSERT_TRUE(net.start(false));
  auto hub = net.oper(1, "hubop");
  hub->send("CONNECT a.test");
  hub->send("CONNECT c.test");
  ASSERT_TRUE(net.wait_linked());
}

kt::NetLayout manual_chain3() {
  kt::NetLayout layout = kt::Network::chain(3);
  for (auto &l : layout.links) l.autoconnect = false;
  return layout;
}

TEST(NetworkNicks, KillOfAUserTwoServersAway) {
  kt::Network net(manual_chain3());
  start_chain3(net);
  if (HasFatalFailure()) return;
  auto op = net.oper(0, "boss");
  auto vic = net.user(2, "vic");
  auto watch = net.user(1, "watch");
  vic->upto_pong("JOIN #room");
  ASSERT_TRUE(ison_everywhere(net, "vic", true));
  watch->upto_pong("JOIN #room");
  ASSERT_TRUE(vic->expect(":watch!"));

  op->send("KILL vic :spamming");
  auto k = vic->expect(" KILL vic :");
  ASSERT_TRUE(k);
  // The path grew by one element on each server the KILL crossed.
  EXPECT_EQ(k->rfind(":boss!", 0), 0u) << *k;
  EXPECT_NE(k->find(" :b.test["), std::string::npos) << *k;
  EXPECT_NE(k->find("!boss (spamming)"), std::string::npos) << *k;
  EXPECT_TRUE(vic->wait_closed());
  EXPECT_TRUE(watch->expect(" QUIT :Killed (boss (spamming))"));
  EXPECT_TRUE(ison_everywhere(net, "vic", false));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(has(net.lusers(i), " on 3 servers"));
}

// Two servers split, the same nick registers on both sides, and the link
// comes back.
class SplitNicks : public ::testing::Test {
protected:
  static kt::NetLayout two_servers() {
    kt::NetLayout s = kt::Network::chain(2);
    s.links[0].autoconnect = false;
    return s;
  }
  kt::Network net{two_servers()};
  std::unique_ptr<kt::Client> op;

  void SetUp() override {
    // Clocks that run with the real one until a test holds them.
    for (int i = 0; i < 2; i++) net.server(i).use_test_clock(0);
    for (int i = 0; i < 2; i++) release_clock(i);
    ASSERT_TRUE(net.start(false));
    op = net.oper(0, "boss");
  }
  void release_clock(int i) { net.server(i).write_file("clock.txt", "real\n"); }
  void hold_clock(int i, int64_t t) { net.server(i).set_clock(t); }
  void link_up() {
    op->send("CONNECT b.test");
    ASSERT_TRUE(net.wait_linked());
  }
};

TEST_F(SplitNicks, SameNickInTheSameSecondLosesOnBothSides) {
  int64_t t = time(nullptr);
  hold_clock(0, t);
  hold_clock(1, t);
  auto a = net.user(0, "dup");
  auto b = net.user(1, "dup");
  release_clock(0);
  release_clock(1);
  link_up();
  EXPECT_TRUE(a->expect(" 436 dup dup :Nickname collision KILL"));
  EXPECT_TRUE(b->expect(" 436 dup dup :Nickname collision KILL"));
  EXPECT_TRUE(a->wait_closed());
  EXPECT_TRUE(b->wait_closed());
  EXPECT_TRUE(ison_everywhere(net, "dup", false));
}

TEST_F(SplitNicks, SamePersonKeepsTheNewerSessionAndChannelsMerge) {
  // a.test's clock is held five seconds back, then both run on: its user
  // and its channel are the older ones.
  int64_t t = time(nullptr);
  hold_clock(0, t - 5);
  auto a = net.user(0, "dup");
  auto ann = net.user(0, "ann");
  ann->upto_pong("JOIN #split");
  ann->upto_pong("MODE #split +k key1");
  release_clock(0);
  auto b = net.user(1, "dup");
  auto bob = net.user(1, "bob");
  bob->upto_pong("JOIN #split");
  bob->upto_pong("MODE #split +i");
  link_up();

  // Both from ~user@127.0.0.1: the older session is the one that goes.
  EXPECT_TRUE(a->expect(" 436 dup dup :Nickname collision KILL"));
  EXPECT_TRUE(a->wait_closed());
  EXPECT_TRUE(ison_everywhere(net, "dup", true));
  b->upto_pong();
  EXPECT_TRUE(b->connected());

  // #split is older on a.test: bob loses his status and a.test's modes
  // stand on both sides.
  EXPECT_TRUE(bob->expect(":b.test MODE #split -o bob"));
  EXPECT_TRUE(bob->expect(":a.test MODE #split -i+k key1"));
  EXPECT_TRUE(ann->expect(":bob!~user@127.0.0.1 JOIN :#split"));
  for (auto *c : {ann.get(), bob.get()}) {
    Lines names = c->upto_pong("NAMES #split");
    EXPECT_TRUE(has(names, " :bob @ann") || has(names, " :@ann bob")) << names[0];
    EXPECT_TRUE(has(c->upto_pong("MODE #split"), " #split +k"));
  }
}

// ann on a.test and bob on b.test claim one nick while the link is coming
// up, and bob moves on to another nick before b.test reads ann's claim (a
// link's input is read only every five seconds while it bursts, so the
// accepting side reads the dialler's burst and what follows it only then;
// the clocks are held until both claims are made). a.test sees the
// collision, b.test never does. As the soak found it: b.test kept ann
// (a.test had removed her without a word to the servers), and a bob who
// lost too stayed on b.test only (a.test had dropped him and then his
// change). Now a.test's loser quits toward b.test, and b.test is asked to
// remove its loser by the nick, which finds bob under his new one.
TEST(NetworkNicks, CollidersThatMoveOnBeforeTheRivalClaimArrives) {
  struct Case {
    const char *name;
    bool at_relink; // both registered as "dup" before the link came up
    int bob_later;  // seconds bob's claim is younger than ann's
    bool bob_stays;
  } cases[] = {
      {"changes in one second: both go", false, 0, false},
      {"introductions in one second, read at the relink: both go", true, 0, false},
      // Both are ~user@127.0.0.1, taken for one person reconnecting.
      {"the same person's younger change wins", false, 1, true},
  };
  auto settled = [](kt::Network &net) {
    for (int i = 0; i < 2; i++) {
      auto l = net.lusers(i);
      if (!has(l, " on 2 servers") || has(l, "still bursting")) return false;
    }
    return true;
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    kt::NetLayout layout = kt::Network::chain(2);
    layout.links[0].autoconnect = false;
    kt::Network net(layout);
    int64_t t = time(nullptr);
    for (int i = 0; i < 2; i++) net.server(i).use_test_clock(t);
    ASSERT_TRUE(net.start(false));
    auto op = net.oper(0, "boss");
    auto ann = net.user(0, k.at_relink ? "dup" : "ann");
    auto bob = net.user(1, k.at_relink ? "dup" : "bob");
    op->send("CONNECT b.test");
    for (int n = 0; n < 100 && (net.server_count(0) != 2 || net.server_count(1) != 2); n++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(net.server_count(1), 2);
    if (!k.at_relink) {
      net.server(1).set_clock(t + k.bob_later);
      ann->upto_pong("NICK dup");
      bob->upto_pong("NICK dup");
    }
    bob->upto_pong("NICK moved");
    // Each step lets each side read what it holds; the answers to the
    // End-of-Burst requests need one more.
    bool linked = false;
    for (int step = 1; step <= 4 && !linked; step++) {
      for (int i = 0; i < 2; i++) net.server(i).set_clock(t + 6 * step);
      for (int n = 0; n < 30 && !(linked = settled(net)); n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(linked);

    EXPECT_TRUE(ann->expect(" 436 dup dup :Nickname collision KILL"));
    EXPECT_TRUE(ann->wait_closed());
    EXPECT_TRUE(ison_everywhere(net, "dup", false));
    if (k.bob_stays) {
      EXPECT_TRUE(ison_everywhere(net, "moved", true));
    } else {
      EXPECT_TRUE(bob->expect(" 436 moved moved :Nickname collision KILL"));
      EXPECT_TRUE(bob->wait_closed());
      EXPECT_TRUE(ison_everywhere(net, "moved", false));
    }
  }
}

} // namespace

namespace {

// The same nick in the same second at both ends of a chain whose hub
// settles it: every server ends up without it.
TEST(NetworkNicks, SameSecondCollisionAcrossAHub) {
  // Nobody dials by itself: the hub brings up both links at once, after
  // the two users registered.
  kt::Network net(manual_chain3());
  for (int i = 0; i < 3; i++) net.server(i).use_test_clock(0);
  for (int i = 0; i < 3; i++) net.server(i).write_file("clock.txt", "real\n");
  ASSERT_TRUE(net.start(false));
  auto op = net.oper(1, "boss");
  int64_t t = time(nullptr);
  net.server(0).set_clock(t);
  net.server(2).set_clock(t);
  auto a = net.user(0, "dup");
  auto c = net.user(2, "dup");
  net.server(0).write_file("clock.txt", "real\n");
  net.server(2).write_file("clock.txt", "real\n");
  op->send("CONNECT a.test");
  op->send("CONNECT c.test");
  ASSERT_TRUE(net.wait_linked());
  EXPECT_TRUE(a->expect(" 436 dup dup :Nickname collision KILL"));
  EXPECT_TRUE(c->expect(" 436 dup dup :Nickname collision KILL"));
  EXPECT_TRUE(ison_everywhere(net, "dup", false));
}

} // namespace

namespace {

// One server between two scripted peers, east and west: a user of west
// holds a nick and a user of east changes into it. What the server tells
// west decides whether west, which may have lost its holder meanwhile (an
// operator's KILL there, crossing the change) or whose holder may have
// taken another nick before the change arrived, ends up with the server's
// view: a losing or tied change never reaches west, the changer quits
// there under the nick west knows, and a holder that lost is killed by the
// nick toward west (which finds it under a later nick too) before any
// winning change goes there.
TEST(NetworkNicks, CollisionOfAChangeBetweenTwoLinks) {
  int port = kt::free_port();
  const char *const names[] = {"east.test", "west.test"};
  std::string blocks;
  for (const char *p : names) blocks += kt::link_block(p, 1, "out", std::string("in-") + p);
  kt::Server server;
  ASSERT_TRUE(server.start(
      kt::basic_conf(port, kt::link_class() + kt::oper_block() + kt::many_users() + blocks), port))
      << server.stderr_text();
  kt::Client op;
  ASSERT_TRUE(op.connect(port) && op.register_user("boss"));
  kt::Peer east, west;
  ASSERT_TRUE(east.hello(port, names[0], "in-east.test"));
  ASSERT_FALSE(east.read_burst().empty());
  ASSERT_TRUE(west.hello(port, names[1], "in-west.test"));
  ASSERT_FALSE(west.read_burst().empty());
  for (int t = 0; t < 60; t++) {
    if (!has(op.upto_pong("LUSERS"), "still bursting")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  east.drain(100);
  west.drain(100);

  struct Case {
    const char *nick;
    int change_ts;         // the changer's claim; the holder's is 1000
    bool change_reaches;   // west gets the NICK change
    const char *quit;      // the QUIT west gets, "" for none
    bool killed;           // west is asked to remove its holder
    bool holder_stays;     // the server keeps west's holder
  } cases[] = {
      {"tie", 1000, false, ":wastie QUIT", true, false},
      {"newer", 1005, false, ":wasnewer QUIT", false, true},
      {"older", 995, true, "", true, false}, // no QUIT: it would hit the winner on west
  };
  for (auto &c : cases) {
    std::string old = std::string("was") + c.nick;
    west.send(std::string("NICK ") + c.nick + " 1 1000 + h west.host west.test :holder");
    east.send("NICK " + old + " 1 900 + c east.host east.test :changer");
    west.upto_pong();
    east.upto_pong();
    east.send(":" + old + " NICK " + c.nick + " :" + std::to_string(c.change_ts));
    east.upto_pong();
    auto got = west.upto_pong();
    std::string change = ":" + old + " NICK " + c.nick;
    std::string kill = std::string(":irc.test KILL ") + c.nick + " :";
    bool changed = false, quit_seen = false, other_quit = false, killed = false;
    size_t change_at = 0, kill_at = 0;
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i].rfind(change, 0) == 0) {
        changed = true;
        change_at = i;
      }
      if (got[i].rfind(kill, 0) == 0) {
        killed = true;
        kill_at = i;
      }
      if (*c.quit && got[i].rfind(c.quit, 0) == 0) {
        quit_seen = true;
      } else if (got[i].find(" QUIT ") != std::string::npos) {
        other_quit = true;
      }
    }
    EXPECT_EQ(changed, c.change_reaches) << c.nick;
    EXPECT_EQ(quit_seen, *c.quit != 0) << c.nick;
    EXPECT_EQ(killed, c.killed) << c.nick;
    EXPECT_FALSE(other_quit) << c.nick;
    if (changed && killed) {
      EXPECT_LT(kill_at, change_at) << c.nick;
    }
    for (auto &l : east.upto_pong()) EXPECT_EQ(l.find(change), std::string::npos) << l;
    // Who the server has under the nick now.
    std::string where;
    for (auto &l : op.upto_pong(std::string("WHOIS ") + c.nick)) {
      if (l.find(" 312 ") != std::string::npos) where = l;
    }
    EXPECT_EQ(where.find("west.test") != std::string::npos, c.holder_stays) << c.nick << ": " << where;
    if (!c.holder_stays && c.change_ts < 1000) {
      EXPECT_NE(where.find("east.test"), std::string::npos) << c.nick << ": " << where;
    }
  }
}

} // namespace
