// STATS and TRACE against a running server: what each letter reports from
// a configuration with links, access rules, bans, operators and classes,
// and what users see next to operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "dns_responder.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// Gtest builds a new fixture for each test, so every test here gets its own server, and bans,
// votes and clients do not carry over. SetUp picks the ports, start() writes the configuration and
// launches the server, join() and oper() bring in clients, and ask() collects the answers to one
// request. Replies are mostly compared with patterns, because counters, ports and idle times
// differ between runs.
class Stats : public ::testing::Test {
protected:
  // Hash of the one password that oper() sends. Both OPERS entries carry it, so it has to exist
  // before the first call of conf().
  static std::string hash_;
  kt::Server server;
  int port = 0;
  // Port named in the LINK block of hub.test. The tests start no server there, so it only has to
  // turn up in the 213 line of STATS C.
  int link_port = 0;

  static void SetUpTestSuite() {
    hash_ = kt::mkpasswd("Opensesame9");
    // The O row of the table test looks for a dollar sign to show that no hash reaches a client.
    // That check has a meaning only while the hash begins with one.
    ASSERT_EQ(hash_.rfind("$", 0), 0u) << hash_;
  }

  // Reads port, link_port and hash_, so it must run after SetUp. Many expected lines are tied to
  // these entries: four DENY blocks ban by user or host and form the base of STATS K, while those
  // for nicknames and channels show under Q and the one for ircname under X. A change to an entry
  // needs the matching patterns changed as well.
  std::string conf(const std::string &extra = "") {
    return kt::basic_conf(
        port,
        "CLASS users { pingfreq 120; maxclients 1000; maxsendq 200000; floodnum 0; };\n"
        "CLASS opers { pingfreq 90; maxclients 10; maxsendq 400000; floodnum 0; };\n"
        "CLASS masked { pingfreq 120; maxclients 5; hostname \"masked.example\"; };\n"
        "CLASS exempt { pingfreq 120; maxclients 5; flag bypassbans; };\n"
        "CLASS servers { pingfreq 90; connfreq 300; maxclients 4; maxsendq 2000000; };\n"
        "ALLOW { username joe; ipaddr 10.1.0.0/16; class users; };\n"
        "ALLOW { ipaddr 127.0.0.5; class masked; };\n"
        "ALLOW { ipaddr 127.0.6.6; class exempt; };\n"
        "DENY { hostname \"*.evil.example\"; reason \"evil hosts\"; };\n"
        "DENY { ipaddr 10.9.0.0/16; reason \"bad block\"; };\n"
        "DENY { username bad; hostname \"*\"; };\n"
        "DENY { username \"~user\"; ipaddr 127.0.6.0/24; reason \"loopback six\"; };\n"
        "DENY { nickname \"*serv\"; reason reserved; };\n"
        "DENY { channel \"#warez\"; reason \"no warez\"; };\n"
        "DENY { ircname \"*bot*\"; reason \"no bots\"; };\n"
        "ALLOW { kline_from_oper \"boss@*\"; kline_for_mask \"*@*.example\"; };\n"
        "ALLOW { kline_from_oper \"~user@*\"; kline_for_mask \"*@*.kline.test\"; };\n"
        "ALLOW { gline_from_oper \"*@*\"; gline_for_mask \"*@*.gline.test\"; };\n"
        "DENY { gline_from_oper \"*@*\"; };\n"
        "ALLOW { unkline_from_server \"hub.*\"; };\n"
        "LINK hub.test { host 127.0.0.1; port " + std::to_string(link_port) +
            "; username hubuser; cpasswd sendpw; npasswd takepw; class servers;"
            " hub \"*.test\"; hub \"*.example\"; leaf \"leaf.*\"; hostmask 1; };\n"
            "LINK secret.test { host 192.0.2.7; port 7000; flag hidehostname; class servers; };\n"
            "OPERS {\n"
            "  name boss { passwd \"" + hash_ + "\"; from { hostname 127.0.0.0/8; };"
            " class opers; flag { cankline; cangline; }; userflag { statsnotices; }; };\n"
            "  name helper { passwd \"" + hash_ + "\"; hostname \"*\"; flag { local; }; };\n"
            "};\n"
            "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n" + extra);
  }

