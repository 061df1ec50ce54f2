// TOPIC, NAMES and LIST: topic rules and announcements, limits, and the
// hiding of secret and private channels and invisible users.
#include "world/world.h"

#include "commands/commands.h"
#include "commands/topic.h"

namespace {

using namespace fixture;

class TopicTest : public fixture::World {};

TEST_F(TopicTest, SetQueryAndClear) {
  Client *op = user("op"), *bob = user("bob");
  Client *hub = link("hub.test");
  Client *rem = remote("rem", hub);
  Channel *ch = join("#Room", op, CHFL_OP);
  join("#Room", bob);
  join("#Room", rem);
  clear();

  run(m_topic, bob, "#room");
  EXPECT_EQ(sent(bob), Lines{":irc.test 331 bob #Room :No topic is set."});

  Now = 1700000123;
  run(m_topic, op, "#room :new topic");
  // Everybody local sees it, the setter included; the link gets it once.
  EXPECT_EQ(sent(op), Lines{":op!u@h.example TOPIC #Room :new topic"});
  EXPECT_EQ(sent(bob), Lines{":op!u@h.example TOPIC #Room :new topic"});
  EXPECT_EQ(sent(hub), Lines{":op TOPIC #Room :new topic"});
  run(m_topic, bob, "#ROOM");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 332 bob #Room :new topic",
                             ":irc.test 333 bob #Room op 1700000123"}));

  // An empty text clears the topic and is announced as it is.
  run(m_topic, op, "#Room :");
  EXPECT_EQ(sent(bob), Lines{":op!u@h.example TOPIC #Room :"});
  EXPECT_EQ(ch->ch_topic, nullptr);
  // The clear keeps its time and setter: they order it against a change
  // from another server that crosses it. In the second of the topic it
  // clears (an empty text orders lowest) it takes the next second.
  EXPECT_STREQ(ch->ch_topic_nick, "op");
  EXPECT_EQ(ch->ch_topic_time, 1700000124);
  run(m_topic, op, "#Room");
  EXPECT_EQ(sent(op), (Lines{":op!u@h.example TOPIC #Room :", ":irc.test 331 op #Room :No topic is set."}));

  // From a server link: not sent back to it.
  clear();
  run(m_topic, hub, rem, "#Room :remote topic");
  EXPECT_EQ(sent(bob), Lines{":rem!r@remote.example TOPIC #Room :remote topic"});
  EXPECT_TRUE(sent(hub).empty());
  EXPECT_STREQ(ch->ch_topic_nick, "rem");
}

TEST_F(TopicTest, WhoMaySetIt) {
  Client *op = user("op"), *voice = user("voice"), *plain = user("plain"),
         *outsider = user("outsider");
  Channel *ch = join("#c", op, CHFL_OP);
  join("#c", voice, CHFL_VOICE);
  join("#c", plain);
  struct Case {
    uint32_t modes;
    Client *who;
    const char *reply; // null: the topic is set
  } cases[] = {
      {CHMODE_t, voice, "482 voice #c :You're not channel operator"},
      {CHMODE_t, plain, "482 plain #c :You're not channel operator"},
      {CHMODE_t, op, nullptr},
      {0, plain, nullptr},
      {0, outsider, "442 outsider #c :You're not on that channel"},
  };
  for (auto &c : cases) {
    ch->ch_modes = c.modes;
    support_free(ch->ch_topic);
    ch->ch_topic = nullptr;
    clear();
    run(m_topic, c.who, "#c :by " + std::string(c.who->c_name));
    if (c.reply) {
      EXPECT_EQ(sent(c.who), Lines{std::string(":irc.test ") + c.reply});
      EXPECT_EQ(ch->ch_topic, nullptr);
    } else {
      EXPECT_STREQ(ch->ch_topic, ("by " + std::string(c.who->c_name)).c_str());
    }
  }
  // Reading needs membership too.
  run(m_topic, outsider, "#c");
  EXPECT_EQ(sent(outsider), Lines{":irc.test 442 outsider #c :You're not on that channel"});
  run(m_topic, outsider, "#nosuch");
  EXPECT_EQ(sent(outsider), Lines{":irc.test 442 outsider #nosuch :You're not on that channel"});
}

