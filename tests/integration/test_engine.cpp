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
