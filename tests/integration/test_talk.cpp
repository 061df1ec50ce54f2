// Messages and user queries against a running server: who may talk in
// moderated and no-external-messages channels, target limits, the hiding of
// secret and private channels and invisible users in NAMES, LIST, WHO and
// WHOIS, away state, ISON and USERHOST, and WHOWAS after a nick change.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// Plain substring search, unlike the patterns used for STATS, so a part with its leading space and
// numeric can be given as it stands.
bool has(const Lines &lines, const std::string &part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

// Counts lines, not occurrences: a line that holds the part twice counts once.
int count(const Lines &lines, const std::string &part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(part) != std::string::npos;
  }));
}

// Many lines from many clients of one address: no flood holds and no
// registration throttle.
const char *const Relaxed = "CLASS users {\n  pingfreq 120;\n  maxclients 1000;\n"
                            "  maxsendq 100000;\n  floodnum 0;\n};\n"
                            "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n";

// One server serves the whole suite, so the tests must not get in each other's way: each uses
// nicknames and channels of its own. user() and join() set the scene, and say() is the basic step,
// sending a line and returning what had arrived by the time the server answered a PING behind it.
class Talk : public ::testing::Test {
protected:
  // Owned by the suite functions and null after a failed start, which SetUp turns into a failure
  // of each test instead of a null access.
  static inline kt::Server *server = nullptr;
  static inline int port = 0;
  // Kept apart from the server because the server object is deleted on failure, before SetUp can
  // report the reason.
  static inline std::string start_failure;
  // Shared by all clients of a test, so no two PINGs in it carry the same mark and a late answer
  // cannot be taken for a newer one.
  int sync_serial = 0;

  static void SetUpTestSuite() {
    port = kt::free_port();
    server = new kt::Server;
    if (!server->start(kt::basic_conf(port, Relaxed), port)) {
      start_failure = server->stderr_text();
      delete server;
      server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr) << "the server did not start: " << start_failure;
  }

  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. The caller owns
  // the client, which lives until its pointer goes out of scope at the end of the test.
  std::unique_ptr<kt::Client> user(const std::string &nick) {
    auto c = std::make_unique<kt::Client>();
    EXPECT_TRUE(c->connect(port));
    EXPECT_TRUE(c->register_user(nick)) << nick;
    // Every local user starts invisible; these tests want visible users
    // unless they set +i themselves.
    EXPECT_TRUE(c->expect(" MODE " + nick + " :+i").has_value()) << nick;
    // Sent only after the server's own +i has been seen; the other way round, the automatic mode
    // could undo this one.
    say(*c, "MODE " + nick + " -i");
    return c;
  }

  // Send a line (if any), then wait until the server has answered a PING
  // behind it; everything that arrived on the way.
  Lines say(kt::Client &c, const std::string &line = "") {
    std::string mark = "sync" + std::to_string(++sync_serial);
    // Drops the lines that earlier calls have already returned. Lines not yet read are still
    // picked up below, which is how an empty say() on a second client finds messages sent to it in
    // the meantime.
    c.clear_seen();
    if (!line.empty()) {
      EXPECT_TRUE(c.send(line));
    }
    EXPECT_TRUE(c.send("PING :" + mark));
    EXPECT_TRUE(c.expect(mark).has_value()) << line;
    Lines got = c.seen();
    // The last line is the answer to the PING itself and not part of the result.
    got.pop_back();
    return got;
  }

  // c joins a channel and waits for the end of its NAMES.
  void join(kt::Client &c, const std::string &chan) {
    // The 366 shows that the join is complete. Tests depend on this for the order of joins, as the
    // first member of a new channel becomes its operator.
    c.send("JOIN " + chan);
    EXPECT_TRUE(c.expect(" 366 ").has_value()) << chan;
  }
};

