// Line framing, queues and limits, seen from real sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

#include "harness.h"

namespace {

class Engine : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = kt::free_port();
    ASSERT_TRUE(server_.start(kt::basic_conf(port_), port_)) << server_.stderr_text();
  }
  int port_ = 0;
  kt::Server server_;
};

TEST_F(Engine, OverlongLinesAreCutOrDropped) {
  kt::Client c;
  ASSERT_TRUE(c.connect(port_));
  // 600 characters: accepted, the reply is cut to the line limit.
  ASSERT_TRUE(c.send("PING :" + std::string(600, 'a')));
  auto l = c.expect(" PONG ");
  ASSERT_TRUE(l);
  EXPECT_LE(l->size(), 510u);
  // Far beyond the line buffer: discarded whole, the next line still works.
  ASSERT_TRUE(c.send("PING :" + std::string(3000, 'b')));
  ASSERT_TRUE(c.send("PING :after"));
  auto next = c.expect(" PONG ");
  ASSERT_TRUE(next);
  EXPECT_NE(next->find(":after"), std::string::npos) << *next;
}

TEST_F(Engine, LineSplitAcrossTinyWrites) {
  kt::Client c;
  ASSERT_TRUE(c.connect(port_));
  std::string line = "PING :in-pieces\r\n";
  for (char ch : line) {
    ASSERT_TRUE(c.send_raw(std::string(1, ch)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(c.expect("PONG irc.test :in-pieces").has_value());
}

TEST_F(Engine, ManyLinesInOneRead) {
  kt::Client c;
  ASSERT_TRUE(c.connect(port_));
  std::string burst;
  for (int i = 0; i < 40; i++) burst += "PING :n" + std::to_string(i) + "\r\n";
  // Bare LF and empty lines are line ends too.
  burst += "\n\r\nPING :last\n";
  ASSERT_TRUE(c.send_raw(burst));
  for (int i = 0; i < 40; i++)
    ASSERT_TRUE(c.expect(":n" + std::to_string(i))) << "reply " << i;
  EXPECT_TRUE(c.expect(":last").has_value());
}

TEST_F(Engine, UnterminatedFloodIsDropped) {
  kt::Client c;
  ASSERT_TRUE(c.connect(port_));
  // An unregistered connection may hold up to 64 KiB without a line end.
  ASSERT_TRUE(c.send_raw(std::string(70000, 'x')));
  EXPECT_TRUE(c.wait_closed());
}

TEST_F(Engine, ClientThatStopsReadingDoesNotStallOthers) {
  kt::Client slow;
  ASSERT_TRUE(slow.connect(port_));
  int small = 4096;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Ask for far more output than the socket and the send queue hold.
  std::string burst;
  for (int i = 0; i < 400; i++) burst += "PING :" + std::string(400, 'q') + "\r\n";
  ASSERT_TRUE(slow.send_raw(burst));

  kt::Client other;
  ASSERT_TRUE(other.connect(port_));
  ASSERT_TRUE(other.send("PING :still-here"));
  EXPECT_TRUE(other.expect(":still-here").has_value());
}

} // namespace

namespace {

// Registered users in a class with a small flood limit, or none.
std::string limits_conf(int port, const std::string &cls) {
  return "GLOBAL {\n  name \"irc.test\";\n  info \"kelvox test server\";\n};\n"
         "LISTEN {\n  address 127.0.0.1 {\n    port " +
         std::to_string(port) +
         ";\n  };\n};\n"
         "CLASS users {\n  pingfreq 120;\n  maxclients 100;\n" +
         cls +
         "};\n"
         "ALLOW {\n  hostname \"*\";\n  class users;\n};\n"
         "SET {\n  IPADDR_CLIENT_RATE_NUM 0;\n  IPADDR_ACCEPT_RATE_NUM 0;\n};\n";
}

std::string pings(int from, int to, size_t pad = 0) {
  std::string s;
  for (int i = from; i < to; i++)
    s += "PING :p" + std::to_string(i) + (pad ? " " + std::string(pad, 'z') : "") + "\r\n";
  return s;
}

// PONG numbers seen in lines.
std::vector<int> pong_numbers(const std::vector<std::string> &lines) {
  std::vector<int> out;
  for (auto &l : lines) {
    size_t at = l.find(" PONG irc.test :p");
    if (at != std::string::npos) out.push_back(std::stoi(l.substr(at + 17)));
  }
  return out;
}

class Limits : public ::testing::Test {
protected:
  bool start(const std::string &cls) {
    port_ = kt::free_port();
    return server_.start(limits_conf(port_, cls), port_);
  }
  int port_ = 0;
  kt::Server server_;
};

// 4 lines per period (PING weighs 3 against 3 x floodnum): a burst of 8 is
// answered 4 at once, the rest only after the period ended, in order.
TEST_F(Limits, FloodBurstIsHeldUntilThePeriodEnds) {
  ASSERT_TRUE(start("  maxsendq 100000;\n  floodnum 4;\n  floodtime 1;\n")) << server_.stderr_text();
  kt::Client c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.register_user("flo"));
  c.drain(100);
  ASSERT_TRUE(c.send_raw(pings(0, 8)));
  auto first = pong_numbers(c.drain(400));
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3}));
  std::vector<int> all = first;
  int64_t end = kt::now_ms() + 8000;
  while (all.size() < 8 && kt::now_ms() < end) {
    auto l = c.next_line(500);
    if (l) {
      auto n = pong_numbers({*l});
      all.insert(all.end(), n.begin(), n.end());
    }
  }
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Held, not refused: the connection is fine afterwards.
  ASSERT_TRUE(c.send("PING :after"));
  EXPECT_TRUE(c.expect("PONG irc.test :after", 8000));
}

