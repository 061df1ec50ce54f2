// Channels on a running server: real clients join, talk, take and give
// operator status, ban, kick, set the topic and use +i, +k, +l, +m, +n.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

class ChannelsIT : public ::testing::Test {
protected:
  kt::Server server;
  int port = 0;
  kt::Client ann, bob, cat;

  void SetUp() override {
    port = kt::free_port();
    // No flood holds and no registration throttle: the tests send many
    // lines from several clients of one network.
    std::string extra = "CLASS users {\n  pingfreq 120;\n  maxclients 1000;\n  maxsendq 100000;\n"
                        "  floodnum 0;\n};\nSET {\n  IPADDR_CLIENT_RATE_NUM 100;\n};\n";
    ASSERT_TRUE(server.start(kt::basic_conf(port, extra), port)) << server.stderr_text();
    ASSERT_TRUE(ann.connect(port, "127.0.0.1"));
    ASSERT_TRUE(bob.connect(port, "127.0.0.2"));
    ASSERT_TRUE(cat.connect(port, "127.0.0.3"));
    ASSERT_TRUE(ann.register_user("ann"));
    ASSERT_TRUE(bob.register_user("bob"));
    ASSERT_TRUE(cat.register_user("cat"));
    join(ann, "#room");
    ASSERT_TRUE(ann.expect(" 353 ann = #room :@ann"));
    ASSERT_TRUE(ann.expect(" 366 ann #room :End of /NAMES list."));
    join(bob, "#room");
    ASSERT_TRUE(bob.expect(" 353 bob = #room :bob @ann"));
    ASSERT_TRUE(ann.expect("bob!~user@127.0.0.2 JOIN :#room"));
  }

  // Everything the server sent up to now has arrived once the PONG is read.
  static void sync(kt::Client &c) {
    ASSERT_TRUE(c.send("PING :sync"));
    ASSERT_TRUE(c.expect("PONG")) << "no answer to PING";
  }
  static void join(kt::Client &c, const std::string &chan) { ASSERT_TRUE(c.send("JOIN " + chan)); }

  // Sends a line and reports whether a line containing `text` came back
  // before the answer to a PING sent right after it (which is read too).
  static bool answers(kt::Client &c, const std::string &line, const std::string &text) {
    c.clear_seen();
    EXPECT_TRUE(c.send(line));
    EXPECT_TRUE(c.send("PING :barrier"));
    bool found = false;
    for (int i = 0; i < 200; i++) {
      auto l = c.next_line();
      if (!l) {
        ADD_FAILURE() << "no answer to PING after " << line;
        return false;
      }
      if (l->find("PONG") != std::string::npos && l->find(":barrier") != std::string::npos)
        return found;
      found |= l->find(text) != std::string::npos;
    }
    return found;
  }
};

TEST_F(ChannelsIT, TalkTopicPartAndFreshChannel) {
  ASSERT_TRUE(bob.send("PRIVMSG #room :hello there"));
  EXPECT_TRUE(ann.expect(":bob!~user@127.0.0.2 PRIVMSG #room :hello there"));
  ASSERT_TRUE(ann.send("TOPIC #room :the topic"));
  EXPECT_TRUE(bob.expect(":ann!~user@127.0.0.1 TOPIC #room :the topic"));
  join(cat, "#room");
  EXPECT_TRUE(cat.expect(" 332 cat #room :the topic"));
  EXPECT_TRUE(cat.expect(" 353 cat = #room :cat bob @ann"));

  for (auto *c : {&ann, &bob, &cat}) ASSERT_TRUE(c->send("PART #room"));
  EXPECT_TRUE(cat.expect(":cat!~user@127.0.0.3 PART #room"));
  sync(ann);
  sync(bob);
  // The channel went with its last member: a new one has no topic and a
  // new operator.
  join(cat, "#room");
  EXPECT_TRUE(cat.expect(" 353 cat = #room :@cat"));
  EXPECT_TRUE(answers(cat, "TOPIC #room", " 331 cat #room :No topic is set."));
}

