// Channels on a running server: real clients join, talk, take and give
// operator status, ban, kick, set the topic and use +i, +k, +l, +m, +n.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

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

  static std::vector<std::string> upto_pong(kt::Client &c, const std::string &line = "") {
    return c.upto_pong(line);
  }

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
  // Bob's JOIN must not overtake the KICK on its way in.
  EXPECT_TRUE(bob.expect(" KICK #room bob :ann"));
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
  sync(ann); // ann creates #second before bob comes in
  join(bob, "#second");
  sync(bob);
  ASSERT_TRUE(bob.send("QUIT :bye"));
  EXPECT_TRUE(ann.expect(":bob!~user@127.0.0.2 QUIT :"));
  sync(ann);
  join(cat, "#room,#second");
  EXPECT_TRUE(cat.expect(" 353 cat = #room :cat @ann"));
  EXPECT_TRUE(cat.expect(" 353 cat = #second :cat @ann"));
}

// MODE and KICK naming a nick given up moments ago still reach its user.
TEST_F(ChannelsIT, ModeAndKickFollowARecentNickChange) {
  ASSERT_TRUE(bob.send("NICK bobby"));
  EXPECT_TRUE(ann.expect(":bob!~user@127.0.0.2 NICK :bobby"));
  EXPECT_TRUE(answers(ann, "MODE #room +v bob", ":ann!~user@127.0.0.1 MODE #room +v bobby"));
  EXPECT_TRUE(answers(ann, "KICK #room bob :old name", "KICK #room bobby :old name"));
  EXPECT_TRUE(bob.expect("KICK #room bobby :old name"));
  EXPECT_TRUE(answers(cat, "WHOWAS bob", " 314 cat bob ~user 127.0.0.2 * :Real Name"));
  // Somebody who was never here is not chased.
  EXPECT_FALSE(answers(ann, "KICK #room nobody", "KICK #room"));
}

// JOIN 0 leaves every channel; a channel goes with its last member however
// it leaves (JOIN 0, KICK of oneself, PART), and the same name later makes a
// fresh channel.
TEST_F(ChannelsIT, JoinZeroAndChannelsEndWithTheirLastMember) {
  ASSERT_TRUE(answers(ann, "JOIN #solo", " 366 ann #solo"));
  ASSERT_TRUE(answers(ann, "MODE #solo +ntk-t key", "MODE #solo +nk key"));
  ASSERT_TRUE(answers(ann, "TOPIC #solo :old topic", "TOPIC #solo :old topic"));
  ASSERT_TRUE(answers(ann, "MODE #solo +b *!*@old.example", "+b *!*@old.example"));

  // Everything before the last ",0" is dropped: ann leaves #room and
  // #solo, then joins #after; bob sees ann leave #room.
  auto back = upto_pong(ann, "JOIN #x,#y,0,#after");
  auto has = [&](const std::string &t) {
    return std::any_of(back.begin(), back.end(),
                       [&](const std::string &l) { return l.find(t) != std::string::npos; });
  };
  EXPECT_TRUE(has(":ann!~user@127.0.0.1 PART #room"));
  EXPECT_TRUE(has(":ann!~user@127.0.0.1 PART #solo"));
  EXPECT_TRUE(has(" 353 ann = #after :@ann"));
  EXPECT_FALSE(has("JOIN :#x"));
  EXPECT_FALSE(has("JOIN :#y"));
  EXPECT_TRUE(bob.expect(":ann!~user@127.0.0.1 PART #room"));

  // #solo is gone: LIST names nothing and NAMES knows no such channel.
  sync(cat);
  auto list = upto_pong(cat, "LIST #solo,#room");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_NE(list[1].find(" 322 cat #room 1 :"), std::string::npos) << list[1];
  EXPECT_TRUE(answers(cat, "NAMES #solo", " 403 cat #solo :No such channel"));
  // A new #solo: no key, topic, ban or mode, and cat is its operator.
  EXPECT_TRUE(answers(cat, "JOIN #solo", " 353 cat = #solo :@cat"));
  EXPECT_TRUE(answers(cat, "TOPIC #solo", " 331 cat #solo :No topic is set."));
  EXPECT_TRUE(answers(cat, "MODE #solo", " 324 cat #solo + "));
  back = upto_pong(cat, "MODE #solo +b");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find(" 368 cat #solo "), std::string::npos);

  // The last member kicking itself ends the channel too; so does "00".
  ASSERT_TRUE(answers(cat, "KICK #solo cat :bye", "KICK #solo cat :bye"));
  EXPECT_TRUE(answers(bob, "NAMES #solo", " 403 bob #solo"));
  ASSERT_TRUE(answers(bob, "JOIN 00", "PART #room"));
  EXPECT_TRUE(answers(cat, "NAMES #room", " 403 cat #room"));
  EXPECT_TRUE(answers(bob, "JOIN 01", " 403 bob 01 :No such channel"));
}

