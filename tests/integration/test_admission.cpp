// Admission over real sockets: the per-network accept throttle, reject
// holds, class limits and the registration throttle. Source addresses are
// picked in 127.0.0.0/8 so that each case has networks of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "harness.h"

namespace {

class Admission : public ::testing::Test {
protected:
  kt::Server server;
  int port = 0;

  bool start(const std::string &extra) {
    port = kt::free_port();
    return server.start(kt::basic_conf(port, extra), port);
  }
  // A connection from source that the server accepted: with headers on it
  // starts talking at once.
  static bool accepted(kt::Client &c) { return c.expect("*** ", 3000).has_value(); }
};

TEST_F(Admission, AcceptThrottleCountsPerNetwork) {
  ASSERT_TRUE(start("SET {\n  IPADDR_ACCEPT_RATE_NUM 3;\n  IPADDR_ACCEPT_RATE_TIME 60;\n"
                    "  SHOW_HEADERS on;\n};\n"));
  // Three accepts from one /24, from different addresses, are fine ...
  kt::Client ok[3];
  const char *sources[] = {"127.0.1.5", "127.0.1.200", "127.0.1.5"};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(ok[i].connect(port, sources[i]));
    EXPECT_TRUE(accepted(ok[i])) << sources[i];
  }
  // ... the fourth is closed without a word (no reject holds configured),
  // and so is the next one ...
  for (const char *src : {"127.0.1.77", "127.0.1.5"}) {
    kt::Client refused;
    ASSERT_TRUE(refused.connect(port, src));
    EXPECT_TRUE(refused.wait_closed(3000)) << src;
    EXPECT_TRUE(refused.seen().empty()) << src;
  }
  // ... while another network is not affected.
  kt::Client other;
  ASSERT_TRUE(other.connect(port, "127.0.2.1"));
  EXPECT_TRUE(accepted(other));
  // The accepted ones are still there.
  for (kt::Client &c : ok) EXPECT_FALSE(c.wait_closed(100));
}

TEST_F(Admission, RejectHoldKeepsTheConnectionSilentThenReleasesIt) {
  ASSERT_TRUE(start("SET {\n  IPADDR_ACCEPT_RATE_NUM 1;\n  IPADDR_ACCEPT_RATE_TIME 60;\n"
                    "  REJECT_HOLD 3;\n  SHOW_HEADERS on;\n};\n"));
  kt::Client first, held, later;
  ASSERT_TRUE(first.connect(port, "127.0.3.1"));
  EXPECT_TRUE(accepted(first));
  ASSERT_TRUE(held.connect(port, "127.0.3.2"));
  const int64_t t0 = kt::now_ms();
  // Held: open, and whatever it sends gets no answer.
  EXPECT_TRUE(held.send("NICK held"));
  EXPECT_TRUE(held.send("USER a b c :d"));
  EXPECT_FALSE(held.wait_closed(300));

  // The expiry runs every 10 seconds, and at once in the first turn after
  // a library reload; a reload also shows that the holds and the throttle
  // are handed over. Early on, the hold stays ...
  server.kill_signal(SIGUSR1);
  EXPECT_FALSE(held.wait_closed(500));
  ASSERT_TRUE(later.connect(port, "127.0.3.3")); // the network is still throttled
  EXPECT_FALSE(later.wait_closed(300));
  // ... and once its time is over, it is released.
  while (kt::now_ms() - t0 < 3200) usleep(50000);
  server.kill_signal(SIGUSR1);
  EXPECT_TRUE(held.wait_closed(3000));
  EXPECT_TRUE(later.wait_closed(3000));
  EXPECT_TRUE(held.seen().empty());
  EXPECT_TRUE(later.seen().empty());
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(first.wait_closed(100));
}

} // namespace