  void SetUp() override {
    port = kt::free_port();
    link_port = kt::free_port();
  }
  // The text in extra is placed behind the standard blocks. The helper returns void because the
  // ASSERT macros return from the function they stand in, without a value.
  void start(const std::string &extra = "") {
    ASSERT_TRUE(server.start(conf(extra), port)) << server.stderr_text();
  }

  void join(kt::Client &c, const std::string &nick, const std::string &source = "") {
    ASSERT_TRUE(c.connect(port, source));
    bool ok = c.register_user(nick);
    // Gathered before the check, so that a refused registration prints what the server said.
    std::string seen;
    for (auto &l : c.seen()) seen += l + "\n";
    ASSERT_TRUE(ok) << nick << "\n" << seen;
    c.drain(50);
  }
  // Both entries accept the same password, so entry alone selects the rights. With boss the client
  // moves to class opers and gets statsnotices; helper names no class, so the client stays in
  // users, which the TRACE test relies on.
  void oper(kt::Client &c, const std::string &nick, const std::string &entry = "boss") {
    join(c, nick);
    c.send("OPER " + entry + " Opensesame9");
    // Without the 381 reply the client would still be a plain user, and what is expected of an
    // operator would prove nothing.
    ASSERT_TRUE(c.expect(" 381 " + nick + " ")) << nick;
    c.drain(50);
  }

  // The replies to one line, without the server prefix.
  static Lines ask(kt::Client &c, const std::string &line) {
    Lines out;
    // The prefix ":irc.test " is ten characters long, so substr(10) leaves a line that starts with
    // its numeric or with NOTICE, and patterns can anchor there with ^. Lines from another source
    // keep their prefix. An empty request is useful too: it collects what the server sent unasked,
    // such as notices.
    for (auto &l : c.upto_pong(line))
      out.push_back(l.rfind(":irc.test ", 0) == 0 ? l.substr(10) : l);
    return out;
  }
  // regex_search accepts a match anywhere in a line, so a pattern needs ^ and $ to fix its ends.
  // Dots, stars and brackets that are meant literally must be escaped, with the backslash doubled
  // in the C++ string.
  static bool has_re(const Lines &lines, const std::string &re) {
    std::regex r(re);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return std::regex_search(l, r); });
  }
  static std::string joined(const Lines &v) {
    std::string s;
    for (auto &l : v) s += l + "\n";
    return s;
  }
};
std::string Stats::hash_;