// A MODE change too long for one line is announced in several lines, each
// cut after a whole mode: every member sees the same changes, none of them
// shortened, and the ban list holds exactly what was announced. The cases
// put the end of the line just below, at and just past the longest line.
TEST_F(ChannelsIT, LongModeEchoesAreSplitAtWholeModes) {
  // ":ann!~user@127.0.0.1 MODE <200> +bbbb " is 233 characters; four masks
  // of 68, 68, 68 and L characters make a line of 440 + L.
  std::string chan = "#" + std::string(199, 'c');
  ASSERT_TRUE(answers(ann, "JOIN " + chan, " 366 ann " + chan));
  ASSERT_TRUE(answers(bob, "JOIN " + chan, " 366 bob " + chan));
  // nick (9) ! user (10) @ host: the longest parts a ban mask keeps.
  auto mask = [](char letter, size_t len) {
    return std::string(9, letter) + "!" + std::string(10, letter) + "@" +
           std::string(len - 21, letter);
  };
  for (size_t last : {67u, 68u, 69u, 70u, 71u, 85u}) {
    SCOPED_TRACE("last mask of " + std::to_string(last) + " characters");
    std::vector<std::string> masks = {mask('a', 68), mask('b', 68), mask('c', 68),
                                      mask('d', last)};
    std::string line = "MODE " + chan + " +bbbb";
    for (auto &m : masks) line += " " + m;
    auto from_ann = upto_pong(ann, line);
    auto seen_by_bob = upto_pong(bob);
    // Only the MODE lines; both members saw the same ones.
    auto modes_only = [&](std::vector<std::string> v) {
      v.erase(std::remove_if(v.begin(), v.end(),
                             [&](const std::string &l) {
                               return l.find(" MODE " + chan + " ") == std::string::npos;
                             }),
              v.end());
      return v;
    };
    from_ann = modes_only(from_ann);
    seen_by_bob = modes_only(seen_by_bob);
    EXPECT_EQ(from_ann, seen_by_bob);
    EXPECT_EQ(from_ann.size(), 440 + last > 509 ? 2u : 1u);
    std::vector<std::string> announced;
    for (const auto &l : seen_by_bob) {
      EXPECT_LE(l.size(), 509u) << l;
      std::istringstream in(l);
      std::string prefix, cmd, name, modes, param;
      in >> prefix >> cmd >> name >> modes;
      size_t n = 0;
      while (in >> param) {
        announced.push_back(param);
        n++;
      }
      EXPECT_EQ(modes, "+" + std::string(n, 'b')) << l;
    }
    EXPECT_EQ(announced, masks);
    // The ban list is what was announced, newest first.
    std::vector<std::string> listed;
    for (const auto &l : upto_pong(bob, "MODE " + chan + " +b")) {
      std::istringstream in(l);
      std::string prefix, num, nick, name, m;
      in >> prefix >> num >> nick >> name >> m;
      if (num == "367") listed.push_back(m);
    }
    std::reverse(listed.begin(), listed.end());
    EXPECT_EQ(listed, masks);
    line = "MODE " + chan + " -bbbb";
    for (auto &m : masks) line += " " + m;
    upto_pong(ann, line);
    upto_pong(bob);
  }
}

} // namespace
