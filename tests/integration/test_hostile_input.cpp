// Hostile input against a running server: a fixed, seeded sample of
// malformed lines (odd and overlong arguments, long comma lists, odd channel
// names and masks, mode strings without their parameters, numerics and
// prefixes, NUL bytes, bare CR and LF, non-ASCII bytes, lines around the
// length limit, lines sent in pieces) from unregistered clients, users and
// operators. The server must keep answering, every line it sends must fit
// in 512 bytes with its CR LF and carry a prefix, and state nobody else may
// touch must survive. bench/fuzz_hostile.py runs the same kind of input for
// as long as one likes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

constexpr unsigned kSeed = 20261222;
constexpr int kLines = 3000;
constexpr int kCheckEvery = 100;

const char *const kCommands[] = {
    "SET",     "PRIVMSG", "WHO",     "WHOIS",   "WHOWAS",   "USER",    "NICK",   "SERVER",
    "LIST",    "TOPIC",   "INVITE",  "VERSION", "SQUIT",    "KILL",    "INFO",   "LINKS",
    "STATS",   "HELP",    "ERROR",   "AWAY",    "CONNECT",  "PING",    "PONG",   "OPER",
    "PASS",    "WALLOPS", "TIME",    "NAMES",   "ADMIN",    "TRACE",   "NOTICE", "JOIN",
    "PART",    "LUSERS",  "MOTD",    "MODE",    "KICK",     "USERHOST", "ISON",  "NOTE",
    "REHASH",  "SVINFO",  "SJOIN",   "DNS",     "GLINE",    "ENCAP",   "OPERWALL", "KLINE",
    "QUEUE",   "FLAGS",   "IPHASH",  "CAPAB",   "REJECTHOLD", "LOCOPS", "UNKLINE", "RESTART",
    "DIE",     "001",     "999",     "000",     "quit",     "CLOSE",
};
// Variables SET may change here: none of them locks the test's clients out.
const char *const kVars[] = {"WHOWAS_SIZE", "MAXCHANNELS", "ISOPERSTRING", "USERNAMECHARS",
                             "SHOW_HEADERS", "MOTD_FILE", "IDLE_TIME", "MAX_BANS", "NOSUCH", ""};
const char *const kNumbers[] = {"0",  "-1", "2147483647", "2147483648", "-2147483649",
                                "4294967297", "99999999999999999999", "1e9", "5abc", ""};
const char *const kChans[] = {"#", "&", "#,", ",#", "#fz", "&fz", "#a\x07" "b", "#a b", "0",
                              "#\xff\xfe", "#*", "#?", "+c", "#\xc3\xa9t\xc3\xa9", ":#x"};
const char *const kMasks[] = {"!",          "@",          "*!*@*",       "*!*@*/33",
                              "*@1.2.3.300", "*!*@1.2.3.4/-1", "a@b@c", "!!@@",
                              "*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?x", "*\x01*", "user@", "@host"};
const char *const kNicks[] = {"a", "-", "0abc", "[]", "{}", "^^^^^^^^^", "nnnnnnnnnn", "ni ck",
                              ":x", "*", "a,b", "a!b@c", "\xc3\xa9", "irc.test", "u3", "probe"};

class Gen {
public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  template <size_t N> const char *pick(const char *const (&a)[N]) { return a[below(N)]; }

