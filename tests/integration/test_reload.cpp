// Replacing the library while the server runs: every connection, with what
// it has half-sent, survives; the new build's code runs afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "chat_load.h"
#include "dns_responder.h"
#include "ident_responder.h"
#include "harness.h"

namespace {

void reload(kt::Server &s, kt::Client &probe) {
  s.kill_signal(SIGUSR1);
  // The hand-off happens at the top of the next turn; a PING answered
  // afterwards shows the new library is serving.
  static int n = 0;
  std::string tag = "reload-" + std::to_string(++n);
  ASSERT_TRUE(probe.send("PING :" + tag));
  ASSERT_TRUE(probe.expect(":" + tag)) << "no answer after reload";
}

TEST(Reload, PartialLinesAndConnectionsSurviveRepeatedReloads) {
  int port = kt::free_port();
  kt::Server s;
  ASSERT_TRUE(s.start(kt::basic_conf(port), port)) << s.stderr_text();
  kt::Client a, probe;
  ASSERT_TRUE(a.connect(port));
  ASSERT_TRUE(probe.connect(port));
  ASSERT_TRUE(a.send_raw("PING :hal"));
  ASSERT_TRUE(a.wait_read_by_server()); // the half line waits in the old build's queue
  reload(s, probe);
  ASSERT_TRUE(a.send_raw("f-"));
  ASSERT_TRUE(a.wait_read_by_server());
  reload(s, probe);
  ASSERT_TRUE(a.send_raw("done\r\n"));
  EXPECT_TRUE(a.expect(":half-done").has_value());
  EXPECT_TRUE(s.running());
}

bool copy_file(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in.good() && out.good() && chmod(to.c_str(), 0755) == 0;
}

// A server with an operator "boss" (notices, SET, REHASH, RESTART), no
// registration throttle and no flood holds.
class ReloadIT : public ::testing::Test {
protected:
  static std::string hash_;
  kt::Server server;
  int port = 0;
  kt::Client boss;

  static void SetUpTestSuite() {
    hash_ = kt::mkpasswd("Opensesame9");
    ASSERT_EQ(hash_.rfind("$", 0), 0u) << "kelvoxd --mkpasswd gave: " << hash_;
  }

  std::string conf(const std::string &extra = "") const {
    return kt::basic_conf(port,
                          "CLASS users { pingfreq 120; maxclients 1000; maxsendq 100000; "
                          "floodnum 0; };\n"
                          "OPERS {\n  name boss {\n    passwd \"" + hash_ + "\";\n"
                          "    from { hostname 127.0.0.0/8; };\n"
                          "    flag { canrehash; can_restart; canset; candie; };\n"
                          "    userflag { snotices; };\n  };\n};\n"
                          "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n" +
                              extra);
  }

  void start(const std::string &extra = "", const std::string &library = "") {
    port = kt::free_port();
    ASSERT_TRUE(server.start(conf(extra), port, {}, library)) << server.stderr_text();
    ASSERT_TRUE(boss.connect(port));
    ASSERT_TRUE(boss.register_user("boss"));
    boss.send("OPER boss Opensesame9");
    ASSERT_TRUE(boss.expect(" 381 boss :You are now an IRC Operator"));
    boss.drain(100);
  }

  void user(kt::Client &c, const std::string &nick, const std::string &from = "127.0.0.1") {
    ASSERT_TRUE(c.connect(port, from)) << nick;
    ASSERT_TRUE(c.register_user(nick)) << nick;
  }

  // SIGUSR1, then the operators' notice from the new library.
  void reload() {
    server.kill_signal(SIGUSR1);
    ASSERT_TRUE(boss.expect("*** Notice -- the kelvox library has been reloaded"))
        << server.stderr_text();
  }

