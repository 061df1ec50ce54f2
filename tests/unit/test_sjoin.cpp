// SJOIN from server links: the timestamp rules, the merge of modes, what
// local members are shown and what is passed on, against fake links.
#include "world/world.h"

#include "commands/commands.h"
#include "misc/exit.h"
#include "send.h"
#include "whowas.h"

namespace {

using namespace fixture;

class Sjoin : public fixture::World {
protected:
  Client *east_, *west_;
  Client *ann_; // local member

  void SetUp() override {
    World::SetUp();
    east_ = link("east.test");
    west_ = link("west.test");
    ann_ = user("ann");
  }
  // #c with ann as operator, timestamp ts and the given modes.
  Channel *ours(int32_t ts, uint32_t modes = 0, const char *key = nullptr, int32_t limit = 0) {
    Channel *ch = create_channel("#c");
    ch->ch_ts = ts;
    ch->ch_modes = modes;
    ch->ch_key = key ? support_strdup(key) : nullptr;
    ch->ch_limit = limit;
    add_member(ch, ann_, CHFL_OP);
    clear();
    return ch;
  }
  int32_t sjoin(const std::string &args, Client *via = nullptr) {
    Client *l = via ? via : east_;
    return run(m_sjoin, l, l, args);
  }
  // End one case of a table: the channel goes with its two members, the
  // remote member leaves the network, and nothing sent so far is kept.
  void next_case(Channel *ch, Client *remote_member) {
    remove_member(ch, remote_member, nullptr);
    remove_member(ch, ann_, nullptr);
    client_del(meptr, remote_member, "next");
    gone(remote_member);
    clear();
  }
};

TEST_F(Sjoin, OlderChannelFromThePeerWinsModesAndOperators) {
  Channel *ch = ours(1000, CHMODE_i | CHMODE_m, "abc", 5);
  Client *bob = remote("bob", east_);
  Client *cy = remote("cy", east_);
  add_member(ch, cy, CHFL_VOICE);
  clear();
  sjoin("900 #c +nt :@bob +cy");
  EXPECT_EQ(ch->ch_ts, 900);
  EXPECT_EQ(ch->ch_modes, uint32_t{CHMODE_n | CHMODE_t});
  EXPECT_EQ(ch->ch_key, nullptr);
  EXPECT_EQ(ch->ch_limit, 0);
  EXPECT_EQ(flags_of(ch, ann_), 0u);
  EXPECT_EQ(flags_of(ch, bob), uint32_t{CHFL_OP});
  EXPECT_EQ(flags_of(ch, cy), uint32_t{CHFL_VOICE}) << "a member keeps what it is given again";
  EXPECT_EQ(sent(ann_), (Lines{":irc.test MODE #c -vo cy ann",
                              ":east.test MODE #c +nt-milk abc",
                              ":bob!r@remote.example JOIN :#c",
                              ":east.test MODE #c +ov bob cy"}));
  EXPECT_EQ(sent(west_), (Lines{":east.test SJOIN 900 #c +tn :@bob +cy"}));
  EXPECT_EQ(sent(east_), Lines{});
}

TEST_F(Sjoin, NewerChannelFromThePeerJoinsWithoutStatus) {
  Channel *ch = ours(1000, CHMODE_n, "key", 0);
  Client *bob = remote("bob", east_);
  sjoin("1100 #c +il 7 :@+bob");
  EXPECT_EQ(ch->ch_ts, 1000);
  EXPECT_EQ(ch->ch_modes, uint32_t{CHMODE_n});
  EXPECT_STREQ(ch->ch_key, "key");
  EXPECT_EQ(flags_of(ch, bob), uint32_t{CHFL_OPSLOST});
  EXPECT_EQ(flags_of(ch, ann_), uint32_t{CHFL_OP});
  EXPECT_EQ(sent(ann_), (Lines{":bob!r@remote.example JOIN :#c"}));
  EXPECT_EQ(sent(west_), (Lines{":east.test SJOIN 1000 #c 0 :bob"}));
  // The peer's side made the channel again: it takes our timestamp from our
  // lines, and a join's line carries neither modes nor bans, so it is sent
  // ours.
  EXPECT_EQ(sent(east_), (Lines{":irc.test MODE #c +nk key"}));
}

TEST_F(Sjoin, NewerChannelFromThePeerIsSentOurModesAndBans) {
  Channel *ch = ours(1000, CHMODE_n | CHMODE_t, nullptr, 5);
  char mask[] = "*!*@bad.example";
  ASSERT_EQ(add_ban(ch, ann_, mask, BAN_NOT_CIDR, 0), 1);
  Client *bob = remote("bob", east_);
  sjoin("1100 #c + :bob");
  EXPECT_EQ(ch->ch_ts, 1000);
  EXPECT_EQ(sent(east_), (Lines{":irc.test MODE #c +tnl 5", ":irc.test MODE #c +b *!*@bad.example"}));
  // An older making from the peer, or the same one, gets nothing back.
  clear();
  Client *cy = remote("cy", east_);
  sjoin("1000 #c + :cy");
  EXPECT_EQ(sent(east_), Lines{});
  (void)bob;
  (void)cy;
}

// Equal or missing timestamps merge both sides.
struct Merge {
  const char *name;
  int32_t our_ts;
  uint32_t our_modes;
  const char *our_key;
  int32_t our_limit;
  std::string incoming;      // SJOIN arguments, member bob
  int32_t ts;                // resulting timestamp
  uint32_t modes;
  const char *key;
  int32_t limit;
  std::string shown;         // the mode line local members see ("" none)
  std::string passed;        // the line passed on
};

const Merge merges[] = {
    {"greater key wins", 1000, 0, "abc", 0, "1000 #c +k abd :bob", 1000, 0, "abd", 0,
     ":east.test MODE #c +k abd", ":east.test SJOIN 1000 #c +k abd :bob"},
    {"our greater key stays", 1000, 0, "abd", 0, "1000 #c +k abc :bob", 1000, 0, "abd", 0, "",
     ":east.test SJOIN 1000 #c +k abd :bob"},
    {"a key beats none", 1000, 0, nullptr, 0, "1000 #c +k x :bob", 1000, 0, "x", 0,
     ":east.test MODE #c +k x", ":east.test SJOIN 1000 #c +k x :bob"},
    {"larger limit, bits or-ed", 1000, CHMODE_s, nullptr, 10, "1000 #c +tl 20 :bob", 1000,
     CHMODE_s | CHMODE_t, nullptr, 20, ":east.test MODE #c +tl 20",
     ":east.test SJOIN 1000 #c +stl 20 :bob"},
    {"limit and key together", 1000, 0, nullptr, 0, "1000 #c +lk 3 kk :bob", 1000, 0, "kk", 3,
     ":east.test MODE #c +lk 3 kk", ":east.test SJOIN 1000 #c +lk 3 kk :bob"},
    {"timestamp 0 from them", 1000, CHMODE_n, nullptr, 0, "0 #c +m :@bob", 0,
     CHMODE_n | CHMODE_m, nullptr, 0, ":east.test MODE #c +m ", ":east.test SJOIN 0 #c +mn :@bob"},
    {"timestamp 0 here", 0, 0, nullptr, 0, "1200 #c +p :bob", 0, CHMODE_p, nullptr, 0,
     ":east.test MODE #c +p ", ":east.test SJOIN 0 #c +p :bob"},
    {"no mode information", 1000, CHMODE_n, nullptr, 0, "1000 #c 0 :bob", 1000, CHMODE_n,
     nullptr, 0, "", ":east.test SJOIN 1000 #c 0 :bob"},
    {"nonsense limit counts as none", 1000, 0, nullptr, 0, "1000 #c +l -5 :bob", 1000, 0,
     nullptr, 0, "", ":east.test SJOIN 1000 #c + :bob"},
};

TEST_F(Sjoin, EqualOrMissingTimestampsMergeBothSides) {
  for (const Merge &m : merges) {
    SCOPED_TRACE(m.name);
    Channel *ch = ours(m.our_ts, m.our_modes, m.our_key, m.our_limit);
    Client *bob = remote("bob", east_);
    sjoin(m.incoming);
    EXPECT_EQ(ch->ch_ts, m.ts);
    EXPECT_EQ(ch->ch_modes, m.modes);
    EXPECT_STREQ(ch->ch_key, m.key);
    EXPECT_EQ(ch->ch_limit, m.limit);
    EXPECT_EQ(flags_of(ch, ann_), uint32_t{CHFL_OP});
    Lines seen = sent(ann_);
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0], m.shown.empty() ? ":bob!r@remote.example JOIN :#c" : m.shown);
    EXPECT_EQ(sent(west_), Lines{m.passed});
    next_case(ch, bob);
  }
}

