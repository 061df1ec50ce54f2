// WHO, WHOIS, WHOWAS, ISON, USERHOST and AWAY: reply forms, visibility of
// invisible users and hidden channels, limits, and the away state.
#include "world/world.h"

#include <sstream>

#include "commands/commands.h"
#include "commands/query.h"
#include "conf/classes.h"
#include "whowas.h"

namespace {

using namespace fixture;

// Gives the users made through member() one shared connection class, so a test can change cls and
// have the change apply to them all at once. Tests read replies with sent(), which hands over the
// lines queued since its last call, so consecutive checks do not see each other's output.
class QueryTest : public fixture::World {
protected:
  // Owned by the fixture. Members hold this same pointer in c_class, so it must stay allocated
  // until they have left.
  ConnClass *cls = nullptr;

  void SetUp() override {
    World::SetUp();
    cls = support_new<ConnClass>();
    support_strncpy(cls->cl_name, "users", sizeof cls->cl_name);
    cls->cl_min_idle = cls->cl_max_idle = -1;
  }
  void TearDown() override {
    everyone_leaves(); // before their class goes
    support_free(cls);
    World::TearDown();
  }

  Client *member(const char *nick, const char *host = "h.example") {
    Client *c = user(nick, "u", host);
    c->c_class = cls;
    return c;
  }

  // The numerics of a reply, in order ("352", "315" ...).
  static std::vector<std::string> numerics(const Lines &lines) {
    // Takes the three characters after the first space: in ":irc.test 352 bob ..." the space is at
    // index 9, so characters 10 to 12 give "352".
    std::vector<std::string> v;
    for (auto &l : lines) v.push_back(l.substr(l.find(' ') + 1, 3));
    return v;
  }
  // Nicks listed by 352 lines.
  static std::vector<std::string> who_nicks(const Lines &lines) {
    std::vector<std::string> v;
    for (auto &l : lines) {
      // Skips the closing 315 line, which carries no nick.
      if (l.find(" 352 ") == std::string::npos) continue;
      // :me 352 asker chan user host server NICK ...
      std::istringstream in(l);
      std::string w;
      // Each pass overwrites w, so after eight words it holds the nick: ":irc.test 352 asker #pub
      // u vis.example irc.test vis" ends on "vis".
      for (int i = 0; i < 8 && in >> w; i++) {}
      v.push_back(w);
    }
    return v;
  }
};

TEST_F(QueryTest, WhoReplyForms) {
  Client *ann = member("ann"), *bob = member("bob");
  Channel *ch = join("#c", ann, CHFL_OP);
  join("#c", bob, CHFL_VOICE);
  oper(ann);
  // Set directly rather than through m_away, so no AWAY line or numeric is produced. It turns
  // ann's H into G in the reply.
  ann->c_away = support_strdup("lunch");
  clear();
  // The channel is asked for in another case. The 352 lines show its stored name "#c", while the
  // 315 line repeats "#C" as typed. Bob joined last and is listed first.
  run(m_who, bob, "#C");
  EXPECT_EQ(sent(bob), (Lines{":irc.test 352 bob #c u h.example irc.test bob H+ :0 Real Name",
                             ":irc.test 352 bob #c u h.example irc.test ann G*@ :0 Real Name",
                             ":irc.test 315 bob #C :End of /WHO list."}));
  // who_reply looks the membership up when it is not given.
  who_reply(ann, bob, ch, nullptr);
  // With no channel there is nothing to look a membership up in, so the channel column is "*" and
  // bob's "+" is missing.
  who_reply(ann, bob, nullptr, nullptr);
  EXPECT_EQ(sent(ann), (Lines{":irc.test 352 ann #c u h.example irc.test bob H+ :0 Real Name",
                             ":irc.test 352 ann * u h.example irc.test bob H :0 Real Name"}));
  run(m_who, bob, "");
  EXPECT_EQ(sent(bob), Lines{":irc.test 315 bob * :End of /WHO list."});
}

// Who sees whom: invisible users, secret and private channels, the
// operators-only switch, and the "*" form.
TEST_F(QueryTest, WhoVisibility) {
  Client *asker = member("asker");
  Client *inv = member("inv", "inv.example"), *vis = member("vis", "vis.example"),
         *lonely = member("lonely", "lonely.example"), *secret = member("secret", "s.example"),
         *priv = member("priv", "p.example"), *shared = member("shared", "sh.example"),
         *op = member("op", "op.example");
  // The mode is or-ed in so that modes the user already has are kept.
  umode_set(inv, inv->c_umodes | UMODE_i);
  umode_set(shared, shared->c_umodes | UMODE_i);
  oper(op);
  join("#pub", vis);
  join("#pub", inv);
  join("#sec", secret, 0, CHMODE_s);
  join("#priv", priv, 0, CHMODE_p);
  join("#ours", shared);
  // Asker joins after shared, which is why the "*" cases expect asker ahead of shared. It is also
  // asker's sole channel, so "newest channel" can mean nothing else.
  join("#ours", asker);
  join("#pub2", op);
  struct Case {
    const char *args;
    // A mask search runs from the newest user to the oldest, the reverse of the creation order
    // above. In the "*.example" case inv is missing for being invisible, and secret is missing
    // although not invisible, because its one channel is secret.
    std::vector<std::string> nicks; // in reply order
  } cases[] = {
      {"inv", {"inv"}},               // an exact nick is listed even when invisible
      {"inv*", {}},                   // a mask search does not find it
      {"shared*", {"shared"}},        // unless a channel is shared
      {"#pub", {"vis"}},              // non-member: invisible members left out
      {"#sec", {}},                   // secret channel: nothing for non-members
      {"#priv", {"priv"}},            // private channels are listed
      {"#nosuch", {}},
      {"*.example", {"op", "shared", "priv", "lonely", "vis", "asker"}},
      {"*.example o", {"op"}},
      {"vis o", {}},
      {"*", {"asker", "shared"}},     // the asker's newest channel
      {"**", {"asker", "shared"}},
  };
  for (auto &c : cases) {
    clear();
    run(m_who, asker, c.args);
    auto lines = sent(asker);
    EXPECT_EQ(who_nicks(lines), c.nicks) << c.args;
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" 315 asker "), std::string::npos) << c.args;
  }
  // The channel shown beside a user found by nick or mask.
  run(m_who, asker, "vis");
  EXPECT_NE(sent(asker)[0].find(" 352 asker #pub u vis.example"), std::string::npos);
  // Asking for "#priv" lists its member, but asking for the user does not reveal the channel: the
  // column shows "*". The next search, by host, has to hide it in the same way.
  run(m_who, asker, "priv");
  EXPECT_NE(sent(asker)[0].find(" 352 asker * u p.example"), std::string::npos);
  run(m_who, asker, "p.example");
  EXPECT_NE(sent(asker)[0].find(" 352 asker * u p.example"), std::string::npos);
  run(m_who, asker, "shared");
  EXPECT_NE(sent(asker)[0].find(" 352 asker #ours u sh.example"), std::string::npos);

  // Without channels, "*" gives only the end line.
  run(m_who, lonely, "*");
  EXPECT_EQ(sent(lonely), Lines{":irc.test 315 lonely * :End of /WHO list."});
}