  // Every line sent to c so far has arrived once this returns.
  static void sync(kt::Client &c, const std::string &tag = "sync") {
    ASSERT_TRUE(c.send("PING :" + tag));
    ASSERT_TRUE(c.expect(":" + tag));
  }
};
std::string ReloadIT::hash_;

TEST_F(ReloadIT, ChannelsUsersHistoryAndSettingsSurviveTwoReloads) {
  start();
  kt::Client ann, bob, dora, eve;
  user(ann, "ann", "127.0.0.2");
  user(bob, "bob", "127.0.0.3");
  ann.send("JOIN #room");
  ASSERT_TRUE(ann.expect(" 366 ann #room "));
  ann.send("MODE #room +ntlk 10 sekrit");
  ann.send("MODE #room +b *!*@127.0.0.9");
  ann.send("TOPIC #room :kept over reloads");
  ann.send("JOIN #hush");
  ann.send("MODE #hush +s");
  sync(ann);
  bob.send("JOIN #room sekrit");
  ASSERT_TRUE(bob.expect(" 366 bob #room "));
  ann.send("MODE #room +v bob");
  ASSERT_TRUE(bob.expect("MODE #room +v bob"));
  bob.send("AWAY :gone fishing");
  ASSERT_TRUE(bob.expect(" 306 bob "));
  user(dora, "dora", "127.0.0.4");
  dora.send("QUIT :bye");
  ASSERT_TRUE(dora.wait_closed());
  boss.send("SET MAXCHANNELS 33");
  ASSERT_TRUE(boss.expect("NOTICE boss :MAXCHANNELS set to 33"));
  boss.send("SET ISOPERSTRING is kept over reloads");
  ASSERT_TRUE(boss.expect("NOTICE boss :ISOPERSTRING set to is kept over reloads"));
  // Half a line in ann's receive queue, and half a line not yet read at all.
  ASSERT_TRUE(ann.send_raw("PRIVMSG #room :hal"));
  sync(bob);
  int fds = kt::open_fds(server.pid());

  reload();
  ASSERT_TRUE(ann.send_raw("f-"));
  reload();
  ASSERT_TRUE(ann.send_raw("done\r\n"));
  EXPECT_TRUE(bob.expect(":ann!~user@127.0.0.2 PRIVMSG #room :half-done"));
  EXPECT_EQ(kt::open_fds(server.pid()), fds) << "a reload leaked or lost a descriptor";

  // Nobody had to reconnect: the same sockets go on talking both ways.
  bob.send("PRIVMSG ann :still here");
  EXPECT_TRUE(ann.expect(":bob!~user@127.0.0.3 PRIVMSG ann :still here"));
  ann.send("MODE #room");
  EXPECT_TRUE(ann.expect_re(" 324 ann #room \\+[klnt]{4} (sekrit 10|10 sekrit)$"));
  ann.send("MODE #room +b");
  EXPECT_TRUE(ann.expect(" 367 ann #room *!*@127.0.0.9 "));
  ann.send("TOPIC #room");
  EXPECT_TRUE(ann.expect(" 332 ann #room :kept over reloads"));
  ann.send("NAMES #room");
  EXPECT_TRUE(ann.expect_re(" 353 ann = #room :(\\+bob @ann|@ann \\+bob)$"));
  bob.send("LIST #hush");
  bob.send("PING :listed");
  auto listed = bob.expect(":listed");
  ASSERT_TRUE(listed);
  for (auto &l : bob.seen()) EXPECT_EQ(l.find(" 322 bob #hush "), std::string::npos) << l;
  ann.send("WHOIS bob");
  EXPECT_TRUE(ann.expect(" 301 ann bob :gone fishing"));
  ann.send("WHOWAS dora");
  EXPECT_TRUE(ann.expect(" 314 ann dora ~user 127.0.0.4 * :Real Name"));
  boss.send("SET MAXCHANNELS");
  EXPECT_TRUE(boss.expect("NOTICE boss :MAXCHANNELS set to 33"));
  ann.send("WHOIS boss");
  EXPECT_TRUE(ann.expect(" 313 ann boss :is kept over reloads"));
  // The limit and the key still apply, and so does the ban.
  user(eve, "eve", "127.0.0.9");
  eve.send("JOIN #room sekrit");
  EXPECT_TRUE(eve.expect(" 474 eve #room :Cannot join channel (+b)"));
  ann.send("MODE #room -v bob");
  EXPECT_TRUE(bob.expect(":ann!~user@127.0.0.2 MODE #room -v bob"));
  // The new build installed its own signal handlers.
  server.kill_signal(SIGHUP);
  EXPECT_TRUE(boss.expect("Server config file has been rehashed by SIGHUP"));
  // Two signals at once: one or two reloads, and the clients never notice.
  server.kill_signal(SIGUSR1);
  server.kill_signal(SIGUSR1);
  EXPECT_TRUE(boss.expect("*** Notice -- the kelvox library has been reloaded"));
  usleep(300 * 1000);
  bob.send("PRIVMSG #room :after the burst");
  EXPECT_TRUE(ann.expect(":bob!~user@127.0.0.3 PRIVMSG #room :after the burst"));
  EXPECT_EQ(kt::open_fds(server.pid()), fds + 1); // eve's
  EXPECT_TRUE(server.running());
}

TEST_F(ReloadIT, QueueFreeListIsReleasedAtEachReload) {
  start();
  struct Stats {
    long inuse = -1, allocated = -1, freelist = -1;
  };
  auto stats = [&] {
    Stats st;
    boss.send("QUEUE");
    auto a = boss.expect("Queue space in use: ");
    auto b = boss.expect("Queue space in freelist: ");
    if (a) sscanf(a->c_str() + a->find("use: "), "use: %ld out of %ld", &st.inuse, &st.allocated);
    if (b) sscanf(b->c_str() + b->find("list: "), "list: %ld", &st.freelist);
    return st;
  };
  // Some clients come and go, so blocks wait on the free list.
  for (int i = 0; i < 3; i++) {
    kt::Client c;
    user(c, "gone" + std::to_string(i));
    c.send("QUIT");
    ASSERT_TRUE(c.wait_closed());
  }
  Stats before = stats();
  ASSERT_GT(before.freelist, 0);
  for (int i = 0; i < 3; i++) {
    reload();
    Stats after = stats();
    EXPECT_EQ(after.freelist, 0) << "reload " << i;
    // What was on the free list is gone from the books, not leaked into them.
    EXPECT_EQ(after.allocated, before.allocated) << "reload " << i;
    EXPECT_EQ(after.inuse, before.inuse) << "reload " << i;
  }
}

long vm_data_kb(int pid) {
  std::string status = kt::proc_file(pid, "status");
  size_t at = status.find("VmData:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 7);
}

TEST_F(ReloadIT, RepeatedReloadsDoNotGrowTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
#endif
  start();
  kt::Client ann;
  user(ann, "ann");
  ann.send("JOIN #room");
  for (int i = 0; i < 3; i++) reload();
  long before = vm_data_kb(server.pid());
  ASSERT_GT(before, 0);
  for (int i = 0; i < 12; i++) reload();
  long after = vm_data_kb(server.pid());
  printf("VmData %ld kB after 3 reloads, %ld kB after 15\n", before, after);
  // The tables handed over are adopted, not copied and left behind: one
  // lost client name table alone would be half a megabyte per reload.
  EXPECT_LT(after - before, 512) << before << " kB -> " << after << " kB";
  ann.send("PRIVMSG #room :still fine");
  sync(ann);
}

TEST_F(ReloadIT, ReplacedLibraryFileRunsTheNewBuild) {
  // The server loads its own copy, which is replaced by rename, as an
  // installation replaces a library that is in use.
  std::string lib = server.dir() + "/libkelvox.so";
  ASSERT_TRUE(copy_file(KELVOX_BUILD_DIR "/libkelvox.so", lib));
  start("", lib);
  auto version = [&](const std::string &tag) {
    boss.send("VERSION");
    return boss.expect(" 351 boss 2.8/kelvox-1.14." + tag + " irc.test :");
  };
  ASSERT_TRUE(version(""));
  struct Step {
    const char *file, *tag;
  } steps[] = {{"libkelvox_alt.so", "alt"}, {"libkelvox.so", ""}, {"libkelvox_alt.so", "alt"}};
  for (const Step &st : steps) {
    ASSERT_TRUE(copy_file(std::string(KELVOX_BUILD_DIR "/") + st.file, lib + ".new"));
    ASSERT_EQ(rename((lib + ".new").c_str(), lib.c_str()), 0);
    reload();
    EXPECT_TRUE(version(st.tag)) << st.file;
  }
  EXPECT_TRUE(server.running());
}

TEST_F(ReloadIT, LauncherWaitsForALibraryFileThatIsBrieflyMissing) {
  std::string lib = server.dir() + "/libkelvox.so";
  ASSERT_TRUE(copy_file(KELVOX_BUILD_DIR "/libkelvox.so", lib));
  start("", lib);
  kt::Client ann;
  user(ann, "ann");
  ASSERT_EQ(rename(lib.c_str(), (lib + ".away").c_str()), 0);
  server.kill_signal(SIGUSR1);
  ASSERT_TRUE(server.wait_stderr("cannot load"));
  // Sent while no library runs: it waits in the socket.
  ASSERT_TRUE(ann.send("PRIVMSG boss :while away"));
  ASSERT_EQ(rename((lib + ".away").c_str(), lib.c_str()), 0);
  EXPECT_TRUE(boss.expect("*** Notice -- the kelvox library has been reloaded"));
  EXPECT_TRUE(boss.expect(":ann!~user@127.0.0.1 PRIVMSG boss :while away"));
  EXPECT_TRUE(server.running());
}

TEST_F(ReloadIT, ClientWaitingForDnsGoesOnAfterAReload) {
  kt::DnsResponder dns;
  ASSERT_TRUE(dns.ok());
  kt::DnsRule silent;
  silent.silent = true;
  dns.set_rule(kt::DnsResponder::ptr_name("127.0.0.5"), kt::DNS_PTR, silent);
  dns.add_ptr("127.0.0.6", "six.example");
  dns.add_a("six.example", {"127.0.0.6"});
  dns.start();
  start("GLOBAL { nameserver " + dns.addr() + ":" + std::to_string(dns.port()) + "; };\n");

  kt::Client waiting;
  ASSERT_TRUE(waiting.connect(port, "127.0.0.5"));
  waiting.send("NICK waiting");
  waiting.send("USER u 0 * :Waiting Here");
  // Its reverse query went out and gets no answer.
  auto asked = [&] {
    for (auto &q : dns.query_log())
      if (q.name == kt::DnsResponder::ptr_name("127.0.0.5")) return true;
    return false;
  };
  for (int i = 0; i < 100 && !asked(); i++) usleep(20 * 1000);
  ASSERT_TRUE(asked());
  auto early = waiting.drain(300);
  for (auto &l : early) ASSERT_EQ(l.find(" 001 "), std::string::npos) << l;

  int64_t t0 = kt::now_ms();
  reload();
  // Registered with its address well before the 30 s lookup time-out, with
  // the complete welcome.
  EXPECT_TRUE(waiting.expect(" 001 waiting :Welcome to the Internet Relay Network", 3000));
  EXPECT_TRUE(waiting.expect(" 005 waiting ", 3000));
  EXPECT_LT(kt::now_ms() - t0, 3000);
  waiting.send("WHOIS waiting");
  EXPECT_TRUE(waiting.expect(" 311 waiting waiting ~u 127.0.0.5 * :Waiting Here"));

  // The resolver socket crossed too: a later client gets its name.
  kt::Client six;
  ASSERT_TRUE(six.connect(port, "127.0.0.6"));
  ASSERT_TRUE(six.register_user("six"));
  six.send("WHOIS six");
  EXPECT_TRUE(six.expect(" 311 six six ~user six.example * :"));
}

TEST_F(ReloadIT, IdentAnswerSplitAroundAReloadIsPiecedTogether) {
  kt::IdentResponder ident;
  if (!ident.ok()) GTEST_SKIP() << "cannot listen on port 113 of a loopback address";
  // The first half does not match a reply yet, so the server waits for more.
  ident.answer_raw({"{req} : USER", "ID : UNIX : splituser\r\n"}, 600);
  ident.start();
  start();
  kt::Client c;
  ASSERT_TRUE(c.connect(port, ident.addr()));
  c.send("NICK split");
  c.send("USER given 0 * :Split Answer");
  for (int i = 0; i < 100 && ident.requests().empty(); i++) usleep(20 * 1000);
  ASSERT_EQ(ident.requests().size(), 1u);
  usleep(150 * 1000); // the first half is in the server's ident buffer
  reload();
  ASSERT_TRUE(c.expect(" 001 split "));
  c.send("WHOIS split");
  EXPECT_TRUE(c.expect(" 311 split split splituser " + ident.addr() + " * :Split Answer"));
}

TEST_F(ReloadIT, RestartAfterReloadsUsesTheFirstArgumentVector) {
  start();
  int pid = server.pid();
  std::string cmdline = kt::proc_file(pid, "cmdline");
  reload();
  reload();
  boss.send("RESTART irc.test");
  EXPECT_TRUE(boss.wait_closed());
  std::unique_ptr<kt::Client> again;
  for (int tries = 0; tries < 100 && !again; tries++) {
    auto c = std::make_unique<kt::Client>();
    if (c->connect(port) && c->register_user("again"))
      again = std::move(c);
    else
      usleep(100 * 1000);
  }
  ASSERT_TRUE(again) << server.stderr_text();
  EXPECT_EQ(server.pid(), pid);
  EXPECT_EQ(kt::proc_file(pid, "cmdline"), cmdline);
}

TEST_F(ReloadIT, ReloadsUnderSteadyChannelTrafficLoseNothing) {
  start();
  kt::LoadOptions opt;
  opt.clients = 100;
  opt.channels = 10;
  opt.rate = 4;
  opt.reloads = 2;
  opt.reload_every_ms = 1000;
  opt.settle_ms = 700;
  opt.oper_name = "boss";
  opt.oper_password = "Opensesame9";
  kt::LoadReport r = kt::run_chat_load(port, server.pid(), opt);
  std::string text = kt::format_load_report(opt, r);
  printf("%s", text.c_str());
  ASSERT_EQ(r.error, "") << text;
  EXPECT_EQ(r.connected, opt.clients + 2) << text;
  EXPECT_EQ(r.dropped, 0) << text;
  EXPECT_EQ(r.reload_notices, opt.reloads) << text;
  EXPECT_GT(r.sent, 0) << text;
  EXPECT_EQ(r.lost, 0) << text;
  EXPECT_EQ(r.duplicated, 0) << text;
  EXPECT_EQ(r.delivered, r.expected) << text;
  EXPECT_TRUE(server.running());
}

} // namespace

namespace {

// The device and inode of the library file the process has mapped now.
std::string mapped_library(int pid) {
  std::istringstream maps(kt::proc_file(pid, "maps"));
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/lib.so") != std::string::npos) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode;
      f >> range >> perms >> offset >> dev >> inode;
      return dev + ":" + inode;
    }
  return "";
}

} // namespace