// Each request from a plain user and from an operator: lines that must be
// there (regular expressions, in any order) and lines that must not.
TEST_F(Stats, EveryLetterForAUserAndForAnOperator) {
  start();
  // Row Z counts on exactly these two clients from one address: it expects "Local: 2" together
  // with "IPEntries: 1". One more connection in this test would break it.
  kt::Client ann, boss;
  join(ann, "ann");
  oper(boss, "boss");
  const std::string P = std::to_string(port);
  // The rows run in order against the same two clients, so a row must not change what a later one
  // reads. Row G, for example, expects "None." and would fail if a G-line had been voted for
  // earlier.
  struct Row {
    // Text put behind "STATS ", which may have a leading colon or name a server, as in ":u" and "u
    // irc.test". Requests given as words are closed by a 219 with a single letter: rate by r,
    // kline_acls by k, GLINE_ACLS by G and unkline_acls by u.
    const char *request;
    // The first pair of lists is for ann, the second for boss, and most patterns contain the
    // nickname, so they cannot be swapped. An empty list checks nothing.
    std::vector<std::string> user, user_not, oper, oper_not;
  } rows[] = {
      {"C",
       {"^213 ann C hubuser@127\\.0\\.0\\.1 \\* hub\\.test " + std::to_string(link_port) +
            " servers $",
        "^214 ann N hubuser@127\\.0\\.0\\.1 \\* hub\\.test 1 servers $",
        "^213 ann C \\*@127\\.0\\.0\\.1 \\* secret\\.test 7000 servers $",
        "^214 ann N \\*@127\\.0\\.0\\.1 \\* secret\\.test 0 servers $", "^219 ann C :End of /STATS"},
       {"192\\.0\\.2\\.7", "pw"},
       {"^213 boss C hubuser@"},
       {"192\\.0\\.2\\.7"}},
      {"h",
       {"^244 ann H \\*\\.test \\* hub\\.test 0 -1$", "^244 ann H \\*\\.example \\* hub\\.test 0 -1$",
        "^241 ann L leaf\\.\\* \\* hub\\.test 0 -1$", "^219 ann h "},
       {},
       {"^241 boss L leaf"},
       {}},
      {"I",
       {"^215 ann I X \\* \\* 0 users$", "^215 ann I joe@10\\.1\\.0\\.0/16 \\* X 0 users$",
        "^215 ann I 127\\.0\\.6\\.6 \\* X 0 exempt$"},
       {"127\\.0\\.0\\.5", "masked"}, // a class that hides host names stays out
       {"^215 boss I X"},
       {"127\\.0\\.0\\.5"}},
      {"O",
       {"^243 ann O \\*@127\\.0\\.0\\.1 \\* boss 0 opers$",
        "^243 ann o \\*@127\\.0\\.0\\.1 \\* helper 0 $"},
       {"\\$"}, // never a password hash
       {"^243 boss O "},
       {}},
      {"P", {"^249 ann :\\[O\\] boss \\(~user@127\\.0\\.0\\.1\\) idle \\d+s$"}, {}, {"^249 boss :\\[O\\] boss"}, {}},
      {"y",
       {"^218 ann Y users 120 300 1000 200000 0 0 0 2 0 0 0$",
        "^218 ann Y servers 90 300 4 2000000 0 0 4 2 0 0 0$", "^219 ann y "},
       {},
       {"^218 boss Y opers 90 300 10 400000 "},
       {}},
      {"U", {"^242 ann :Server Up 0 days, 0:0\\d:\\d\\d$", "^219 ann U "}, {}, {"^242 boss "}, {}},
      {":u", {"^242 ann :Server Up", "^219 ann u :End"}, {}, {"^219 boss u "}, {}},
      {"u irc.test", {"^242 ann :Server Up"}, {}, {"^242 boss"}, {}},
      {"u no.such.server", {"^402 ann no\\.such\\.server :No such server"}, {"^219"}, {"^402 boss"}, {"^219"}},
      {"Q",
       {"^219 ann Q "},
       {"^217"},
       {"^217 boss \\*serv -@- -1 0 :reserved$", "^217 boss #warez -@- -1 0 :no warez$"},
       {}},
      {"X", {"^219 ann X "}, {"^247"}, {"^247 boss \\*bot\\* -1 0 :no bots$"}, {}},
      {"K",
       {"^NOTICE ann :No bans matching ~user@127\\.0\\.0\\.1 found$", "^219 ann K "},
       {"^216"},
       {"^216 boss K X \\* \\*\\.evil\\.example 0 0 :evil hosts$",
        "^216 boss K 10\\.9\\.0\\.0/16 \\* X 0 0 :bad block$", "^216 boss K X \\* bad@\\* 0 0 :\\*$",
        "^216 boss K ~user@127\\.0\\.6\\.0/24 \\* X 0 0 :loopback six$"},
       {"No bans"}},
      {"L",
       {"^219 ann L "}, // without a target: the server links only (none here)
       {"^211"},
       {"^211 boss irc\\.test\\[\\*@127\\.0\\.0\\.1\\." + P + "\\] 0 0 0 0 0 :\\d+$",
        "^211 boss ann\\[127\\.0\\.0\\.1\\] \\d+ \\d+ \\d+ \\d+ \\d+ :\\d+$",
        "^211 boss boss\\[127\\.0\\.0\\.1\\] "},
       {}},
      {"l",
       {"^219 ann l "},
       {"^211"},
       {"^211 boss ann\\[~user@127\\.0\\.0\\.1\\] "}, // lower case: no addresses
       {"ann\\[127"}},
      {"Z",
       {"^249 ann :IPHASH: Array: \\d+ NetEntries: 1\\(\\d+\\) IPEntries: 1\\(\\d+\\)$",
        "^249 ann :Whowas: Array: \\d+ Entries: \\d+\\(\\d+\\)$",
        "^249 ann :Clients: Local: 2\\([1-9]\\d*\\) Remote: 0\\(0\\) Extra: \\d+  Fds: \\d+$",
        "^249 ann :Channels: 0\\(0\\) Bans: 0\\(0\\) Extra: 0$", "^249 ann :Total Usage: [1-9]\\d*$"},
       {},
       {"^249 boss :Total Usage"},
       {}},
      {"rate",
       {"^249 ann :Current Bandwidth Statistics \\(in bytes/second\\):$",
        "^249 ann :Clients --  Incoming: +\\d+     Outgoing: +\\d+$",
        "^249 ann :Servers --  Incoming: +0     Outgoing: +0$",
        "^249 ann :  Total --  Incoming: +\\d+     Outgoing: +\\d+$", "^219 ann r "},
       {},
       {"^249 boss :Current Bandwidth"},
       {}},
      {"G",
       {"^481 ann :Permission Denied- You're not an IRC operator$"},
       {"^219", "Pending"},
       {"^NOTICE boss :Pending G-lines -- 3 votes required$", "^NOTICE boss :None\\.$", "^219 boss G "},
       {}},
      {"kline_acls",
       {"^481 ann "},
       {"^219", "allow"},
       {"^NOTICE boss :allow oper boss@\\* server \\* mask \\*@\\*\\.example$", "^219 boss k "},
       {"oper \\*@\\* server"}}, // neither the G-line nor the UNKLINE entries
      {"GLINE_ACLS",
       {"^481 ann "},
       {"^219"},
       {"^NOTICE boss :allow oper \\*@\\* server \\* mask \\*@\\*\\.gline\\.test$",
        "^NOTICE boss :deny oper \\*@\\* server \\* mask \\*@\\*$", "^219 boss G "},
       {"boss@", "kline"}},
      {"unkline_acls",
       {"^481 ann "},
       {"^219"},
       {"^NOTICE boss :allow oper \\*@\\* server hub\\.\\* mask \\*@\\*$", "^219 boss u "},
       {"boss@"}},
      {"W", {"^219 ann W :End of /STATS report$"}, {}, {"^219 boss W "}, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.request);
    Lines u = ask(ann, std::string("STATS ") + row.request);
    for (auto &re : row.user) EXPECT_TRUE(has_re(u, re)) << re << "\n" << joined(u);
    for (auto &re : row.user_not) EXPECT_FALSE(has_re(u, re)) << re << "\n" << joined(u);
    Lines o = ask(boss, std::string("STATS ") + row.request);
    for (auto &re : row.oper) EXPECT_TRUE(has_re(o, re)) << re << "\n" << joined(o);
    for (auto &re : row.oper_not) EXPECT_FALSE(has_re(o, re)) << re << "\n" << joined(o);
  }
}