TEST_F(QueryTest, WhoMaskSearchStopsAtFiveHundred) {
  Client *asker = member("asker");
  // Twenty matching users more than the limit, so the count checked below can come only from the
  // cut-off and not from running out of users. Asker's nick does not match "r*".
  for (int i = 0; i < WHO_MAX_REPLIES + 20; i++) remote(("r" + std::to_string(i)).c_str(), meptr);
  run(m_who, asker, "r*");
  auto lines = sent(asker);
  EXPECT_EQ(who_nicks(lines).size(), static_cast<size_t>(WHO_MAX_REPLIES));
  // Reaching the limit must not swallow the end line, which a client waits for.
  EXPECT_EQ(lines.back(), ":irc.test 315 asker r* :End of /WHO list.");
}

TEST_F(QueryTest, WhoisFullReply) {
  Client *asker = member("asker"), *ann = member("ann");
  join("#pub", ann, CHFL_OP);
  join("#sec", ann, CHFL_VOICE, CHMODE_s);
  join("#priv", ann, 0, CHMODE_p);
  join("#both", ann);
  join("#both", asker);
  ann->c_away = support_strdup("gone fishing");
  oper(ann);
  Client *hub = link("hub.test");
  support_strncpy(hub->c_info, "The hub", sizeof hub->c_info);
  remote("rem", hub);
  support_strncpy(meptr->c_info, "This server", sizeof meptr->c_info);
  // Idle time is Now minus this field, which gives the 42 in the 317 line.
  ann->c_lastmsg = static_cast<int32_t>(Now - 42);
  clear();

  // The 319 line runs from the newest channel to the oldest: #both, then #pub. #priv and #sec were
  // joined in between and are left out because asker is on neither.
  run(m_whois, asker, "ann");
  EXPECT_EQ(sent(asker), (Lines{":irc.test 311 asker ann u h.example * :Real Name",
                               ":irc.test 319 asker ann :#both @#pub",
                               ":irc.test 312 asker ann irc.test :This server",
                               ":irc.test 301 asker ann :gone fishing",
                               ":irc.test 313 asker ann :is an IRC Operator",
                               ":irc.test 317 asker ann 42 " + std::to_string(Now - 100) +
                                   " :seconds idle, signon time",
                               ":irc.test 318 asker ann :End of /WHOIS list."}));
  // A member of the hidden channels sees them; the operator text follows
  // the variable.
  ASSERT_EQ(vars_value_set_byname(nullptr, "ISOPERSTRING", 0, "is a wizard"), 0);
  // The replies are picked by position: 311 is at index 0, 319 at 1, 312 at 2, 301 at 3 and 313 at
  // 4. A new line ahead of them would shift these indexes.
  run(m_whois, ann, "ANN");
  auto self = sent(ann);
  EXPECT_EQ(self[1], ":irc.test 319 ann ann :#both #priv +#sec @#pub");
  EXPECT_EQ(self[4], ":irc.test 313 ann ann :is a wizard");

  // A remote user: no idle line; its server's description.
  run(m_whois, asker, "rem,nobody,irc.test");
  EXPECT_EQ(sent(asker), (Lines{":irc.test 311 asker rem r remote.example * :",
                               ":irc.test 312 asker rem hub.test :The hub",
                               ":irc.test 401 asker nobody :No such nick/channel",
                               ":irc.test 318 asker rem,nobody,irc.test :End of /WHOIS list."}));
  run(m_whois, asker, "");
  EXPECT_EQ(sent(asker), Lines{":irc.test 431 asker :No nickname given"});
}

