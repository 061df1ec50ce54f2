// Operators and server control against a running server: OPER, the notice
// flags, WALLOPS and LOCOPS, REHASH, RESTART and DIE.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

// kelvoxd --mkpasswd: a fresh salt every time; no hash for an empty or
// missing password.
TEST(MakePassword, SaltedHashesAndRefusals) {
  std::string a = kt::mkpasswd("Opensesame9"), b = kt::mkpasswd("Opensesame9");
  EXPECT_EQ(a.rfind("$", 0), 0u) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("Opensesame9"), std::string::npos);
  EXPECT_EQ(kt::mkpasswd(""), "");
  std::string cmd = KELVOX_BUILD_DIR "/kelvoxd --mkpasswd </dev/null >/dev/null 2>&1";
  int status = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

class OperControl : public ::testing::Test {
protected:
  static std::string hash_;
  kt::Server server;
  int port = 0;

  static void SetUpTestSuite() {
    hash_ = kt::mkpasswd("Opensesame9");
    ASSERT_EQ(hash_.rfind("$", 0), 0u) << "kelvoxd --mkpasswd gave: " << hash_;
  }

  // Four operators: boss (everything, class opers), local (local, rehash
  // only, no class), astray (a class that does not exist) and elsewhere (a
  // host no test client has); plus the given extra text.
  std::string conf(const std::string &extra = "") {
    return kt::basic_conf(port,
                          // Room for the quick bursts of commands below.
                          "CLASS users { pingfreq 120; maxclients 1000; maxsendq 100000; "
                          "floodnum 20; };\n"
                          "CLASS opers { pingfreq 90; maxclients 10; maxsendq 200000; "
                          "floodnum 0; };\n"
                          "OPERS {\n"
                          "  name boss {\n    passwd \"" + hash_ + "\";\n"
                          "    from { hostname 127.0.0.0/8; };\n    class opers;\n"
                          "    flag { canrehash; candie; can_restart; canset; };\n"
                          "    userflag { owallops; lwallops; snotices; };\n  };\n"
                          "  name local {\n    passwd \"" + hash_ + "\";\n"
                          "    hostname \"*\";\n    flag { local; canrehash; };\n  };\n"
                          "  name rooted {\n    passwd \"" + hash_ + "\";\n"
                          "    from { username root; hostname \"*\"; };\n  };\n"
                          "  name astray {\n    passwd \"" + hash_ + "\";\n"
                          "    hostname \"*\";\n    class nosuchclass;\n  };\n"
                          "  name elsewhere {\n    passwd \"" + hash_ + "\";\n"
                          "    hostname \"*.invalid\";\n  };\n"
                          "};\n"
                          "SET { GOODOPER_LOG on; BADOPER_LOG on; };\n" +
                              extra);
  }

  void SetUp() override {
    port = kt::free_port();
    server.write_file("logs/.keep", "");
    ASSERT_TRUE(server.start(conf(), port)) << server.stderr_text();
  }

  // A registered user, and an operator made with the boss entry.
  void join(kt::Client &c, const std::string &nick) {
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.register_user(nick)) << nick;
  }
  void oper(kt::Client &c, const std::string &nick, const std::string &entry = "boss",
            const std::string &source = "") {
    ASSERT_TRUE(c.connect(port, source));
    ASSERT_TRUE(c.register_user(nick)) << nick;
    c.send("OPER " + entry + " Opensesame9");
    ASSERT_TRUE(c.expect(" 381 " + nick + " :You are now an IRC Operator")) << nick;
    c.drain(100);
  }

  static std::vector<std::string> upto_pong(kt::Client &c, const std::string &line = "") {
    return c.upto_pong(line);
  }
  static bool has(const std::vector<std::string> &lines, const std::string &text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
  }
};
std::string OperControl::hash_;