// A bursting link's input is read up to five seconds late, so its burst can
// be older than changes made here since the link came up; those reach the
// peer after our burst and stand there, so they must stand here too: our
// modes stay, and the peer is sent them whole for what its merge took from
// our burst. Otherwise (no change here since the link came up, or its
// burst is over) the two sides merge.
TEST_F(Sjoin, BurstsOlderThanOurChangesLeaveOurModes) {
  struct {
    const char *name;
    int changed;     // our last mode change, seconds after the link came up
    bool bursting;
    const char *incoming;
    uint32_t modes;  // result
    int32_t limit;
    const char *key;
    const char *back; // the line sent back to east, "" none
    const char *passed;
  } cases[] = {
      {"changed since the link came up", 1, true, "1000 #c +mnl 46 :bob", CHMODE_n, 5, nullptr,
       ":irc.test MODE #c +nl-m 5", ":east.test SJOIN 1000 #c +nl 5 :bob"},
      {"a key we have not is taken back", 1, true, "1000 #c +nk k1 :bob", CHMODE_n, 5, nullptr,
       ":irc.test MODE #c +nl-k 5 *", ":east.test SJOIN 1000 #c +nl 5 :bob"},
      {"nothing new in the burst", 1, true, "1000 #c +n :bob", CHMODE_n, 5, nullptr, "",
       ":east.test SJOIN 1000 #c +nl 5 :bob"},
      {"changed before the link came up", -1, true, "1000 #c +mnl 46 :bob",
       CHMODE_m | CHMODE_n, 46, nullptr, "", ":east.test SJOIN 1000 #c +mnl 46 :bob"},
      {"the link's burst is over", 1, false, "1000 #c +mnl 46 :bob", CHMODE_m | CHMODE_n, 46,
       nullptr, "", ":east.test SJOIN 1000 #c +mnl 46 :bob"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    Channel *ch = ours(1000, CHMODE_n, nullptr, 5);
    east_->c_firsttime = static_cast<int32_t>(Now) - 10;
    ch->ch_modetime = east_->c_firsttime + k.changed;
    east_->c_flags = (east_->c_flags & ~(FLAGS_BURST | FLAGS_EOB)) |
                     (k.bursting ? FLAGS_BURST : FLAGS_BURST | FLAGS_EOB);
    Client *bob = remote("bob", east_);
    sjoin(k.incoming);
    EXPECT_EQ(ch->ch_modes, k.modes);
    EXPECT_EQ(ch->ch_limit, k.limit);
    EXPECT_STREQ(ch->ch_key, k.key);
    EXPECT_EQ(sent(east_), *k.back ? Lines{k.back} : Lines{});
    EXPECT_EQ(sent(west_), Lines{k.passed});
    next_case(ch, bob);
  }
}

TEST_F(Sjoin, MembersNotBehindTheLinkAreSkipped) {
  Channel *ch = ours(1000);
  Client *west_user = remote("wes", west_);
  // Nobody acceptable: the modes change, nothing is passed on.
  sjoin("1000 #c +s :@nobody @wes @ann");
  EXPECT_EQ(ch->ch_modes, uint32_t{CHMODE_s});
  EXPECT_EQ(find_membership(ch, west_user), nullptr);
  EXPECT_EQ(flags_of(ch, ann_), uint32_t{CHFL_OP});
  EXPECT_EQ(sent(ann_), (Lines{":east.test MODE #c +s "}));
  EXPECT_EQ(sent(west_), Lines{});

  // A channel made for such an SJOIN is not left behind empty.
  const int channels = Globalinfo->channels;
  sjoin("500 #new +nt :@nobody wes");
  EXPECT_EQ(hash_find_channel("#new"), nullptr);
  EXPECT_EQ(Globalinfo->channels, channels);
  EXPECT_EQ(sent(west_), Lines{});
}

TEST_F(Sjoin, NewChannelTakesTheirTimestampAndModes) {
  Client *bob = remote("bob", east_), *cy = remote("cy", east_);
  sjoin("800 #new +ntk sesame :@bob +@cy");
  Channel *ch = hash_find_channel("#new");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->ch_ts, 800);
  EXPECT_EQ(ch->ch_modes, uint32_t{CHMODE_n | CHMODE_t});
  EXPECT_STREQ(ch->ch_key, "sesame");
  EXPECT_EQ(flags_of(ch, bob), uint32_t{CHFL_OP});
  EXPECT_EQ(flags_of(ch, cy), uint32_t{CHFL_OP | CHFL_VOICE});
  EXPECT_EQ(sent(west_), (Lines{":east.test SJOIN 800 #new +tnk sesame :@bob @+cy"}));
}