// An empty request is refused; operators holding STATSNOTICES hear of each
// request, with the cleaned letter.
TEST_F(Stats, EmptyRequestsAndTheNoticeToOperators) {
  start();
  kt::Client ann, boss, plain;
  oper(boss, "boss");
  oper(plain, "plain", "helper"); // an operator without the flag
  join(ann, "ann");
  // A missing parameter, an empty one, and one made only of control characters, of which nothing
  // is left after cleaning. Comparing whole lists also proves that no 219 follows the 461.
  for (const char *line : {"STATS", "STATS :", "STATS \x01\x02"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ask(ann, line), Lines{"461 ann STATS :Not enough parameters"});
  }
  // The notice below must show a plain U for this byte: 0xd5 without its top bit is 0x55, the code
  // of U. ask() waits for ann's answer, so the notice is already on its way when boss is asked.
  ask(ann, "STATS :\xd5");
  Lines n = ask(boss, "");
  EXPECT_TRUE(has_re(n, "Notice -- STATS U requested by ann \\(~user@127\\.0\\.0\\.1\\) \\[irc\\.test\\]$"))
      << joined(n);
  // An absence counts only after a round trip, so plain is synchronised with an empty request as
  // well.
  EXPECT_FALSE(has_re(ask(plain, ""), "requested by"));
}

