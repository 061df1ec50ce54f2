// Rehash of a running server, by SIGHUP and by REHASH: a changed message of
// the day and a new listener are picked up, a dropped listener closes once
// its last client has gone, and a configuration that cannot be read keeps
// everything in force. Also: the users and clones logs get their lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

// True when a TCP connection to 127.0.0.1:port is accepted now.
bool port_open(int port) {
  kt::Client probe;
  return probe.connect(port);
}

class Rehash : public ::testing::Test {
protected:
  static std::string hash_;
  kt::Server server;
  int port = 0;

  static void SetUpTestSuite() {
    hash_ = kt::mkpasswd("Rehash4me");
    ASSERT_EQ(hash_.rfind("$", 0), 0u) << "kelvoxd --mkpasswd gave: " << hash_;
  }

  // The configuration: the base listener, an operator entry, no per-address
  // rates, plus extra (more listeners, SET lines ...).
  std::string conf(const std::string &extra = "") {
    return kt::basic_conf(port,
                          "CLASS users { pingfreq 120; maxclients 1000; floodnum 20; };\n"
                          "OPERS {\n  name boss {\n    passwd \"" + hash_ + "\";\n"
                          "    hostname \"*\";\n    flag { canrehash; canset; };\n"
                          "    userflag { snotices; };\n  };\n};\n"
                          "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n" +
                              extra);
  }

  void start(const std::string &extra = "") {
    port = kt::free_port();
    ASSERT_TRUE(server.start(conf(extra), port)) << server.stderr_text();
  }

  void join(kt::Client &c, const std::string &nick, int on_port = 0) {
    ASSERT_TRUE(c.connect(on_port ? on_port : port));
    ASSERT_TRUE(c.register_user(nick)) << nick;
  }
  void oper(kt::Client &c, const std::string &nick) {
    join(c, nick);
    c.send("OPER boss Rehash4me");
    ASSERT_TRUE(c.expect(" 381 " + nick + " ")) << nick;
    c.drain(100);
  }

  // MOTD lines until 376 or 422, as one text.
  static std::string motd_of(kt::Client &c) {
    c.send("MOTD");
    std::string text;
    for (int i = 0; i < 50; i++) {
      auto l = c.next_line();
      if (!l) break;
      text += *l + "\n";
      if (l->find(" 376 ") != std::string::npos || l->find(" 422 ") != std::string::npos) break;
    }
    return text;
  }

  // Wait until MOTD shows text (the rehash runs in a later loop turn).
  static bool motd_shows(kt::Client &c, const std::string &text) {
    for (int i = 0; i < 40; i++) {
      if (motd_of(c).find(text) != std::string::npos) return true;
      usleep(100 * 1000);
    }
    return false;
  }
};
std::string Rehash::hash_;

TEST_F(Rehash, HangupPicksUpMotdAndListenersAndDropsOnesNoLongerListed) {
  server.write_file("ircd.motd", "the old message\n");
  start();
  kt::Client user;
  join(user, "user");
  EXPECT_NE(motd_of(user).find(":- the old message"), std::string::npos);

  const int second = kt::free_port();
  ASSERT_NE(second, port);
  EXPECT_FALSE(port_open(second));
  server.write_file("ircd.motd", "a new message\nin two lines\n");
  server.write_file("ircd.conf",
                    conf("LISTEN { address 127.0.0.1 { port " + std::to_string(second) + "; }; };\n"));
  server.kill_signal(SIGHUP);
  ASSERT_TRUE(motd_shows(user, ":- a new message"));
  std::string motd = motd_of(user);
  EXPECT_NE(motd.find(":- in two lines"), std::string::npos) << motd;
  EXPECT_EQ(motd.find("the old message"), std::string::npos) << motd;

  // The new port takes registrations; the old one still does.
  kt::Client there, here;
  join(there, "there", second);
  join(here, "here");

  // A file without the second port: the listener stays while it has a
  // client, and closes once that client has gone.
  server.write_file("ircd.conf", conf());
  server.kill_signal(SIGHUP);
  there.send("PING :still");
  EXPECT_TRUE(there.expect("still"));
  // Let the rehash happen (a MOTD round trip covers a few loop turns).
  for (int i = 0; i < 5; i++) motd_of(user);
  EXPECT_FALSE(there.wait_closed(200));
  // The dropped listener and its count cross a library reload.
  server.kill_signal(SIGUSR1);
  there.send("PING :reloaded");
  EXPECT_TRUE(there.expect("reloaded"));
  there.send("QUIT :done");
  EXPECT_TRUE(there.wait_closed());
  bool closed = false;
  for (int i = 0; i < 40 && !closed; i++) {
    closed = !port_open(second);
    if (!closed) usleep(100 * 1000);
  }
  EXPECT_TRUE(closed);
  // The base listener was listed all along: same socket, still there.
  EXPECT_TRUE(port_open(port));
  EXPECT_TRUE(server.running());
}

