// The convergence soak in a short seeded form: three servers in a chain, a
// swarm of clients churning channels, nicks (pairs of users on two servers
// taking one nick at once among them), modes, topics, kicks, kills and
// quits while the links split twice (a SQUIT, then a cut socket) and join
// again; churn messages sent with no split in progress reach every member,
// and afterwards every server has the same view, nothing crashed or leaked,
// and quiet-time messages reach every member once. bench/converge runs the
// same soak bigger, for as long as one likes.
#include <gtest/gtest.h>

#include "soak.h"

namespace {

TEST(Converge, ThreeServersAgreeAfterChurn) {
  kt::soak::Network net(3, {{0, 1}, {2, 1}});
  ASSERT_TRUE(net.start()) << net.why();
  kt::soak::Options opt;
  opt.seed = 20261225;
  opt.clients = 40;
  opt.operations = 1200;
  opt.splits = 2;
  opt.collisions = true;
  opt.ops_per_second = 200;
  opt.converge_timeout_ms = 30000;
  kt::soak::Report rep = kt::soak::run(net, opt);
  std::printf("%s", rep.text().c_str());
  EXPECT_TRUE(rep.ok()) << rep.text();
  EXPECT_GT(rep.checked_messages, 0);
  EXPECT_GT(rep.churn_checked, 0);
}

} // namespace
