// PRIVMSG and NOTICE: targets, channel rules, wall messages, operator and
// mask forms, target limits, idle time, and lines from server links.
#include "world/world.h"

#include "commands/commands.h"
#include "commands/message.h"

namespace {

using namespace fixture;

class MessageTest : public fixture::World {};

TEST_F(MessageTest, UsersAndChannelsGetTheLineOnceEach) {
  Client *ann = user("ann"), *bob = user("bob"), *cat = user("cat");
  join("#room", ann);
  join("#room", bob);
  clear();
  // a,b,a: the repetition is dropped silently; "BOB" and "bob" are
  // different strings for the same user and both are delivered.
  run(m_privmsg, ann, "bob,cat,bob,BOB :hello there");
  auto b = sent(bob);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], ":ann!u@h.example PRIVMSG bob :hello there");
  EXPECT_EQ(b[1], ":ann!u@h.example PRIVMSG BOB :hello there");
  EXPECT_EQ(sent(cat), std::vector<std::string>{":ann!u@h.example PRIVMSG cat :hello there"});
  EXPECT_TRUE(sent(ann).empty());

  // A channel line reaches the other members, not the sender.
  run(m_notice, ann, "#ROOM :hi all");
  EXPECT_EQ(sent(bob), std::vector<std::string>{":ann!u@h.example NOTICE #ROOM :hi all"});
  EXPECT_TRUE(sent(ann).empty());
  EXPECT_TRUE(sent(cat).empty());
}

TEST_F(MessageTest, ArgumentErrors) {
  Client *ann = user("ann");
  Client *anon = local("", STAT_UNKNOWN);
  struct Case {
    Client *who;
    const char *args;
    const char *reply; // empty: nothing at all
  } cases[] = {
      {ann, "", ":irc.test 411 ann :No recipient given (PRIVMSG)"},
      {ann, "bob", ":irc.test 412 ann :No text to send"},
      {ann, "bob :", ":irc.test 412 ann :No text to send"},
      {ann, "nobody :x", ":irc.test 401 ann nobody :No such nick/channel"},
      {ann, "#nochan :x", ":irc.test 401 ann #nochan :No such nick/channel"},
      {ann, ", :x", ""}, // an empty list is no error
      {anon, "ann :x", ":irc.test 451 * :You have not registered"},
  };
  for (auto &c : cases) {
    run(m_privmsg, c.who, c.args);
    auto lines = sent(c.who);
    if (!*c.reply)
      EXPECT_TRUE(lines.empty()) << c.args;
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.reply}) << c.args;
  }
  EXPECT_TRUE(sent(ann).empty());
}

TEST_F(MessageTest, TooManyRecipientsDeliversNothing) {
  Client *ann = user("ann");
  std::vector<Client *> others;
  for (const char *n : {"b1", "b2", "b3", "b4", "b5"}) others.push_back(user(n));
  ASSERT_EQ(vars_int(V_MAX_TARGETS), 4);
  run(m_privmsg, ann, "b1,b2,b3,b4,b5 :spam");
  EXPECT_EQ(sent(ann), std::vector<std::string>{":irc.test NOTICE ann :Too many recipients"});
  for (Client *o : others) EXPECT_TRUE(sent(o).empty());
  // Four are fine; a remote source is not limited at all.
  run(m_privmsg, ann, "b1,b2,b3,b4 :ok");
  for (int i = 0; i < 4; i++) EXPECT_EQ(sent(others[i]).size(), 1u);
  Client *hub = link("hub.test");
  Client *rem = remote("rem", hub);
  run(m_privmsg, hub, rem, "b1,b2,b3,b4,b5 :from afar");
  for (Client *o : others) EXPECT_EQ(sent(o), std::vector<std::string>{":rem!r@remote.example PRIVMSG " + std::string(o->c_name) + " :from afar"});
}

// Who may speak in a moderated or no-external-messages channel.
TEST_F(MessageTest, ModeratedAndNoExternalChannels) {
  Client *op = user("op"), *voice = user("voice"), *plain = user("plain"),
         *outsider = user("outsider"), *watch = user("watch");
  struct Case {
    uint32_t modes;
    Client *who;
    bool delivered;
  } cases[] = {
      {CHMODE_n, outsider, false}, {CHMODE_n, plain, true},   {CHMODE_m, plain, false},
      {CHMODE_m, voice, true},     {CHMODE_m, op, true},      {CHMODE_m, outsider, false},
      {0, outsider, true},         {CHMODE_m | CHMODE_n, voice, true},
  };
  Channel *ch = join("#c", op, CHFL_OP);
  join("#c", voice, CHFL_VOICE);
  join("#c", plain);
  join("#c", watch);
  clear();
  for (auto &c : cases) {
    ch->ch_modes = c.modes;
    for (bool notice : {false, true}) {
      clear();
      run(notice ? m_notice : m_privmsg, c.who, "#c :words");
      auto heard = sent(watch);
      auto back = sent(c.who);
      std::string what = std::string(c.who->c_name) + (notice ? " NOTICE" : " PRIVMSG") +
                         " modes " + std::to_string(c.modes);
      EXPECT_EQ(heard.size(), c.delivered ? 1u : 0u) << what;
      if (c.delivered || notice)
        EXPECT_TRUE(back.empty()) << what;
      else
        EXPECT_EQ(back, std::vector<std::string>{":irc.test 404 " + std::string(c.who->c_name) +
                                                 " #c :Cannot send to channel"})
            << what;
    }
  }
}