TEST_F(TopicTest, LimitsForLocalUsers) {
  Client *op = user("op");
  Client *hub = link("hub.test");
  Client *rem = remote("rem", hub);
  Channel *a = join("#a", op, CHFL_OP);
  join("#a", rem);
  clear();

  std::string eleven;
  for (int i = 0; i < 11; i++) eleven += (i ? ",#a" : "#a") + std::to_string(i);
  run(m_topic, op, eleven + " :x");
  EXPECT_EQ(sent(op), Lines{":irc.test NOTICE op :Too many recipients"});

  // Repeated names are handled once.
  run(m_topic, op, "#a,#a :once");
  EXPECT_EQ(sent(op).size(), 1u);

  const int max = vars_int(V_MAX_TOPIC_LENGTH);
  std::string longtopic(static_cast<size_t>(max) + 30, 'x');
  run(m_topic, op, "#a :" + longtopic);
  EXPECT_EQ(strlen(a->ch_topic), static_cast<size_t>(max));
  run(m_topic, hub, rem, "#a :" + longtopic);
  EXPECT_EQ(strlen(a->ch_topic), longtopic.size());

  // A topic from a link whose setter is no longer a member here (its PART
  // or KICK crossed the TOPIC) still applies, so both servers end alike;
  // reading still needs membership.
  remove_member(a, rem, nullptr);
  clear();
  run(m_topic, hub, rem, "#a :after the part");
  EXPECT_STREQ(a->ch_topic, "after the part");
  EXPECT_EQ(sent(op), Lines{":rem!r@remote.example TOPIC #a :after the part"});
  EXPECT_EQ(sent(hub), Lines{});
  run(m_topic, hub, rem, "#a");
  EXPECT_EQ(sent(hub), Lines{":irc.test 442 rem #a :You're not on that channel"});
  EXPECT_EQ(run(m_topic, op, "#a"), 3);
}

TEST_F(TopicTest, NamesArguments) {
  Client *ann = user("ann"), *bob = user("bob");
  Client *anon = local("", STAT_UNKNOWN);
  Client *hub = link("hub.test");
  join("#c", ann, CHFL_OP);
  join("#c", bob, CHFL_VOICE);
  run(m_names, ann, "#C");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 353 ann = #c :+bob @ann", ":irc.test 366 ann #C :End of /NAMES list."}));
  run(m_names, ann, "");
  EXPECT_EQ(sent(ann), Lines{":irc.test 461 ann NAMES :Not enough parameters"});
  run(m_names, ann, "#none");
  EXPECT_EQ(sent(ann), Lines{":irc.test 403 ann #none :No such channel"});
  run(m_names, anon, "#c");
  EXPECT_EQ(sent(anon), Lines{":irc.test 451 * :You have not registered"});
  run(m_names, hub, hub, "#c");
  EXPECT_TRUE(sent(hub).empty());
}

TEST_F(TopicTest, NamesHidesSecretChannelsAndInvisibleUsers) {
  Client *ann = user("ann"), *inv = user("inv"), *outsider = user("outsider");
  umode_set(inv, inv->c_umodes | UMODE_i);
  Channel *ch = join("#c", inv);
  run(m_names, outsider, "#c");
  EXPECT_EQ(sent(outsider), (Lines{":irc.test 353 outsider = #c :", ":irc.test 366 outsider #c :End of /NAMES list."}));
  join("#c", ann);
  run(m_names, outsider, "#c");
  EXPECT_EQ(sent(outsider)[0], ":irc.test 353 outsider = #c :ann");
  run(m_names, ann, "#c");
  EXPECT_EQ(sent(ann)[0], ":irc.test 353 ann = #c :ann inv");
  ch->ch_modes = CHMODE_s;
  run(m_names, outsider, "#c");
  EXPECT_EQ(sent(outsider), Lines{":irc.test 366 outsider #c :End of /NAMES list."});
  run(m_names, ann, "#c");
  EXPECT_EQ(sent(ann)[0], ":irc.test 353 ann @ #c :ann inv");
}