TEST_F(OperControl, OperWithRightAndWrongPasswordHostAndName) {
  kt::Client watcher, ann;
  oper(watcher, "watcher");
  join(ann, "ann");

  ann.send("OPER boss Opensesame8");
  EXPECT_TRUE(ann.expect(" 464 ann :Password Incorrect"));
  EXPECT_TRUE(watcher.expect_re("Notice -- Failed OPER attempt: ann \\(~?user@[^)]*\\) \\[boss\\]"));
  ann.send("OPER elsewhere Opensesame9");
  EXPECT_TRUE(ann.expect(" 491 ann :No O-lines for your host"));
  ann.send("OPER rooted Opensesame9"); // the right host, not the right user name
  EXPECT_TRUE(ann.expect(" 491 ann :No O-lines for your host"));
  ann.send("OPER nobody Opensesame9");
  EXPECT_TRUE(ann.expect(" 491 ann :No O-lines for your host"));
  ann.send("OPER boss");
  EXPECT_TRUE(ann.expect(" 461 ann OPER :Not enough parameters"));

  ann.send("OPER boss Opensesame9");
  EXPECT_TRUE(ann.expect(" 381 ann :You are now an IRC Operator"));
  EXPECT_TRUE(ann.expect(":ann MODE ann +o"));
  EXPECT_TRUE(ann.expect("NOTICE ann :Current flags: OWALLOPS SNOTICES LWALLOPS"));
  EXPECT_TRUE(watcher.expect_re("Notice -- ann \\(~?user@[^)]*\\) is now operator \\(O\\)"));
  // Again: only the reply.
  ann.send("OPER boss Opensesame9");
  EXPECT_TRUE(ann.expect(" 381 ann "));

  kt::Client lo;
  join(lo, "lo");
  lo.send("OPER local Opensesame9");
  EXPECT_TRUE(lo.expect(" 381 lo "));
  EXPECT_TRUE(lo.expect(":lo MODE lo +O"));
  EXPECT_TRUE(watcher.expect_re("Notice -- lo \\(~?user@[^)]*\\) is now operator \\(o\\)"));

  EXPECT_TRUE(server.wait_file_contains("logs/good-opers.log", " ann!"));
  EXPECT_TRUE(server.wait_file_contains("logs/bad-opers.log", " ann!"));
  // Neither the operators' notices nor the replies carry the password.
  for (auto *c : {&watcher, &ann, &lo}) {
    c->drain(100);
    for (const auto &l : c->seen()) EXPECT_EQ(l.find("Opensesame"), std::string::npos) << l;
  }
  for (const char *log : {"logs/good-opers.log", "logs/bad-opers.log"}) {
    std::string text = server.read_file(log);
    EXPECT_EQ(text.find("Opensesame"), std::string::npos) << log << ": " << text;
    EXPECT_NE(text.find("[boss]"), std::string::npos) << log << ": " << text;
  }
}

TEST_F(OperControl, WallopsLocopsAndFlags) {
  kt::Client boss, lo, ann;
  oper(boss, "boss");
  oper(lo, "lo", "local"); // SWALLOPS, OKILLS, SNOTICES by default
  join(ann, "ann");

  ann.send("WALLOPS :hi");
  EXPECT_TRUE(ann.expect(" 481 ann :Permission Denied- You're not an IRC operator"));
  lo.send("WALLOPS :from the local one");
  EXPECT_TRUE(boss.expect_re("^:lo!~?user@[^ ]+ WALLOPS :from the local one$"));
  lo.send("LOCOPS :just here");
  EXPECT_TRUE(boss.expect("WALLOPS :LOCOPS - just here"));
  // lo holds neither OWALLOPS nor LWALLOPS.
  auto quiet = lo.drain(300);
  for (auto &l : quiet) EXPECT_EQ(l.find("WALLOPS"), std::string::npos) << l;

  // FLAGS: an ambiguous word undoes the line; operator-only flags.
  ann.send("FLAGS +okills +s");
  EXPECT_TRUE(ann.expect("NOTICE ann :Unknown flag: s"));
  ann.send("FLAGS");
  EXPECT_TRUE(ann.expect("NOTICE ann :Current missing flags: SWALLOPS OKILLS SKILLS SNOTICES"));
  ann.send("FLAGS +klines +okills");
  EXPECT_TRUE(ann.expect("NOTICE ann :Need to be Oper to set KLINES"));
  EXPECT_TRUE(ann.expect("NOTICE ann :Current flags: OKILLS"));
  lo.send("FLAGS -all +lwallops");
  EXPECT_TRUE(lo.expect("NOTICE lo :Current flags: LWALLOPS"));
  boss.send("LOCOPS :now you too");
  EXPECT_TRUE(lo.expect("WALLOPS :LOCOPS - now you too"));
}