TEST_F(Sjoin, IgnoredNames) {
  remote("bob", east_);
  const char *lines[] = {"100 &local + :bob",     "100 #a,b + :bob", "100 nohash + :bob",
                         "100 #bell\x07 + :bob", "100 #c +",          "100 #c + :"};
  for (const char *l : lines) {
    SCOPED_TRACE(l);
    sjoin(l);
    EXPECT_EQ(Channels, nullptr);
    EXPECT_EQ(sent(west_), Lines{});
  }
  std::string longname = "#" + std::string(CHANNELLEN, 'x');
  sjoin("100 " + longname + " + :bob");
  EXPECT_EQ(Channels, nullptr);
  // Only a server may send it.
  Client *bob = hash_find_client("bob");
  run(m_sjoin, east_, bob, "100 #c + :bob");
  EXPECT_EQ(Channels, nullptr);
}

TEST_F(Sjoin, StatusLinesHoldAtMostMaxModeParamsNicks) {
  ASSERT_EQ(vars_value_set_byname(nullptr, "MAX_MODE_PARAMS", 4, nullptr), 0);
  Channel *ch = ours(1000);
  std::string members;
  for (const char *n : {"n1", "n2", "n3", "n4", "n5", "n6"}) {
    remote(n, east_);
    members += std::string(" @") + n;
  }
  sjoin("1000 #c + :" + members.substr(1));
  Lines seen = sent(ann_);
  Lines modes;
  for (auto &l : seen)
    if (l.find(" MODE ") != std::string::npos) modes.push_back(l);
  EXPECT_EQ(modes, (Lines{":east.test MODE #c +oooo n1 n2 n3 n4", ":east.test MODE #c +oo n5 n6"}));

  // Our side losing: the deop lines are split the same way.
  for (ChannelMember *m = ch->ch_members; m; m = m->cm_next) m->cm_flags |= CHFL_VOICE;
  clear();
  remote("late", east_);
  sjoin("10 #c + :late");
  seen = sent(ann_);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], ":irc.test MODE #c -ovov n6 n6 n5 n5");
}