  std::string junk(int n) {
    static const char alphabet[] = "abcXYZ019-_[]{}\\|^`~!@#$%&*?,.:;+=/<> \x01\x02\x03\x7f";
    std::string s;
    for (int i = 0; i < n; i++) s += alphabet[below(sizeof alphabet - 1)];
    return s;
  }
  std::string chan() {
    switch (below(4)) {
    case 0: return "#" + std::string(195 + below(20), 'c');
    case 1: return "#" + junk(1 + below(12));
    default: return pick(kChans);
    }
  }
  std::string list(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + (below(2) ? chan() : std::string(pick(kNicks)));
    return s;
  }
  std::string modes() {
    static const char letters[] = "ovbklimnstpxZ+-";
    std::string s = below(2) ? "+" : "";
    int n = below(4) == 0 ? 100 + below(300) : 1 + below(20);
    for (int i = 0; i < n; i++) s += letters[below(sizeof letters - 1)];
    for (int i = below(18); i > 0; i--)
      s += std::string(" ") + (below(2) ? pick(kMasks) : pick(kNumbers));
    return s;
  }
  std::string arg() {
    switch (below(10)) {
    case 0: return chan();
    case 1: return pick(kNicks);
    case 2: return pick(kMasks);
    case 3: return pick(kNumbers);
    case 4: return list(2 + below(300));
    case 5: return std::string(100 + below(500), 'x');
    case 6: return ":" + junk(below(400));
    case 7: return ":";
    default: return junk(1 + below(30));
    }
  }
  std::string args(const std::string &cmd) {
    // These must never be given the server's name.
    if (cmd == "DIE" || cmd == "RESTART") return below(2) ? "" : " nosuch.server";
    int k = below(10);
    if (k == 0) return "";
    if (k == 1) return " ";
    if (k == 2) {
      std::string s;
      for (int i = 15 + below(20); i > 0; i--) s += " " + arg();
      return s;
    }
    if (cmd == "MODE") return " " + (below(3) ? chan() : std::string(pick(kNicks))) + " " + modes();
    if (cmd == "SET") return std::string(" ") + pick(kVars) + " " + (below(2) ? pick(kNumbers) : junk(below(40)));
    if (cmd == "JOIN" || cmd == "PART" || cmd == "PRIVMSG" || cmd == "NOTICE" || cmd == "KICK")
      return " " + list(1 + (below(5) ? below(3) : below(300))) + " " + arg() + " :" + junk(below(300));
    if (cmd == "WHO" || cmd == "WHOIS" || cmd == "WHOWAS" || cmd == "LIST" || cmd == "NAMES")
      return " " + std::string(1 + below(100), '*') + "?*?*?" + junk(below(20)) + " " + arg();
    if (cmd == "OPER") return below(2) ? " boss Hostile7" : " boss " + arg();
    std::string s;
    for (int i = 1 + below(4); i > 0; i--) s += " " + arg();
    return s;
  }

  // One line with its terminator.
  std::string line() {
    std::string text;
    int k = below(30);
    if (k == 0) {
      static const int sizes[] = {508, 509, 510, 511, 512, 513, 1022, 1023, 1024, 3000};
      text = "PRIVMSG #fz :";
      text.resize(sizes[below(10)], 'y');
    } else {
      std::string cmd = pick(kCommands);
      static const char *const prefixes[] = {":nick!user@host ", ":", ": ", ":irc.test ", ":x "};
      if (below(8) == 0) text = prefixes[below(5)];
      text += cmd + args(cmd);
    }
    if (below(12) == 0) {
      static const char *const bytes[] = {"\0", "\r", "\n", "\xff", "\xc3", "\r\r"};
      const char *b = bytes[below(6)];
      text.insert(static_cast<size_t>(below(static_cast<int>(text.size()) + 1)), b,
                  *b ? strlen(b) : 1);
    }
    static const char *const ends[] = {"\r\n", "\r\n", "\r\n", "\n", "\r", "\r\r\n", "\n\n"};
    return text + ends[below(7)];
  }

private:
  std::mt19937 rng_;
};

class HostileInput : public ::testing::Test {
protected:
  kt::Server server;
  int port = 0;
  std::vector<std::string> faults;

  void SetUp() override {
    std::string hash = kt::mkpasswd("Hostile7");
    ASSERT_EQ(hash.rfind("$", 0), 0u) << hash;
    port = kt::free_port();
    std::string extra =
        "CLASS users { pingfreq 120; maxclients 1000; maxsendq 2000000; floodnum 0; };\n"
        "OPERS { name boss { passwd \"" + hash + "\"; from { hostname 127.0.0.0/8; };\n"
        "  flag { canrehash; canset; candie; can_restart; }; }; };\n"
        "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n";
    ASSERT_TRUE(server.start(kt::basic_conf(port, extra), port)) << server.stderr_text();
  }

