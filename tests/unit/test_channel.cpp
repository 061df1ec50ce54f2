// Channel primitives: membership and lifetime, mode strings, the speaking
// test, bans (with address masks and hidden hosts) and invitations.
#include "world/world.h"

#include <cstring>

#include "cidr.h"

namespace {

using namespace fixture;

// The tests here work through three helpers. make gives a channel with one member, ban runs a mask
// through the address parser before add_ban, and masks reads the ban list back in stored order.
class ChannelTest : public fixture::World {
protected:
  // Set Now before calling, because ch_ts is copied from it. The first member is an operator
  // unless other flags are passed, and without a member the channel would count as empty.
  Channel *make(const char *name, Client *first, uint32_t flags = CHFL_OP) {
    Channel *ch = create_channel(name);
    EXPECT_NE(ch, nullptr);
    ch->ch_ts = static_cast<int32_t>(Now);
    EXPECT_NE(add_member(ch, first, flags), nullptr);
    return ch;
  }

  // A ban as MODE would add it: host part parsed as an address mask.
  int ban(Channel *ch, Client *setter, const char *text) {
    char mask[BANMASK_SIZE * 2];
    support_strncpy(mask, text, sizeof mask);
    // BAN_NOT_CIDR in net tells add_ban that the host part is a name or pattern. It is set again
    // when the parse fails, so the pair never carries a half-made network.
    uint32_t net = BAN_NOT_CIDR, netmask = 0;
    if (!cidr_ip2netmask(strchr(mask, '@') + 1, &net, &netmask)) net = BAN_NOT_CIDR;
    return add_ban(ch, setter, mask, net, netmask);
  }

