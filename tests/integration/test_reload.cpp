// Replacing the library while the server runs: every connection, with what
// it has half-sent, survives; the new build's code runs afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reload(s, probe);
  ASSERT_TRUE(a.send_raw("f-"));
  reload(s, probe);
  ASSERT_TRUE(a.send_raw("done\r\n"));
  EXPECT_TRUE(a.expect(":half-done").has_value());
  EXPECT_TRUE(s.running());
}

} // namespace
