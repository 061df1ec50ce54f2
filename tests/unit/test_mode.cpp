// MODE on channels and users: rights, parsing rules, the normalised echo
// and its splitting, timestamp rules for lines from links, and user modes
// with their counters, lists and notice flags.
#include "world/world.h"

#include <algorithm>
#include <sstream>

#include "commands/commands.h"
#include "commands/join.h"
#include "commands/mode.h"
#include "modeline.h"

namespace {

using namespace fixture;

class ModeTest : public fixture::World {
protected:
  Client *ann = nullptr, *bob = nullptr, *cat = nullptr, *hub = nullptr;
  Channel *c = nullptr;

  void SetUp() override {
    World::SetUp();
    ann = user("ann");
    bob = user("bob");
    cat = user("cat");
    hub = link("hub.test");
    run(m_join, ann, "#c");
    run(m_join, bob, "#c");
    run(m_join, cat, "#c");
    c = hash_find_channel("#c");
    clear();
  }
};

TEST_F(ModeTest, QueryShowsKeyAndLimitToMembersOnly) {
  Client *eve = user("eve");
  run(m_mode, ann, "#c +tnlk 5 secret");
  clear();
  run(m_mode, eve, "#c");
  EXPECT_EQ(sent(eve), (Lines{":irc.test 324 eve #c +tnlk ", ":irc.test 329 eve #c 1700000000"}));
  run(m_mode, bob, "#C");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 324 bob #c +tnlk 5 secret",
                             ":irc.test 329 bob #c 1700000000"}));
}

TEST_F(ModeTest, ChangesAreAppliedInFixedOrderAndAnnounced) {
  struct Case {
    const char *line;
    const char *echo; // what members see after ":ann!u@h.example "; "" for nothing
  } cases[] = {
      {"#c +tn", "MODE #c +nt "},
      {"#c +l-n 10", "MODE #c -n+l 10"},
      {"#c +l 10", ""}, // no change
      {"#c -l+i", "MODE #c +i-l "},
      {"#c +ps-ti", "MODE #c +ps-ti "},
      {"#c +m-m", ""},
      {"#c +k Se:cr\x01" "et", "MODE #c +k Secret"},
      {"#c -k secret", "MODE #c -k Secret"}, // the key compares without case
      {"#c +o bob +v cat", "MODE #c +o bob"}, // one kind of parameter per line
      {"#c +oo bob cat", "MODE #c +oo bob cat"}, // bob is op already: still written
      {"#c -o+v bob bob", "MODE #c -o bob"},
      {"#c +b ann", "MODE #c +b ann!*@*"},
      {"#c +b *@evil.example", "MODE #c +b *!*@evil.example"},
      {"#c -b nosuch", "MODE #c -b nosuch!*@*"},
      {"#c +o ann", ""}, // no self-op
      {"#c -v cat", "MODE #c -v cat"},
  };
  for (const auto &t : cases) {
    EXPECT_EQ(run(m_mode, ann, t.line), 3);
    Lines want;
    if (*t.echo) want.push_back(std::string(":ann!u@h.example ") + t.echo);
    EXPECT_EQ(sent(bob), want) << t.line;
    Lines relay;
    if (*t.echo) relay.push_back(std::string(":ann ") + t.echo);
    EXPECT_EQ(sent(hub), relay) << t.line;
  }
  EXPECT_EQ(c->ch_modes, CHMODE_p | CHMODE_s);
  EXPECT_EQ(c->ch_limit, 0);
  EXPECT_EQ(c->ch_key, nullptr);
  EXPECT_EQ(flags_of(c, bob), 0u);
  EXPECT_EQ(flags_of(c, cat), CHFL_OP);
  EXPECT_EQ(flags_of(c, ann), CHFL_OP);
}