TEST_F(OperControl, RehashByAnOperatorRereadsTheConfiguration) {
  kt::Client boss, ann;
  oper(boss, "boss");
  join(ann, "ann");
  ann.send("REHASH");
  EXPECT_TRUE(ann.expect(" 481 ann "));
  ann.send("OPER later Opensesame9");
  EXPECT_TRUE(ann.expect(" 491 ann "));

  server.write_file("ircd.conf",
                    conf("OPERS { name later { passwd \"" + hash_ +
                         "\"; hostname \"*\"; }; };\n"));
  boss.send("REHASH");
  EXPECT_TRUE(boss.expect("NOTICE boss :Rehash has been queued."));
  // The rehash runs at the top of a later main-loop turn.
  bool opered = false;
  for (int i = 0; i < 40 && !opered; i++) {
    ann.send("OPER later Opensesame9");
    auto l = ann.expect_re(" (381|491) ann ");
    opered = l && l->find(" 381 ") != std::string::npos;
    if (!opered) usleep(100 * 1000);
  }
  EXPECT_TRUE(opered);
  boss.send("REHASH counter");
  EXPECT_TRUE(boss.expect("NOTICE boss :Counter has been reset."));
}

TEST_F(OperControl, RestartComesBackWithTheSameArgumentsAndListensAgain) {
  int pid = server.pid();
  std::string cmdline = kt::proc_file(pid, "cmdline");
  int fds_at_start = kt::open_fds(pid);
  ASSERT_GT(fds_at_start, 0);

  kt::Client lo, boss, ann;
  oper(lo, "lo", "local");
  lo.send("RESTART irc.test");
  EXPECT_TRUE(lo.expect("NOTICE lo :You are not allowed to RESTART"));
  oper(boss, "boss");
  join(ann, "ann");
  boss.send("RESTART other.test");
  EXPECT_TRUE(boss.expect("NOTICE boss :Argument doesn't match this server's name"));

  boss.send("RESTART IRC.test");
  EXPECT_TRUE(ann.expect("ERROR :Closing Link:"));
  EXPECT_TRUE(ann.wait_closed());
  EXPECT_TRUE(boss.wait_closed());
  EXPECT_TRUE(lo.wait_closed());
  // The old image may still hold its listener for a moment after the
  // clients are gone: only a registration proves the new one is serving.
  std::unique_ptr<kt::Client> again;
  for (int tries = 0; tries < 100 && !again; tries++) {
    auto c = std::make_unique<kt::Client>();
    if (c->connect(port) && c->register_user("again")) {
      again = std::move(c);
    } else {
      usleep(100 * 1000);
    }
  }
  ASSERT_TRUE(again) << server.stderr_text();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(kt::proc_file(pid, "cmdline"), cmdline);
  // The new image inherited none of the old descriptors: clients, old
  // listeners, resolver socket, log files. It holds one client now.
  EXPECT_LE(kt::open_fds(pid), fds_at_start + 1);

  again->send("OPER boss Opensesame9");
  EXPECT_TRUE(again->expect(" 381 again :You are now an IRC Operator"));
}

TEST_F(OperControl, DieEndsTheProcess) {
  kt::Client lo, boss;
  oper(lo, "lo", "local");
  lo.send("DIE irc.test");
  EXPECT_TRUE(lo.expect("NOTICE lo :You are not allowed to DIE"));
  oper(boss, "boss");
  boss.send("DIE");
  EXPECT_TRUE(boss.expect("NOTICE boss :You must specify this server's name in order to DIE"));
  EXPECT_TRUE(boss.expect(" 461 boss DIE :Not enough parameters"));
  EXPECT_TRUE(server.running());
  boss.send("DIE Irc.Test");
  int status = server.wait_exit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(boss.wait_closed());
}