// STATS L and l with a user as target, and the address of a connection:
// shown to operators only, and only for the upper-case letter. A class that
// hides host names hides the address from operators too.
TEST_F(Stats, ConnectionLinesShowAddressesOnlyToOperators) {
  kt::DnsResponder ns; // other names: "no such name", at once
  ASSERT_TRUE(ns.ok());
  // The two records agree with each other, address to name and name back to address, so that dave
  // is shown as seven.named.test. The responder has to be set up before start(), because its
  // address and port go into the configuration.
  ns.add_ptr("127.0.0.7", "seven.named.test");
  ns.add_a("seven.named.test", {"127.0.0.7"});
  ns.start();
  start("GLOBAL { nameserver " + ns.addr() + ":" + std::to_string(ns.port()) + "; };\n");
  kt::Client ann, boss, carl, dave;
  join(ann, "ann");
  oper(boss, "boss");
  // This address matches the ALLOW block of class masked, whose hostname setting replaces carl's
  // host with masked.example.
  join(carl, "carl", "127.0.0.5");
  join(dave, "dave", "127.0.0.7");

  // Tail shared by the 211 lines: five numbers, then one more after a colon. Their values vary, so
  // only the form is checked.
  const std::string line = " \\d+ \\d+ \\d+ \\d+ \\d+ :\\d+$";
  Lines u = ask(ann, "STATS L dave");
  EXPECT_TRUE(has_re(u, "^211 ann dave\\[~user@seven\\.named\\.test\\]" + line)) << joined(u);
  EXPECT_FALSE(has_re(u, "127\\.0\\.0\\.7")) << joined(u);
  EXPECT_TRUE(has_re(u, "^219 ann L "));
  Lines o = ask(boss, "STATS L dave");
  // Same request as ann's, but the operator gets the numeric address in the brackets instead of
  // user and host name.
  EXPECT_TRUE(has_re(o, "^211 boss dave\\[127\\.0\\.0\\.7\\]" + line)) << joined(o);
  EXPECT_FALSE(has_re(o, "irc\\.test\\[")) << joined(o); // that one line only
  // The lower-case letter gives even an operator the name form.
  o = ask(boss, "STATS l dave");
  EXPECT_TRUE(has_re(o, "^211 boss dave\\[~user@seven\\.named\\.test\\] ")) << joined(o);

  o = ask(boss, "STATS L");
  EXPECT_TRUE(has_re(o, "^211 boss dave\\[127\\.0\\.0\\.7\\] ")) << joined(o);
  EXPECT_TRUE(has_re(o, "^211 boss carl\\[127\\.0\\.0\\.1\\] ")) << joined(o);
  EXPECT_FALSE(has_re(o, "127\\.0\\.0\\.5")) << joined(o);
  u = ask(ann, "STATS L carl");
  EXPECT_TRUE(has_re(u, "^211 ann carl\\[~user@masked\\.example\\] ")) << joined(u);
  // Without a target a plain user is shown server links only, and this server has none.
  u = ask(ann, "STATS L");
  EXPECT_FALSE(has_re(u, "^211")) << joined(u);
}

