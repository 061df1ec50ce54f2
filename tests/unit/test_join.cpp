// JOIN, PART, KICK and INVITE with local users on socketpairs, a linked
// server and remote users behind it.
#include "world/world.h"

#include "commands/commands.h"
#include "commands/join.h"
#include "conf/classes.h"
#include "conf/stringdeny.h"

namespace {

using namespace fixture;

// The tests call the command handlers through run() and read back with sent() what each client or
// link received. A read hands over the lines that came in since the last one, so the order of
// reads matters, and clear() drops the output of the setup before the part under test. Some
// channel state, such as keys, modes and the limit, is written straight into the Channel instead
// of going through a command.
class JoinTest : public fixture::World {
protected:
  // Looks the channel up in the hash, so a null result is how the tests see that a channel was not
  // created or has been destroyed. Case does not matter: "#room" finds the channel created as
  // "#Room".
  Channel *ch(const char *name) { return hash_find_channel(name); }
};

TEST_F(JoinTest, FirstJoinCreatesWithOpsAndIsAnnounced) {
  Client *ann = user("ann"), *bob = user("bob"), *hub = link("hub.test");
  EXPECT_EQ(run(m_join, ann, "#Room"), 3);
  Channel *room = ch("#room");
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->ch_ts, Now);
  EXPECT_EQ(flags_of(room, ann), CHFL_OP);
  EXPECT_EQ(sent(ann), (Lines{":ann!u@h.example JOIN :#Room", ":irc.test 353 ann = #Room :@ann",
                             ":irc.test 366 ann #Room :End of /NAMES list."}));
  // 1700000000 is the channel's ch_ts, checked against Now above, and the "@" carries ann's op
  // status to the other server. Bob's later SJOIN has the same timestamp and no prefix.
  EXPECT_EQ(sent(hub), (Lines{":irc.test SJOIN 1700000000 #Room + :@ann"}));

  // The topic is put in place by hand so that bob's join has a 332 and a 333 to send; ann's join
  // above, without a topic, drew neither.
  room->ch_topic = support_strdup("the topic");
  room->ch_topic_nick = support_strdup("ann");
  room->ch_topic_time = 1234;
  // The name in another case reaches the same channel. The JOIN line repeats it as typed, "#ROOM",
  // while the numerics and the SJOIN carry the stored "#Room".
  EXPECT_EQ(run(m_join, bob, "#ROOM"), 3);
  EXPECT_EQ(flags_of(room, bob), 0u);
  EXPECT_EQ(sent(ann), (Lines{":bob!u@h.example JOIN :#ROOM"}));
  EXPECT_EQ(sent(bob), (Lines{":bob!u@h.example JOIN :#ROOM", ":irc.test 332 bob #Room :the topic",
                             ":irc.test 333 bob #Room ann 1234",
                             ":irc.test 353 bob = #Room :bob @ann",
                             ":irc.test 366 bob #Room :End of /NAMES list."}));
  EXPECT_EQ(sent(hub), (Lines{":irc.test SJOIN 1700000000 #Room + :bob"}));

  run(m_join, bob, "#room");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 443 bob bob #room :is already on channel"}));

  // Local channels stay here.
  run(m_join, ann, "&here");
  EXPECT_EQ(flags_of(ch("&here"), ann), CHFL_OP);
  EXPECT_EQ(sent(hub), Lines{});
}

