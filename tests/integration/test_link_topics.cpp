// Topics between servers: links that announced TOPICTS get each topic with
// the time and setter that order it (in the burst and on every change),
// others the plain TOPIC line. Scripted peers check the exact lines; a real
// two-server network checks that crossing changes and a topic set during a
// split end the same on both servers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "network.h"

namespace {

const std::string kWithTopics = "QS CHW GLN KLN UNKLN ENCAP TOPICTS";

bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

std::vector<std::string> with(const std::vector<std::string> &lines, const std::string &part) {
  std::vector<std::string> out;
  for (auto &l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// A server irc.test with link blocks for new.test and old.test.
struct TopicServer {
  int port = kt::free_port();
  kt::Server server;
  bool start() {
    return server.start(
        kt::basic_conf(port, kt::link_class() + kt::many_users() +
                                 kt::link_block("new.test", 1, "out", "in-new") +
                                 kt::link_block("old.test", 1, "out", "in-old")),
        port);
  }
};

// Until the server counts no link as bursting (a bursting link's input is
// read only every few seconds).
void wait_bursts_done(kt::Client &user) {
  for (int t = 0; t < 60; t++) {
    bool bursting = false;
    for (auto &l : user.upto_pong("LUSERS")) bursting |= l.find("still bursting") != std::string::npos;
    if (!bursting) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "a link is still bursting";
}

TEST(LinkTopics, TheBurstCarriesTopicsOnlyToPeersThatTakeThem) {
  TopicServer s;
  ASSERT_TRUE(s.start()) << s.server.stderr_text();
  kt::Client ann;
  ASSERT_TRUE(ann.connect(s.port) && ann.register_user("ann"));
  ann.upto_pong("JOIN #set");
  ann.upto_pong("TOPIC #set :hello there");
  ann.upto_pong("JOIN #cleared");
  ann.upto_pong("TOPIC #cleared :soon gone");
  ann.upto_pong("TOPIC #cleared :");
  ann.upto_pong("JOIN #none");
  ann.upto_pong("JOIN &here");
  ann.upto_pong("TOPIC &here :local");
  auto told = with(ann.upto_pong("TOPIC #set"), " 333 ");
  ASSERT_EQ(told.size(), 1u);
  std::string time = told[0].substr(told[0].rfind(' ') + 1);

  kt::Peer fresh;
  ASSERT_TRUE(fresh.hello(s.port, "new.test", "in-new", true, {}, kWithTopics));
  auto burst = fresh.read_burst();
  ASSERT_FALSE(burst.empty());
  // One line per channel with a topic, set or cleared, right after the
  // channel's SJOIN.
  auto topics = with(burst, " TOPICTS ");
  ASSERT_EQ(topics.size(), 2u);
  for (size_t i = 1; i < burst.size(); i++) {
    if (!starts(burst[i], ":irc.test TOPICTS ")) continue;
    std::string chan = burst[i].substr(strlen(":irc.test TOPICTS "));
    chan = chan.substr(0, chan.find(' '));
    EXPECT_TRUE(std::regex_search(burst[i - 1], std::regex("^:irc\\.test SJOIN \\d+ " + chan + " ")))
        << burst[i - 1];
  }
  EXPECT_EQ(with(burst, "TOPICTS #set"), std::vector<std::string>{":irc.test TOPICTS #set " + time + " ann :hello there"});
  auto cleared = with(burst, "TOPICTS #cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_TRUE(std::regex_match(cleared[0], std::regex(":irc\\.test TOPICTS #cleared \\d+ ann :")))
      << cleared[0];

  // A peer that did not announce TOPICTS gets the burst as before; the
  // server announces the capability to every peer.
  kt::Peer old;
  ASSERT_TRUE(old.hello(s.port, "old.test", "in-old"));
  auto plain = old.read_burst();
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain[1], "CAPAB :QS CHW GLN KLN UNKLN ENCAP TOPICTS");
  EXPECT_EQ(with(plain, "TOPIC"), std::vector<std::string>{plain[1]});
  EXPECT_EQ(with(plain, " SJOIN ").size(), 3u);
}

TEST(LinkTopics, ChangesFromLinksApplyByTimeAndSetterAndGoOnInTheFormEachLinkTakes) {
  TopicServer s;
  ASSERT_TRUE(s.start()) << s.server.stderr_text();
  kt::Client ann;
  ASSERT_TRUE(ann.connect(s.port) && ann.register_user("ann"));
  ann.upto_pong("JOIN #c");
  long now = static_cast<long>(::time(nullptr));
  kt::Peer fresh, old;
  ASSERT_TRUE(fresh.hello(s.port, "new.test", "in-new", true,
                          {"NICK rem 1 " + std::to_string(now) + " + r remote.example new.test :R",
                           ":new.test SJOIN 1 #c + :rem"},
                          kWithTopics));
  ASSERT_FALSE(fresh.read_burst().empty());
  ASSERT_TRUE(old.hello(s.port, "old.test", "in-old", true,
                        {"NICK aged 1 " + std::to_string(now) + " + a aged.example old.test :A",
                         ":old.test SJOIN 1 #c + :aged"}));
  ASSERT_FALSE(old.read_burst().empty());
  wait_bursts_done(ann);
  fresh.drain(100);
  old.drain(100);
  ann.drain(100);

  // Set here: the key goes to the link that takes it, the plain line to
  // the other.
  ann.upto_pong("TOPIC #c :first");
  auto got = with(fresh.upto_pong(), " TOPICTS ");
  ASSERT_EQ(got.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, std::regex(":ann TOPICTS #c (\\d+) ann :first"))) << got[0];
  long t = std::stol(m[1]);
  EXPECT_EQ(with(old.upto_pong(), "TOPIC"), std::vector<std::string>{":ann TOPIC #c :first"});

  struct Case {
    std::string line; // from rem on new.test
    std::string shown; // the topic then shown here and sent to old.test; "": none
  } cases[] = {
      // The same second, a higher setter: it crossed ours and wins on both
      // sides (new.test keeps it against ann's, by the same rule).
      {":rem TOPICTS #c " + std::to_string(t) + " zed :theirs", "theirs"},
      // The same second, a lower setter; an older time: ignored, not passed on.
      {":rem TOPICTS #c " + std::to_string(t) + " aaa :lower setter", ""},
      {":rem TOPICTS #c " + std::to_string(t - 5) + " zzz :older", ""},
      // Malformed: dropped, the link stays.
      {":rem TOPICTS #c", ""},
      {":rem TOPICTS #c " + std::to_string(t + 9) + " zed", ""},
      {":rem TOPICTS #c 0 zed :zero", ""},
      {":rem TOPICTS #c 12x zed :not a time", ""},
      {":rem TOPICTS #c " + std::to_string(t + 9) + " a,b :bad setter", ""},
      {":rem TOPICTS #elsewhere " + std::to_string(t + 9) + " zed :no such channel", ""},
  };
  for (auto &c : cases) {
    ASSERT_TRUE(fresh.send(c.line));
    EXPECT_TRUE(with(fresh.upto_pong(), "TOPIC").empty()) << c.line;
    auto seen = with(ann.upto_pong(), " TOPIC ");
    auto passed = with(old.upto_pong(), "TOPIC");
    if (c.shown.empty()) {
      EXPECT_TRUE(seen.empty()) << c.line;
      EXPECT_TRUE(passed.empty()) << c.line;
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{":rem!r@remote.example TOPIC #c :" + c.shown});
      EXPECT_EQ(passed, std::vector<std::string>{":rem TOPIC #c :" + c.shown});
    }
  }
  auto shown = ann.upto_pong("TOPIC #c");
  EXPECT_EQ(with(shown, " 332 "), std::vector<std::string>{":irc.test 332 ann #c :theirs"});
  EXPECT_EQ(with(shown, " 333 "),
            std::vector<std::string>{":irc.test 333 ann #c zed " + std::to_string(t)});

  // A plain TOPIC from the link without keys is taken as set now, after
  // the stored topic, and goes on with its key.
  ASSERT_TRUE(old.send(":aged TOPIC #c :plain"));
  old.upto_pong();
  EXPECT_EQ(with(ann.upto_pong(), " TOPIC "),
            std::vector<std::string>{":aged!a@aged.example TOPIC #c :plain"});
  got = with(fresh.upto_pong(), " TOPICTS ");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(std::regex_match(got[0], m, std::regex(":aged TOPICTS #c (\\d+) aged :plain")))
      << got[0];
  long t2 = std::stol(m[1]);
  EXPECT_GT(t2, t);

  // From a user gone here while the line was on its way (a KILL crossed
  // it): it still applies, from the link's server, since the line carries
  // its setter. Other lines of such a user are dropped.
  ASSERT_TRUE(fresh.send(":ghost TOPIC #c :dropped"));
  ASSERT_TRUE(fresh.send(":ghost TOPICTS #c " + std::to_string(t2 + 5) + " ghost :after a kill"));
  fresh.upto_pong();
  EXPECT_EQ(with(ann.upto_pong(), " TOPIC "),
            std::vector<std::string>{":new.test TOPIC #c :after a kill"});
  EXPECT_EQ(with(old.upto_pong(), "TOPIC"),
            std::vector<std::string>{":new.test TOPIC #c :after a kill"});

  // A client may not send it.
  ann.upto_pong("TOPICTS #c 2000000000 ann :mine");
  auto last = ann.upto_pong("TOPIC #c");
  EXPECT_EQ(with(last, " 332 "), std::vector<std::string>{":irc.test 332 ann #c :after a kill"});
  EXPECT_EQ(with(last, " 333 "),
            std::vector<std::string>{":irc.test 333 ann #c ghost " + std::to_string(t2 + 5)});
  EXPECT_TRUE(with(fresh.upto_pong(), "TOPIC").empty());
}

// A link's SJOIN with another creation time than ours met a channel made
// again on one side (after a split, or a join read late): the topic of each
// side went only to its own servers, so the link is sent ours. A line of
// the same making gets none.
TEST(LinkTopics, AnSjoinOfAnotherMakingOfTheChannelGetsOurTopicBack) {
  TopicServer s;
  ASSERT_TRUE(s.start()) << s.server.stderr_text();
  kt::Client ann;
  ASSERT_TRUE(ann.connect(s.port) && ann.register_user("ann"));
  ann.upto_pong("JOIN #c");
  ann.upto_pong("TOPIC #c :kept");
  auto told = with(ann.upto_pong("TOPIC #c"), " 333 ");
  ASSERT_EQ(told.size(), 1u);
  std::string time = told[0].substr(told[0].rfind(' ') + 1);
  long now = static_cast<long>(::time(nullptr));
  kt::Peer fresh;
  ASSERT_TRUE(fresh.hello(s.port, "new.test", "in-new", true,
                          {"NICK rem 1 " + std::to_string(now) + " + r remote.example new.test :R",
                           "NICK rex 1 " + std::to_string(now) + " + r remote.example new.test :R"},
                          kWithTopics));
  ASSERT_FALSE(fresh.read_burst().empty());
  wait_bursts_done(ann);
  fresh.drain(100);

  const std::string ours = ":irc.test TOPICTS #c " + time + " ann :kept";
  struct Case {
    std::string line;
    bool answered;
  } cases[] = {
      // Younger: made again on their side, which takes our making.
      {":new.test SJOIN " + std::to_string(now + 1000) + " #c + :rem", true},
      // Older: ours was made again; the merged channel orders both keys.
      {":new.test SJOIN 1 #c + :rex", true},
      // The same making (ours is now the older one): nothing.
      {":new.test SJOIN 1 #c + :rem", false},
  };
  for (auto &c : cases) {
    ASSERT_TRUE(fresh.send(c.line));
    auto got = with(fresh.upto_pong(), " TOPICTS ");
    EXPECT_EQ(got, c.answered ? std::vector<std::string>{ours} : std::vector<std::string>{})
        << c.line;
  }
  // The meetings changed nothing of the topic here.
  EXPECT_EQ(with(ann.upto_pong("TOPIC #c"), " 332 "),
            std::vector<std::string>{":irc.test 332 ann #c :kept"});
}

// TOPIC #c as the server of c shows it: "<text>|<setter> <time>", "" for none.
std::string topic_of(kt::Client &c, const std::string &chan) {
  std::string text, by;
  for (auto &l : c.upto_pong("TOPIC " + chan)) {
    if (l.find(" 332 ") != std::string::npos) text = l.substr(l.find(" :", l.find(chan)) + 2);
    if (l.find(" 333 ") != std::string::npos) by = l.substr(l.find(chan) + chan.size() + 1);
  }
  return text.empty() && by.empty() ? "" : text + "|" + by;
}

template <typename F> bool eventually(F cond) {
  for (int i = 0; i < 50; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST(NetworkTopics, CrossingChangesAndATopicSetDuringASplitEndAlike) {
  kt::Network net(kt::Network::chain(2));
  ASSERT_TRUE(net.start());
  auto ann = net.user(0, "ann");
  auto bob = net.user(1, "bob");
  auto op = net.oper(0, "boss");
  ann->upto_pong("JOIN #c");
  bob->upto_pong("JOIN #c");
  ASSERT_TRUE(ann->expect(":bob!"));

  // Changes that cross on the link, most of them in the same second: each
  // side sends a run of them at once.
  for (int round = 0; round < 4; round++) {
    std::string a_run, b_run;
    for (int i = 0; i < 20; i++) {
      a_run += "TOPIC #c :ann's " + std::to_string(round) + "." + std::to_string(i) + "\r\n";
      b_run += "TOPIC #c :bob's " + std::to_string(round) + "." + std::to_string(i) + "\r\n";
    }
    ann->send_raw(a_run);
    bob->send_raw(b_run);
    ann->upto_pong();
    bob->upto_pong();
    std::string a, b;
    EXPECT_TRUE(eventually([&] {
      a = topic_of(*ann, "#c");
      b = topic_of(*bob, "#c");
      return !a.empty() && a == b;
    })) << "round " << round << ": " << a << " / " << b;
  }

  // Split; b.test makes #c again without a topic, a.test keeps it and
  // sets a new one.
  op->send("SQUIT b.test :split");
  ASSERT_TRUE(net.wait_servers(0, 1));
  ASSERT_TRUE(net.wait_servers(1, 1));
  bob->upto_pong("PART #c");
  bob->upto_pong("JOIN #c");
  EXPECT_EQ(topic_of(*bob, "#c"), "");
  ann->upto_pong("TOPIC #c :set while split");
  std::string kept = topic_of(*ann, "#c");
  ASSERT_EQ(kept.substr(0, kept.find('|')), "set while split");

  op->send("CONNECT b.test");
  ASSERT_TRUE(net.wait_linked());
  EXPECT_TRUE(bob->expect(" TOPIC #c :set while split"));
  EXPECT_TRUE(eventually([&] { return topic_of(*bob, "#c") == kept; })) << topic_of(*bob, "#c");
  EXPECT_EQ(topic_of(*ann, "#c"), kept);
}

} // namespace