// Each notice flag against an event that makes its notice: the notice
// reaches the operators holding that flag and nobody else. One observer
// holds each flag; every client is in a /24 of its own, so only the
// throttle row meets the registration throttle.
TEST_F(OperControl, EachNoticeReachesOnlyTheHoldersOfItsFlag) {
  const char *flags[] = {"OWALLOPS", "LWALLOPS", "CLICONNECTS", "CLIDISCONNECTS",
                         "NICKCHANGES", "THROTTLES", "SNOTICES"};
  constexpr int N = sizeof flags / sizeof flags[0];
  kt::Client watchers[N];
  for (int i = 0; i < N; i++) {
    oper(watchers[i], "w" + std::to_string(i), "boss", "127.0." + std::to_string(10 + i) + ".1");
    auto shown = upto_pong(watchers[i], std::string("FLAGS -all +") + flags[i]);
    ASSERT_TRUE(has(shown, std::string("Current flags: ") + flags[i])) << flags[i];
  }
  kt::Client actor, plain;
  oper(actor, "actor", "boss", "127.0.30.1");
  upto_pong(actor, "FLAGS -all");
  ASSERT_TRUE(plain.connect(port, "127.0.31.1"));
  ASSERT_TRUE(plain.register_user("plain"));
  upto_pong(plain, "FLAGS -all");
  for (const char *var : {"CLIENTCONNECT on", "SHOW_NICKCHANGES on", "IPADDR_CLIENT_RATE_NUM 1"})
    ASSERT_TRUE(has(upto_pong(actor, std::string("SET ") + var), " set to ")) << var;

  int spare = 40; // next /24 for a passing client
  std::unique_ptr<kt::Client> newbie;
  struct Row {
    const char *flag; // null: every operator (the plain operator notices)
    const char *event;
    std::function<void()> make;
    const char *text;
  } rows[] = {
      {"OWALLOPS", "WALLOPS from an operator", [&] { upto_pong(actor, "WALLOPS :all hands"); },
       "WALLOPS :all hands"},
      {"LWALLOPS", "LOCOPS", [&] { upto_pong(actor, "LOCOPS :this server"); },
       "WALLOPS :LOCOPS - this server"},
      {"CLICONNECTS", "a client registers",
       [&] {
         newbie = std::make_unique<kt::Client>();
         ASSERT_TRUE(newbie->connect(port, "127.0." + std::to_string(spare++) + ".1"));
         ASSERT_TRUE(newbie->register_user("newbie"));
       },
       "Client connecting: newbie ("},
      {"NICKCHANGES", "a nick change",
       [&] {
         ASSERT_TRUE(newbie);
         upto_pong(*newbie, "NICK newbie2");
       },
       "Nick change: From newbie to newbie2"},
      {"CLIDISCONNECTS", "a client quits",
       [&] {
         ASSERT_TRUE(newbie);
         newbie->send("QUIT :done");
         EXPECT_TRUE(newbie->wait_closed());
         upto_pong(actor);
       },
       "Client exiting: newbie2 ("},
      {"THROTTLES", "a second registration from one /24 within the period",
       [&] {
         kt::Client first, second;
         ASSERT_TRUE(first.connect(port, "127.0.99.1"));
         ASSERT_TRUE(first.register_user("first"));
         ASSERT_TRUE(second.connect(port, "127.0.99.2"));
         EXPECT_FALSE(second.register_user("second"));
         upto_pong(actor);
       },
       "Throttling client connections from 127.0.99.0: (2 > 1)"},
      {"SNOTICES", "a new highest connection count",
       [&] {
         std::vector<std::unique_ptr<kt::Client>> crowd;
         for (int i = 0; i < 12; i++) {
           crowd.push_back(std::make_unique<kt::Client>());
           ASSERT_TRUE(crowd.back()->connect(port, "127.0." + std::to_string(spare++) + ".1"));
           ASSERT_TRUE(crowd.back()->register_user("crowd" + std::to_string(i)));
         }
         upto_pong(actor);
       },
       "New highest connections: "},
      {nullptr, "a failed OPER", [&] { upto_pong(plain, "OPER boss wrong"); },
       "Failed OPER attempt: plain ("},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.event);
    for (auto &w : watchers) w.clear_seen();
    row.make();
    for (int i = 0; i < N; i++) {
      bool holder = !row.flag || std::string(row.flag) == flags[i];
      EXPECT_EQ(has(upto_pong(watchers[i]), row.text), holder) << flags[i];
    }
    EXPECT_EQ(has(upto_pong(actor), row.text), !row.flag) << "actor";
    EXPECT_FALSE(has(upto_pong(plain), row.text)) << "plain";
  }
}