  static std::vector<std::string> masks(Channel *ch) {
    std::vector<std::string> v;
    for (Ban *b = ch->ch_bans; b; b = b->b_next) v.push_back(b->b_mask);
    return v;
  }
};

TEST_F(ChannelTest, MembershipCountsAndLifetime) {
  Client *ann = user("ann"), *bob = user("bob");
  // The clock is fixed before the first channel is made, so that the time stored with the channel
  // peak can be compared exactly.
  Now = 1000;
  Channel *ch = make("#Room", ann);
  // The lookup uses another case than the creation, so the name hash has to fold case.
  EXPECT_EQ(hash_find_channel("#room"), ch);
  EXPECT_EQ(Channels, ch);
  EXPECT_EQ(Globalinfo->channels, 1);
  EXPECT_EQ(Globalinfo->max_channels, 1);
  EXPECT_EQ(Globalinfo->max_channels_time, 1000);
  ASSERT_NE(add_member(ch, bob, CHFL_VOICE), nullptr);
  EXPECT_EQ(ch->ch_nmembers, 2);
  EXPECT_EQ(ch->ch_members->cm_client, bob); // newest first
  ChannelLink *l = find_membership(ch, bob);
  ASSERT_NE(l, nullptr);
  // A membership is two records, one reached from the client and one from the channel. They must
  // point at each other, since removal may start from either side.
  EXPECT_EQ(l->cl_member->cm_link, l);
  EXPECT_EQ(l->cl_member->cm_flags, CHFL_VOICE);
  EXPECT_EQ(bob->c_nchannels, 1);

  Channel *other = make("#other", bob);
  EXPECT_EQ(bob->c_nchannels, 2);
  EXPECT_EQ(Globalinfo->max_channels, 2);
  // remove_member has three results in this test: -ENOENT when the client is not in the channel, 0
  // when others remain, and 1 when the last member left and the channel went with it.
  EXPECT_EQ(remove_member(other, ann, nullptr), -ENOENT);

  // Give the channel state, then let everybody leave.
  ch->ch_modes = CHMODE_n | CHMODE_t;
  ch->ch_topic = support_strdup("topic");
  ch->ch_key = support_strdup("key");
  EXPECT_EQ(ban(ch, ann, "*!*@bad.example"), 1);
  EXPECT_EQ(remove_member(ch, bob, nullptr), 0);
  EXPECT_EQ(find_membership(ch, bob), nullptr);
  EXPECT_EQ(bob->c_nchannels, 1);
  // This call passes the membership already found, where the others pass null and leave the search
  // to remove_member. Its result of 1 ends the life of ch, so the pointer must not be used below.
  EXPECT_EQ(remove_member(ch, ann, find_membership(ch, ann)), 1);
  EXPECT_EQ(hash_find_channel("#room"), nullptr);
  // Only #other is left, so the current count falls from 2 to 1 while the peak stays at 2.
  EXPECT_EQ(Globalinfo->channels, 1);
  EXPECT_EQ(Globalinfo->max_channels, 2);
  EXPECT_EQ(ann->c_channels, nullptr);

  // The name comes back as a fresh channel.
  Now = 2000;
  // Modes, topic, key and bans of the old #Room must not show up here. The spelling is also the
  // new one, "#room", although both names hash alike.
  Channel *again = make("#room", ann);
  EXPECT_EQ(again->ch_modes, 0u);
  EXPECT_EQ(again->ch_topic, nullptr);
  EXPECT_EQ(again->ch_key, nullptr);
  EXPECT_EQ(again->ch_bans, nullptr);
  EXPECT_EQ(again->ch_ts, 2000);
  EXPECT_STREQ(again->ch_name, "#room");
}

TEST_F(ChannelTest, LongNamesAreCutAndEmptyCreationsUndone) {
  // One '#' and 249 letters make 250 characters, of which 200 are kept. The lookup then uses the
  // same first 200 characters, so the hash must be built from the cut name.
  std::string longname = "#" + std::string(249, 'x');
  Channel *ch = create_channel(longname.c_str());
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(strlen(ch->ch_name), 200u);
  EXPECT_EQ(hash_find_channel(longname.substr(0, 200).c_str()), ch);
  // create_channel leaves a channel without members. A caller that does not go on to add one has
  // to undo the creation this way, or the empty channel stays in the list and in the count.
  EXPECT_EQ(channel_destroy_if_empty(ch), 1);
  EXPECT_EQ(Channels, nullptr);
  EXPECT_EQ(Globalinfo->channels, 0);
}

TEST_F(ChannelTest, RemoveFromAllChannels) {
  Client *ann = user("ann"), *bob = user("bob");
  make("#a", ann);
  Channel *b = make("#b", ann);
  // Bob keeps #b alive. When ann is taken out of all three channels, #a and #c lose their last
  // member and vanish, while #b drops to one member.
  add_member(b, bob, 0);
  make("#c", ann);
  channel_remove_user_all(ann);
  EXPECT_EQ(ann->c_nchannels, 0);
  EXPECT_EQ(ann->c_channels, nullptr);
  EXPECT_EQ(Globalinfo->channels, 1);
  EXPECT_EQ(Channels, b);
  EXPECT_EQ(b->ch_nmembers, 1);
  EXPECT_EQ(b->ch_members->cm_client, bob);
}

TEST_F(ChannelTest, ModeStringShowsParametersToMembersAndServers) {
  Client *ann = user("ann"), *eve = user("eve"), *hub = link("hub.test");
  Channel *ch = make("#c", ann);
  char modes[CHANNEL_MODEBUF_SIZE], params[CHANNEL_PARABUF_SIZE];
  // The limit and the key show as l and k because ch_limit and ch_key are set, not because of a
  // bit: bits 0 with limit 10 and a key still gives "+lk". The limit is written with a trailing
  // space even when no key follows, hence "10 ".
  struct Case {
    uint32_t bits;
    int32_t limit;
    const char *key;
    const char *modes;
    const char *member_params;
  } cases[] = {
      {0, 0, nullptr, "+", ""},
      {CHMODE_n | CHMODE_t | CHMODE_i | CHMODE_m | CHMODE_p | CHMODE_s, 0, nullptr, "+spmtin", ""},
      {CHMODE_n, 10, nullptr, "+nl", "10 "},
      {0, 10, "sesame", "+lk", "10 sesame"},
      {CHMODE_s, 0, "sesame", "+sk", "sesame"},
  };
  for (const auto &t : cases) {
    ch->ch_modes = t.bits;
    ch->ch_limit = t.limit;
    // The key of the previous round is released before it is replaced. The field must therefore
    // hold a heap copy or null, not a string literal.
    support_free(ch->ch_key);
    ch->ch_key = t.key ? support_strdup(t.key) : nullptr;
    channel_mode_string(ch, ann, modes, params);
    EXPECT_STREQ(modes, t.modes);
    EXPECT_STREQ(params, t.member_params) << t.modes;
    channel_mode_string(ch, hub, modes, params);
    EXPECT_STREQ(params, t.member_params) << t.modes;
    // Eve is not in the channel. She gets the same letters but an empty parameter string, so she
    // can see that a key is set without learning it.
    channel_mode_string(ch, eve, modes, params);
    EXPECT_STREQ(modes, t.modes);
    EXPECT_STREQ(params, "") << t.modes;
  }
}

TEST_F(ChannelTest, WhoMaySend) {
  Client *op = user("op"), *voiced = user("voiced"), *plain = user("plain"), *out = user("out");
  Channel *ch = make("#c", op);
  add_member(ch, voiced, CHFL_VOICE);
  add_member(ch, plain, 0);
  // 0 means the client may speak, -1 that moderation stops it, and -2 that it is outside a channel
  // closed to outside messages. With both modes set an outsider gets -1, so moderation takes
  // precedence.
  struct Case {
    uint32_t modes;
    int op, voiced, plain, out;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {CHMODE_n, 0, 0, 0, -2},
      {CHMODE_m, 0, 0, -1, -1}, // moderation also stops non-members without n
      {CHMODE_m | CHMODE_n, 0, 0, -1, -1},
  };
  for (const auto &t : cases) {
    ch->ch_modes = t.modes;
    EXPECT_EQ(can_send_to_channel(op, ch), t.op) << t.modes;
    EXPECT_EQ(can_send_to_channel(voiced, ch), t.voiced) << t.modes;
    EXPECT_EQ(can_send_to_channel(plain, ch), t.plain) << t.modes;
    EXPECT_EQ(can_send_to_channel(out, ch), t.out) << t.modes;
  }
  // The ops-lost marker is no operator status.
  find_membership(ch, plain)->cl_member->cm_flags = CHFL_OPSLOST;
  // Moderation is the mode that shows the difference: with no mode set, or with n alone, a plain
  // member could speak anyway.
  ch->ch_modes = CHMODE_m;
  EXPECT_EQ(can_send_to_channel(plain, ch), -1);
}

TEST_F(ChannelTest, BanMasksAreBuiltWithinBounds) {
  char out[BANMASK_SIZE];
  char *host = nullptr;
  // A missing user and an empty host both become "*", so the result is still a complete
  // nick!user@host mask.
  EXPECT_STREQ(make_ban_mask("ann", nullptr, "", out, &host), "ann!*@*");
  EXPECT_STREQ(host, "*");
  std::string longhost(100, 'h');
  make_ban_mask("abcdefghijkl", "uuuuuuuuuuuuuu", longhost.c_str(), out, &host);
  // Each part is cut on its own: 9 characters of nick, 10 of user and 64 of host. With '!' and '@'
  // that makes 85, which fills the buffer up to its terminator. The host starts at 9 + 1 + 10 + 1
  // = 21.
  EXPECT_EQ(std::string(out), "abcdefghi!uuuuuuuuuu@" + std::string(64, 'h'));
  EXPECT_EQ(host, out + 21);
  EXPECT_EQ(strlen(out), static_cast<size_t>(BANMASK_SIZE - 1));
}

TEST_F(ChannelTest, AddBanRules) {
  Client *ann = user("ann"), *hub = link("hub.test");
  Client *rem = remote("rem", hub);
  Channel *ch = make("#c", ann);
  Now = 5000;
  EXPECT_EQ(ban(ch, ann, "*!*@host.example"), 1);
  ASSERT_NE(ch->ch_bans, nullptr);
  // A ban set by a user records the full nick!user@host, while one set by a server records just
  // the server name, as checked further down for hub.test.
  EXPECT_STREQ(ch->ch_bans->b_who, "ann!u@h.example");
  EXPECT_EQ(ch->ch_bans->b_when, 5000);
  EXPECT_EQ(ch->ch_bans->b_prefix, nullptr);

  // The rows share one channel and run in order, so each result depends on the bans added before
  // it. The last row is refused because the row above was stored as "x!*@*.other".
  struct Case {
    Client *setter;
    const char *mask;
    int added;
  } cases[] = {
      {ann, "*!*@HOST.example", 0},  // equal but for case: nobody may add it
      {hub, "*!*@HOST.EXAMPLE", 0},
      {rem, "*!*@host.EXAMPLE", 0},
      {ann, "*!*@*.example", 0},     // covers the existing ban
      {ann, "a!b@host.example", 0},  // covered by it
      {hub, "*!*@*.example", 1},     // servers and remote users only avoid duplicates
      {rem, "a!b@host.example", 1},
      {ann, "x!***@**.other", 1},    // collapsed before it is stored
      {ann, "x!*@*.other", 0},
  };
  for (const auto &t : cases) EXPECT_EQ(ban(ch, t.setter, t.mask), t.added) << t.mask;
  EXPECT_EQ(masks(ch), (std::vector<std::string>{"x!*@*.other", "a!b@host.example",
                                                 "*!*@*.example", "*!*@host.example"}));
  EXPECT_EQ(ch->nbans, 4);
  EXPECT_STREQ(ch->ch_bans->b_who, "ann!u@h.example");
  EXPECT_STREQ(ch->ch_bans->b_next->b_who, "rem!r@remote.example");
  EXPECT_STREQ(ch->ch_bans->b_next->b_next->b_who, "hub.test");

  // The address part of a CIDR ban is kept with the mask up to the '@'.
  EXPECT_EQ(ban(ch, ann, "n!u@10.0.0.0/8"), 1);
  EXPECT_STREQ(ch->ch_bans->b_prefix, "n!u@");
  EXPECT_EQ(ch->ch_bans->b_net, 0x0a000000u);
  EXPECT_EQ(ch->ch_bans->b_netmask, 0xff000000u);

  // Removal: one by mycmp, or all; success either way.
  EXPECT_EQ(remove_bans(ch, "A!B@HOST.EXAMPLE"), 1);
  EXPECT_EQ(ch->nbans, 4);
  EXPECT_EQ(remove_bans(ch, "no!such@mask"), 1);
  EXPECT_EQ(ch->nbans, 4);
  EXPECT_EQ(remove_bans(ch, nullptr), 1);
  EXPECT_EQ(ch->nbans, 0);
  EXPECT_EQ(ch->ch_bans, nullptr);
}

TEST_F(ChannelTest, MaxBansHoldsForLocalUsersOnly) {
  Client *ann = user("ann"), *hub = link("hub.test");
  Channel *ch = make("#c", ann);
  // The three nicks n0, n1 and n2 do not cover each other, so the refusal of n9 can come from the
  // limit alone. The server adds the same mask past the limit.
  Vars_Table[V_MAX_BANS].var_int = 3;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(ban(ch, ann, ("n" + std::to_string(i) + "!*@*").c_str()), 1);
  EXPECT_EQ(ban(ch, ann, "n9!*@*"), 0);
  EXPECT_EQ(ban(ch, hub, "n9!*@*"), 1);
  EXPECT_EQ(ch->nbans, 4);
}

TEST_F(ChannelTest, WhichBansMatchWhichUsers) {
  Client *ann = user("ann", "u", "op.example.net", 0xc0000201);
  // Local user "joe": ident ~joe, shown host a hidden one, real host and
  // address known.
  Client *joe = user("joe", "~joe", "user0.on.irc.test", 0x0a010203);
  // This is the state of a client with a hidden host: the shown name is made up, the text address
  // is a placeholder, and c_realhost and c_ipaddr keep the true values. Here 0x0a010203 is
  // 10.1.2.3.
  support_strncpy(joe->c_realhost, "dsl-7.isp.example", sizeof joe->c_realhost);
  support_strncpy(joe->c_ipstr, "127.0.0.1", sizeof joe->c_ipstr);
  Client *kim = user("kim", "kim", "kim.example.org", 0xc0a80105);
  struct Case {
    const char *mask;
    bool joe, kim;
  } cases[] = {
      {"*!*@10.0.0.0/8", true, false},    // address mask, whatever the host
      {"*!*@10.1.2.3", true, false},      // the address form
      {"*!*@10.1.*", true, false},
      {"*!*@10.1.2.4", false, false},
      {"*!*@127.0.0.1", false, false},    // the placeholder address is not joe's
      {"*!*@*.isp.example", true, false}, // the real host, though hidden
      {"*!*@user0.on.*", true, false},    // the host everybody sees
      {"*!~joe@*", true, false},
      {"joe!*@*", true, false},
      {"JOE!*@*", true, false},
      {"kim!*@10.0.0.0/8", false, false}, // address matches joe, prefix does not
      {"*!*@192.168.1.0/24", false, true},
      {"*!kim@*.example.org", false, true},
      {"*!*@*", true, true},
      {"*!*@*.example.com", false, false},
  };
  for (const auto &t : cases) {
    Channel *ch = make("#c", ann);
    ASSERT_EQ(ban(ch, ann, t.mask), 1) << t.mask;
    EXPECT_EQ(is_banned(joe, ch), t.joe ? 1 : 0) << t.mask;
    EXPECT_EQ(is_banned(kim, ch), t.kim ? 1 : 0) << t.mask;
    EXPECT_EQ(is_banned(ann, ch), strcmp(t.mask, "*!*@*") == 0 ? 1 : 0) << t.mask;
    // Ann is the last member, so the channel and its ban go with her. The next round then starts
    // with an empty list, where add_ban cannot refuse a mask as already covered.
    remove_member(ch, ann, nullptr);
  }
}

TEST_F(ChannelTest, InvitationsAreKeptByNameAndBounded) {
  Client *ann = user("ann"), *bob = user("bob");
  Channel *first = make("#Chan0", ann);
  add_invite(first, bob);
  // Inviting the same user twice keeps one entry.
  add_invite(first, bob);
  EXPECT_EQ(bob->c_ninvites, 1);
  // With #Chan0 this makes eleven invitations against a bound of ten, so adding #chan10 pushes out
  // the first. The list is newest first, and it is walked below to check it against the counter.
  for (int i = 1; i <= 10; i++) {
    Channel *ch = make(("#chan" + std::to_string(i)).c_str(), ann);
    add_invite(ch, bob);
  }
  EXPECT_EQ(bob->c_ninvites, 10);
  int n = 0;
  for (Invite *i = bob->c_invites; i; i = i->inv_next) n++;
  EXPECT_EQ(n, 10);
  EXPECT_STREQ(bob->c_invites->inv_chname, "#chan10");
  EXPECT_EQ(find_invite(first, bob), nullptr); // the oldest went

  // Kept by name: they outlive the channel and are compared without case.
  Channel *five = hash_find_channel("#chan5");
  remove_member(five, ann, nullptr);
  // The old channel died when ann left it, so this is a different object with another spelling. An
  // invitation tied to the channel pointer would be lost or dangling here.
  Channel *reborn = make("#CHAN5", ann);
  ASSERT_NE(find_invite(reborn, bob), nullptr);
  channel_invite_del(reborn, bob);
  EXPECT_EQ(find_invite(reborn, bob), nullptr);
  EXPECT_EQ(bob->c_ninvites, 9);
  invite_del_all(bob);
  EXPECT_EQ(bob->c_ninvites, 0);
  EXPECT_EQ(bob->c_invites, nullptr);
}

} // namespace
