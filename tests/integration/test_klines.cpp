// K-lines and G-lines against a running server: KLINE and UNKLINE with
// their notices, the deny sections they write into and cut out of the
// configuration files, the bans surviving a rehash and a restart, and the
// G-line votes of local operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
  return n;
}

class Klines : public ::testing::Test {
protected:
  static std::string hash_;
  kt::Server server;
  int port = 0;
  int64_t base = 0;

  static void SetUpTestSuite() {
    hash_ = kt::mkpasswd("Opensesame9");
    ASSERT_EQ(hash_.rfind("$", 0), 0u) << hash_;
  }

  // Operators: boss (every ban privilege, class opers which is exempt from
  // bans) and plain (an operator without ban privileges). The permission
  // lists grant everything unless rights is given.
  std::string conf(const std::string &extra = "",
                   const std::string &rights = "ALLOW { kline_from_oper \"*@*\"; };\n"
                                               "ALLOW { unkline_from_oper \"*@*\"; };\n"
                                               "ALLOW { gline_from_oper \"*@*\"; };\n",
                   const std::string &more_flags = "") {
    return kt::basic_conf(
        port,
        "CLASS users { pingfreq 120; maxclients 1000; maxsendq 100000; floodnum 0; };\n"
        "CLASS opers { pingfreq 90; maxclients 10; maxsendq 200000; floodnum 0; "
        "flag { bypassbans; }; };\n"
        "OPERS {\n"
        "  name boss {\n    passwd \"" + hash_ + "\";\n"
        "    from { hostname 127.0.0.0/8; };\n    class opers;\n"
        "    flag { cankline; canunkline; cangline; canrehash; can_restart; canset; " +
            more_flags + " };\n"
        "    userflag { klines; unklines; glines; snotices; };\n  };\n"
        "  name plain {\n    passwd \"" + hash_ + "\";\n"
        "    from { hostname 127.0.0.0/8; };\n    class opers;\n  };\n"
        "};\n"
        "DENY { nickname \"Reserved*\"; reason \"kept for staff\"; };\n"
        // The clock stands still: no throttle may count these connections.
        "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n" +
            rights + extra);
  }

  void SetUp() override {
    port = kt::free_port();
    base = static_cast<int64_t>(::time(nullptr));
  }

  void start(const std::string &text) {
    server.use_test_clock(base);
    server.write_file("logs/.keep", "");
    ASSERT_TRUE(server.start(text, port)) << server.stderr_text();
  }

  void oper(kt::Client &c, const std::string &nick, const std::string &entry = "boss") {
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.register_user(nick, nick)) << nick;
    c.send("OPER " + entry + " Opensesame9");
    ASSERT_TRUE(c.expect(" 381 " + nick + " :You are now an IRC Operator")) << nick;
    c.drain(50);
  }

  // A user whose user name is its nick (shown as ~nick without ident).
  void user(kt::Client &c, const std::string &nick) {
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.register_user(nick, nick)) << nick;
  }

  // The lines a command brings back, up to the answer of a PING after it.
  static std::string ask(kt::Client &c, const std::string &line) {
    std::string all;
    for (auto &l : c.upto_pong(line)) all += l + "\n";
    return all;
  }

  // A new connection with this user name is refused as banned.
  bool banned(const std::string &nick, const std::string &reason) {
    kt::Client c;
    if (!c.connect(port)) return false;
    c.send("NICK " + nick);
    c.send("USER " + nick + " 0 * :x");
    auto l = c.expect(" 465 " + nick + " :");
    return l && l->find(": " + reason) != std::string::npos && c.wait_closed();
  }
  bool admitted(const std::string &nick) {
    kt::Client c;
    return c.connect(port) && c.register_user(nick, nick);
  }

  // REHASH, and wait until it was done.
  static void rehash(kt::Client &c) {
    c.send("REHASH");
    EXPECT_TRUE(c.expect("Server config file has been rehashed by"));
  }

  // Move the server's clock and let it run a turn.
  void step(kt::Client &c, int s) {
    server.set_clock(base + s);
    for (int i = 0; i < 2; i++) c.upto_pong();
  }
};
std::string Klines::hash_;