TEST_F(TopicTest, ListShowsWhatTheAskerMaySee) {
  Client *ann = user("ann"), *bob = user("bob");
  Channel *pub = join("#pub", ann);
  join("#pub", bob);
  join("#priv", ann, 0, CHMODE_p);
  join("#sec", ann, 0, CHMODE_s);
  pub->ch_topic = support_strdup("public talk");
  clear();

  // Without names: newest channel first; private shown as "*".
  run(m_list, bob, "");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 321 bob Channel :Users  Name",
                             ":irc.test 322 bob * 1 :[Topic hidden for non-member]",
                             ":irc.test 322 bob #pub 2 :public talk",
                             ":irc.test 323 bob :End of /LIST"}));
  run(m_list, ann, "");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 321 ann Channel :Users  Name",
                             ":irc.test 322 ann #sec 1 :[No topic set]",
                             ":irc.test 322 ann #priv 1 :[No topic set]",
                             ":irc.test 322 ann #pub 2 :public talk",
                             ":irc.test 323 ann :End of /LIST"}));
  // With names: hidden channels print nothing; names as given.
  run(m_list, bob, "#SEC,#priv,#PUB,#none");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 321 bob Channel :Users  Name",
                             ":irc.test 322 bob #PUB 2 :public talk",
                             ":irc.test 323 bob :End of /LIST"}));
}

// A channel with members behind three links: hub and east take topics with
// their keys (TOPICTS), old does not. No member sits behind quiet, which
// takes them too: its server knows the channel all the same.
class TopicKeyTest : public TopicTest {
protected:
  Client *op, *hub, *east, *old, *quiet, *rem, *far, *aged;
  Channel *ch;
  void SetUp() override {
    TopicTest::SetUp();
    op = user("op");
    hub = link("hub.test", 60, CAPAB_TOPICTS | CAPAB_ENCAP);
    east = link("east.test", 60, CAPAB_TOPICTS);
    old = link("old.test", 60, CAPAB_QS | CAPAB_CHW);
    quiet = link("quiet.test", 60, CAPAB_TOPICTS);
    rem = remote("rem", hub);
    far = remote("far", east);
    aged = remote("aged", old);
    ch = join("#c", op, CHFL_OP);
    join("#c", rem);
    join("#c", far);
    join("#c", aged);
    clear();
  }
  void stored(int32_t time, const char *setter, const char *text) {
    support_free(ch->ch_topic);
    support_free(ch->ch_topic_nick);
    ch->ch_topic = text ? support_strdup(text) : nullptr;
    ch->ch_topic_nick = setter ? support_strdup(setter) : nullptr;
    ch->ch_topic_time = time;
  }
  std::string key() const {
    return std::to_string(ch->ch_topic_time) + " " + (ch->ch_topic_nick ? ch->ch_topic_nick : "-") +
           " :" + (ch->ch_topic ? ch->ch_topic : "");
  }
};

TEST_F(TopicKeyTest, TopicsFromLinksApplyInTheOrderOfTheirKeys) {
  struct Case {
    int32_t time;
    const char *setter, *text; // stored; null setter: never set
    const char *line;          // TOPICTS arguments from rem on hub
    const char *after;         // the key then; null: unchanged, nothing sent
    bool shown;                // users and old see TOPIC
  } cases[] = {
      {0, nullptr, nullptr, "#c 1000 bob :first", "1000 bob :first", true},
      {1000, "bob", "a", "#C 999 zed :older", nullptr, false},
      {1000, "bob", "a", "#c 1001 aaa :newer", "1001 aaa :newer", true},
      {1000, "bob", "a", "#c 1000 alice :lower setter", nullptr, false},
      {1000, "bob", "a", "#c 1000 carol :higher setter", "1000 carol :higher setter", true},
      {1000, "bob", "a", "#c 1000 BOB :same setter, later", "1000 BOB :same setter, later", true},
      // The mapping makes '_' greater than '{' (whose upper case is '[').
      {1000, "{a", "a", "#c 1000 _a :mapped order", "1000 _a :mapped order", true},
      {1000, "bob", "a", "#c 1001 bob :", "1001 bob :", true}, // a clear
      // The same time and setter: the text decides, a clear lowest, so
      // two of one nick in one second end alike on both sides of a split.
      {1000, "bob", "a", "#c 1000 bob :b", "1000 bob :b", true},
      {1000, "bob", "b", "#c 1000 bob :a", nullptr, false},
      {1000, "bob", "ab", "#c 1000 bob :a", nullptr, false},
      {1000, "bob", "a", "#c 1000 bob :", nullptr, false},
      // A clear of a topic that is not set: only the key moves.
      {1000, "bob", nullptr, "#c 1000 carol :", "1000 carol :", false},
      {1000, "bob", nullptr, "#c 1000 alice :", nullptr, false},
      {1000, "bob", nullptr, "#c 1001 bob :back", "1001 bob :back", true},
      {1000, "bob", "a", "#c 1000 bob :a", nullptr, false}, // the same topic again
  };
  for (auto &c : cases) {
    stored(c.time, c.setter, c.text);
    std::string before = key();
    run(m_topicts, hub, rem, c.line);
    EXPECT_EQ(key(), c.after ? c.after : before) << c.line;
    std::string text = c.after ? key().substr(key().find(" :") + 2) : "";
    if (c.after) {
      EXPECT_EQ(ch->ch_topic == nullptr, text.empty()) << c.line;
    }
    EXPECT_EQ(sent(op), c.shown ? Lines{":rem!r@remote.example TOPIC #c :" + text} : Lines{})
        << c.line;
    EXPECT_EQ(sent(old), c.shown ? Lines{":rem TOPIC #c :" + text} : Lines{}) << c.line;
    EXPECT_EQ(sent(east), c.after ? Lines{":rem TOPICTS #c " + key()} : Lines{}) << c.line;
    EXPECT_EQ(sent(quiet), c.after ? Lines{":rem TOPICTS #c " + key()} : Lines{}) << c.line;
    EXPECT_EQ(sent(hub), Lines{}) << c.line;
  }
}