TEST_F(JoinTest, ChannelAndKeyListsAreReadInStep) {
  Client *ann = user("ann"), *bob = user("bob");
  run(m_join, ann, "#keyed");
  ch("#keyed")->ch_key = support_strdup("k2");
  clear();

  // Everything before the last ",0" is dropped; the keys are not shifted.
  run(m_join, bob, "#a,#b,0,#keyed k1,k2");
  // Null means that #a and #b were not joined at all, not that they were joined and left again. Of
  // what remains, "0" lines up with k1 and #keyed with k2, so bob gets in.
  EXPECT_EQ(ch("#a"), nullptr);
  EXPECT_EQ(ch("#b"), nullptr);
  EXPECT_NE(find_membership(ch("#keyed"), bob), nullptr);

  // Empty elements are skipped by the list reader, keys included.
  run(m_join, ann, "#x,#y");
  ch("#x")->ch_key = support_strdup("k1");
  ch("#y")->ch_key = support_strdup("k3");
  clear();
  // With the empty elements gone from both lists, #x is paired with k1 and #y with k3. Skipping
  // them in one list alone would give #y the wrong key.
  run(m_join, bob, "#x,,#y k1,,k3");
  EXPECT_NE(find_membership(ch("#x"), bob), nullptr);
  EXPECT_NE(find_membership(ch("#y"), bob), nullptr);

  // "00" leaves everything, "01" is just a bad name.
  clear();
  run(m_join, bob, "00");
  EXPECT_EQ(bob->c_nchannels, 0);
  // The channels are left newest first: bob joined #keyed, then #x, then #y. Ann is in all three
  // and so sees every PART.
  EXPECT_EQ(sent(ann), (Lines{":bob!u@h.example PART #y", ":bob!u@h.example PART #x",
                             ":bob!u@h.example PART #keyed"}));
  EXPECT_EQ(sent(bob).size(), 3u);
  run(m_join, bob, "01,nohash");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 403 bob 01 :No such channel",
                             ":irc.test 403 bob nohash :No such channel"}));
}