  // Every line the server sent c so far: within the length limit, no CR or
  // NUL inside, and a prefix unless it is one of the connection-level lines.
  void check(kt::Client &c, const std::string &who, const std::string &after) {
    while (auto l = c.next_line(1)) {
      std::string why;
      if (l->size() + 2 > 512) why = "over 512 bytes";
      else if (l->find('\r') != std::string::npos || l->find('\0') != std::string::npos)
        why = "CR or NUL inside";
      else if (l->empty()) why = "empty";
      else if ((*l)[0] != ':' && l->rfind("PING :", 0) && l->rfind("ERROR :", 0) &&
               l->rfind("NOTICE * :*** ", 0))
        why = "no prefix";
      else if ((*l)[0] == ':' && (l->size() < 2 || (*l)[1] == ' ' || l->find(' ') == std::string::npos))
        why = "empty prefix or no command";
      if (!why.empty() && faults.size() < 20)
        faults.push_back(who + ": " + why + ": " + l->substr(0, 200) + " (after " +
                         after.substr(0, 120) + ")");
    }
    c.clear_seen();
  }

  std::unique_ptr<kt::Client> connect(int kind, int serial) {
    auto c = std::make_unique<kt::Client>();
    EXPECT_TRUE(c->connect(port));
    if (kind == 0) return c; // stays unregistered
    std::string nick = (kind == 1 ? "u" : "o") + std::to_string(serial);
    EXPECT_TRUE(c->register_user(nick)) << nick;
    if (kind == 2) {
      c->send("OPER boss Hostile7");
      EXPECT_TRUE(c->expect(" 381 ").has_value()) << nick;
    }
    c->send("JOIN #fz,&fz");
    return c;
  }
};