TEST_F(ChannelsIT, WhoMaySetWhichMode) {
  struct Case {
    kt::Client *who;
    const char *line;
    const char *reply; // what the sender gets back
  } cases[] = {
      {&bob, "MODE #room +n", " 482 bob #room :You're not channel operator"},
      {&cat, "MODE #room +n", " 442 cat #room :You're not on that channel"},
      {&ann, "MODE #room +tn", "MODE #room +nt"},
      {&bob, "MODE #room +o bob", " 482 bob #room"},
      {&ann, "MODE #room +v bob", "MODE #room +v bob"},
      {&bob, "MODE #room +m", " 482 bob"}, // voice is no operator status
      {&ann, "MODE #room +o bob", "MODE #room +o bob"},
      {&bob, "MODE #room -o ann", "MODE #room -o ann"},
      {&ann, "MODE #room +o ann", " 482 ann"},
      {&bob, "MODE #room +l 0", " 461 bob MODE-l"},
      {&bob, "MODE #room +q", " 472 bob q :is unknown mode char to me"},
      {&cat, "MODE #room", " 324 cat #room +tn"},
  };
  for (const auto &t : cases) EXPECT_TRUE(answers(*t.who, t.line, t.reply)) << t.line;
}

TEST_F(ChannelsIT, ModeratedAndNoExternalMessages) {
  ASSERT_TRUE(answers(ann, "MODE #room +v bob", "+v bob"));
  join(cat, "#room");
  sync(cat);
  kt::Client eve;
  ASSERT_TRUE(eve.connect(port, "127.0.0.4"));
  ASSERT_TRUE(eve.register_user("eve"));
  struct Case {
    const char *modes;
    kt::Client *sender;
    bool delivered;
  } cases[] = {
      {"-n", &eve, true},  {"+n", &eve, false}, {"+n", &cat, true},
      {"+m", &cat, false}, {"+m", &bob, true},  {"+m", &ann, true},
      {"-n", &eve, false}, // moderation holds back outsiders as well
  };
  for (const auto &t : cases) {
    ASSERT_TRUE(ann.send(std::string("MODE #room ") + t.modes));
    sync(ann);
    std::string text = std::string("probe ") + t.modes;
    bool refused = answers(*t.sender, "PRIVMSG #room :" + text, " 404 ");
    EXPECT_EQ(!refused, t.delivered) << t.modes;
    kt::Client &watcher = t.sender == &cat ? bob : cat;
    sync(watcher);
    bool seen = false;
    for (const auto &l : watcher.seen()) seen |= l.find(text) != std::string::npos;
    EXPECT_EQ(seen, t.delivered) << t.modes;
    watcher.clear_seen();
  }
}

TEST_F(ChannelsIT, WhichBansKeepWhomOut) {
  struct Case {
    const char *mask;
    bool bob_out, cat_out;
  } cases[] = {
      {"bob", true, false},
      {"*!*@127.0.0.2", true, false},
      {"*!*@127.0.0.0/8", true, true},
      {"*!*@127.0.0.*", true, true},
      {"*!~user@*", true, true},
      {"*!*@127.0.0.3", false, true},
      {"*!*@10.0.0.0/8", false, false},
      {"cat!*@127.0.0.2", false, false},
  };
  ASSERT_TRUE(bob.send("PART #room"));
  sync(bob);
  for (const auto &t : cases) {
    ASSERT_TRUE(answers(ann, std::string("MODE #room +b ") + t.mask, "MODE #room +b")) << t.mask;
    EXPECT_EQ(answers(bob, "JOIN #room", " 474 bob #room :Cannot join channel (+b)"), t.bob_out)
        << t.mask;
    EXPECT_EQ(answers(cat, "JOIN #room", " 474 cat #room :Cannot join channel (+b)"), t.cat_out)
        << t.mask;
    ASSERT_TRUE(bob.send("PART #room"));
    ASSERT_TRUE(cat.send("PART #room"));
    ASSERT_TRUE(answers(ann, "MODE #room -b " + std::string(t.mask), "MODE #room -b")) << t.mask;
    sync(bob);
    sync(cat);
  }
  // The ban list as it is stored.
  ASSERT_TRUE(answers(ann, "MODE #room +b *@evil.example", "+b *!*@evil.example"));
  EXPECT_TRUE(answers(bob, "MODE #room +b", " 367 bob #room *!*@evil.example ann!~user@127.0.0.1"));
  ASSERT_GE(bob.seen().size(), 3u);
  EXPECT_NE(bob.seen()[bob.seen().size() - 2].find(" 368 bob #room :End of Channel Ban List"),
            std::string::npos);
}