// Every operator command refused with its numeric or notice: to a user
// without operator status, to an operator whose entry lacks the privilege,
// and to a connection that has not registered. DNS and NOTE answer nobody.
TEST_F(OperControl, ControlCommandsAreRefusedWithoutThePrivilege) {
  kt::Client lo, ann, unreg;
  oper(lo, "lo", "local"); // an operator with canrehash only
  join(ann, "ann");
  ASSERT_TRUE(unreg.connect(port));
  ASSERT_TRUE(unreg.send("NICK unreg"));
  const std::string denied = " 481 ann :Permission Denied- You're not an IRC operator";
  struct Row {
    const char *line;
    const char *to_lo;    // what lo gets; null: lo may do it (not tried)
    const char *to_unreg; // what an unregistered connection gets; "" nothing
  } rows[] = {
      {"REHASH", nullptr, " 451 "},
      {"REHASH MOTD", nullptr, " 451 "},
      {"RESTART irc.test", "NOTICE lo :You are not allowed to RESTART", " 481 "},
      {"DIE irc.test", "NOTICE lo :You are not allowed to DIE", " 451 "},
      {"CLOSE", nullptr, " 451 "},
      {"QUEUE", nullptr, " 451 "},
      {"SET", nullptr, ""},
      {"SET MAXCHANNELS 10", "NOTICE lo :You are not allowed to SET", ""},
      {"WALLOPS :hello", nullptr, " 451 "},
      {"OPERWALL :hello", nullptr, " 451 "},
      {"LOCOPS :hello", nullptr, " 451 "},
      {"KLINE x@h.example :r", "NOTICE lo :You are not allowed to KLINE", " 481 "},
      {"UNKLINE x@h.example", "NOTICE lo :You are not allowed to UNKLINE", " 481 "},
      {"GLINE x@h.example :r", nullptr, " 481 "},
      {"CONNECT nosuch.test", "NOTICE lo :You are not allowed to LOCAL ROUTE", " 481 "},
      {"SQUIT nosuch.test", nullptr, " 481 "},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_TRUE(has(upto_pong(ann, row.line), denied));
    if (row.to_lo) {
      auto back = upto_pong(lo, row.line);
      ASSERT_EQ(back.size(), 1u);
      EXPECT_NE(back[0].find(row.to_lo), std::string::npos) << back[0];
    }
    auto back = upto_pong(unreg, row.line);
    if (*row.to_unreg)
      EXPECT_TRUE(has(back, row.to_unreg));
    else
      EXPECT_TRUE(back.empty());
  }
  for (const char *line : {"DNS", "DNS anything", "NOTE", "NOTE some words"}) {
    EXPECT_TRUE(upto_pong(ann, line).empty()) << line;
    EXPECT_TRUE(upto_pong(lo, line).empty()) << line;
  }
  // Nothing was changed by the refused commands.
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(has(upto_pong(lo, "SET MAXCHANNELS"), "NOTICE lo :MAXCHANNELS set to 20"));
}