TEST_F(ModeTest, RefusalsAndIgnoredChanges) {
  Client *eve = user("eve");
  run(m_mode, eve, "#c +n");
  EXPECT_EQ(sent(eve), (Lines{":irc.test 442 eve #c :You're not on that channel"}));
  run(m_mode, bob, "#c +nb x");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 482 bob #c :You're not channel operator",
                             ":irc.test 482 bob #c :You're not channel operator"}));
  run(m_mode, ann, "#c +xl");
  run(m_mode, ann, "#c +l 0");
  run(m_mode, ann, "#c +l -3");
  run(m_mode, ann, "#c -k");
  run(m_mode, ann, "#c +o nobody");
  run(m_mode, eve, "#c +o eve");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 472 ann x :is unknown mode char to me",
                             ":irc.test 461 ann MODE-l :Not enough parameters",
                             ":irc.test 461 ann MODE-l :Not enough parameters",
                             ":irc.test 461 ann MODE-l :Not enough parameters",
                             ":irc.test 461 ann MODE-k :Not enough parameters"}));
  sent(eve);
  run(m_mode, ann, "#c +o eve");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 441 ann eve #c :They aren't on that channel"}));
  EXPECT_EQ(sent(bob), Lines{});
  EXPECT_EQ(c->ch_modes, 0u);

  // Keys: only the first k counts; a second key is refused; a wrong key
  // removes nothing.
  run(m_mode, ann, "#c +kk one two");
  EXPECT_STREQ(c->ch_key, "one");
  clear();
  run(m_mode, ann, "#c +k three");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 467 ann #c :Channel key already set"}));
  run(m_mode, ann, "#c -k wrong");
  EXPECT_EQ(sent(ann), Lines{});
  EXPECT_STREQ(c->ch_key, "one");
  // A server replaces or removes it whatever it says.
  run(m_mode, hub, hub, "#c +k two");
  EXPECT_STREQ(c->ch_key, "two");
  EXPECT_EQ(sent(ann), (Lines{":hub.test MODE #c +k two"}));
  run(m_mode, hub, hub, "#c -k whatever");
  EXPECT_EQ(c->ch_key, nullptr);
  EXPECT_EQ(sent(ann), (Lines{":hub.test MODE #c -k two"}));
  EXPECT_EQ(sent(hub), Lines{}); // never echoed back to the link it came from
}

// A key holds no ',': JOIN reads its keys as a comma list, so such a key
// could never be given.
TEST_F(ModeTest, KeysLoseCommas) {
  run(m_mode, ann, "#c +k a,b");
  EXPECT_STREQ(c->ch_key, "ab");
  EXPECT_EQ(sent(bob), (Lines{":ann!u@h.example MODE #c +k ab"}));
  Client *eve = user("eve");
  run(m_join, eve, "#c ab");
  EXPECT_NE(find_membership(c, eve), nullptr);
}

// A limit too large to hold is refused like one below 1, not wrapped to
// some other number; the largest that fits is taken as given.
TEST_F(ModeTest, HugeLimitsAreRefusedNotWrapped) {
  for (const char *value : {"4294967297", "2147483648", "99999999999999999999", "-4294967295"}) {
    run(m_mode, ann, std::string("#c +l ") + value);
    EXPECT_EQ(sent(ann), (Lines{":irc.test 461 ann MODE-l :Not enough parameters"})) << value;
    EXPECT_EQ(c->ch_limit, 0) << value;
  }
  run(m_mode, ann, "#c +l 2147483647");
  EXPECT_EQ(sent(bob), (Lines{":ann!u@h.example MODE #c +l 2147483647"}));
  EXPECT_EQ(c->ch_limit, 2147483647);
}

TEST_F(ModeTest, ParameterLimitsAndBanLists) {
  run(m_mode, ann, "#c +bbbbb a b c d e");
  EXPECT_EQ(c->nbans, 4);
  EXPECT_EQ(sent(bob), (Lines{":ann!u@h.example MODE #c +bbbb a!*@* b!*@* c!*@* d!*@*"}));
  Vars_Table[V_MAX_MODE_PARAMS].var_int = 2;
  run(m_mode, ann, "#c -bbb a b c");
  EXPECT_EQ(c->nbans, 2);
  clear();
  // Anybody may list; one listing however many letters ask.
  Client *eve = user("eve");
  Now += 10;
  run(m_mode, eve, "#c bb");
  EXPECT_EQ(sent(eve), (Lines{":irc.test 367 eve #c d!*@* ann!u@h.example 1700000000",
                             ":irc.test 367 eve #c c!*@* ann!u@h.example 1700000000",
                             ":irc.test 368 eve #c :End of Channel Ban List"}));
  // Overlapping bans from a user are dropped silently.
  run(m_mode, ann, "#c +b *!*@*");
  EXPECT_EQ(sent(bob), Lines{});
}