TEST_F(Rehash, OperatorRehashPicksUpMotdAndListener) {
  server.write_file("ircd.motd", "before\n");
  start();
  kt::Client boss;
  oper(boss, "boss");
  const int second = kt::free_port();
  server.write_file("ircd.motd", "after the rehash\n");
  server.write_file("ircd.conf",
                    conf("LISTEN { address 127.0.0.1 { port " + std::to_string(second) + "; }; };\n"));
  boss.send("REHASH");
  EXPECT_TRUE(boss.expect("NOTICE boss :Rehash has been queued."));
  auto l = boss.expect("Server config file has been rehashed by ");
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("rehashed by boss"), std::string::npos) << *l;
  EXPECT_NE(motd_of(boss).find(":- after the rehash"), std::string::npos);
  kt::Client there;
  join(there, "there", second);
}

TEST_F(Rehash, UnreadableConfigurationKeepsEverythingInForce) {
  server.write_file("ircd.motd", "kept\n");
  const int second = kt::free_port();
  start("LISTEN { address 127.0.0.1 { port " + std::to_string(second) + "; }; };\n"
        "DENY { username \"*banned\"; hostname \"*\"; reason \"still banned\"; };\n");
  kt::Client boss;
  oper(boss, "boss");

  // Four ways to fail: a syntax error (an unclosed section), a missing
  // file, a REHASH by an operator of the broken file, and a REHASH of a
  // file nested half a million sections deep.
  const std::string broken = conf() + "CLASS users {\n  maxclients 5;\n";
  std::string deep = conf();
  for (int i = 0; i < 500000; i++) deep += "a {";
  for (int i = 0; i < 500000; i++) deep += "};";
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    if (round == 1)
      ASSERT_EQ(unlink((server.dir() + "/ircd.conf").c_str()), 0);
    else
      server.write_file("ircd.conf", round == 3 ? deep : broken);
    if (round < 2) {
      server.kill_signal(SIGHUP);
    } else {
      boss.send("REHASH");
      EXPECT_TRUE(boss.expect("Rehash has been queued."));
    }
    auto l = boss.expect("Error reading config file: ");
    ASSERT_TRUE(l);
    EXPECT_NE(l->find("Error reading config file: -2"), std::string::npos) << *l;

    // Classes, ALLOW, DENY, operators, listeners and the MOTD are all still there.
    kt::Client fresh, other, banned;
    join(fresh, "fresh" + std::to_string(round));
    EXPECT_NE(motd_of(fresh).find(":- kept"), std::string::npos);
    fresh.send("OPER boss Rehash4me");
    EXPECT_TRUE(fresh.expect(" 381 "));
    join(other, "other" + std::to_string(round), second);
    ASSERT_TRUE(banned.connect(port));
    banned.send("NICK ban" + std::to_string(round));
    banned.send("USER banned 0 * :x");
    EXPECT_TRUE(banned.expect("(Banned: still banned)"));
  }
  // No success notice for the failed operator rehash.
  for (const std::string &s : boss.seen())
    EXPECT_EQ(s.find("has been rehashed by"), std::string::npos) << s;

  // A good file is taken again.
  server.write_file("ircd.motd", "changed\n");
  server.write_file("ircd.conf", conf());
  server.kill_signal(SIGHUP);
  EXPECT_TRUE(motd_shows(boss, ":- changed"));
  // The DENY is gone with the file that had it.
  kt::Client unbanned;
  ASSERT_TRUE(unbanned.connect(port));
  unbanned.send("NICK unbanned");
  unbanned.send("USER banned 0 * :x");
  EXPECT_TRUE(unbanned.expect(" 001 "));
}

