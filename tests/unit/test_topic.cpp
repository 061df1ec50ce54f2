// TOPIC, NAMES and LIST: topic rules and announcements, limits, and the
// hiding of secret and private channels and invisible users.
#include "world/world.h"

#include "commands/commands.h"
#include "commands/topic.h"

namespace {

using namespace fixture;

using Lines = std::vector<std::string>;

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
  EXPECT_EQ(ch->ch_topic_nick, nullptr);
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

} // namespace