TEST_F(Klines, TimesTargetsAndTheEntryWritten) {
  start(conf());
  kt::Client boss;
  oper(boss, "boss");
  struct Case {
    std::string line, reply, file; // file: a text the configuration then holds
  } cases[] = {
      {"KLINE 60 bob@host.example :spam", "Added KLINE [bob@host.example] to configfile",
       "\tusername \"bob\";\n\thostname \"host.example\";\n\texpire " +
           std::to_string(base + 60) + ";\n\treason \"spam\";\n};\n\n"},
      {"KLINE 2h carl@h2.example :two hours", "Added KLINE [carl@h2.example] to configfile",
       "\texpire " + std::to_string(base + 7200) + ";\n"},
      {"KLINE 3D dora@h3.example :three days", "Added KLINE [dora@h3.example] to configfile",
       "\texpire " + std::to_string(base + 3 * 86400) + ";\n"},
      {"KLINE 10dd bob@x :r", " 401 boss 10dd :No such nick/channel", ""},
      {"KLINE *@* :x", "NOTICE boss : Can't KLINE *@*", ""},
      {"KLINE *@*.* :x", "NOTICE boss : Can't KLINE *@*", ""},
      {"KLINE ed@ :empty host", "Added KLINE [ed@*] to configfile", "\thostname \"*\";\n"},
      {"KLINE *@10.1.2.0/24 :block", "Added KLINE [*@10.1.2.0/24] to configfile",
       "\tusername \"*\";\n\tipaddr \"10.1.2.0/24\";\n\treason \"block\";\n"},
      {"KLINE bob@host.example :again", "KLINE \"bob@host.example\" not added.  Matched by: "
                                        "\"bob@host.example\"", ""},
      {"KLINE *@*.covered.example :wide", "Added KLINE [*@*.covered.example] to configfile", ""},
      {"KLINE bob@a.covered.example :narrow", "KLINE \"bob@a.covered.example\" not added.  "
                                              "Matched by: \"*@*.covered.example\"", ""},
      // A block inside an existing one is covered; a wider one is not.
      {"KLINE *@10.1.2.128/25 :inside", "KLINE \"*@10.1.2.128/25\" not added.  Matched by: "
                                        "\"*@10.1.2.0/24\"", ""},
      {"KLINE *@10.1.0.0/16 :wider", "Added KLINE [*@10.1.0.0/16] to configfile",
       "\tipaddr \"10.1.0.0/16\";\n"},
      {"KLINE nobody :x", " 401 boss nobody :No such nick/channel", ""},
      {"KLINE fay@h.example", " 461 boss KLINE :Not enough parameters", ""},
      {"KLINE 5", " 461 boss KLINE :Not enough parameters", ""},
      {"KLINE gus@h.example this is all reason",
       "gus@h.example]: this is all reason", "\treason \"this is all reason\";\n"},
      {"KLINE 99999999999 hal@h.example :huge", "NOTICE boss :Invalid expire time given", ""},
  };
  for (auto &c : cases) {
    std::string got = ask(boss, c.line);
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.line << "\n" << got;
    if (!c.file.empty()) {
      EXPECT_NE(server.read_file("ircd.conf").find(c.file), std::string::npos) << c.line;
    }
  }
  std::string file = server.read_file("ircd.conf");
  EXPECT_EQ(count_of(file, "\tusername \"bob\";"), 1) << "a refused K-line was written";
  EXPECT_EQ(count_of(file, "deny { \n\tcomment \"kline by boss!~boss@127.0.0.1 at "), 8) << file;
  EXPECT_EQ(file.find("hal@"), std::string::npos);
  // The operator saw the KLINES notice with the expiry.
  EXPECT_NE(ask(boss, "KLINE 1w ivy@h.example :week").find("boss added KLINE for [ivy@h.example]"
                                                          " expiring at "),
            std::string::npos);
}