// Who may send to +m and +n channels, with PRIVMSG and NOTICE.
TEST_F(Talk, ModeratedAndNoExternalChannels) {
  auto op = user("mop"), voice = user("mvoice"), plain = user("mplain"), outsider = user("mout"),
       watch = user("mwatch");
  // mop must come first in order to become operator of both channels. mout is left out on purpose
  // and stays the outsider.
  for (auto *c : {op.get(), voice.get(), plain.get(), watch.get()}) {
    join(*c, "#mod");
    join(*c, "#noext");
  }
  say(*op, "MODE #mod +mv mvoice");
  // Takes +m away in case it is set, so that in #noext membership alone decides who may speak.
  say(*op, "MODE #noext +n-m");
  // Reads away the JOIN and MODE lines, so they are not mixed with the first message.
  say(*watch);
  struct Case {
    const char *chan;
    kt::Client *who;
    bool delivered;
  } cases[] = {
      {"#mod", op.get(), true},         {"#mod", voice.get(), true},
      {"#mod", plain.get(), false},     {"#mod", outsider.get(), false},
      {"#noext", plain.get(), true},    {"#noext", outsider.get(), false},
  };
  int n = 0;
  for (auto &c : cases) {
    for (const char *cmd : {"PRIVMSG", "NOTICE"}) {
      // Six cases with two commands give the texts words1 to words12, so a message from one case
      // cannot pass for another's.
      std::string text = "words" + std::to_string(++n);
      Lines back = say(*c.who, std::string(cmd) + " " + c.chan + " :" + text);
      // The sender's say() returned after the server had handled the message, so anything for
      // mwatch was sent before this PING is answered. A missing line therefore means that it was
      // not delivered.
      Lines heard = say(*watch);
      std::string what = std::string(cmd) + " " + c.chan + " case " + std::to_string(n);
      EXPECT_EQ(has(heard, " " + std::string(cmd) + " " + c.chan + " :" + text), c.delivered)
          << what;
      // A refused PRIVMSG is answered with 404, while a refused NOTICE is dropped without a word.
      bool refused = !c.delivered && std::string(cmd) == "PRIVMSG";
      EXPECT_EQ(has(back, " 404 "), refused) << what;
      if (refused) {
        EXPECT_TRUE(has(back, std::string(c.chan) + " :Cannot send to channel")) << what;
      }
    }
  }
}

// @#chan reaches the channel operators, +#chan the operators and voiced
// members; only those with op or voice may send them.
TEST_F(Talk, ChannelOperatorAndVoiceTargets) {
  auto op = user("wop"), voice = user("wvoice"), plain = user("wplain"), out = user("wout");
  for (auto *c : {op.get(), voice.get(), plain.get()}) join(*c, "#wall");
  // After this there is one operator, one voiced member and one plain member, which is what the
  // two prefixes have to tell apart.
  say(*op, "MODE #wall +v wvoice");
  say(*voice);
  say(*plain);
  struct Case {
    kt::Client *who;
    const char *target;
    const char *reply; // to the sender, "" none
    bool op_hears, voice_hears;
    // Prefixes are reduced to one: "@+@#wall" reaches the voiced member as "+#wall". Empty in the
    // rows where nothing is delivered.
    const char *as; // the target as the hearers see it
  } cases[] = {
      {voice.get(), "@#wall", "", true, false, "@#wall"},
      {op.get(), "+#wall", "", false, true, "+#wall"},
      {op.get(), "@+@#wall", "", false, true, "+#wall"},
      {plain.get(), "@#wall", " 482 wplain #wall :You're not channel operator", false, false, ""},
      {out.get(), "+#wall", " 442 wout #wall :You're not on that channel", false, false, ""},
      {op.get(), "@#nowall", " 401 wop #nowall :No such nick/channel", false, false, ""},
      {op.get(), "@@", " 411 wop :No recipient given (PRIVMSG)", false, false, ""},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    std::string text = "wall" + std::to_string(++n);
    Lines back = say(*c.who, std::string("PRIVMSG ") + c.target + " :" + text);
    // An empty reply in the table demands total silence towards the sender, which also rules out
    // an echo of its own message.
    if (*c.reply) {
      EXPECT_TRUE(has(back, c.reply));
    } else {
      EXPECT_TRUE(back.empty());
    }
    std::string heard = std::string(" PRIVMSG ") + c.as + " :" + text;
    // The sender is skipped here and below, since what it received is already in back.
    if (c.who != op.get()) {
      EXPECT_EQ(has(say(*op), heard), c.op_hears);
    }
    if (c.who != voice.get()) {
      EXPECT_EQ(has(say(*voice), heard), c.voice_hears);
    }
    // Searches for the text alone, so the plain member must not get it under any target.
    EXPECT_FALSE(has(say(*plain), text));
  }
}