// Notices and messages for operators: OPERS@server and the $$ / $# masks.
// Dropping user mode i keeps an operator an operator; dropping O ends it.
TEST_F(OperControl, MessagesToOperatorsAndToMasks) {
  kt::Client boss, lo, ann;
  oper(boss, "boss");
  oper(lo, "lo", "local", "127.0.5.1");
  ASSERT_TRUE(ann.connect(port, "127.0.6.1"));
  ASSERT_TRUE(ann.register_user("ann"));
  ASSERT_TRUE(has(upto_pong(lo, "MODE lo -i"), ":lo MODE lo -i"));

  auto own = upto_pong(boss, "PRIVMSG OPERS@irc.test :meeting now");
  EXPECT_TRUE(has(own, ":boss!~user@127.0.0.1 PRIVMSG boss :** TO LOCAL OPERS ** meeting now"));
  EXPECT_TRUE(has(upto_pong(lo), ":boss!~user@127.0.0.1 PRIVMSG lo :** TO LOCAL OPERS ** meeting now"));
  EXPECT_FALSE(has(upto_pong(ann), "meeting now"));
  EXPECT_TRUE(has(upto_pong(ann, "PRIVMSG OPERS@irc.test :let me in"),
                  " 401 ann OPERS :No such nick/channel"));
  EXPECT_FALSE(has(upto_pong(lo), "let me in"));
  // Operator notices still reach lo after -i.
  upto_pong(ann, "OPER boss guess");
  EXPECT_TRUE(has(upto_pong(lo), "Failed OPER attempt: ann ("));

  struct Row {
    kt::Client *who;
    const char *target;
    const char *reply; // to the sender; "" none
    bool delivered;    // to ann
  } rows[] = {
      {&boss, "$$*.test", "", true},
      {&boss, "$$i*.test", "", true},
      {&boss, "$$*.example", "", false},
      {&boss, "$#127.0.6.1", "", true},
      {&boss, "$#127.*.1", "", true},
      {&boss, "$#127.0.7.1", "", false},
      {&boss, "$*.test", "NOTICE boss :Please use $$*.test now.", false},
      {&boss, "$$*.*", " 414 boss $$*.* :Wildcard in toplevel Domain", false},
      {&boss, "$$test", " 413 boss $$test :No toplevel domain specified", false},
      {&ann, "$$*.test", " 401 ann $$*.test :No such nick/channel", false},
      {&lo, "$$*.test", "", true},
  };
  int n = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.target);
    std::string text = "to the mask " + std::to_string(++n);
    auto back = upto_pong(*row.who, std::string("PRIVMSG ") + row.target + " :" + text);
    if (*row.reply)
      EXPECT_TRUE(has(back, row.reply));
    else
      EXPECT_FALSE(has(back, " 4"));
    EXPECT_EQ(has(upto_pong(ann), std::string("PRIVMSG ") + row.target + " :" + text),
              row.delivered);
  }

  // Without O lo is an ordinary user: no operator notices, no OPERS
  // messages, and none of the flags reserved for operators.
  auto back = upto_pong(lo, "MODE lo -O");
  EXPECT_TRUE(has(back, ":lo MODE lo -O"));
  EXPECT_FALSE(has(back, "LWALLOPS"));
  upto_pong(boss, "PRIVMSG OPERS@irc.test :second meeting");
  upto_pong(ann, "OPER boss guess2");
  back = upto_pong(lo);
  EXPECT_FALSE(has(back, "second meeting"));
  EXPECT_FALSE(has(back, "Failed OPER attempt"));
  EXPECT_TRUE(has(upto_pong(lo, "REHASH"), " 481 lo "));
}

// OPER moves the operator into the class its entry names: boss goes to
// class opers, which has no flood limit, and all of a burst of lines is
// answered at once; astray names no existing class and stays in users,
// whose limit holds part of the same burst back.
TEST_F(OperControl, OperMovesIntoTheClassOfItsEntry) {
  kt::Client boss, astray;
  oper(boss, "boss");
  oper(astray, "astray", "astray");
  constexpr int Burst = 150; // users: 3 x floodnum 20 lines per period
  auto answered_within_a_second = [](kt::Client &c) {
    std::string lines;
    for (int i = 0; i < Burst; i++) lines += "PING :b" + std::to_string(i) + "\r\n";
    EXPECT_TRUE(c.send_raw(lines));
    int pongs = 0;
    int64_t end = kt::now_ms() + 1000;
    while (pongs < Burst) {
      int64_t left = end - kt::now_ms();
      if (left <= 0) break;
      auto l = c.next_line(static_cast<int>(left));
      if (!l) break;
      if (l->find(" PONG ") != std::string::npos) pongs++;
    }
    return pongs;
  };
  EXPECT_EQ(answered_within_a_second(boss), Burst);
  EXPECT_LT(answered_within_a_second(astray), Burst);
}