TEST_F(QueryTest, WhoisNamesLimitsAndLongChannelLists) {
  Client *asker = member("asker");
  std::string list;
  // Builds "n0,n1,...,n24", 25 names that do not exist, with no leading comma. Asker then stands
  // at places 26 and 27.
  for (int i = 0; i < 25; i++) list += (i ? ",n" : "n") + std::to_string(i);
  run(m_whois, asker, list + ",asker,asker");
  auto lines = sent(asker);
  EXPECT_EQ(count_with(lines, " 401 "), WHOIS_MAX_NAMES);
  EXPECT_EQ(count_with(lines, " 311 "), 0); // asker was past the first 20
  run(m_whois, asker, "asker,asker");
  // A name repeated in the list is answered once.
  EXPECT_EQ(count_with(sent(asker), " 311 "), 1);

  // Long channel lists are split after 200 characters.
  std::string name(60, 'c');
  // Each name is 62 characters long. Four with their spaces take 251, plus 27 for the start of the
  // line, which makes 278; a fifth would pass the 300 checked below. Nine channels therefore need
  // at least three lines.
  for (int i = 0; i < 9; i++) join(("#" + name + std::to_string(i)).c_str(), asker);
  run(m_whois, asker, "asker");
  lines = sent(asker);
  ASSERT_EQ(count_with(lines, " 319 "), 3);
  for (auto &l : lines)
    if (l.find(" 319 ") != std::string::npos) {
      EXPECT_LT(l.size(), 300u);
    }
}

TEST_F(QueryTest, WhoisNoticeByClassFlag) {
  Client *asker = member("asker"), *ann = member("ann");
  Client *hub = link("hub.test");
  Client *rem = remote("rem", hub);
  oper(rem);
  struct Case {
    uint32_t flags;
    Client *who;
    // The plain flag reports a local asker but not a remote one; the global flag is what reports
    // rem.
    bool told;
  } cases[] = {
      {0, asker, false},
      {CLASS_WHOISNOTICE, asker, true},
      {CLASS_WHOISNOTICE, rem, false},
      {CLASS_WHOISNOTICEGLOBAL, rem, true},
  };
  for (auto &c : cases) {
    // Ann's class is this same object, so the new flags apply to her without touching her record.
    cls->cl_flags = c.flags;
    clear();
    // The first client is the link the command arrives on, the second its source. For rem that
    // link is hub; a local user is both.
    run(m_whois, c.who == rem ? hub : c.who, c.who, "ann");
    auto told = sent(ann);
    if (!c.told) {
      EXPECT_TRUE(told.empty()) << c.flags;
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], c.who == rem
                           ? ":irc.test NOTICE ann :Oper rem!r@remote.example from hub.test is whoising you."
                           : ":irc.test NOTICE ann :User asker!u@h.example from irc.test is whoising you.");
  }
}