// floodexit 2: held once, released, held again: removed.
TEST_F(Limits, RepeatedFloodingEndsTheConnection) {
  ASSERT_TRUE(start("  maxsendq 100000;\n  floodnum 4;\n  floodtime 1;\n  floodexit 2;\n"))
      << server_.stderr_text();
  kt::Client c, other;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.register_user("flo"));
  ASSERT_TRUE(other.connect(port_));
  ASSERT_TRUE(other.register_user("calm"));
  c.drain(100);
  ASSERT_TRUE(c.send_raw(pings(0, 12)));
  auto l = c.expect("ERROR :Closing Link:", 8000);
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("(Too much flooding)"), std::string::npos) << *l;
  // The second period's lines were handled before the second strike.
  EXPECT_EQ(pong_numbers(c.seen()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(c.wait_closed());
  ASSERT_TRUE(other.send("PING :calm"));
  EXPECT_TRUE(other.expect("PONG irc.test :calm"));
}

// A held user goes on sending: its receive queue passes the user limit of
// 8192 bytes and it is dropped with "Excess Flood".
TEST_F(Limits, HeldUserPastTheReceiveLimitIsDropped) {
  ASSERT_TRUE(start("  maxsendq 100000;\n  floodnum 4;\n  floodtime 60;\n")) << server_.stderr_text();
  kt::Client c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.register_user("flo"));
  c.drain(100);
  ASSERT_TRUE(c.send_raw(pings(0, 5)));
  EXPECT_EQ(pong_numbers(c.drain(400)), (std::vector<int>{0, 1, 2, 3}));
  // Small writes, so that no single read is over the limit by itself.
  for (int i = 0; i < 20 && !c.wait_closed(0); i++) {
    c.send_raw(pings(100 + 10 * i, 110 + 10 * i, 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto l = c.expect("ERROR :Closing Link:", 5000);
  ASSERT_TRUE(l);
  EXPECT_NE(l->find("(Excess Flood)"), std::string::npos) << *l;
  // Nothing held was parsed.
  EXPECT_EQ(pong_numbers(c.seen()), (std::vector<int>{0, 1, 2, 3}));
}

} // namespace

namespace {

// A member that stops reading: its kernel buffers fill, then its send
// queue, then channel lines for it are dropped. It stays connected, the
// others are served at once, and it finds a gap when it reads again.
TEST_F(Limits, UserThatStopsReadingLosesLinesNotTheConnection) {
  ASSERT_TRUE(start("  maxsendq 20000;\n  floodnum 0;\n")) << server_.stderr_text();
  kt::Client slow, talk;
  ASSERT_TRUE(slow.connect(port_));
  int small = 4096;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.register_user("slow"));
  slow.send("JOIN #q");
  ASSERT_TRUE(slow.expect(" 366 slow #q"));
  ASSERT_TRUE(talk.connect(port_));
  ASSERT_TRUE(talk.register_user("talk"));
  talk.send("JOIN #q");
  ASSERT_TRUE(talk.expect(" 366 talk #q"));
  slow.drain(100);

  const int total = 600;
  const std::string pad(400, 'm');
  for (int i = 0; i < total; i += 10) {
    std::string chunk;
    for (int j = i; j < i + 10; j++) chunk += "PRIVMSG #q :m" + std::to_string(j) + " " + pad + "\r\n";
    chunk += "PING :c" + std::to_string(i) + "\r\n";
    ASSERT_TRUE(talk.send_raw(chunk));
    ASSERT_TRUE(talk.expect("PONG irc.test :c" + std::to_string(i), 3000)) << i;
  }
  // Reading again: an unbroken run from the start, then a gap.
  std::vector<int> got;
  int64_t end = kt::now_ms() + 10000;
  while (kt::now_ms() < end) {
    auto l = slow.next_line(300);
    if (!l) break;
    size_t at = l->find(" PRIVMSG #q :m");
    if (at != std::string::npos) got.push_back(std::stoi(l->substr(at + 14)));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 0);
  EXPECT_LT(got.size(), static_cast<size_t>(total)) << "nothing was dropped";
  bool gap = false;
  for (size_t k = 1; k < got.size(); k++) {
    ASSERT_LT(got[k - 1], got[k]);
    if (got[k] != got[k - 1] + 1) gap = true;
  }
  EXPECT_TRUE(gap || got.back() < total - 1);
  ASSERT_TRUE(slow.send("PING :back"));
  EXPECT_TRUE(slow.expect("PONG irc.test :back"));
}

} // namespace

namespace {

// A reader that falls far behind: its send queue grows over many blocks
// (more than one gathered write takes) and is written out in pieces as the
// socket drains. Every line arrives once, whole and in order.
TEST_F(Limits, LongSendQueueArrivesWholeAndInOrder) {
  ASSERT_TRUE(start("  maxsendq 2000000;\n  floodnum 0;\n")) << server_.stderr_text();
  kt::Client slow;
  ASSERT_TRUE(slow.connect(port_));
  ASSERT_TRUE(slow.register_user("slow"));
  slow.drain(100);

  // About 400 KB of replies, asked for while nothing is read; in pieces
  // that stay below the receive queue limit of a user. Each piece is read
  // by the server before the next is sent: two pieces waiting together
  // would pass the limit ("Excess Flood").
  const int total = 1000;
  for (int i = 0; i < total; i += 15) {
    ASSERT_TRUE(slow.send_raw(pings(i, std::min(i + 15, total), 380)));
    ASSERT_TRUE(slow.wait_read_by_server()) << i;
  }
  ASSERT_TRUE(slow.send("PING :end"));
  std::vector<std::string> lines;
  int64_t end = kt::now_ms() + 20000;
  while (kt::now_ms() < end) {
    auto l = slow.next_line(2000);
    if (!l) break;
    if (l->find("PONG irc.test :end") != std::string::npos) break;
    lines.push_back(*l);
  }
  std::vector<int> got = pong_numbers(lines);
  ASSERT_EQ(got.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; i++) ASSERT_EQ(got[i], i);
  for (auto &l : lines) EXPECT_NE(l.find(" " + std::string(380, 'z')), std::string::npos) << l;
}

} // namespace