TEST_F(HostileInput, SeededSampleLeavesTheServerAnsweringWithinTheLineRule) {
  kt::Client probe;
  ASSERT_TRUE(probe.connect(port));
  ASSERT_TRUE(probe.register_user("probe"));
  // State only the probe may touch: a keyed, topic-locked channel.
  probe.send("JOIN #probestate");
  probe.send("MODE #probestate +tnk sekrit");
  probe.send("TOPIC #probestate :kept topic");
  ASSERT_TRUE(probe.expect("TOPIC #probestate :kept topic").has_value());

  constexpr int kKinds[] = {0, 0, 1, 1, 1, 2, 2};
  std::vector<std::unique_ptr<kt::Client>> pool;
  int serial = 0;
  for (int kind : kKinds) pool.push_back(connect(kind, ++serial));

  Gen gen(kSeed);
  int64_t started = kt::now_ms();
  int reconnects = 0;
  for (int i = 1; i <= kLines && faults.empty(); i++) {
    int slot = gen.below(static_cast<int>(pool.size()));
    kt::Client &c = *pool[static_cast<size_t>(slot)];
    std::string data = gen.line();
    if (gen.below(10) == 0 && data.size() > 2) {
      size_t cut = static_cast<size_t>(gen.below(static_cast<int>(data.size()) - 1)) + 1;
      c.send_raw(data.substr(0, cut));
      c.send_raw(data.substr(cut));
    } else {
      c.send_raw(data);
    }
    check(c, "client " + std::to_string(slot), data);
    if (i % kCheckEvery) continue;

    for (size_t s = 0; s < pool.size(); s++) {
      check(*pool[s], "client " + std::to_string(s), data);
      // Gone (QUIT, CLOSE, a refused registration): a fresh one takes its place.
      if (pool[s]->wait_closed(0)) {
        pool[s] = connect(kKinds[s], ++serial);
        reconnects++;
      }
    }
    std::string mark = "alive" + std::to_string(i);
    probe.send("PING :" + mark);
    ASSERT_TRUE(probe.expect(mark).has_value())
        << "no answer after line " << i << ": " << data << "\n" << server.stderr_text();
    check(probe, "probe", data);
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  EXPECT_EQ(server.stderr_text().find("runtime error"), std::string::npos) << server.stderr_text();
  EXPECT_EQ(server.stderr_text().find("Sanitizer"), std::string::npos) << server.stderr_text();

  probe.send("TOPIC #probestate");
  EXPECT_TRUE(probe.expect(" 332 probe #probestate :kept topic").has_value());
  probe.send("MODE #probestate");
  EXPECT_TRUE(probe.expect(" 324 probe #probestate +tnk sekrit").has_value());
  // A client that never misbehaved registers as usual afterwards.
  kt::Client late;
  ASSERT_TRUE(late.connect(port));
  EXPECT_TRUE(late.register_user("late"));
  RecordProperty("reconnects", reconnects);
  RecordProperty("milliseconds", static_cast<int>(kt::now_ms() - started));
}

// CPU time (user + system, in clock ticks) a process has used so far.
long cpu_ticks(int pid) {
  std::string stat = kt::proc_file(pid, "stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A server allowed 32 descriptors, and connections that take them all
// (and more, waiting in the listen queue).
class OutOfDescriptors : public ::testing::Test {
protected:
  kt::Server server;
  int port = 0;
  kt::Client probe; // registered before the flood
  std::vector<std::unique_ptr<kt::Client>> hogs;

  void SetUp() override {
    port = kt::free_port();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string hash = kt::mkpasswd("Hostile7");
    ASSERT_EQ(hash.rfind("$", 0), 0u) << hash;
    bool started = server.start(
        kt::basic_conf(port, "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n"
                             "OPERS { name boss { passwd \"" + hash + "\";\n"
                             "  from { hostname 127.0.0.0/8; }; }; };\n"),
        port);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(started) << server.stderr_text();
    ASSERT_TRUE(probe.connect(port));
    ASSERT_TRUE(probe.register_user("probe"));
    // An operator, to hear about library reloads.
    probe.send("OPER boss Hostile7");
    ASSERT_TRUE(probe.expect(" 381 probe ").has_value());
    for (int i = 0; i < 45; i++) {
      auto c = std::make_unique<kt::Client>();
      ASSERT_TRUE(c->connect(port)) << i;
      hogs.push_back(std::move(c));
    }
    int64_t end = kt::now_ms() + 5000;
    while (kt::open_fds(server.pid()) < 32 && kt::now_ms() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(kt::open_fds(server.pid()), 32);
  }

  bool answers(const std::string &mark) {
    probe.send("PING :" + mark);
    return probe.expect("PONG irc.test :" + mark).has_value();
  }
};

// Connections it cannot accept wait in the listen queue: the server must
// wait with them instead of being woken for them again and again, and let
// them in once descriptors are free again.
TEST_F(OutOfDescriptors, TheServerWaitsInsteadOfSpinning) {
  long before = cpu_ticks(server.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long used = cpu_ticks(server.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks used in 1.5 s while out of descriptors";
  EXPECT_TRUE(answers("waiting"));

  hogs.erase(hogs.begin(), hogs.begin() + 25);
  kt::Client late;
  ASSERT_TRUE(late.connect(port));
  EXPECT_TRUE(late.register_user("late"));
  ASSERT_TRUE(server.running()) << server.stderr_text();
}

// A library reload needs a descriptor to open the library file again;
// without one the server could only exit, dropping everybody.
TEST_F(OutOfDescriptors, LibraryReloadStillFindsADescriptor) {
  // Twice: the launcher holds its spare descriptor again after a reload.
  for (const char *round : {"once", "twice"}) {
    server.kill_signal(SIGUSR1);
    EXPECT_TRUE(probe.expect("the kelvox library has been reloaded").has_value())
        << round << "\n" << server.stderr_text();
    EXPECT_TRUE(answers(round)) << server.stderr_text();
  }
  EXPECT_TRUE(server.running()) << server.stderr_text();
  EXPECT_EQ(server.stderr_text().find("cannot load"), std::string::npos) << server.stderr_text();
}

} // namespace