TEST_F(QueryTest, WhowasShowsTheHistoryNewestFirst) {
  // Starts from an empty history of known size, so entries left by other tests cannot appear in
  // the replies.
  whowas_release();
  ASSERT_EQ(whowas_resize(16), 0);
  Client *asker = member("asker"), *ann = member("ann");
  Now = 1700000000;
  whowas_add_history(ann, true);
  // Changing the host between the two entries tells them apart, and shows that the first entry
  // keeps its own copy: the older 314 line still says h.example.
  support_strncpy(ann->c_hostname, "second.example", sizeof ann->c_hostname);
  // Now stays at this later time, so it is also the time expected in the first 312 line, which
  // belongs to the newer entry.
  Now += 60;
  whowas_add_history(ann, true);
  clear();

  run(m_whowas, asker, "ANN");
  auto lines = sent(asker);
  EXPECT_EQ(numerics(lines), (std::vector<std::string>{"314", "312", "314", "312", "369"}));
  EXPECT_EQ(lines[0], ":irc.test 314 asker ann u second.example * :Real Name");
  EXPECT_EQ(lines[1], ":irc.test 312 asker ann irc.test :" + std::string(support_ctime(Now)));
  EXPECT_EQ(lines[2], ":irc.test 314 asker ann u h.example * :Real Name");
  EXPECT_EQ(lines[4], ":irc.test 369 asker ANN :End of WHOWAS");

  struct Case {
    const char *args;
    std::vector<std::string> numerics;
  } cases[] = {
      {"ann 1", {"314", "312", "369"}},
      {"ann 0", {"314", "312", "314", "312", "369"}},
      {"ann -3", {"314", "312", "314", "312", "369"}},
      {"never", {"406", "369"}},
      {"", {"431"}},
  };
  // A count of zero or below means no limit. An unknown nick still gets the closing 369, but a
  // missing one gets 431 alone.
  for (auto &c : cases) {
    run(m_whowas, asker, c.args);
    EXPECT_EQ(numerics(sent(asker)), c.numerics) << c.args;
  }
  run(m_whowas, asker, "never");
  EXPECT_EQ(sent(asker)[0], ":irc.test 406 asker never :There was no such nickname");
  // Ann stays connected until TearDown, so she is taken off the history before it is released.
  whowas_off_history(ann);
  whowas_release();
}