TEST_F(ModeTest, RedundantChangesCanBeIgnored) {
  run(m_mode, ann, "#c +o bob");
  clear();
  Vars_Table[V_IGNORE_REDUNDANT_MODES].var_int = 1;
  run(m_mode, ann, "#c +oo bob cat");
  EXPECT_EQ(sent(bob), (Lines{":ann!u@h.example MODE #c +o cat"}));
  // From a link the change is always written.
  run(m_mode, hub, hub, "#c +o cat");
  EXPECT_EQ(sent(bob), (Lines{":hub.test MODE #c +o cat"}));
}

TEST_F(ModeTest, LinesFromLinksFollowTheTimestampRules) {
  Client *leaf = link("leaf.test");
  Client *rem = remote("rem", hub);
  run(m_join, hub, rem, "#c");
  clear();
  // A remote member without ops here: its server accepted the change (its
  // ops may be on their way here, or their removal on the way there), so
  // all of it applies, or the servers would stay apart: member status,
  // modes, key, limit and bans alike, and nothing goes back to it.
  struct {
    const char *change;
    const char *announced;
  } accepted[] = {
      {"#c +nt+o bob", "+nto bob"},
      {"#c +k key", "+k key"},
      {"#c +l 9", "+l 9"},
      {"#c +b *!*@ban.example", "+b *!*@ban.example"},
      {"#c -b *!*@ban.example", "-b *!*@ban.example"},
  };
  for (auto &a : accepted) {
    run(m_mode, hub, rem, a.change);
    EXPECT_EQ(sent(ann), (Lines{std::string(":rem!r@remote.example MODE #c ") + a.announced}))
        << a.change;
    EXPECT_EQ(sent(leaf), (Lines{std::string(":rem MODE #c ") + a.announced})) << a.change;
    EXPECT_EQ(sent(rem->c_from), Lines{}) << a.change;
  }
  EXPECT_EQ(c->ch_modes, CHMODE_n | CHMODE_t);
  EXPECT_EQ(c->ch_limit, 9);
  EXPECT_EQ(flags_of(c, bob), CHFL_OP);
  ASSERT_NE(c->ch_key, nullptr);
  EXPECT_STREQ(c->ch_key, "key");
  run(m_mode, hub, rem, "#c -ntl");
  run(m_mode, hub, rem, "#c -k key");
  EXPECT_EQ(c->ch_modes, 0u);
  EXPECT_EQ(c->ch_limit, 0);
  EXPECT_EQ(c->ch_key, nullptr);
  clear();

  // Nothing applies while the timestamp is unknown.
  c->ch_ts = 0;
  run(m_mode, hub, rem, "#c +v cat");
  EXPECT_EQ(flags_of(c, cat), 0u);
  c->ch_ts = 1700000000;

  // A member marked by a lost merge changes nothing, and whoever it tries
  // to op is marked too; +o from anybody else lifts the mark.
  find_membership(c, rem)->cl_member->cm_flags = CHFL_OPSLOST;
  clear();
  run(m_mode, hub, rem, "#c +o cat");
  EXPECT_EQ(flags_of(c, cat), CHFL_OPSLOST);
  EXPECT_EQ(sent(ann), Lines{});
  EXPECT_EQ(sent(leaf), Lines{});
  // Except its bans: its own server keeps them through the merge that
  // takes its modes and ops away, so they stand here too.
  run(m_mode, hub, rem, "#c +mb *!*@kept.example");
  EXPECT_EQ(c->ch_modes & CHMODE_m, 0u);
  ASSERT_NE(c->ch_bans, nullptr);
  EXPECT_STREQ(c->ch_bans->b_mask, "*!*@kept.example");
  EXPECT_EQ(sent(ann), (Lines{":rem!r@remote.example MODE #c +b *!*@kept.example"}));
  EXPECT_EQ(sent(leaf), (Lines{":rem MODE #c +b *!*@kept.example"}));
  EXPECT_EQ(sent(rem->c_from), (Lines{":irc.test 482 rem #c :You're not channel operator"}));
  run(m_mode, hub, rem, "#c -b *!*@kept.example");
  EXPECT_EQ(c->ch_bans, nullptr);
  clear();
  run(m_mode, cat, "#c +n");
  EXPECT_EQ(sent(cat), (Lines{":irc.test 482 cat #c :You're not channel operator"}));
  run(m_mode, ann, "#c +o cat");
  EXPECT_EQ(flags_of(c, cat), CHFL_OP);

  // A server is always obeyed, and the operators hear about op changes.
  Client *oper = user("oper");
  World::oper(oper);
  clear();
  run(m_mode, hub, hub, "#c +mo rem");
  EXPECT_EQ(c->ch_modes, CHMODE_m);
  EXPECT_EQ(flags_of(c, rem), CHFL_OP);
  EXPECT_EQ(sent(ann), (Lines{":hub.test MODE #c +mo rem"}));
  EXPECT_EQ(sent(oper), (Lines{":irc.test NOTICE oper      :*** Notice -- MODE from server "
                              "hub.test: '+o rem'"}));
}