// A client's send queue crosses a reload and drains under the new build,
// before that build has taken any block; then the free list is emptied: by
// the next reload, the periodic cleanup, or QUEUE FLUSH. The server stays
// up and every connection with it.
TEST_F(ReloadIT, SendQueueThatDrainsAfterAReload) {
  enum Then { RELOAD, PERIODIC_CLEANUP, QUEUE_FLUSH };
  for (Then then : {RELOAD, PERIODIC_CLEANUP, QUEUE_FLUSH}) {
    SCOPED_TRACE(then);
    kt::Server s;
    const int64_t t0 = 1800000000;
    s.use_test_clock(t0);
    // The server runs its own copy of the library, replaced by rename before
    // each reload, so that the test sees when the new build is mapped.
    std::string lib = s.dir() + "/lib.so";
    auto install = [&] {
      return copy_file(KELVOX_BUILD_DIR "/libkelvox.so", lib + ".new") &&
             rename((lib + ".new").c_str(), lib.c_str()) == 0;
    };
    ASSERT_TRUE(install());
    port = kt::free_port();
    ASSERT_TRUE(s.start(conf(), port, {}, lib)) << s.stderr_text();
    auto reload_and_wait = [&] {
      std::string before = mapped_library(s.pid());
      ASSERT_TRUE(install());
      s.kill_signal(SIGUSR1);
      for (int i = 0; i < 250 && mapped_library(s.pid()) == before; i++) usleep(20 * 1000);
      ASSERT_NE(mapped_library(s.pid()), before) << s.stderr_text();
    };

    kt::Client slow, other;
    ASSERT_TRUE(slow.connect(port));
    int small = 4096;
    setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(slow.register_user("slow"));
    user(other, "other");
    // slow stops reading while its answers pile up in its send queue.
    const std::string pad(400, 'p');
    for (int i = 0; i < 200; i += 10) {
      std::string chunk;
      for (int j = i; j < i + 10; j++) chunk += "PING :" + std::to_string(j) + pad + "\r\n";
      ASSERT_TRUE(slow.send_raw(chunk));
      ASSERT_TRUE(slow.wait_read_by_server());
    }
    reload_and_wait();
    // The queue drains under the new build, then a block is taken.
    for (int j = 0; j < 200; j++)
      ASSERT_TRUE(slow.expect(":" + std::to_string(j) + pad, 10000)) << j;
    sync(slow, "drained");

    switch (then) {
    case RELOAD:
      reload_and_wait();
      break;
    case PERIODIC_CLEANUP:
      s.set_clock(t0 + 1000);
      sync(other, "cleanup due");
      break;
    case QUEUE_FLUSH:
      ASSERT_TRUE(other.send("OPER boss Opensesame9"));
      ASSERT_TRUE(other.expect(" 381 other "));
      ASSERT_TRUE(other.send("QUEUE FLUSH"));
      ASSERT_TRUE(other.expect("Queues flushed."));
      break;
    }
    sync(other, "after");
    sync(slow, "after");
    EXPECT_TRUE(s.running()) << s.stderr_text();
  }
}

// Reloads leave nothing behind: a server that reloaded, with a client whose
// lines crossed, ends by DIE, and the sanitizer build's leak check at its
// exit finds nothing (the harness fails the test on a report).
TEST_F(ReloadIT, ServerThatReloadedEndsWithoutLeaks) {
  start();
  kt::Client ann;
  user(ann, "ann");
  ASSERT_TRUE(ann.send_raw("PRIVMSG boss :cro"));
  ASSERT_TRUE(ann.wait_read_by_server());
  reload();
  ASSERT_TRUE(ann.send_raw("ssed\r\n"));
  ASSERT_TRUE(boss.expect(":ann!~user@127.0.0.1 PRIVMSG boss :crossed"));
  reload();
  boss.send("DIE irc.test");
  int st = server.wait_exit();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << server.stderr_text();
}