// STATS K filters: a user's own bans, an operator's mask, an address inside
// a banned block, a named user, and the stop after 100 bans.
TEST_F(Stats, BanListFilters) {
  // 105 bans are enough to pass the limit of 100 that applies to filtered lists. Their names
  // n0.example to n104.example stay clear of the *.evil.example ban.
  std::string many;
  for (int i = 0; i < 105; i++)
    many += "DENY { hostname \"n" + std::to_string(i) + ".example\"; reason filler; };\n";
  start(many);
  kt::Client ann, boss, six;
  join(ann, "ann");
  oper(boss, "boss");
  join(six, "six", "127.0.6.6"); // exempt from bans, inside 127.0.6.0/24

  Lines own = ask(six, "STATS k");
  EXPECT_TRUE(has_re(own, "^216 six K ~user@127\\.0\\.6\\.0/24 \\* X 0 0 :loopback six$"))
      << joined(own);
  // Only the bans that can hold six.
  EXPECT_EQ(std::count_if(own.begin(), own.end(), [](auto &l) { return l.rfind("216", 0) == 0; }),
            1)
      << joined(own);

  struct Case {
    std::string request;
    std::vector<std::string> want, not_want;
  } cases[] = {
      {"STATS K irc.test *@10.9.3.3", {"^216 boss K 10\\.9\\.0\\.0/16 "}, {"evil", "filler"}},
      {"STATS K irc.test x@a.evil.example", {"^216 boss K X \\* \\*\\.evil\\.example "}, {"10\\.9", "bad@"}},
      {"STATS K irc.test bad@somewhere", {"^216 boss K X \\* bad@\\* "}, {"evil"}},
      {"STATS K irc.test six", {"^216 boss K ~user@127\\.0\\.6\\.0/24 "}, {"evil", "filler"}},
      {"STATS K irc.test nobody@nowhere.invalid", {"^NOTICE boss :No bans matching nobody@nowhere\\.invalid found$"}, {"^216"}},
      {"STATS K irc.test n1.example", {"^216 boss K X \\* n1\\.example 0 0 :filler$"}, {"n10\\.ex"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.request);
    Lines o = ask(boss, c.request);
    for (auto &re : c.want) EXPECT_TRUE(has_re(o, re)) << re << "\n" << joined(o);
    for (auto &re : c.not_want) EXPECT_FALSE(has_re(o, re)) << re << "\n" << joined(o);
  }

  // Counts ban lines alone, leaving out notices and the closing 219.
  auto bans = [](const Lines &v) {
    return std::count_if(v.begin(), v.end(), [](auto &l) { return l.rfind("216 ", 0) == 0; });
  };
  // The 4 user and host bans of conf() plus the 105 added here make 109. The nickname, channel and
  // ircname entries are not part of this list.
  Lines all = ask(boss, "STATS K");
  EXPECT_EQ(bans(all), 109) << joined(all); // no filter, no stop
  // The mask *@* fits all 109 bans, so the listing breaks off after 100. The notice says so, and
  // the closing 219 must still come.
  Lines masked = ask(boss, "STATS K irc.test *@*");
  EXPECT_EQ(bans(masked), 100);
  EXPECT_TRUE(has_re(masked, "^NOTICE boss :Maximum of 100 bans reached -- stopping request\\.$"));
  EXPECT_TRUE(has_re(masked, "^219 boss K "));
  Lines user = ask(ann, "STATS K irc.test *");
  EXPECT_EQ(bans(user), 100) << "a user may give a mask too";
}

// K-lines are listed with the other bans until they expire; G-line votes
// are listed while they wait for more, refused ones apart.
TEST_F(Stats, KlinesAndPendingGlines) {
  const int64_t base = static_cast<int64_t>(::time(nullptr));
  // The test clock has to be set before the server starts, so that expiry times can be computed
  // from base.
  server.use_test_clock(base);
  start("SET { CAN_GLINE on; };\n");
  kt::Client boss;
  oper(boss, "boss");
  // Without a duration the ban is permanent and is listed with expiry 0. The next one gets 60
  // seconds and must be listed with exactly base + 60.
  EXPECT_TRUE(has_re(ask(boss, "KLINE bob@h.kline.test :spam"), "Added KLINE"));
  EXPECT_TRUE(has_re(ask(boss, "KLINE 60 tim@h.kline.test :brief"), "Added KLINE"));
  Lines k = ask(boss, "STATS K irc.test *@h.kline.test");
  EXPECT_TRUE(has_re(k, "^216 boss K X \\* bob@h\\.kline\\.test 0 0 :spam")) << joined(k);
  EXPECT_TRUE(has_re(k, "^216 boss K X \\* tim@h\\.kline\\.test " + std::to_string(base + 60) +
                            " 0 :brief"))
      << base << "\n" << joined(k);
  // One second past the expiry of the 60-second ban: tim's must be gone, while bob's permanent one
  // stays.
  server.set_clock(base + 61);
  k = ask(boss, "STATS K irc.test *@h.kline.test");
  EXPECT_TRUE(has_re(k, "bob@h\\.kline")) << joined(k);
  EXPECT_FALSE(has_re(k, "tim@")) << joined(k);

  // a.gline.test fits the ALLOW entry for *@*.gline.test, so this counts as the first vote of the
  // three required. other.test falls through to the DENY entry for everything, and its request is
  // kept as ignored with 0 votes.
  ask(boss, "GLINE x@a.gline.test :spam");
  ask(boss, "GLINE y@other.test :nope"); // refused by the permission list
  Lines g = ask(boss, "STATS G");
  // Day name, month, day of the month, time, year and zone. The class [ \d] allows for a day below
  // ten that is padded with a space.
  const std::string when = "\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} \\S+";
  // The patterns below only show that their lines exist; the exact count also catches a request
  // that is listed twice.
  EXPECT_EQ(g.size(), 7u) << joined(g);
  EXPECT_TRUE(has_re(g, "^NOTICE boss :x@a\\.gline\\.test expires at " + when + " \\(times out at " +
                            when + "\\) -- 1 vote:$"))
      << joined(g);
  EXPECT_TRUE(has_re(g, "^NOTICE boss :Vote #1: boss!~user@127\\.0\\.0\\.1 from irc\\.test: spam$"))
      << joined(g);
  EXPECT_TRUE(has_re(g, "^NOTICE boss :y@other\\.test expires at .* -- 0 votes:$")) << joined(g);
  EXPECT_TRUE(has_re(g, "^NOTICE boss : Ignored: boss!~user@127\\.0\\.0\\.1 from irc\\.test: nope$"))
      << joined(g);
  // The word that stands for an empty list, seen in row G of the table test, must not appear
  // beside real entries.
  EXPECT_FALSE(has_re(g, "None")) << joined(g);
}

// TRACE: a user sees the operators; an operator also sees users,
// unregistered connections and the classes in use.
TEST_F(Stats, TraceAsUserAndAsOperator) {
  start();
  kt::Client ann, boss, helper, raw;
  join(ann, "ann");
  oper(boss, "boss");
  oper(helper, "helper", "helper");
  ASSERT_TRUE(raw.connect(port));
  // A nickname without a USER line leaves the connection unregistered. Waiting until the server
  // has read it makes sure that TRACE can already show the name early.
  ASSERT_TRUE(raw.send("NICK early"));
  ASSERT_TRUE(raw.wait_read_by_server());

  Lines u = ask(ann, "TRACE");
  EXPECT_TRUE(has_re(u, "^204 ann Oper opers boss$")) << joined(u);
  // helper's entry sets no class, so this operator is still listed under users.
  EXPECT_TRUE(has_re(u, "^204 ann Oper users helper$")) << joined(u);
  // None of the lines meant for operators: 203 for unregistered connections, 205 for users, 209
  // for classes.
  EXPECT_FALSE(has_re(u, "^20[359] ")) << joined(u);
  EXPECT_EQ(u.back(), "262 ann irc.test :End of /TRACE list.");

  // Naming the server itself is answered locally, like TRACE without a parameter.
  Lines o = ask(boss, "TRACE irc.test");
  EXPECT_TRUE(has_re(o, "^205 boss User users ann$")) << joined(o);
  EXPECT_TRUE(has_re(o, "^204 boss Oper opers boss$")) << joined(o);
  EXPECT_TRUE(has_re(o, "^203 boss \\?\\?\\?\\? unknown early$")) << joined(o);
  // ann and helper make 2. The unregistered connection is not counted, and classes without members
  // get no line.
  EXPECT_TRUE(has_re(o, "^209 boss Class users 2$")) << joined(o);
  EXPECT_TRUE(has_re(o, "^209 boss Class opers 1$")) << joined(o);
  EXPECT_FALSE(has_re(o, "^209 boss Class (masked|servers) ")) << joined(o);
  EXPECT_EQ(o.back(), "262 boss irc.test :End of /TRACE list.");

  // A named local user is shown to anyone; other names show nothing.
  EXPECT_EQ(ask(ann, "TRACE boss"), (Lines{"204 ann Oper opers boss", "262 ann boss :End of /TRACE list."}));
  // A user may trace herself, although the general list above leaves out 205 lines for her.
  EXPECT_EQ(ask(ann, "TRACE ann"), (Lines{"205 ann User users ann", "262 ann ann :End of /TRACE list."}));
  EXPECT_EQ(ask(ann, "TRACE no.such.server"), Lines{"402 ann no.such.server :No such server"});
  // With two parameters the second one names the server to ask, so the valid nickname in front
  // does not help.
  EXPECT_EQ(ask(ann, "TRACE ann no.such.server"), Lines{"402 ann no.such.server :No such server"});

  // This client never sends NICK or USER, so the server has no nickname for it and puts a star in
  // its place.
  kt::Client fresh;
  ASSERT_TRUE(fresh.connect(port));
  EXPECT_EQ(ask(fresh, "TRACE"), Lines{"451 * :You have not registered"});
  EXPECT_EQ(ask(fresh, "STATS u"), Lines{"451 * :You have not registered"});
}

} // namespace