TEST_F(ModeTest, LocalChannelsAreNotRelayed) {
  run(m_join, ann, "&loc");
  clear();
  run(m_mode, ann, "&loc +nt");
  EXPECT_EQ(sent(ann), (Lines{":ann!u@h.example MODE &loc +nt "}));
  EXPECT_EQ(sent(hub), Lines{});
}

// Every line of a long echo fits a protocol line, no parameter is cut, and
// together the lines carry exactly the bans that were set.
TEST_F(ModeTest, LongEchoesAreSplitAtWholeModes) {
  std::string name = "#" + std::string(199, 'L');
  Client *longest = user("nnnnnnnnn", "uuuuuuuuuu", std::string(63, 'h').c_str());
  run(m_join, longest, name);
  Channel *big = hash_find_channel(name.c_str());
  ASSERT_NE(big, nullptr);
  clear();
  // Twelve long masks from a server: no parameter limit applies.
  std::string line = name + " +bbbbbbbbbbbb";
  std::vector<std::string> want;
  for (int i = 0; i < 12; i++) {
    std::string mask = "n" + std::to_string(i) + "!" + std::string(10, 'u') + "@" +
                       std::string(60, static_cast<char>('a' + i));
    line += " " + mask;
    want.push_back(mask);
  }
  run(m_mode, hub, hub, line);
  EXPECT_EQ(big->nbans, 12);
  Lines lines = sent(longest);
  EXPECT_GT(lines.size(), 1u);
  std::vector<std::string> seen;
  for (const std::string &l : lines) {
    EXPECT_LE(l.size(), 509u);
    std::istringstream in(l);
    std::string prefix, cmd, chan, modes, param;
    in >> prefix >> cmd >> chan >> modes;
    EXPECT_EQ(chan, name);
    size_t n = 0;
    while (in >> param) {
      seen.push_back(param);
      n++;
    }
    EXPECT_EQ(modes, "+" + std::string(n, 'b'));
  }
  EXPECT_EQ(seen, want);

  // A user's own changes split the same way for the user form, which is the
  // longer one.
  Client *op = longest;
  Vars_Table[V_MAX_MODE_PARAMS].var_int = 8;
  run(m_mode, op, name + " -bbbbbbbb " + [&] {
    std::string s;
    for (int i = 0; i < 8; i++) s += want[static_cast<size_t>(i)] + " ";
    return s;
  }());
  EXPECT_EQ(big->nbans, 4);
  lines = sent(op);
  EXPECT_GT(lines.size(), 1u);
  size_t removed = 0;
  for (const std::string &l : lines) {
    EXPECT_LE(l.size(), 509u);
    removed += static_cast<size_t>(std::count(l.begin(), l.end(), '!')) - 1; // prefix has one
  }
  EXPECT_EQ(removed, 8u);
  for (const std::string &l : sent(hub)) EXPECT_LE(l.size(), 509u);
}