TEST_F(Rehash, ClassesAreRedefinedInPlaceAndNewBansApplyToConnectedUsers) {
  const std::string classes =
      "CLASS small { maxclients 3; };\n"
      "CLASS gone { maxclients 5; };\n"
      "ALLOW { ipaddr 127.0.70.0/24; class small; };\n"
      "ALLOW { ipaddr 127.0.71.0/24; class gone; };\n";
  start(classes);
  kt::Client s1, s2, g1;
  ASSERT_TRUE(s1.connect(port, "127.0.70.1"));
  ASSERT_TRUE(s1.register_user("small1"));
  ASSERT_TRUE(s2.connect(port, "127.0.70.2"));
  ASSERT_TRUE(s2.register_user("small2"));
  ASSERT_TRUE(g1.connect(port, "127.0.71.1"));
  ASSERT_TRUE(g1.register_user("gone1"));

  // small shrinks to 2 (its two members stay), gone leaves the file (its
  // member stays in the stale class), and a DENY names a connected user.
  server.write_file("ircd.conf",
                    conf("CLASS small { maxclients 2; };\n"
                         "ALLOW { ipaddr 127.0.70.0/24; class small; };\n"
                         "ALLOW { ipaddr 127.0.71.0/24; class gone; };\n"
                         "DENY { ipaddr 127.0.70.2; reason \"new ban\"; };\n"));
  server.kill_signal(SIGHUP);
  auto l = s2.expect(" 465 ");
  ASSERT_TRUE(l) << [&] { std::string a; for (auto &x : s2.seen()) a += x + "\n"; return a; }();
  EXPECT_NE(l->find("You are banned from this server: new ban"), std::string::npos) << *l;
  EXPECT_TRUE(s2.expect("(Banned: new ban)"));
  EXPECT_TRUE(s2.wait_closed());

  // With one member left, small admits one more under its new limit ...
  kt::Client s3, s4, g2;
  ASSERT_TRUE(s3.connect(port, "127.0.70.3"));
  ASSERT_TRUE(s3.register_user("small3"));
  ASSERT_TRUE(s4.connect(port, "127.0.70.4"));
  s4.send("NICK small4");
  s4.send("USER u 0 * :x");
  EXPECT_TRUE(s4.expect("(Class is full)"));
  // ... and the class that left the file takes nobody new, while its
  // member goes on.
  ASSERT_TRUE(g2.connect(port, "127.0.71.2"));
  g2.send("NICK gone2");
  g2.send("USER u 0 * :x");
  EXPECT_TRUE(g2.expect("(Class error: -2)"));
  for (kt::Client *c : {&s1, &g1}) {
    c->send("PING :alive");
    EXPECT_TRUE(c->expect("alive"));
  }
  // The stale class is freed with its last member; defining it again works.
  g1.send("QUIT :bye");
  EXPECT_TRUE(g1.wait_closed());
  server.write_file("ircd.conf", conf(classes));
  server.kill_signal(SIGHUP);
  bool admitted = false;
  for (int i = 0; i < 40 && !admitted; i++) {
    kt::Client g3;
    ASSERT_TRUE(g3.connect(port, "127.0.71.3"));
    g3.send("NICK gone3x" + std::to_string(i % 10));
    g3.send("USER u 0 * :x");
    const std::string got = g3.expect_re("( 001 |^ERROR )").value_or("");
    admitted = got.find(" 001 ") != std::string::npos;
    if (!admitted && i == 39) ADD_FAILURE() << got;
    if (!admitted) usleep(100 * 1000);
  }
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(server.running());
}