TEST_F(Talk, TargetsRepeatsAndLimits) {
  // tb3 and tb4 only have to exist, so that the list of five below consists of valid nicknames.
  auto ann = user("tann"), b1 = user("tb1"), b2 = user("tb2"), b3 = user("tb3"), b4 = user("tb4");
  // The exact repeat of tb1 is dropped, but TB1 is spelled differently and counts as another
  // target. So the first client gets two messages, one under each spelling, and tb2 gets one.
  Lines back = say(*ann, "PRIVMSG tb1,tb2,tb1,TB1 :hello");
  EXPECT_TRUE(back.empty()) << (back.empty() ? "" : back[0]);
  Lines got = say(*b1);
  EXPECT_EQ(count(got, "PRIVMSG tb1 :hello"), 1);
  EXPECT_EQ(count(got, "PRIVMSG TB1 :hello"), 1);
  EXPECT_EQ(count(say(*b2), "PRIVMSG tb2 :hello"), 1);

  // Too many targets refuse the whole command: even tb1, the first in the list, receives nothing.
  back = say(*ann, "PRIVMSG tb1,tb2,tb3,tb4,tann :five");
  EXPECT_TRUE(has(back, "NOTICE tann :Too many recipients"));
  EXPECT_FALSE(has(say(*b1), "five"));
  back = say(*ann, "PRIVMSG nosuchnick :x");
  EXPECT_TRUE(has(back, " 401 tann nosuchnick :No such nick/channel"));
  (void)b3;
  (void)b4;
}

TEST_F(Talk, NamesAndListHideSecretAndPrivateChannels) {
  auto owner = user("lowner"), inv = user("linv"), outsider = user("lout");
  // Makes linv invisible to anyone who shares no channel with it.
  say(*inv, "MODE linv +i");
  join(*owner, "#lsec");
  join(*owner, "#lpriv");
  join(*owner, "#lpub");
  join(*inv, "#lpub");
  say(*owner, "MODE #lsec +s");
  say(*owner, "MODE #lpriv +p");
  say(*owner, "TOPIC #lpub :the public one");
  say(*owner, "TOPIC #lpriv :the private one");

  // A secret channel looks the same as an empty one: the closing 366 comes without any names.
  Lines names = say(*outsider, "NAMES #lsec");
  EXPECT_FALSE(has(names, " 353 "));
  EXPECT_TRUE(has(names, " 366 lout #lsec :End of /NAMES list."));
  names = say(*outsider, "NAMES #lpub");
  EXPECT_TRUE(has(names, " 353 lout = #lpub :@lowner"));
  EXPECT_FALSE(has(names, "linv"));
  // The owner shares the channel with linv and therefore sees the name that lout did not get.
  names = say(*owner, "NAMES #lpub");
  EXPECT_TRUE(has(names, " 353 lowner = #lpub :linv @lowner"));

  Lines list = say(*outsider, "LIST");
  EXPECT_TRUE(has(list, " 321 lout Channel :Users  Name"));
  // The count of 2 includes linv, although NAMES hides that member from the same user.
  EXPECT_TRUE(has(list, " 322 lout #lpub 2 :the public one"));
  // A private channel still takes up a line, but with a star for its name and without its topic.
  EXPECT_TRUE(has(list, " 322 lout * 1 :[Topic hidden for non-member]"));
  EXPECT_FALSE(has(list, "#lsec"));
  EXPECT_FALSE(has(list, "the private one"));
  EXPECT_TRUE(has(list, " 323 lout :End of /LIST"));
  list = say(*outsider, "LIST #lsec,#lpriv");
  // Asked for by name, neither channel shows, not even as a star, so only header and end remain.
  // The ASSERT protects the two index accesses that follow.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].find(" 321 "), std::string::npos);
  EXPECT_NE(list[1].find(" 323 "), std::string::npos);
  list = say(*owner, "LIST #lsec");
  EXPECT_TRUE(has(list, " 322 lowner #lsec 1 :[No topic set]"));
}