TEST_F(ChannelsIT, KickInviteKeyAndLimit) {
  ASSERT_TRUE(bob.send("KICK #room ann"));
  EXPECT_TRUE(bob.expect(" 482 bob #room :You're not channel operator"));
  ASSERT_TRUE(ann.send("KICK #room bob :out you go"));
  EXPECT_TRUE(bob.expect(":ann!~user@127.0.0.1 KICK #room bob :out you go"));
  EXPECT_TRUE(ann.expect("KICK #room bob :out you go"));
  EXPECT_TRUE(answers(bob, "PART #room", " 442 bob #room :You're not on that channel"));

  // +i: refused until invited; the invitation is used up by the join.
  ASSERT_TRUE(answers(ann, "MODE #room +i", "MODE #room +i"));
  EXPECT_TRUE(answers(bob, "JOIN #room", " 473 bob #room :Cannot join channel (+i)"));
  EXPECT_TRUE(answers(ann, "INVITE bob #room", " 341 ann bob #room"));
  EXPECT_TRUE(bob.expect(":ann!~user@127.0.0.1 INVITE bob :#room"));
  EXPECT_TRUE(answers(bob, "JOIN #room", " 366 bob #room"));
  ASSERT_TRUE(ann.send("KICK #room bob"));
  EXPECT_TRUE(answers(bob, "JOIN #room", " 473 bob"));

  // +k: the key is needed (in any case), also by the invited.
  ASSERT_TRUE(answers(ann, "MODE #room -i+k Sesame", "MODE #room -i+k Sesame"));
  EXPECT_TRUE(answers(bob, "JOIN #room", " 475 bob #room :Cannot join channel (+k)"));
  EXPECT_TRUE(answers(bob, "JOIN #room wrong", " 475 bob"));
  EXPECT_TRUE(answers(bob, "JOIN #room SESAME", " 366 bob #room"));
  EXPECT_TRUE(answers(cat, "MODE #room", " 324 cat #room +k "));
  EXPECT_TRUE(answers(bob, "MODE #room", " 324 bob #room +k Sesame"));

  // +l: full at the limit.
  ASSERT_TRUE(answers(ann, "MODE #room -k+l Sesame 2", "MODE #room +l-k 2 Sesame"));
  EXPECT_TRUE(answers(cat, "JOIN #room", " 471 cat #room :Cannot join channel (+l)"));
  ASSERT_TRUE(answers(ann, "MODE #room -l", "MODE #room -l"));
  EXPECT_TRUE(answers(cat, "JOIN #room", " 366 cat #room"));
}

TEST_F(ChannelsIT, QuitLeavesEveryChannel) {
  join(ann, "#second");
  join(bob, "#second");
  sync(bob);
  ASSERT_TRUE(bob.send("QUIT :bye"));
  EXPECT_TRUE(ann.expect(":bob!~user@127.0.0.2 QUIT :"));
  sync(ann);
  join(cat, "#room,#second");
  EXPECT_TRUE(cat.expect(" 353 cat = #room :cat @ann"));
  EXPECT_TRUE(cat.expect(" 353 cat = #second :cat @ann"));
}

} // namespace