// The builder on its own, as a channel merge uses it: a server's changes
// for the local members only, or relayed to every link but the one they
// came from.
TEST_F(ModeTest, ModeLinesGoWhereTheyAreAddressed) {
  Client *leaf = link("leaf.test");
  struct Case {
    int to;
    Client *except;
    bool users, to_hub, to_leaf;
  } cases[] = {
      {MODELINE_USERS, nullptr, true, false, false},
      {MODELINE_USERS | MODELINE_SERVERS, hub, true, false, true},
      {MODELINE_SERVERS, nullptr, false, true, true},
  };
  for (const Case &k : cases) {
    ModeLine ml;
    modeline_init(&ml, hub, c, k.to, k.except);
    modeline_add(&ml, '+', 'o', "ann");
    modeline_add(&ml, '+', 'v', "bob");
    modeline_add(&ml, '-', 'm', nullptr);
    modeline_flush(&ml);
    modeline_flush(&ml); // nothing left: sends nothing
    EXPECT_EQ(sent(cat), k.users ? Lines{":hub.test MODE #c +ov-m ann bob"} : Lines{});
    EXPECT_EQ(sent(hub), k.to_hub ? Lines{":hub.test MODE #c +ov-m ann bob"} : Lines{});
    EXPECT_EQ(sent(leaf), k.to_leaf ? Lines{":hub.test MODE #c +ov-m ann bob"} : Lines{});
    clear();
  }
}

TEST_F(ModeTest, UserModeQueriesAndRefusals) {
  umode_set(ann, UMODE_i);
  run(m_mode, ann, "ann");
  run(m_mode, ann, "bob +i");
  run(m_mode, ann, "nobody +i");
  run(m_mode, ann, "hub.test +i");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 221 ann +i", ":irc.test 502 ann :Cant change mode for other users",
                             ":irc.test 403 ann nobody :No such channel",
                             ":irc.test 403 ann hub.test :No such channel"}));
  run(m_mode, ann, "ann +Q");
  EXPECT_EQ(sent(ann), (Lines{":irc.test 501 ann :Unknown MODE flag Q"}));
}

TEST_F(ModeTest, UserModesFollowRulesAndFlags) {
  struct Case {
    const char *modes;
    uint32_t before, after;
    uint32_t flags_after;
    const char *to_user;  // "" for no line
    const char *to_links; // "" for no line
  } cases[] = {
      {"+o", 0, 0, 0, "", ""},
      {"+O", 0, 0, 0, "", ""},
      {"+z", 0, 0, 0, "", ""},
      {"+c", 0, UMODE_c, 0, "+c", ""},
      {"+s", 0, UMODE_s, UFLAG_SNOTICES, "+s", ""},
      {"+iw", 0, UMODE_i | UMODE_w, UFLAG_SWALLOPS, "+iw", "+iw"},
      {"+fk-s", UMODE_s, UMODE_f | UMODE_k, UFLAG_SKILLS | UFLAG_OKILLS, "+fk-s", ""},
      {"+zcny", UMODE_o, UMODE_o | UMODE_z | UMODE_c | UMODE_n | UMODE_y,
       UFLAG_OWALLOPS | UFLAG_CLICONNECTS | UFLAG_CLIDISCONNECTS | UFLAG_NICKCHANGES |
           UFLAG_STATSNOTICES,
       "+zycn", ""},
      {"-o", UMODE_o | UMODE_i, UMODE_i, 0, "-o", "-o"},
  };
  for (const auto &t : cases) {
    umode_set(ann, t.before);
    ann->c_userflags = 0;
    EXPECT_EQ(run(m_mode, ann, std::string("ann ") + t.modes), 3);
    EXPECT_EQ(ann->c_umodes, t.after) << t.modes;
    EXPECT_EQ(ann->c_userflags, t.flags_after) << t.modes;
    Lines l;
    if (*t.to_links) l.push_back(std::string(":ann MODE ann ") + t.to_links);
    Lines u = sent(ann);
    if (*t.to_user) {
      ASSERT_FALSE(u.empty()) << t.modes;
      EXPECT_EQ(u.back(), std::string(":ann MODE ann ") + t.to_user) << t.modes;
      // A change of notice flags is shown before the mode line.
      bool shown = u.size() > 1 && u[0].find("Current flags") != std::string::npos;
      EXPECT_EQ(shown, t.flags_after != 0) << t.modes;
    } else {
      EXPECT_EQ(u, Lines{}) << t.modes;
    }
    EXPECT_EQ(sent(hub), l) << t.modes;
  }
}