// A bursting link's lines are read late: its server may have lost the
// channel since and taken the topic we sent it meanwhile. Whenever such a
// line does not leave that link with our key, it is sent our key again.
TEST_F(TopicKeyTest, ABurstingLinkIsSentOurKeyWhenItsLineMayHaveCrossedIt) {
  hub->c_flags = (hub->c_flags | FLAGS_BURST) & ~FLAGS_EOB;
  struct Case {
    int32_t time;
    const char *setter, *text; // stored; null setter: never set
    const char *line;          // TOPICTS arguments from rem on hub
    const char *back;          // the line hub then gets; null: none
  } cases[] = {
      // Ours wins: the link may be holding the lower one.
      {1000, "b246", "858", "#c 1000 b245 :99", ":irc.test TOPICTS #c 1000 b246 :858"},
      {1000, "bob", nullptr, "#c 999 zed :older", ":irc.test TOPICTS #c 1000 bob :"},
      // Theirs wins over a topic we had, and so sent it: it goes back.
      {1000, "b245", "99", "#c 1000 b246 :858", ":irc.test TOPICTS #c 1000 b246 :858"},
      {1000, "bob", "a", "#c 1001 aaa :newer", ":irc.test TOPICTS #c 1001 aaa :newer"},
      // Nothing had been set here, or the same key: nothing crossed.
      {0, nullptr, nullptr, "#c 1000 bob :first", nullptr},
      {1000, "bob", "a", "#c 1000 bob :a", nullptr},
  };
  for (auto &c : cases) {
    stored(c.time, c.setter, c.text);
    run(m_topicts, hub, rem, c.line);
    EXPECT_EQ(sent(hub), c.back ? Lines{c.back} : Lines{}) << c.line;
    clear();
  }
  // Once the burst is over, lines are read as they come: no answers.
  hub->c_flags |= FLAGS_EOB;
  stored(1000, "b246", "858");
  run(m_topicts, hub, rem, "#c 1000 b245 :99");
  EXPECT_EQ(sent(hub), Lines{});
}

TEST_F(TopicKeyTest, MalformedOrMisplacedLinesChangeNothing) {
  stored(1000, "bob", "kept");
  Client *stranger = user("stranger");
  join("#c", stranger);
  join("&here", op);
  std::string setter65(65, 's');
  const char *lines[] = {
      "#c 2000 bob",             // no text
      "#c 2000",
      "#c",
      "#c 0 bob :zero time",
      "#c -5 bob :negative",
      "#c +5 bob :signed",
      "#c 12x bob :not a number",
      "#c 2147483648 bob :too large",
      "#c 99999999999999999999 bob :far too large",
      "#c 2000 a,b :comma in the setter",
      "#c 2000 a\x01 :control byte in the setter",
      "#nosuch 2000 bob :unknown channel",
      "&here 2000 bob :local channel",
  };
  for (const char *l : lines) {
    run(m_topicts, hub, rem, l);
    EXPECT_EQ(key(), "1000 bob :kept") << l;
    for (Client *c : {op, stranger, hub, east, old}) EXPECT_EQ(sent(c), Lines{}) << l;
  }
  run(m_topicts, hub, rem, "#c 2000 " + setter65 + " :long setter");
  EXPECT_EQ(key(), "1000 bob :kept");
  // A setter of a server name's length is fine.
  run(m_topicts, hub, rem, "#c 2000 " + setter65.substr(1) + " :server setter");
  EXPECT_EQ(key(), "2000 " + setter65.substr(1) + " :server setter");
  clear();
  // From a user: a command only servers use, ignored.
  run(m_topicts, stranger, "#c 3000 stranger :mine");
  EXPECT_EQ(key(), "2000 " + setter65.substr(1) + " :server setter");
  EXPECT_EQ(sent(stranger), Lines{});
  EXPECT_EQ(sent(east), Lines{});
}