TEST_F(QueryTest, IsonAndUserhost) {
  Client *asker = member("asker"), *Ann = member("Ann"), *bob = member("bob");
  oper(bob);
  bob->c_away = support_strdup("away");
  struct Case {
    Handler h;
    const char *args;
    // Holds the text after ":irc.test ", which the loop puts in front. Nicks come back as stored
    // ("Ann" for "ANN"). ISON also answers for a server name, while USERHOST skips it. In USERHOST
    // "*" marks an operator, "-" away and "+" present.
    const char *reply;
  } cases[] = {
      {m_ison, "ANN nobody bob irc.test", "303 asker :Ann bob irc.test"},
      {m_ison, ":ann   bob", "303 asker :Ann bob"},
      {m_ison, "nobody", "303 asker :"},
      {m_ison, "", "461 asker ISON :Not enough parameters"},
      {m_userhost, "ann bob irc.test nobody", "302 asker :Ann=+u@h.example bob*=-u@h.example"},
      {m_userhost, "nobody", "302 asker :"},
      {m_userhost, "", "461 asker USERHOST :Not enough parameters"},
  };
  for (auto &c : cases) {
    // The return value is the penalty, and it is 1 even when the parameter is missing.
    EXPECT_EQ(run(c.h, asker, c.args), 1) << c.args;
    EXPECT_EQ(sent(asker), Lines{std::string(":irc.test ") + c.reply}) << c.args;
  }
  (void)Ann;
  // Refused before registering, at the same penalty.
  Client *fresh = local("");
  for (Handler h : {m_ison, m_userhost}) {
    EXPECT_EQ(run(h, fresh, "ann"), 1);
    EXPECT_EQ(sent(fresh), Lines{":irc.test 451 * :You have not registered"});
  }

  // Length limits: ISON leaves out names that do not fit (shorter ones may
  // still come), USERHOST ends at the first entry that does not fit and
  // looks at no more than 20 words.
  member("a");
  std::string words;
  for (int i = 0; i < 59; i++) {
    std::string n = "nick" + std::to_string(100 + i);
    // The host is 58 characters long, to make USERHOST entries big; ISON prints nicks alone and is
    // not affected.
    member(n.c_str(), (std::string(50, 'h') + ".example").c_str());
    words += n + " ";
  }
  run(m_ison, asker, words + "bob a");
  std::string ison = sent(asker)[0];
  std::string text = ison.substr(ison.find(" :") + 2);
  // 59 nicks of 7 characters with spaces between take 471. " bob" would make 475 and is left out,
  // while " a" makes 473 and still fits.
  EXPECT_EQ(text.size(), 59u * 8 - 1 + 2);
  EXPECT_EQ(text.find("bob"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), " a");

  run(m_userhost, asker, "a a a a a a a a a a a a a a a a a a a a a a a");
  std::string uh = sent(asker)[0];
  // Every entry has one "=", so this counts entries. Unlike WHOIS, a repeated nick is answered
  // again each time.
  EXPECT_EQ(std::count(uh.begin(), uh.end(), '='), USERHOST_MAX_NAMES);
  run(m_userhost, asker, words);
  uh = sent(asker)[0];
  text = uh.substr(uh.find(" :") + 2);
  // Entries of 7 + 4 + 58 characters with a space between: six fit.
  EXPECT_EQ(std::count(text.begin(), text.end(), '='), 6);
  // Six entries of 69 characters and five spaces take 419; a seventh would bring the text to 489.
  EXPECT_LE(text.size(), static_cast<size_t>(USERHOST_MAX_TEXT));
}

TEST_F(QueryTest, AwaySetsAndClearsAndTellsTheLinks) {
  Client *ann = member("ann");
  Client *hub = link("hub.test"), *peer = link("peer.test");
  Client *rem = remote("rem", hub);
  run(m_away, ann, ":out to lunch");
  EXPECT_STREQ(ann->c_away, "out to lunch");
  EXPECT_EQ(sent(ann), Lines{":irc.test 306 ann :You have been marked as being away"});
  EXPECT_EQ(sent(hub), Lines{":ann AWAY :out to lunch"});
  EXPECT_EQ(sent(peer), Lines{":ann AWAY :out to lunch"});

  // Fifty characters over the limit, so that cutting is visible for a local user and its absence
  // for a remote one.
  std::string longmsg(static_cast<size_t>(vars_int(V_MAX_AWAY_LENGTH)) + 50, 'z');
  run(m_away, ann, ":" + longmsg);
  EXPECT_EQ(strlen(ann->c_away), static_cast<size_t>(vars_int(V_MAX_AWAY_LENGTH)));
  clear();

  // An empty message clears the state: the pointer becomes null rather than an empty string, and
  // the links get AWAY without a parameter.
  run(m_away, ann, ":");
  EXPECT_EQ(ann->c_away, nullptr);
  EXPECT_EQ(sent(ann), Lines{":irc.test 305 ann :You are no longer marked as being away"});
  EXPECT_EQ(sent(hub), Lines{":ann AWAY"});

  // Peer still has ann's last AWAY line unread, which would break the exact comparison below.
  clear();
  // A remote user's message is kept whole and passed on to the other links.
  run(m_away, hub, rem, ":" + longmsg);
  EXPECT_EQ(strlen(rem->c_away), longmsg.size());
  // The message came in through hub and must not be sent back there.
  EXPECT_TRUE(sent(hub).empty());
  EXPECT_EQ(sent(peer), Lines{":rem AWAY :" + longmsg});
  // When the source is a server instead of a user, the command returns 0 and passes nothing on.
  EXPECT_EQ(run(m_away, hub, hub, ":x"), 0);
  EXPECT_TRUE(sent(peer).empty());
}

} // namespace
