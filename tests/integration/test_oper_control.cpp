// Operators and server control against a running server: OPER, the notice
// flags, WALLOPS and LOCOPS, REHASH, RESTART and DIE.
#include <gtest/gtest.h>

#include <memory>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

// The hash kelvoxd --mkpasswd prints for a password.
std::string mkpasswd(const std::string &password) {
  std::string cmd = "printf '%s\\n' '" + password + "' | " KELVOX_BUILD_DIR "/kelvoxd --mkpasswd";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[512] = {0};
  if (!fgets(buf, sizeof buf, p)) buf[0] = '\0';
  pclose(p);
  std::string h = buf;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

std::string proc_file(int pid, const char *what) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int open_fds(int pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

class OperControl : public ::testing::Test {
protected:
  static std::string hash_;
  kt::Server server;
  int port = 0;

  static void SetUpTestSuite() {
    hash_ = mkpasswd("Opensesame9");
    ASSERT_EQ(hash_.rfind("$", 0), 0u) << "kelvoxd --mkpasswd gave: " << hash_;
  }

  // Three operators: boss (everything), local (local, rehash only) and
  // elsewhere (a host no test client has); plus the given extra text.
  std::string conf(const std::string &extra = "") {
    return kt::basic_conf(port,
                          // Room for the quick bursts of commands below.
                          "CLASS users { pingfreq 120; maxclients 1000; maxsendq 100000; "
                          "floodnum 20; };\n"
                          "CLASS opers { pingfreq 90; maxclients 10; maxsendq 200000; };\n"
                          "OPERS {\n"
                          "  name boss {\n    passwd \"" + hash_ + "\";\n"
                          "    from { hostname 127.0.0.0/8; };\n    class opers;\n"
                          "    flag { canrehash; candie; can_restart; canset; };\n"
                          "    userflag { owallops; lwallops; snotices; };\n  };\n"
                          "  name local {\n    passwd \"" + hash_ + "\";\n"
                          "    hostname \"*\";\n    flag { local; canrehash; };\n  };\n"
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
  void oper(kt::Client &c, const std::string &nick, const std::string &entry = "boss") {
    join(c, nick);
    c.send("OPER " + entry + " Opensesame9");
    ASSERT_TRUE(c.expect(" 381 " + nick + " :You are now an IRC Operator")) << nick;
    c.drain(100);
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
  std::string cmdline = proc_file(pid, "cmdline");
  int fds_at_start = open_fds(pid);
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
  EXPECT_EQ(proc_file(pid, "cmdline"), cmdline);
  // The new image inherited none of the old descriptors: clients, old
  // listeners, resolver socket, log files. It holds one client now.
  EXPECT_LE(open_fds(pid), fds_at_start + 1);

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

} // namespace