TEST_F(Sjoin, PassedOnLinesAreSplitRatherThanCut) {
  // Their line has no mode information; ours adds a long key (passed on
  // whole), so the same members no longer fit on one line.
  std::string key(100, 'k');
  Channel *ch = ours(1000, 0, key.c_str());
  std::string members;
  std::vector<std::string> nicks;
  for (int i = 0; members.size() < 440; i++) {
    std::string n = "member" + std::to_string(100 + i);
    remote(n.c_str(), east_);
    nicks.push_back(n);
    members += (members.empty() ? "" : " ") + n;
  }
  sjoin("1000 #c + :" + members);
  Lines passed = sent(west_);
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].rfind(":east.test SJOIN 1000 #c +k " + key + " :member100 ", 0), 0u);
  EXPECT_EQ(passed[1].rfind(":east.test SJOIN 1000 #c 0 :member", 0), 0u);
  std::string all;
  for (auto &l : passed) {
    EXPECT_LE(l.size(), size_t{LINE_MAX_TEXT});
    EXPECT_NE(l.back(), ' ');
    all += l.substr(l.find(" :") + 2) + " ";
  }
  EXPECT_EQ(all, members + " ");
  EXPECT_EQ(ch->ch_nmembers, static_cast<int>(nicks.size()) + 1);
}

} // namespace