TEST_F(MessageTest, WallMessagesToOperatorsAndVoicedMembers) {
  Client *op = user("op"), *voice = user("voice"), *plain = user("plain"),
         *outsider = user("outsider");
  join("#c", op, CHFL_OP);
  join("#c", voice, CHFL_VOICE);
  join("#c", plain);
  clear();

  run(m_privmsg, voice, "@#c :to ops");
  EXPECT_EQ(sent(op), std::vector<std::string>{":voice!u@h.example PRIVMSG @#c :to ops"});
  EXPECT_TRUE(sent(plain).empty());
  EXPECT_TRUE(sent(voice).empty());

  // Any '+' includes the voiced members; the target is rewritten.
  run(m_notice, op, "@+@#c :to ops and voices");
  EXPECT_EQ(sent(voice), std::vector<std::string>{":op!u@h.example NOTICE +#c :to ops and voices"});
  EXPECT_TRUE(sent(plain).empty());
  EXPECT_TRUE(sent(op).empty());

  struct Case {
    Client *who;
    const char *args;
    const char *reply;
  } refusals[] = {
      {plain, "@#c :x", "482 plain #c :You're not channel operator"},
      {outsider, "+#c :x", "442 outsider #c :You're not on that channel"},
      {op, "@#nosuch :x", "401 op #nosuch :No such nick/channel"},
  };
  for (auto &r : refusals) {
    run(m_privmsg, r.who, r.args);
    EXPECT_EQ(sent(r.who), std::vector<std::string>{std::string(":irc.test ") + r.reply});
  }
  EXPECT_TRUE(sent(op).empty() && sent(voice).empty() && sent(plain).empty());

  // A target of bare prefixes ends the whole line after the 411.
  run(m_privmsg, op, "plain,@+,voice :x");
  EXPECT_EQ(sent(plain).size(), 1u);
  EXPECT_TRUE(sent(voice).empty());
  EXPECT_EQ(sent(op), std::vector<std::string>{":irc.test 411 op :No recipient given (PRIVMSG)"});
}

TEST_F(MessageTest, LocalOperatorsOfAServer) {
  Client *o1 = user("o1"), *o2 = user("o2"), *ann = user("ann");
  oper(o1);
  oper(o2, UMODE_O);
  Client *hub = link("hub.test");
  clear();

  run(m_privmsg, o1, "opers@irc.test :meeting");
  EXPECT_EQ(sent(o1), std::vector<std::string>{":o1!u@h.example PRIVMSG o1 :** TO LOCAL OPERS ** meeting"});
  EXPECT_EQ(sent(o2), std::vector<std::string>{":o1!u@h.example PRIVMSG o2 :** TO LOCAL OPERS ** meeting"});
  EXPECT_TRUE(sent(ann).empty());

  // Not an operator, or another name before the '@': 401 with the part
  // before it.
  run(m_privmsg, ann, "OPERS@irc.test :x");
  EXPECT_EQ(sent(ann), std::vector<std::string>{":irc.test 401 ann OPERS :No such nick/channel"});
  run(m_privmsg, o1, "bob@irc.test :x");
  EXPECT_EQ(sent(o1), std::vector<std::string>{":irc.test 401 o1 bob :No such nick/channel"});
  EXPECT_TRUE(sent(o2).empty());

  // Another server: the whole target is passed on to it.
  run(m_privmsg, ann, "OPERS@hub.test :hello hub");
  EXPECT_EQ(sent(hub), std::vector<std::string>{":ann PRIVMSG OPERS@hub.test :hello hub"});
  EXPECT_TRUE(sent(ann).empty());
  run(m_privmsg, ann, "OPERS@nowhere.test :x");
  EXPECT_EQ(sent(ann), std::vector<std::string>{":irc.test 401 ann OPERS@nowhere.test :No such nick/channel"});
}