TEST_F(Klines, NickTargetsAndTheNextTurnDisconnect) {
  start(conf());
  kt::Client boss, victim, bystander;
  oper(boss, "boss");
  user(victim, "victim");
  user(bystander, "bystander");
  std::string got = ask(boss, "KLINE victim :go away");
  // ~victim at 127.0.0.1: the masks drop the tilde and the last octet.
  EXPECT_NE(got.find("Added KLINE [*victim@127.0.0.*] to configfile"), std::string::npos) << got;
  EXPECT_TRUE(victim.expect(" 465 victim :You are banned from this server: go away"));
  EXPECT_TRUE(victim.expect("Banned: go away"));
  EXPECT_TRUE(victim.wait_closed());
  // The notice comes with the next turn: before or after the PONG.
  EXPECT_TRUE(got.find("Kill line active for victim") != std::string::npos ||
              boss.expect("Kill line active for victim"));
  // A connection that has not registered yet cannot be K-lined by nick.
  kt::Client pending;
  ASSERT_TRUE(pending.connect(port));
  pending.send("NICK pending");
  pending.upto_pong();
  got = ask(boss, "KLINE pending :x");
  EXPECT_NE(got.find("NOTICE boss :Can't KLINE an unregistered connection or a server"),
            std::string::npos) << got;
  // Nobody else was touched, and the ban holds for new connections.
  EXPECT_FALSE(ask(bystander, "").empty());
  EXPECT_TRUE(banned("victim", "go away"));
  EXPECT_TRUE(admitted("other"));
  // A temporary K-line ends: the expiry pass drops it and the user is back.
  EXPECT_NE(ask(boss, "KLINE 2m *brief@127.0.0.1 :for a while").find("Added KLINE"),
            std::string::npos);
  EXPECT_TRUE(banned("brief", "for a while"));
  step(boss, 121 + 60);
  EXPECT_TRUE(admitted("brief"));
}

TEST_F(Klines, RefusalsAndPermissions) {
  start(conf("", "ALLOW { kline_from_oper \"*@*\"; kline_for_mask \"*@*.example\"; };\n"
                 "ALLOW { unkline_from_oper \"nobody@*\"; };\n"));
  kt::Client boss, plain, ann;
  oper(boss, "boss");
  oper(plain, "plain", "plain");
  user(ann, "ann");
  struct Case {
    kt::Client *who;
    std::string line, reply;
  } cases[] = {
      {&ann, "KLINE x@h.example :r", " 481 ann :Permission Denied- You're not an IRC operator"},
      {&ann, "UNKLINE x@h.example", " 481 ann :Permission Denied"},
      {&ann, "GLINE x@h.example :r", " 481 ann :Permission Denied"},
      {&plain, "KLINE x@h.example :r", "NOTICE plain :You are not allowed to KLINE"},
      {&plain, "UNKLINE x@h.example", "NOTICE plain :You are not allowed to UNKLINE"},
      {&boss, "KLINE x@h.elsewhere :r", "NOTICE boss :KLINE of 'x@h.elsewhere' is not allowed by you."},
      {&boss, "KLINE x@h.example ON *.test :r",
       "NOTICE boss :Sorry, remote KLINEs are disabled on this server"},
      {&boss, "UNKLINE x@h.example ON *.test",
       "NOTICE boss :You are not allowed to remote UNKLINE"},
      {&boss, "UNKLINE", " 461 boss UNKLINE :Not enough parameters"},
      {&boss, "UNKLINE x@h.example ON", " 461 boss UNKLINE :Not enough parameters"},
      // Masks that could not be kept in a configuration file.
      {&boss, "KLINE x\"@h.example :r", "KLINE of 'x\"@h.example' refused"},
      {&boss, "KLINE x@h}.example :r", "refused"},
      {&boss, "KLINE x@h;.example :r", "refused"},
      {&boss, "KLINE x\\@h.example :r", "refused"},
      {&boss, "KLINE x@h{.example :r", "refused"},
      // The permission list refusing an UNKLINE is said, not swallowed.
      {&boss, "UNKLINE x@h.example", "NOTICE boss :UNKLINE of 'x@h.example' is not allowed by you."},
      {&boss, "GLINE x@h.example :r", "NOTICE boss :This server doesn't allow people to GLINE"},
  };
  for (auto &c : cases) {
    std::string got = ask(*c.who, c.line);
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.line << "\n" << got;
  }
  EXPECT_EQ(server.read_file("ircd.conf").find("deny { "), std::string::npos);
  EXPECT_NE(ask(boss, "UNKLINE x@h.example").find("Denying UNKLINE from boss!~boss@127.0.0.1 on "
                                                  "irc.test for [x@h.example]"),
            std::string::npos);

  // A server mask: REMOTE_KLINES on, but no privilege, then one that names
  // only this server (applied here) and one that names no server at all.
  ask(boss, "SET REMOTE_KLINES on");
  EXPECT_NE(ask(boss, "KLINE x@h.example ON irc.test :r").find("You are not allowed to remote KLINE"),
            std::string::npos);
}