TEST_F(JoinTest, NamesAreCleanedAndCut) {
  Client *ann = user("ann");
  // A name ends at the first of these bytes: 0x07 leaves "#bel" and 0xa0 leaves "#sp". The third
  // name starts with 0x85, so nothing is left of it, and ann ends up in two channels.
  run(m_join, ann, std::string("#bel\x07tail,#sp\xa0x,\x85#gone"));
  EXPECT_NE(ch("#bel"), nullptr);
  EXPECT_NE(ch("#sp"), nullptr);
  EXPECT_EQ(ann->c_nchannels, 2);
  // 1 + 249 = 250 characters, which the join cuts to 200.
  std::string longname = "#" + std::string(249, 'n');
  run(m_join, ann, longname);
  Channel *c = ch(longname.substr(0, 200).c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(strlen(c->ch_name), 200u);
  clear();
  run(m_join, ann, "");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 461 ann JOIN :Not enough parameters"}));
}

TEST_F(JoinTest, AdmissionChecks) {
  Client *op = user("op"), *joe = user("joe", "joe", "joe.example", 0x0a000005);
  run(m_join, op, "#c");
  Channel *c = ch("#c");
  struct Case {
    const char *what;
    uint32_t modes;
    // Op is the one member throughout, so a limit of 1 is full, 2 leaves room for joe and 0 sets
    // no limit.
    int32_t limit;
    // The key the channel asks for; given_key is the one joe offers, null for none.
    const char *key;
    const char *ban;
    bool invited;
    const char *given_key;
    // 0 admits joe; otherwise it is the numeric of the refusal: 471 full, 473 invite only, 474
    // banned, 475 bad key.
    int result;
  } cases[] = {
      {"open", 0, 0, nullptr, nullptr, false, nullptr, 0},
      {"full", 0, 1, nullptr, nullptr, false, nullptr, 471},
      {"room left", 0, 2, nullptr, nullptr, false, nullptr, 0},
      {"no key", 0, 0, "Sesame", nullptr, false, nullptr, 475},
      {"wrong key", 0, 0, "Sesame", nullptr, false, "open", 475},
      {"key in other case", 0, 0, "Sesame", nullptr, false, "SESAME", 0},
      {"invite only", CHMODE_i, 0, nullptr, nullptr, false, nullptr, 473},
      {"invited", CHMODE_i, 0, nullptr, nullptr, true, nullptr, 0},
      {"invited, still needs the key", CHMODE_i, 0, "k", nullptr, true, nullptr, 475},
      {"invited, still full", CHMODE_i, 1, nullptr, nullptr, true, nullptr, 471},
      {"invited, still banned", CHMODE_i, 0, nullptr, "*!*@10.0.0.0/8", true, nullptr, 474},
      {"banned by address", 0, 0, nullptr, "*!*@10.0.0.0/8", false, nullptr, 474},
      {"banned by host", 0, 0, nullptr, "joe!*@*.example", false, nullptr, 474},
      {"ban for others", 0, 0, nullptr, "*!*@other.example", false, nullptr, 0},
  };
  for (const auto &t : cases) {
    c->ch_modes = t.modes;
    c->ch_limit = t.limit;
    // The channel's key is a heap copy, so the one from the round before is freed before it is
    // replaced.
    support_free(c->ch_key);
    c->ch_key = t.key ? support_strdup(t.key) : nullptr;
    remove_bans(c, nullptr);
    if (t.ban) {
      char mask[BANMASK_SIZE];
      support_strncpy(mask, t.ban, sizeof mask);
      uint32_t net = 0x0a000000, netmask = 0xff000000;
      if (!strstr(t.ban, "10.0.0.0")) net = BAN_NOT_CIDR;
      ASSERT_EQ(add_ban(c, op, mask, net, netmask), 1);
    }
    // A refused join leaves its invitation standing, so it must be cleared here or it would count
    // in the next round.
    invite_del_all(joe);
    if (t.invited) add_invite(c, joe);
    // join_check decides without adding joe to the channel, which keeps the member count at one
    // for the limits of the later cases.
    EXPECT_EQ(join_check(joe, c, t.given_key), t.result) << t.what;
    // Only a join that +i let through uses the invitation up.
    bool used = t.invited && t.result == 0 && (t.modes & CHMODE_i);
    // The row "invited" passes through +i and leaves 0 invitations; "invited, still needs the key"
    // is refused with 475 and leaves 1.
    EXPECT_EQ(joe->c_ninvites, t.invited && !used ? 1 : 0) << t.what;
  }
  // The refusal goes out with the name as typed.
  c->ch_modes = CHMODE_i;
  c->ch_limit = 0;
  remove_bans(c, nullptr);
  invite_del_all(joe);
  clear();
  run(m_join, joe, "#C");
  EXPECT_EQ(sent(joe), (Lines{":irc.test 473 joe #C :Cannot join channel (+i)"}));
  EXPECT_EQ(find_membership(c, joe), nullptr);
  // An invitation to a channel that is not invite only stays unused.
  c->ch_modes = 0;
  add_invite(c, joe);
  run(m_join, joe, "#c");
  EXPECT_NE(find_membership(c, joe), nullptr);
  EXPECT_EQ(joe->c_ninvites, 1);
}

TEST_F(JoinTest, ChannelLimitsAndDeniedNames) {
  Client *ann = user("ann"), *bob = user("bob");
  Vars_Table[V_MAXCHANNELS].var_int = 3;
  run(m_join, ann, "#1,#2,#3,#4");
  EXPECT_EQ(ann->c_nchannels, 3);
  EXPECT_EQ(ch("#4"), nullptr);
  Lines lines = sent(ann);
  EXPECT_EQ(lines.back(), ":irc.test 405 ann #4 :You have joined too many channels");

  // A class limit wins over the variable, and may let nobody in at all.
  ConnClass cls{};
  // One channel for the class against three for the variable: bob gets into #1 and is kept out of
  // #2.
  cls.cl_maxchannels = 1;
  bob->c_class = &cls;
  run(m_join, bob, "#1,#2");
  EXPECT_EQ(bob->c_nchannels, 1);
  // With -1 the class no longer holds bob at one channel, and his second try at #2 succeeds.
  cls.cl_maxchannels = -1;
  run(m_join, bob, "#2");
  EXPECT_EQ(bob->c_nchannels, 2);
  clear();

  // Denied names, unless the class bypasses the deny list.
  ASSERT_EQ(stringdeny_add(&_ircd_conf.conf_chandeny, "#warez*", "no", -1, 0), 0);
  // The mask "#warez*" is matched without regard to case, and the 437 repeats the name as typed.
  run(m_join, bob, "#WarezZ");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 437 bob #WarezZ :Nick/channel is temporarily unavailable"}));
  cls.cl_flags = CLASS_BYPASSCHANDENY;
  run(m_join, bob, "#warez");
  EXPECT_NE(ch("#warez"), nullptr);
  stringdeny_free(&_ircd_conf.conf_chandeny);
  // cls lives on this test's stack while bob belongs to the fixture, so the pointer has to go
  // before the test returns.
  bob->c_class = nullptr;
}

TEST_F(JoinTest, OpsDuringASplit) {
  Client *ann = user("ann"), *oper = user("oper");
  World::oper(oper);
  // Creators get ops once three servers are present, and a server that is still bursting does not
  // count towards them.
  Vars_Table[V_CHANOPSONSPLIT].var_int = 3;
  Client *hub = link("hub.test"); // two servers, one of them still bursting
  bursting(hub);
  run(m_join, ann, "#x");
  // Ann creates the channel and still gets no ops, as this server is the one finished server of
  // the two.
  EXPECT_EQ(flags_of(ch("#x"), ann), 0u);
  // From this server, like every other line of a registered session.
  EXPECT_EQ(sent(ann)[1],
            ":irc.test NOTICE ann :*** Channel ops on #x are unavailable during split ***");
  // Being an operator makes no difference by itself; it takes V_OPERSCANJOINONSPLIT, set below, to
  // give ops on #z.
  run(m_join, oper, "#y");
  EXPECT_EQ(flags_of(ch("#y"), oper), 0u);
  Vars_Table[V_OPERSCANJOINONSPLIT].var_int = 1;
  run(m_join, oper, "#z");
  EXPECT_EQ(flags_of(ch("#z"), oper), CHFL_OP);
  // Local channels and a whole network get ops.
  run(m_join, ann, "&local");
  EXPECT_EQ(flags_of(ch("&local"), ann), CHFL_OP);
  // This server, east and west make the three finished ones, which meets the limit although hub is
  // still bursting.
  remote_server("east.test", hub); // four, three of them done
  remote_server("west.test", hub);
  run(m_join, ann, "#w");
  EXPECT_EQ(flags_of(ch("#w"), ann), CHFL_OP);
}

TEST_F(JoinTest, JoinsFromServerLinks) {
  Client *ann = user("ann"), *hub = link("hub.test"), *leaf = link("leaf.test");
  Client *rem = remote("rem", hub);
  run(m_join, ann, "#c");
  Channel *c = ch("#c");
  c->ch_modes = CHMODE_i; // a remote join is admitted by its own server
  c->ch_key = support_strdup("key");
  clear();
  // In this form of run() the first client is the link the line came in on and the second is its
  // source.
  EXPECT_EQ(run(m_join, hub, rem, "#c,&nope,#new"), 3);
  EXPECT_NE(find_membership(c, rem), nullptr);
  EXPECT_EQ(ch("&nope"), nullptr);
  EXPECT_EQ(flags_of(ch("#new"), rem), 0u); // no ops for remote creators
  EXPECT_EQ(sent(ann), (Lines{":rem!r@remote.example JOIN :#c"}));
  // Each accepted channel is relayed as a JOIN of its own, "&nope" is left out, and the link it
  // came from gets nothing back.
  EXPECT_EQ(sent(leaf), (Lines{":rem JOIN :#c", ":rem JOIN :#new"}));
  EXPECT_EQ(sent(hub), Lines{});
  // A server itself does not join.
  EXPECT_EQ(run(m_join, hub, hub, "#c"), 0);
  // Leaving everything is relayed onwards.
  run(m_join, hub, rem, "0");
  // Rem was the sole member of #new, so leaving destroys it.
  EXPECT_EQ(ch("#new"), nullptr);
  // The other server gets the single "JOIN 0" and works out the channels itself, while local
  // members are shown an ordinary PART for each channel.
  EXPECT_EQ(sent(leaf), (Lines{":rem JOIN 0"}));
  EXPECT_EQ(sent(ann), (Lines{":rem!r@remote.example PART #c"}));
}

TEST_F(JoinTest, Part) {
  Client *ann = user("ann"), *bob = user("bob"), *hub = link("hub.test");
  run(m_join, ann, "#a,&b,#c");
  run(m_join, bob, "#a");
  clear();
  // "#A" and "#a" are the same channel, so the second one finds ann already gone and draws the
  // 442.
  EXPECT_EQ(run(m_part, ann, "#A,#nosuch,#a,&b,#c"), 3);
  EXPECT_EQ(sent(ann), (Lines{":ann!u@h.example PART #A", ":irc.test 403 ann #nosuch :No such channel",
                             ":irc.test 442 ann #a :You're not on that channel",
                             ":ann!u@h.example PART &b", ":ann!u@h.example PART #c"}));
  EXPECT_EQ(sent(bob), (Lines{":ann!u@h.example PART #A"}));
  // The successful parts are gathered into one line for the link, without the local "&b" and
  // without the names that failed.
  EXPECT_EQ(sent(hub), (Lines{":ann PART #A,#c"}));
  EXPECT_EQ(ch("#c"), nullptr);
  EXPECT_EQ(ch("&b"), nullptr);
  EXPECT_EQ(ann->c_nchannels, 0);
  run(m_part, ann, "");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 461 ann PART :Not enough parameters"}));
}

TEST_F(JoinTest, KickByAUser) {
  Client *ann = user("ann"), *bob = user("bob"), *cat = user("cat"), *hub = link("hub.test");
  run(m_join, ann, "#c");
  run(m_join, bob, "#c,#d");
  run(m_join, cat, "#c");
  clear();
  // One channel and one nick per line from a user.
  EXPECT_EQ(run(m_kick, ann, "#c,#d bob,cat :go away"), 3);
  EXPECT_EQ(find_membership(ch("#c"), bob), nullptr);
  EXPECT_NE(find_membership(ch("#c"), cat), nullptr);
  EXPECT_NE(find_membership(ch("#d"), bob), nullptr);
  EXPECT_EQ(sent(cat), (Lines{":ann!u@h.example KICK #c bob :go away"}));
  EXPECT_EQ(sent(bob), (Lines{":ann!u@h.example KICK #c bob :go away"}));
  EXPECT_EQ(sent(hub), (Lines{":ann KICK #c bob :go away"}));
  EXPECT_EQ(sent(ann), (Lines{":ann!u@h.example KICK #c bob :go away"}));

  run(m_kick, cat, "#c ann");
  run(m_kick, ann, "#d bob");
  run(m_kick, ann, "#c bob");
  // A nick nobody has draws no reply here: the expected lines go from the 441 for bob straight to
  // the 403 for #none.
  run(m_kick, ann, "#c nobody");
  run(m_kick, ann, "#none bob");
  run(m_kick, ann, "#c");
  EXPECT_EQ(sent(cat), (Lines{":irc.test 482 cat #c :You're not channel operator"}));
  EXPECT_EQ(sent(ann), (Lines{":irc.test 442 ann #d :You're not on that channel",
                             ":irc.test 441 ann bob #c :They aren't on that channel",
                             ":irc.test 403 ann #none :No such channel",
                             ":irc.test 461 ann KICK :Not enough parameters"}));
  EXPECT_EQ(sent(hub), Lines{});

  // Default and overlong reasons.
  run(m_kick, ann, "#c cat");
  // Without a reason the kicker's own nick is sent as the reason.
  EXPECT_EQ(sent(ann), (Lines{":ann!u@h.example KICK #c cat :ann"}));
  // Cat has to be back in the channel for the next kick to find a target.
  run(m_join, cat, "#c");
  clear();
  Vars_Table[V_MAX_KICK_REASON_LENGTH].var_int = 80;
  run(m_kick, ann, "#c cat :" + std::string(100, 'r'));
  EXPECT_EQ(sent(ann), (Lines{":ann!u@h.example KICK #c cat :" + std::string(80, 'r')}));
}

TEST_F(JoinTest, KickFromAServer) {
  Client *ann = user("ann"), *bob = user("bob");
  Client *hub = link("hub.test"), *leaf = link("leaf.test");
  Client *rem = remote("rem", hub);
  run(m_join, ann, "#a,#b");
  run(m_join, bob, "#a,#b");
  run(m_join, hub, rem, "#a");
  clear();
  // From a server each channel is combined with each nick, 2 x 2 = 4 kicks, and no membership or
  // op status is asked of the source.
  EXPECT_EQ(run(m_kick, hub, hub, "#a,#b ann,bob :split"), 3);
  EXPECT_EQ(ch("#b"), nullptr);
  EXPECT_EQ(ann->c_nchannels, 0);
  EXPECT_EQ(bob->c_nchannels, 0);
  // The nicks are listed again for each channel, ann and bob for #a and then for #b.
  EXPECT_EQ(sent(leaf), (Lines{":hub.test KICK #a,#b ann,bob,ann,bob :split"}));
  EXPECT_EQ(sent(hub), Lines{});
  // Ann is removed before bob, so she sees her own kicks and not his. #a outlives them because rem
  // is still in it.
  EXPECT_EQ(sent(ann), (Lines{":hub.test KICK #a ann :split", ":hub.test KICK #b ann :split"}));

  // Kicking the last member ends the channel and the rest of its nicks.
  run(m_kick, hub, hub, "#a rem,rem,ann :bye");
  EXPECT_EQ(ch("#a"), nullptr);
  // The relayed line holds just the kick that took place; the repeated rem and ann after it are
  // dropped.
  EXPECT_EQ(sent(leaf), (Lines{":hub.test KICK #a rem :bye"}));
}

TEST_F(JoinTest, Invite) {
  Client *ann = user("ann"), *bob = user("bob"), *cat = user("cat"), *hub = link("hub.test");
  remote("rem", hub);
  run(m_join, ann, "#c");
  run(m_join, cat, "#c");
  clear();
  run(m_invite, ann, "bob");
  run(m_invite, ann, "nobody #c");
  // Inviting to a channel that does not exist gives the same 442 as one the sender is not on, not
  // a 403.
  run(m_invite, ann, "bob #nosuch");
  run(m_invite, bob, "ann #c");
  run(m_invite, ann, "cat #c");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 461 ann INVITE :Not enough parameters",
                             ":irc.test 401 ann nobody :No such nick/channel",
                             ":irc.test 442 ann #nosuch :You're not on that channel",
                             ":irc.test 443 ann cat #c :is already on channel"}));
  EXPECT_EQ(sent(bob), (Lines{":irc.test 442 bob #c :You're not on that channel"}));

  // Without +i it is delivered but not kept.
  bob->c_away = support_strdup("lunch");
  // Cat has no ops, which is enough while the channel is not +i. The replies carry the stored name
  // "#c" although "#C" was typed, and the 301 follows because bob is away.
  run(m_invite, cat, "bob #C");
  EXPECT_EQ(sent(cat), (Lines{":irc.test 341 cat bob #c", ":irc.test 301 cat bob :lunch"}));
  EXPECT_EQ(sent(bob), (Lines{":cat!u@h.example INVITE bob :#c"}));
  EXPECT_EQ(bob->c_ninvites, 0);
  support_free(bob->c_away);
  bob->c_away = nullptr;

  ch("#c")->ch_modes = CHMODE_i;
  // Under +i the same invitation from cat needs channel ops and is refused.
  run(m_invite, cat, "bob #c");
  EXPECT_EQ(sent(cat), (Lines{":irc.test 482 cat #c :You're not channel operator"}));
  run(m_invite, ann, "bob #c");
  EXPECT_EQ(bob->c_ninvites, 1);
  EXPECT_EQ(sent(bob), (Lines{":ann!u@h.example INVITE bob :#c"}));
  run(m_join, bob, "#c");
  EXPECT_NE(find_membership(ch("#c"), bob), nullptr);
  // The join through +i used up the invitation that was stored above.
  EXPECT_EQ(bob->c_ninvites, 0);

  // A remote target: the line goes out through its link, nothing is kept.
  clear();
  run(m_invite, ann, "rem #c");
  EXPECT_EQ(sent(hub), (Lines{":ann INVITE rem :#c"}));
}

TEST_F(JoinTest, UnregisteredClientsAreRefused) {
  Client *c = local("", STAT_UNKNOWN);
  // All four handlers get the same arguments, and each has to refuse before it looks at them. The
  // "*" in the 451 stands where the client has no nick yet.
  for (Handler h : {m_join, m_part, m_kick, m_invite}) {
    EXPECT_EQ(run(h, c, "#c x"), 3);
    EXPECT_EQ(sent(c), (Lines{":irc.test 451 * :You have not registered"}));
  }
  // An empty channel list shows that the refused JOIN did not create #c.
  EXPECT_EQ(Channels, nullptr);
}

} // namespace