TEST_F(Rehash, IsupportFollowsTheFileAndTheClass) {
  start();
  kt::Client before;
  ASSERT_TRUE(before.connect(port));
  ASSERT_TRUE(before.register_user("before"));
  std::optional<std::string> l;  // the 005 line of the welcome
  for (const std::string &s : before.seen())
    if (s.find(" 005 before ") != std::string::npos) l = s;
  ASSERT_TRUE(l);
  EXPECT_NE(l->find(" TOPICLEN=120 "), std::string::npos) << *l;
  EXPECT_NE(l->find(" MAXCHANNELS=20 "), std::string::npos) << *l;

  server.write_file("ircd.conf",
                    conf("SET { MAX_TOPIC_LENGTH 200; MAXCHANNELS 12; };\n"
                         "CLASS five { maxclients 10; maxchannels 5; };\n"
                         "ALLOW { ipaddr 127.0.80.0/24; class five; };\n"));
  server.kill_signal(SIGHUP);
  // Users who connect afterwards see the new values; a class that sets
  // its own channel limit shows that one.
  struct Case {
    const char *source, *nick, *topiclen, *maxchannels;
  } cases[] = {{"127.0.0.1", "after", " TOPICLEN=200 ", " MAXCHANNELS=12 "},
               {"127.0.80.1", "five", " TOPICLEN=200 ", " MAXCHANNELS=5 "}};
  for (const Case &c : cases) {
    bool ok = false;
    std::string last;
    for (int i = 0; i < 40 && !ok; i++) {
      kt::Client k;
      ASSERT_TRUE(k.connect(port, c.source));
      k.send(std::string("NICK ") + c.nick);
      k.send("USER u 0 * :x");
      last = k.expect(" 005 ").value_or("");
      ok = last.find(c.topiclen) != std::string::npos &&
           last.find(c.maxchannels) != std::string::npos;
      k.send("QUIT");
      k.wait_closed();
      if (!ok) usleep(100 * 1000);
    }
    EXPECT_TRUE(ok) << c.nick << ": " << last;
  }
}