TEST_F(Klines, RemoteMaskNamingThisServerOrNone) {
  start(conf("SET { REMOTE_KLINES on; };\n", "ALLOW { kline_from_oper \"*@*\"; };\n"
             "ALLOW { unkline_from_oper \"*@*\"; };\n", "can_remote_kline; can_remote_unkline;"));
  kt::Client boss;
  oper(boss, "boss");
  EXPECT_NE(ask(boss, "KLINE x@h.example ON *.nowhere :r")
                .find("NOTICE boss :Found no matching servers for remote KLINE"),
            std::string::npos);
  EXPECT_NE(ask(boss, "KLINE x@h.example ON irc.* :here").find("Added KLINE [x@h.example]"),
            std::string::npos);
  EXPECT_NE(ask(boss, "UNKLINE x@h.example ON *.nowhere")
                .find("NOTICE boss :Found no matching servers for remote UNKLINE"),
            std::string::npos);
  EXPECT_NE(ask(boss, "UNKLINE x@h.example ON irc.test")
                .find("1 ban removed from memory and 1 from .conf files"),
            std::string::npos);
}

TEST_F(Klines, SurviveRehashAndRestart) {
  start(conf());
  kt::Client boss;
  oper(boss, "boss");
  // Reasons ending in a backslash or holding quotes keep the file readable.
  ask(boss, "KLINE *quoted@127.0.0.1 :say \"no\" \\\\ twice\\");
  ask(boss, "KLINE 1d *later@127.0.0.1 :for a day");
  EXPECT_NE(server.read_file("ircd.conf").find("\treason \"say \\\"no\\\" \\\\\\\\ twice\\\\\";"),
            std::string::npos)
      << server.read_file("ircd.conf");
  rehash(boss);
  EXPECT_TRUE(banned("quoted", "say \"no\" \\\\ twice\\"));
  EXPECT_TRUE(banned("later", "for a day"));

  boss.send("RESTART irc.test");
  EXPECT_TRUE(boss.wait_closed());
  std::unique_ptr<kt::Client> again;
  for (int tries = 0; tries < 100 && !again; tries++) {
    auto c = std::make_unique<kt::Client>();
    if (c->connect(port) && c->register_user("again", "again"))
      again = std::move(c);
    else
      usleep(100 * 1000);
  }
  ASSERT_TRUE(again) << server.stderr_text();
  EXPECT_TRUE(banned("quoted", "say \"no\" \\\\ twice\\"));
  EXPECT_TRUE(banned("later", "for a day"));
  EXPECT_TRUE(admitted("free"));
}