TEST_F(ModeTest, GivingUpOperatorStatusDropsOperatorNotices) {
  umode_set(ann, UMODE_o | UMODE_s);
  ann->c_userflags = UFLAG_SNOTICES | UFLAG_CLICONNECTS | UFLAG_KLINES | UFLAG_OKILLS;
  ann->c_operflags = 0x800; // canrehash
  run(m_mode, ann, "ann -o");
  EXPECT_EQ(ann->c_umodes, UMODE_s);
  EXPECT_EQ(ann->c_userflags, UFLAG_SNOTICES | UFLAG_OKILLS);
  EXPECT_EQ(ann->c_operflags, 0u);
  Lines u = sent(ann);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0], ":irc.test NOTICE ann :Current flags: OKILLS SNOTICES");
  EXPECT_EQ(u[2], ":ann MODE ann -o");

  // Losing only i changes no flag and shows none.
  umode_set(ann, UMODE_o | UMODE_i);
  ann->c_userflags = UFLAG_CLICONNECTS;
  run(m_mode, ann, "ann -i");
  EXPECT_EQ(ann->c_userflags, UFLAG_CLICONNECTS);
  EXPECT_EQ(sent(ann), (Lines{":ann MODE ann -i"}));
}

TEST_F(ModeTest, OperatorListsAndCounters) {
  // An operator made by OPER: o set, on Opers, counted.
  umode_set(ann, UMODE_o | UMODE_i);

  run(m_mode, ann, "ann -i");
  EXPECT_EQ(ann->c_oslist, Opers); // losing i keeps it an operator
  EXPECT_EQ(Globalinfo->invisible, 0);
  EXPECT_EQ(Globalinfo->local_invisible, 0);
  run(m_mode, ann, "ann +i");
  EXPECT_EQ(Globalinfo->local_invisible, 1);
  run(m_mode, ann, "ann -o");
  EXPECT_EQ(ann->c_oslist, Clients);
  EXPECT_EQ(Globalinfo->opers, 0);
  EXPECT_EQ(Globalinfo->local_opers, 0);

  // A local operator (O) that drops it leaves Opers too.
  umode_set(bob, UMODE_O);
  run(m_mode, bob, "bob -O");
  EXPECT_EQ(bob->c_oslist, Clients);

  // A remote user is given o by its server.
  Client *leaf = link("leaf.test");
  Client *rem = remote("rem", hub);
  clear();
  run(m_mode, hub, rem, "rem +oi");
  EXPECT_EQ(rem->c_umodes, UMODE_o | UMODE_i);
  EXPECT_EQ(rem->c_oslist, Opers);
  EXPECT_EQ(Globalinfo->opers, 1);
  EXPECT_EQ(Globalinfo->local_opers, 0);
  EXPECT_EQ(Globalinfo->invisible, 2);
  EXPECT_EQ(Globalinfo->local_invisible, 1);
  EXPECT_EQ(sent(leaf), (Lines{":rem MODE rem +oi"}));
  EXPECT_EQ(sent(hub), Lines{});
  run(m_mode, hub, rem, "rem -o");
  EXPECT_EQ(rem->c_oslist, Clients);
  EXPECT_EQ(Globalinfo->opers, 0);
}

} // namespace