TEST_F(Rehash, UsersAndClonesLogsGetTheirLines) {
  server.write_file("logs/.keep", "");
  port = kt::free_port();
  ASSERT_TRUE(server.start(
      kt::basic_conf(port, "SET {\n  USERS_LOG on;\n  CLONES_LOG on;\n"
                           "  IPADDR_ACCEPT_RATE_NUM 2;\n  IPADDR_ACCEPT_RATE_TIME 60;\n"
                           "  IPADDR_CLIENT_RATE_NUM 0;\n};\n"),
      port))
      << server.stderr_text();

  // A finished connection is written to the users log when it ends.
  kt::Client a;
  ASSERT_TRUE(a.connect(port, "127.0.30.1"));
  ASSERT_TRUE(a.register_user("leaver", "lu"));
  EXPECT_FALSE(server.file_exists("logs/users.log") &&
               server.read_file("logs/users.log").find("leaver!") != std::string::npos);
  a.send("QUIT :bye");
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(server.wait_file_contains("logs/users.log", "leaver!~lu@127.0.30.1"));

  // A line written just before a rehash is not lost to it, and lines after
  // it still reach the file.
  kt::Client b;
  ASSERT_TRUE(b.connect(port, "127.0.31.1"));
  ASSERT_TRUE(b.register_user("second", "su"));
  b.send("QUIT :bye");
  EXPECT_TRUE(b.wait_closed());
  server.kill_signal(SIGHUP);
  EXPECT_TRUE(server.wait_file_contains("logs/users.log", "second!~su@127.0.31.1"));
  kt::Client c;
  ASSERT_TRUE(c.connect(port, "127.0.32.1"));
  ASSERT_TRUE(c.register_user("third", "tu"));
  c.close();
  EXPECT_TRUE(server.wait_file_contains("logs/users.log", "third!~tu@127.0.32.1"));
  std::string users = server.read_file("logs/users.log");
  // Connect time, time connected, nick!user@host, ident answer, address.
  EXPECT_TRUE(std::regex_search(
      users, std::regex("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} "
                        "\\S+ \\(  0:00:0\\d\\): leaver!~lu@127\\.0\\.30\\.1 \\[\\] "
                        "\\[127\\.0\\.30\\.1\\]\n")))
      << users;
  struct stat st {};
  ASSERT_EQ(stat((server.dir() + "/logs/users.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::count(users.begin(), users.end(), '\n'), 3) << users;

  // The third accept from one /24 starts a throttle: one clones log line.
  kt::Client x[4];
  for (auto &k : x) ASSERT_TRUE(k.connect(port, "127.0.33.9"));
  EXPECT_TRUE(server.wait_file_contains("logs/clones.log",
                                        "Throttling accepts from 127.0.33.0: (3 > 2) within 60s"));
  std::string clones = server.read_file("logs/clones.log");
  EXPECT_EQ(std::count(clones.begin(), clones.end(), '\n'), 1) << clones;
}

// A log named after a FIFO that nobody reads: opening it for writing would
// wait for a reader forever, with the whole server stopped.
TEST_F(Rehash, LogThatIsAFifoNeverStopsTheServer) {
  server.write_file("logs/.keep", "");
  ASSERT_EQ(mkfifo((server.dir() + "/logs/users.log").c_str(), 0600), 0);
  port = kt::free_port();
  ASSERT_TRUE(server.start(kt::basic_conf(port, "SET {\n  USERS_LOG on;\n};\n"), port))
      << server.stderr_text();
  kt::Client stays;
  ASSERT_TRUE(stays.connect(port));
  ASSERT_TRUE(stays.register_user("stays"));
  kt::Client leaver;
  ASSERT_TRUE(leaver.connect(port));
  ASSERT_TRUE(leaver.register_user("leaver"));
  leaver.send("QUIT :bye");
  EXPECT_TRUE(leaver.wait_closed());
  // The exit (and its log line) is behind the server: it goes on answering
  // and takes new clients.
  stays.send("PING :still-here");
  EXPECT_TRUE(stays.expect("PONG irc.test :still-here"));
  kt::Client later;
  ASSERT_TRUE(later.connect(port));
  EXPECT_TRUE(later.register_user("later"));
  struct stat st {};
  ASSERT_EQ(stat((server.dir() + "/logs/users.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Rehash, LogSwitchesAndNamesChangedBySet) {
  server.write_file("logs/.keep", "");
  start();
  kt::Client boss;
  oper(boss, "boss");
  auto leave = [&](const std::string &nick) {
    kt::Client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.register_user(nick));
    c.send("QUIT :bye");
    EXPECT_TRUE(c.wait_closed());
  };
  auto set = [&](const std::string &what) {
    boss.send("SET " + what);
    boss.send("PING :set-done");
    ASSERT_TRUE(boss.expect("set-done")) << what;
  };
  leave("before");  // the log is off: nothing is written
  set("USERS_LOG on");
  leave("during");
  ASSERT_TRUE(server.wait_file_contains("logs/users.log", " during!"));
  // A new name: later lines go to the new file, the old one keeps its own.
  set("USERS_LOGFILE logs/other.log");
  leave("renamed");
  ASSERT_TRUE(server.wait_file_contains("logs/other.log", " renamed!"));
  // Names outside the allowed places are refused: the log stays where it is.
  set("USERS_LOGFILE /tmp/kelvox-refused.log");
  set("USERS_LOGFILE ../outside.log");
  leave("refused");
  ASSERT_TRUE(server.wait_file_contains("logs/other.log", " refused!"));
  // Off: the file stays, nothing more is written.
  set("USERS_LOG off");
  leave("after");
  // Back on: the same file takes the next line.
  set("USERS_LOG on");
  leave("last");
  ASSERT_TRUE(server.wait_file_contains("logs/other.log", " last!"));
  const std::string users = server.read_file("logs/users.log");
  const std::string other = server.read_file("logs/other.log");
  EXPECT_EQ(users.find("before!"), std::string::npos) << users;
  EXPECT_NE(users.find("during!"), std::string::npos) << users;
  EXPECT_EQ(users.find("renamed!"), std::string::npos) << users;
  EXPECT_EQ(other.find("after!"), std::string::npos) << other;
  EXPECT_FALSE(server.file_exists("../outside.log"));
  EXPECT_NE(access("/tmp/kelvox-refused.log", F_OK), 0);
}

} // namespace