TEST_F(TopicKeyTest, ATopicSetHereOrdersAfterTheStoredOne) {
  Now = 1700000000;
  struct Case {
    int32_t time;
    const char *setter; // stored
    const char *text;   // stored; null: "before"
    Client *link;       // the line comes from this link (from aged), or null: from op here
    int32_t want;       // the time it gets
  } cases[] = {
      {0, nullptr, nullptr, nullptr, 1700000000},
      {1700000000, "abc", nullptr, nullptr, 1700000000},   // (now, op) is not below (now, abc)
      {1700000000, "OP", nullptr, nullptr, 1700000000},    // the same setter again, a greater text
      {1700000000, "op", "set here", nullptr, 1700000001}, // the same key again
      {1700000000, "op", "zzz", nullptr, 1700000001},      // (now, op, text) would lose
      {1700000000, "zed", nullptr, nullptr, 1700000001},   // (now, op) would lose to (now, zed)
      {1700000050, "abc", nullptr, nullptr, 1700000051},   // a topic from a server ahead of us
      {2147483647, "zed", nullptr, nullptr, 2147483647},   // nothing after the last second
      {1700000050, "abc", nullptr, nullptr, 1700000051},
  };
  cases[8].link = old;
  for (auto &c : cases) {
    stored(c.time, c.setter, c.text ? c.text : "before");
    Client *src = c.link ? aged : op;
    if (c.link)
      run(m_topic, c.link, aged, "#c :set here");
    else
      run(m_topic, op, "#c :set here");
    std::string who = src->c_name;
    std::string k = std::to_string(c.want) + " " + who + " :set here";
    EXPECT_EQ(key(), k) << c.time << " " << (c.setter ? c.setter : "-");
    EXPECT_EQ(sent(hub), Lines{":" + who + " TOPICTS #c " + k});
    EXPECT_EQ(sent(east), Lines{":" + who + " TOPICTS #c " + k});
    EXPECT_EQ(sent(quiet), Lines{":" + who + " TOPICTS #c " + k});
    EXPECT_EQ(sent(old), c.link ? Lines{} : Lines{":op TOPIC #c :set here"});
    EXPECT_EQ(sent(op).size(), 1u);
  }
  // A clear made here goes out with its key too.
  run(m_topic, op, "#c :");
  EXPECT_EQ(sent(east), Lines{":op TOPICTS #c 1700000052 op :"});
  EXPECT_EQ(sent(old), Lines{":op TOPIC #c :"});
}

TEST_F(TopicKeyTest, AStoredTopicFitsTheLinesOfEveryLink) {
  // Raised to its highest, the topic length of a long channel name would
  // make the TOPICTS line longer than a line may be: the text stored here
  // is cut to what every server gets whole.
  Vars_Table[V_MAX_TOPIC_LENGTH].var_int = 500;
  std::string name = "#" + std::string(150, 'n');
  Channel *wide = join(name.c_str(), op, CHFL_OP);
  join(name.c_str(), far);
  clear();
  std::string topic(500, 't');
  run(m_topic, op, name + " :" + topic);
  size_t room = 509 - strlen(": TOPICTS  2147483647  :") - 64 - name.size() - strlen("op");
  ASSERT_EQ(strlen(wide->ch_topic), room);
  auto got = sent(east);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(got[0].find(" :") + 2), std::string(room, 't'));
  // The topic from a link is stored as it came.
  run(m_topicts, east, far, name + " 2000000000 far :" + std::string(300, 'u'));
  EXPECT_EQ(strlen(wide->ch_topic), 300u);
}

} // namespace