TEST_F(MessageTest, ServerAndHostMasks) {
  Client *o = user("o"), *ann = user("ann", "a", "box.example.net"),
         *bob = user("bob", "b", "box.example.org");
  oper(o);
  Client *hub = link("hub.test");
  Client *peer = link("peer.test");
  clear();

  run(m_privmsg, o, "$*.test :old form");
  EXPECT_EQ(sent(o), std::vector<std::string>{":irc.test NOTICE o :Please use $$*.test now."});
  EXPECT_TRUE(sent(ann).empty() && sent(hub).empty());

  run(m_notice, o, "$$*.test :to all");
  EXPECT_EQ(sent(ann), std::vector<std::string>{":o!u@h.example NOTICE $$*.test :to all"});
  EXPECT_EQ(sent(bob).size(), 1u);
  EXPECT_EQ(sent(o).size(), 1u); // the sender is a user there too
  EXPECT_EQ(sent(hub), std::vector<std::string>{":o NOTICE $$*.test :to all"});
  EXPECT_EQ(sent(peer).size(), 1u);

  run(m_privmsg, o, "$#*.net :host mask");
  EXPECT_EQ(sent(ann).size(), 1u);
  EXPECT_TRUE(sent(bob).empty());
  EXPECT_EQ(sent(hub).size(), 1u);
  EXPECT_EQ(sent(peer).size(), 1u);

  struct Case {
    Client *who;
    const char *target;
    const char *reply;
  } refusals[] = {
      {o, "$$*.*", "414 o $$*.* :Wildcard in toplevel Domain"},
      {o, "$$net", "413 o $$net :No toplevel domain specified"},
      {o, "$#*.t?", "414 o $#*.t? :Wildcard in toplevel Domain"},
      {ann, "$$*.test", "401 ann $$*.test :No such nick/channel"},
      {o, "#*.net", "401 o #*.net :No such nick/channel"}, // local users: '$' forms only
  };
  for (auto &r : refusals) {
    run(m_privmsg, r.who, std::string(r.target) + " :x");
    EXPECT_EQ(sent(r.who), std::vector<std::string>{std::string(":irc.test ") + r.reply}) << r.target;
  }
  EXPECT_TRUE(sent(ann).empty() && sent(bob).empty() && sent(hub).empty());

  // A remote operator's older forms are taken as they are and passed on to
  // every link but the one they came from.
  Client *ro = remote("ro", hub);
  oper(ro);
  run(m_privmsg, hub, ro, "#*.org :old host form");
  EXPECT_EQ(sent(bob), std::vector<std::string>{":ro!r@remote.example PRIVMSG #*.org :old host form"});
  EXPECT_TRUE(sent(ann).empty() && sent(hub).empty());
  EXPECT_EQ(sent(peer), std::vector<std::string>{":ro PRIVMSG #*.org :old host form"});
}

TEST_F(MessageTest, IdleTimeFollowsPrivateMessagesToOthers) {
  Client *ann = user("ann"), *bob = user("bob");
  join("#alone", ann);
  join("#both", ann);
  join("#both", bob);
  const int32_t before = ann->c_lastmsg;
  Now += 30;
  struct Case {
    Handler h;
    const char *args;
    bool refreshed;
  } cases[] = {
      {m_privmsg, "ann :me", false},       {m_privmsg, "#alone :me", false},
      {m_notice, "bob :note", false},      {m_privmsg, "nobody :x", false},
      {m_privmsg, "bob :talk", true},      {m_privmsg, "#both :talk", true},
  };
  for (auto &c : cases) {
    ann->c_lastmsg = before;
    run(c.h, ann, c.args);
    EXPECT_EQ(ann->c_lastmsg, c.refreshed ? static_cast<int32_t>(Now) : before) << c.args;
  }
}

TEST_F(MessageTest, LinesFromServerLinks) {
  Client *ann = user("ann"), *bob = user("bob");
  Client *hub = link("hub.test"), *peer = link("peer.test");
  Client *rem = remote("rem", hub), *far = remote("far", peer);
  join("#c", ann);
  join("#c", rem);
  join("#c", far);
  clear();

  // PRIVMSG whose source is a server is ignored; NOTICE is delivered with
  // the server as source.
  run(m_privmsg, hub, hub, "ann :from a server");
  EXPECT_TRUE(sent(ann).empty());
  run(m_notice, hub, hub, "ann :server notice");
  EXPECT_EQ(sent(ann), std::vector<std::string>{":hub.test NOTICE ann :server notice"});
  run(m_notice, hub, hub, "@#c :x");
  EXPECT_TRUE(sent(ann).empty());

  // A remote member's channel line goes to local members and the other
  // links behind which members sit, never back where it came from.
  run(m_privmsg, hub, rem, "#c :relay me");
  EXPECT_EQ(sent(ann), std::vector<std::string>{":rem!r@remote.example PRIVMSG #c :relay me"});
  EXPECT_EQ(sent(peer), std::vector<std::string>{":rem PRIVMSG #c :relay me"});
  EXPECT_TRUE(sent(hub).empty());
  EXPECT_TRUE(sent(bob).empty());

  // A local user's line to a remote user goes to that user's link.
  run(m_privmsg, bob, "far :psst");
  EXPECT_EQ(sent(peer), std::vector<std::string>{":bob PRIVMSG far :psst"});
}

} // namespace