// SET by an operator with canset changes the running server and tells
// every operator; refused values change nothing.
TEST_F(OperControl, SetChangesTheRunningServer) {
  kt::Client boss, lo, ann;
  oper(boss, "boss");
  oper(lo, "lo", "local", "127.0.5.1");
  ASSERT_TRUE(ann.connect(port, "127.0.6.1"));
  ASSERT_TRUE(ann.register_user("ann"));
  struct Row {
    const char *line;
    const char *reply;
    const char *to_opers; // what lo is told, "" nothing
  } rows[] = {
      {"SET MAXCHANNELS 60", "NOTICE boss :*** SET failed: 22 (Invalid argument)", ""},
      {"SET maxchannels 3", "NOTICE boss :MAXCHANNELS set to 3", "boss SET MAXCHANNELS to 3"},
      {"SET MAX_BANS 50", "NOTICE boss :*** Sorry, 'MAX_BANS' can only be changed in a config file",
       ""},
      {"SET SHOW_HEADERS maybe",
       "NOTICE boss :*** SET failed: SHOW_HEADERS can only be set to YES or NO", ""},
      {"SET ISOPERSTRING is in charge here", "NOTICE boss :ISOPERSTRING set to is in charge here",
       "boss SET ISOPERSTRING to is in charge here"},
      {"SET NOSUCHVAR 1", "NOTICE boss :*** Unknown var: NOSUCHVAR", ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_TRUE(has(upto_pong(boss, row.line), row.reply));
    auto told = upto_pong(lo);
    if (*row.to_opers) {
      EXPECT_TRUE(has(told, row.to_opers));
    } else {
      EXPECT_FALSE(has(told, " SET "));
    }
  }
  // The new values are in force.
  for (const char *chan : {"#s1", "#s2", "#s3"})
    EXPECT_TRUE(has(upto_pong(ann, std::string("JOIN ") + chan), " 366 ann "));
  EXPECT_TRUE(has(upto_pong(ann, "JOIN #s4"), " 405 ann #s4 :You have joined too many channels"));
  EXPECT_TRUE(has(upto_pong(ann, "WHOIS boss"), " 313 ann boss :is in charge here"));

  // A nick history of one entry remembers only the last nick given up.
  EXPECT_TRUE(has(upto_pong(boss, "SET WHOWAS_SIZE 1"), "NOTICE boss :WHOWAS_SIZE set to 1"));
  upto_pong(ann, "NICK ann2");
  upto_pong(ann, "NICK ann3");
  EXPECT_TRUE(has(upto_pong(lo, "WHOWAS ann"), " 406 lo ann :There was no such nickname"));
  EXPECT_TRUE(has(upto_pong(lo, "WHOWAS ann2"), " 314 lo ann2 ~user 127.0.6.1 * :Real Name"));
  EXPECT_TRUE(has(upto_pong(boss, "SET WHOWAS_SIZE 100"), "NOTICE boss :WHOWAS_SIZE set to 100"));
  EXPECT_TRUE(has(upto_pong(lo, "WHOWAS ann2"), " 314 lo ann2 "));
}

// CLOSE and QUEUE from an operator over real connections.
TEST_F(OperControl, CloseAndQueue) {
  kt::Client boss, ann, bob;
  oper(boss, "boss");
  ASSERT_TRUE(ann.connect(port, "127.0.2.1"));
  ASSERT_TRUE(ann.register_user("ann", "alice"));
  ASSERT_TRUE(bob.connect(port, "127.0.3.1"));
  ASSERT_TRUE(bob.register_user("bob", "bobby"));
  kt::Client pending[3];
  int n = 0;
  for (auto &p : pending) {
    ASSERT_TRUE(p.connect(port, "127.0.4.1"));
    upto_pong(p, "NICK half" + std::to_string(n++));
  }
  auto closed = upto_pong(boss, "CLOSE");
  EXPECT_TRUE(has(closed, "NOTICE boss :3 connections closed")) << (closed.empty() ? "" : closed[0]);
  for (auto &p : pending) EXPECT_TRUE(p.wait_closed());
  EXPECT_TRUE(has(upto_pong(boss, "CLOSE *@*"), "NOTICE boss :Can't close *@*"));
  EXPECT_TRUE(has(upto_pong(boss, "CLOSE ~ali*@127.0.2.*"), "NOTICE boss :1 connection closed"));
  EXPECT_TRUE(ann.expect("Connection closed"));
  EXPECT_TRUE(ann.wait_closed());
  ASSERT_TRUE(bob.send("PING :still here"));
  EXPECT_TRUE(bob.expect("still here"));
  auto q = upto_pong(boss, "QUEUE");
  EXPECT_TRUE(has(q, "NOTICE boss :Queue space in use: "));
  EXPECT_TRUE(has(q, "NOTICE boss :Queue space in freelist: "));
  EXPECT_TRUE(has(upto_pong(boss, "QUEUE Flush"), "NOTICE boss :Queues flushed."));
  EXPECT_TRUE(has(upto_pong(boss, "QUEUE drain"), "NOTICE boss :Unknown queue command."));
}

} // namespace