TEST_F(Talk, WhoAndWhoisReplies) {
  auto asker = user("wask"), ann = user("wann"), inv = user("winv");
  say(*inv, "MODE winv +i");
  join(*ann, "#wpub");
  join(*inv, "#wpub");
  join(*ann, "#wsec");
  say(*ann, "MODE #wsec +s");

  Lines who = say(*asker, "WHO #wpub");
  EXPECT_TRUE(has(who, " 352 wask #wpub ~user 127.0.0.1"));
  EXPECT_TRUE(has(who, " wann H@ :0 Real Name"));
  EXPECT_FALSE(has(who, "winv"));
  EXPECT_TRUE(has(who, " 315 wask #wpub :End of /WHO list."));
  // An exact nickname finds an invisible user, whereas the mask winv* below does not.
  who = say(*asker, "WHO winv");
  EXPECT_TRUE(has(who, " winv H :0 Real Name"));
  who = say(*asker, "WHO winv*");
  EXPECT_FALSE(has(who, " 352 "));
  who = say(*asker, "WHO #wsec");
  EXPECT_FALSE(has(who, " 352 "));
  // A lone star lists nobody, not even the visible users; a single line comes back.
  who = say(*asker, "WHO *");
  EXPECT_EQ(who.size(), 1u);

  Lines whois = say(*asker, "WHOIS wann");
  // Stops the test before whois[0] and back() are used on a list that is too short.
  ASSERT_GE(whois.size(), 5u);
  EXPECT_NE(whois[0].find(" 311 wask wann "), std::string::npos);
  EXPECT_TRUE(has(whois, " 319 wask wann :@#wpub"));
  EXPECT_FALSE(has(whois, "#wsec"));
  EXPECT_TRUE(has(whois, " 312 wask wann irc.test :kelvox test server"));
  EXPECT_TRUE(has(whois, " :seconds idle, signon time"));
  EXPECT_NE(whois.back().find(" 318 wask wann :End of /WHOIS list."), std::string::npos);
  // Asking about herself, wann sees the secret channel as well. The channel joined last is listed
  // first.
  whois = say(*ann, "WHOIS wann");
  EXPECT_TRUE(has(whois, " 319 wann wann :@#wsec @#wpub"));
  // wann is named twice but described once, and the unknown nickname does not stop the rest of the
  // list.
  whois = say(*asker, "WHOIS nobody,wann,wann");
  EXPECT_TRUE(has(whois, " 401 wask nobody :No such nick/channel"));
  EXPECT_EQ(count(whois, " 311 "), 1);
}

TEST_F(Talk, AwayIsShownButNotAnsweredToMessages) {
  auto ann = user("aann"), bob = user("abob");
  Lines back = say(*ann, "AWAY :out for lunch");
  EXPECT_TRUE(has(back, " 306 aann :You have been marked as being away"));
  // The sender gets no 301 about the absence; the message is delivered all the same, and the away
  // text appears in WHOIS.
  back = say(*bob, "PRIVMSG aann :are you there");
  EXPECT_FALSE(has(back, " 301 "));
  EXPECT_TRUE(has(say(*ann), "PRIVMSG aann :are you there"));
  EXPECT_TRUE(has(say(*bob, "WHOIS aann"), " 301 abob aann :out for lunch"));
  // G marks a user who is away, where WhoAndWhoisReplies expects H. USERHOST shows the same state
  // as a minus sign, against a plus for abob.
  EXPECT_TRUE(has(say(*bob, "WHO aann"), " aann G :0 "));
  EXPECT_TRUE(has(say(*bob, "USERHOST aann abob"), " 302 abob :aann=-~user@127.0.0.1 abob=+~user@127.0.0.1"));
  // AWAY without a text ends the absence.
  back = say(*ann, "AWAY");
  EXPECT_TRUE(has(back, " 305 aann :You are no longer marked as being away"));
  EXPECT_FALSE(has(say(*bob, "WHOIS aann"), " 301 "));
}

TEST_F(Talk, IsonUserhostAndWhowas) {
  auto ann = user("iAnn"), bob = user("ibob");
  // Names are matched without regard to case and returned as registered, so IANN gives iAnn. Those
  // not online are left out without an error.
  EXPECT_TRUE(has(say(*bob, "ISON IANN nobody ibob"), " 303 ibob :iAnn ibob"));
  EXPECT_TRUE(has(say(*bob, "ISON"), " 461 ibob ISON :Not enough parameters"));
  EXPECT_TRUE(has(say(*bob, "USERHOST iann"), " 302 ibob :iAnn=+~user@127.0.0.1"));

  ann->send("NICK iNew");
  // Waits until the change has taken effect, so that bob's WHOWAS, sent over another connection,
  // cannot overtake it.
  EXPECT_TRUE(ann->expect("NICK").has_value());
  Lines was = say(*bob, "WHOWAS iann");
  EXPECT_TRUE(has(was, " 314 ibob iAnn ~user 127.0.0.1 * :Real Name"));
  EXPECT_TRUE(has(was, " 312 ibob iAnn irc.test :"));
  // The closing line repeats the name as it was asked for, while the entries above show the
  // spelling iAnn.
  EXPECT_TRUE(has(was, " 369 ibob iann :End of WHOWAS"));
  was = say(*bob, "WHOWAS neverused");
  EXPECT_TRUE(has(was, " 406 ibob neverused :There was no such nickname"));
  EXPECT_TRUE(has(was, " 369 ibob neverused :End of WHOWAS"));
  // The old name is free after the change, so only the new one is reported.
  EXPECT_TRUE(has(say(*bob, "ISON iann inew"), " 303 ibob :iNew"));
}

} // namespace
