// Poll events turned into work on socketpair connections: the receive
// limits per kind of connection, end of file, the send-queue limit when a
// socket becomes writable, write interest and the epoll set, accepting in
// bursts, and the socket helpers' argument checks.
#include "world/world.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "access.h"
#include "conf/conf.h"
#include "hash.h"
#include "misc/io.h"
#include "mysocket.h"
#include "whowas.h"

namespace {

using namespace fixture;

class Io : public fixture::World {
protected:
  static bool is_local(const Client *c) {
    for (Client *l = Locals; l; l = l->c_lnext)
      if (l == c) return true;
    return false;
  }

  // Write all of bytes to the test's end, polling the server in between.
  void push(int peer, const std::string &bytes, Client *c) {
    size_t off = 0;
    for (int i = 0; i < 100 && off < bytes.size(); i++) {
      ssize_t n = write(peer, bytes.data() + off, bytes.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
      ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
      if (!is_local(c)) return;
    }
    for (int i = 0; i < 4 && is_local(c); i++) ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
  }

  // A local user who sees client-exit notices with their reasons.
  Client *watcher() {
    Client *w = user("watch");
    w->c_userflags |= UFLAG_CLIDISCONNECTS;
    EXPECT_EQ(vars_value_set_byname(nullptr, "CLIENTCONNECT", 1, nullptr), 0);
    return w;
  }
};

TEST_F(Io, ReceiveLimitsByKindOfConnection) {
  struct Case {
    const char *what;
    int32_t status;
    size_t bytes;
    bool dropped;
  } cases[] = {
      {"user past 8192 bytes", STAT_USER, 9000, true},
      {"unregistered at 9000 bytes", STAT_UNKNOWN, 9000, false},
      {"unregistered at 65536 bytes", STAT_UNKNOWN, 65536, false},
      {"unregistered past 65536 bytes", STAT_UNKNOWN, 65537, true},
      {"server at 100000 bytes", STAT_SERVER, 100000, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Client *c = k.status == STAT_USER ? user("flood") : local("flood", k.status);
    int peer = peer_of(c);
    // No line end anywhere: nothing can be parsed away.
    push(peer, std::string(k.bytes, 'x'), c);
    EXPECT_EQ(is_local(c), !k.dropped);
    if (k.dropped) {
      auto got = gone(c);
      ASSERT_FALSE(got.empty());
      EXPECT_NE(got.back().find("ERROR :Closing Link: flood["), std::string::npos) << got.back();
      EXPECT_NE(got.back().find("irc.test (Excess Flood)"), std::string::npos) << got.back();
    } else {
      EXPECT_EQ(c->c_recvq.q_length, static_cast<int>(k.bytes));
    }
  }
}

TEST_F(Io, EndOfFileClosesWithItsReason) {
  Client *c = user("gone");
  int peer = peer_of(c);
  shutdown(peer, SHUT_WR);
  ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
  ASSERT_FALSE(is_local(c));
  auto got = gone(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "ERROR :Closing Link: gone[u@h.example] irc.test (EOF of client)");
  EXPECT_EQ(Globalinfo->local_users, 0);
}

TEST_F(Io, QueuePastTheLimitIsClosedWhenTheSocketIsWritable) {
  Client *w = watcher();
  Client *c = user("full");
  c->c_flags |= FLAGS_SHOWREASON; // so the exit notice names the reason
  c->c_maxsendq = 8192;
  // More than the limit is queued (the limit was lowered under it).
  std::string filler(8193, 'f');
  ASSERT_EQ(queue_data_add(&c->c_sendq, filler.data(), 8193), 0);
  ircd_want_write(c->c_connptr, true);
  ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
  ASSERT_FALSE(is_local(c));
  // The queue is flushed once more on the way out; the ERROR line did not
  // fit under the limit.
  std::string data = read_peer(peer_of(c));
  gone(c);
  EXPECT_EQ(data, filler);
  auto notices = sent(w);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Client exiting: full (u@h.example) [Max SendQ Exceeded: 8193 > 8192]"),
            std::string::npos)
      << notices[0];

  // At the limit exactly, the queue is written out and the client stays.
  Client *d = user("atlimit");
  int peer2 = peer_of(d);
  d->c_maxsendq = 8192;
  std::string exact(8192, 'e');
  ASSERT_EQ(queue_data_add(&d->c_sendq, exact.data(), 8192), 0);
  ircd_want_write(d->c_connptr, true);
  ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
  EXPECT_TRUE(is_local(d));
  EXPECT_EQ(d->c_sendq.q_length, 0);
  EXPECT_EQ(d->c_sendqmark, 0);
  EXPECT_EQ(read_peer(peer2), exact);
}

// Lines to a reader that keeps up are written before the wait and never
// touch the epoll set; a reader that falls behind costs one change to ask
// for room and one to give it back, however many lines wait meanwhile.
TEST_F(Io, WriteInterestReachesTheEpollSetOnlyForABackedUpQueue) {
  Client *c = user("quick");
  int peer = peer_of(c);
  ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
  long calls = fdlist_set_calls();
  for (int i = 0; i < 3; i++) {
    send_to_client(c, "NOTICE quick :line %d", i);
    ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
  }
  EXPECT_EQ(read_peer(peer), "NOTICE quick :line 0\r\nNOTICE quick :line 1\r\n"
                             "NOTICE quick :line 2\r\n");
  EXPECT_EQ(fdlist_set_calls(), calls);

  // The socket is full: lines wait in the queue.
  std::string junk(4096, 'j');
  while (write(c->c_connptr->fdlistinfo.fd, junk.data(), junk.size()) > 0) {
  }
  for (int i = 0; i < 20; i++) {
    send_to_client(c, "NOTICE quick :late %d", i);
    ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
  }
  EXPECT_GT(c->c_sendq.q_length, 0);
  EXPECT_EQ(fdlist_set_calls(), calls + 1);
  EXPECT_EQ(fdlist_get_events(Fdlist_main, c->c_connptr->fdlistinfo.index),
            FDEV_READ | FDEV_WRITE);
  std::string got = read_peer(peer);
  for (int i = 0; i < 3 && c->c_sendq.q_length > 0; i++) {
    ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
    got += read_peer(peer);
  }
  ASSERT_EQ(poll_fdlist(Fdlist_main, 0), 0);
  got += read_peer(peer);
  EXPECT_EQ(c->c_sendq.q_length, 0);
  EXPECT_NE(got.find("NOTICE quick :late 19\r\n"), std::string::npos);
  EXPECT_EQ(fdlist_get_events(Fdlist_main, c->c_connptr->fdlistinfo.index), FDEV_READ);
  EXPECT_EQ(fdlist_set_calls(), calls + 2);
}

// Connections waiting on a listener are taken several per event, but not
// without bound. Here they come from a denied address, so each is closed
// as soon as it is accepted, and its peer sees that.
TEST_F(Io, AListenerEventAcceptsABoundedBurst) {
  ASSERT_EQ(vars_value_set_byname(nullptr, "IPADDR_ACCEPT_RATE_NUM", 0, nullptr), 0);
  ASSERT_EQ(access_init(&_ircd_conf.conf_deny), 0);
  ASSERT_EQ(access_add(&_ircd_conf.conf_deny, nullptr, nullptr, "127.0.0.1", nullptr, nullptr, 0,
                       0, 0, nullptr, nullptr),
            0);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 256), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  Listener l{};
  Connection conn{};
  conn.conn_type = CONN_LISTENER;
  conn.conn_owner = &l;
  ASSERT_GE(ircd_open_fd(lfd, FDEV_READ, &conn, nullptr), 0);
  constexpr int N = 150;
  std::vector<int> remote;
  for (int i = 0; i < N; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << i;
    remote.push_back(fd);
  }
  auto closed = [&] {
    int n = 0;
    for (int fd : remote) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) n++;
    }
    return n;
  };
  ASSERT_EQ(poll_fdlist(Fdlist_main, 1), 0);
  int first = closed();
  EXPECT_GT(first, 1);
  EXPECT_LT(first, N);
  for (int i = 0; i < 10 && closed() < N; i++) ASSERT_EQ(poll_fdlist(Fdlist_main, 1), 0);
  EXPECT_EQ(closed(), N);
  for (int fd : remote) close(fd);
  ircd_close_fd(&conn);
  access_clear(&_ircd_conf.conf_deny, 0);
  support_free(_ircd_conf.conf_deny.acl_cells);
  _ircd_conf.conf_deny = {};
}

TEST(MySocket, ConnectRefusesAddressNoneAndPortZeroWithoutASocket) {
  int probe = open("/dev/null", O_RDONLY);
  close(probe);
  EXPECT_EQ(mysocket_connectip(0x7f000001, 0, 0xffffffffu, MYSOCK_NONBLOCK), -22);
  EXPECT_EQ(mysocket_connectip(0xffffffffu, 113, 0xffffffffu, MYSOCK_NONBLOCK), -22);
  int next = open("/dev/null", O_RDONLY);
  EXPECT_EQ(next, probe) << "a descriptor was left open";
  close(next);
}

} // namespace