TEST_F(Klines, UnklineSelectionLimitAndTheFileLeftBehind) {
  start(conf());
  server.write_file("more.conf", "# kept by hand\nDENY { username \"*\"; hostname \"*.other.example\"; "
                                 "reason \"hand made\"; };\n");
  std::string text = conf() + "include more.conf;\n";
  server.write_file("ircd.conf", text);
  kt::Client boss;
  oper(boss, "boss");
  rehash(boss);
  ask(boss, "KLINE bob@host.example :exact one");
  for (int i = 0; i < 3; i++)
    ask(boss, "KLINE u" + std::to_string(i) + "@h" + std::to_string(i) + ".west.example :n");
  ask(boss, "KLINE *@*.example :wide one");
  ask(boss, "KLINE *dot@127.0.0.1 :x");
  struct stat before {};
  ASSERT_EQ(stat((server.dir() + "/ircd.conf").c_str(), &before), 0);
  chmod((server.dir() + "/ircd.conf").c_str(), 0640);

  // The exact entry only, although the wide one overlaps it too.
  std::string got = ask(boss, "UNKLINE bob@host.example");
  EXPECT_NE(got.find("boss removed 1 kline from memory with exact match of bob@host.example"),
            std::string::npos) << got;
  EXPECT_NE(got.find("NOTICE boss :1 ban removed from memory and 1 from .conf files"),
            std::string::npos) << got;
  std::string file = server.read_file("ircd.conf");
  EXPECT_EQ(file.find("exact one"), std::string::npos);
  EXPECT_NE(file.find("wide one"), std::string::npos);
  // A new copy renamed over the old file, with the same mode.
  struct stat after {};
  ASSERT_EQ(stat((server.dir() + "/ircd.conf").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  // Overlap: more bans than MAXUNKLINES removes nothing.
  ask(boss, "SET MAXUNKLINES 2");
  EXPECT_NE(ask(boss, "UNKLINE u*@*.west.example").find("NOTICE boss :Too many bans matched"),
            std::string::npos);
  EXPECT_EQ(count_of(server.read_file("ircd.conf"), ".west.example\";"), 3);
  ask(boss, "SET MAXUNKLINES 20");
  got = ask(boss, "UNKLINE u*@*.west.example");
  // The wide *@*.example overlaps as well: four bans.
  EXPECT_NE(got.find("boss removed 4 klines from memory that match u*@*.west.example"),
            std::string::npos) << got;
  EXPECT_NE(got.find("4 bans removed from memory and 4 from .conf files"), std::string::npos);
  // And the included file's hand-made section overlaps nothing of that.
  EXPECT_NE(server.read_file("more.conf").find("hand made"), std::string::npos);
  got = ask(boss, "UNKLINE *@x.other.example");
  EXPECT_NE(got.find("1 ban removed from memory and 1 from .conf files"), std::string::npos) << got;
  EXPECT_EQ(server.read_file("more.conf"), "# kept by hand\n");

  // What is left reads back whole: operators, classes, the nick deny.
  rehash(boss);
  kt::Client again;
  oper(again, "again");
  kt::Client r;
  ASSERT_TRUE(r.connect(port));
  r.send("NICK Reserved1");
  EXPECT_TRUE(r.expect(" 432 "));
  EXPECT_TRUE(banned("dot", "x"));
}

TEST_F(Klines, GlineVotesOnOneServer) {
  start(conf("SET { CAN_GLINE on; GLINE_LOG on; };\n",
             "ALLOW { kline_from_oper \"*@*\"; };\n"
             "DENY { gline_from_oper \"*@*\"; gline_for_mask \"*@*.refused\"; };\n"
             "ALLOW { gline_from_oper \"*@*\"; };\n"));
  kt::Client boss, boss2, plain;
  oper(boss, "boss");
  oper(boss2, "boss2");
  oper(plain, "plain", "plain");
  struct Case {
    kt::Client *who;
    std::string line, reply;
  } cases[] = {
      {&plain, "GLINE x@h.example :r", "NOTICE plain :You are not allowed to GLINE"},
      {&boss, "GLINE", " 461 boss GLINE :Not enough parameters"},
      {&boss, "GLINE x@h.example", " 461 boss GLINE :Not enough parameters"},
      {&boss, "GLINE nobody :r", " 401 boss nobody :No such nick/channel"},
      {&boss, "GLINE *@* :r", "NOTICE boss :Can't GLINE *@*"},
      {&boss, "GLINE x@h\"x :r", "refused"},
      {&boss, "GLINE x@h.example :spam", "Received GLINE (1 vote now) for [x@h.example] from "
                                         "boss!~boss@127.0.0.1 on irc.test: spam"},
      {&boss, "GLINE x@h.example :spam", "NOTICE boss :You've already voted for a gline of "
                                         "'x@h.example'"},
      {&boss2, "GLINE x@H.EXAMPLE :spam", "NOTICE boss2 :This server has already voted for a "
                                          "gline of 'x@H.EXAMPLE'"},
      {&boss, "GLINE y@h.refused :r", "Denying GLINE for [y@h.refused] from "
                                      "boss!~boss@127.0.0.1 on irc.test: r"},
      {&boss, "GLINE y@h.refused :r", "already voted"},
  };
  for (auto &c : cases) {
    std::string got = ask(*c.who, c.line);
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.line << "\n" << got;
  }
  // The vote records cross a library reload.
  server.kill_signal(SIGUSR1);
  EXPECT_TRUE(boss.expect("the kelvox library has been reloaded"));
  EXPECT_NE(ask(boss, "GLINE x@h.example :spam").find("You've already voted"), std::string::npos);
  ask(boss, "SET IGNORE_GLINES on");
  EXPECT_NE(ask(boss, "GLINE z@h.example :r")
                .find("NOTICE boss :Passing GLINE of 'z@h.example' to other servers, but "
                      "ignoring it locally."),
            std::string::npos);
  // Records that never trigger go an hour after their first vote, with a
  // notice each; the ignored vote left no record.
  step(boss, 3599);
  EXPECT_EQ(ask(boss, "").find("untriggered"), std::string::npos);
  boss.clear_seen();
  step(boss, 3600 + 60);
  std::string got;
  for (auto &l : boss.seen()) got += l + "\n";
  EXPECT_NE(got.find("G-Line for [x@h.example] untriggered for 3600 seconds -- removing."),
            std::string::npos) << got;
  EXPECT_NE(got.find("G-Line for [y@h.refused] untriggered for 3600 seconds -- removing."),
            std::string::npos);
  EXPECT_EQ(got.find("[z@h.example] untriggered"), std::string::npos);
  std::string log = server.read_file("logs/gline.log");
  EXPECT_NE(log.find(" Received GLINE (1 vote now) for [x@h.example] expiring at "),
            std::string::npos) << log;
  EXPECT_NE(log.find(" Denying GLINE for [y@h.refused] expiring at "), std::string::npos);
  EXPECT_EQ(server.read_file("ircd.conf").find("deny { "), std::string::npos);
}

} // namespace

namespace {

TEST_F(Klines, NewKlinesFileIsCheckedAndUsed) {
  start(conf("include klines.conf;\n"));
  server.write_file("klines.conf", "# bans\n");
  kt::Client boss;
  oper(boss, "boss");
  for (const char *bad : {"/etc/k.conf", "../k.conf", "k.txt", ".conf"}) {
    std::string got = ask(boss, std::string("SET NEWKLINES_FILE ") + bad);
    EXPECT_NE(got.find("NOTICE boss :Filename must end in \".conf\" and not start with a period "
                       "or slash."),
              std::string::npos) << bad << "\n" << got;
  }
  EXPECT_NE(ask(boss, "SET NEWGLINES_FILE /tmp/g.conf").find("Filename must end in \".conf\""),
            std::string::npos);
  ask(boss, "SET NEWKLINES_FILE klines.conf");
  const std::string main_before = server.read_file("ircd.conf");
  EXPECT_NE(ask(boss, "KLINE *kept@127.0.0.1 :in the other file").find("Added KLINE"),
            std::string::npos);
  EXPECT_EQ(server.read_file("ircd.conf"), main_before);
  EXPECT_NE(server.read_file("klines.conf").find("\tusername \"*kept\";"), std::string::npos);
  // Read back through the include, and cut out of that file again.
  rehash(boss);
  EXPECT_TRUE(banned("kept", "in the other file"));
  std::string got = ask(boss, "UNKLINE *kept@127.0.0.1");
  EXPECT_NE(got.find("1 ban removed from memory and 1 from .conf files"), std::string::npos) << got;
  EXPECT_EQ(server.read_file("klines.conf"), "# bans\n");
  EXPECT_EQ(server.read_file("ircd.conf"), main_before);
  EXPECT_TRUE(admitted("kept"));
  // A file that cannot be opened: said, and the ban holds all the same.
  ask(boss, "SET NEWKLINES_FILE nodir/k.conf");
  got = ask(boss, "KLINE *unwritten@127.0.0.1 :memory only");
  EXPECT_NE(got.find("NOTICE boss :Problem opening \"nodir/k.conf\" to write new kline"),
            std::string::npos) << got;
  EXPECT_EQ(got.find("to configfile"), std::string::npos);
  EXPECT_TRUE(banned("unwritten", "memory only"));
}

} // namespace
