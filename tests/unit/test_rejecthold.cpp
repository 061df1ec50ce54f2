// Reject holds over real loopback connections: holding, expiry with a
// controlled clock, release, and failures that leave nothing behind.
#include "world/world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include "misc/exit.h"
#include "rejecthold.h"

namespace {

using namespace fixture;

class RejectHolds : public fixture::World {
protected:
  int listener = -1;
  std::vector<int> remote; // the peers' ends

  void SetUp() override {
    World::SetUp();
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 16), 0);
  }
  void TearDown() override {
    rejecthold_expire(0);
    for (int fd : remote) close(fd);
    close(listener);
    World::TearDown();
  }
  // One accepted connection: the server's descriptor; *port the peer's port.
  int accepted(uint16_t *port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    remote.push_back(c);
    sockaddr_in local{};
    len = sizeof local;
    getsockname(c, reinterpret_cast<sockaddr *>(&local), &len);
    *port = ntohs(local.sin_port);
    return accept(listener, nullptr, nullptr);
  }
  // True when the peer sees the connection closed (within a second).
  static bool closed(int peer) {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return false;
    char b;
    return read(peer, &b, 1) == 0;
  }
};

TEST_F(RejectHolds, HoldAndExpire) {
  uint16_t p1, p2;
  int fd1 = accepted(&p1);
  ASSERT_EQ(client_add_rejecthold(fd1, 0x7f000001), 0);
  Now += 5;
  int fd2 = accepted(&p2);
  ASSERT_EQ(client_add_rejecthold(fd2, 0x7f000002), 0);

  RejectHold *newest = Rejectholds;
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->rh_addr, 0x7f000002u);
  EXPECT_EQ(newest->rh_port, p2);
  EXPECT_EQ(newest->rh_since, Now);
  ASSERT_NE(newest->rh_next, nullptr);
  EXPECT_EQ(newest->rh_next->rh_port, p1);
  Connection *conn = Fds[fd2];
  ASSERT_EQ(conn, newest->rh_connptr);
  EXPECT_EQ(conn->conn_type, CONN_REJECTHOLD);
  EXPECT_EQ(conn->conn_owner, newest);
  EXPECT_EQ(fdlist_get_events(Fdlist_main, conn->fdlistinfo.index), FDEV_READ);
  EXPECT_TRUE(fcntl(fd2, F_GETFL) & O_NONBLOCK);

  // 60 seconds: the first is released at exactly 60, the second 5 later.
  Now += 54;
  EXPECT_EQ(rejecthold_expire(60), 0);
  Now += 1;
  EXPECT_EQ(rejecthold_expire(60), 1);
  EXPECT_EQ(Rejectholds, newest);
  EXPECT_EQ(newest->rh_next, nullptr);
  EXPECT_EQ(Fds[fd1], nullptr);
  EXPECT_TRUE(closed(remote[0]));
  // A hold of 0 releases everything at once.
  EXPECT_EQ(rejecthold_expire(0), 1);
  EXPECT_EQ(Rejectholds, nullptr);
  EXPECT_TRUE(closed(remote[1]));
  EXPECT_EQ(Fdlist_main->fl_count, 0);
}

TEST_F(RejectHolds, ReleasedThroughItsConnection) {
  uint16_t p;
  int fd = accepted(&p);
  ASSERT_EQ(client_add_rejecthold(fd, 0x7f000001), 0);
  // What the read handler does when a held peer gives up.
  EXPECT_EQ(conn_del(meptr, Fds[fd], "EOF of client"), 0);
  EXPECT_EQ(Rejectholds, nullptr);
  EXPECT_EQ(Fds[fd], nullptr);
  EXPECT_TRUE(closed(remote[0]));
  EXPECT_EQ(rejecthold_del(nullptr), -EINVAL);
}

TEST_F(RejectHolds, FailuresKeepNothing) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  EXPECT_EQ(client_add_rejecthold(pipefd[0], 1), -ENOTSOCK);
  EXPECT_EQ(client_add_rejecthold(-1, 1), -EINVAL);
  EXPECT_EQ(Rejectholds, nullptr);
  EXPECT_EQ(Fds[pipefd[0]], nullptr);
  close(pipefd[0]);
  close(pipefd[1]);
}

} // namespace
