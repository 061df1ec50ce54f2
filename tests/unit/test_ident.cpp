// Ident lookups: reply parsing, the timeout task, and whole lookups over
// loopback sockets against the test ident responder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fdlist.h"
#include "world/world.h"
#include "ident_responder.h"
#include "misc/ident.h"
#include "queue.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"

namespace {

// Reads the steady clock, so deadlines built on it measure real elapsed time. They are independent
// of Now, the server's clock, which the tests set and step by hand.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fixture for two kinds of test. Some attach a fake_request() to a client and call the handlers
// directly. Others begin with ident_start() and let run_io() carry real socket events to the same
// handlers.
class IdentTest : public fixture::World {
protected:
  // A fixed Now makes request ages exact. Header notices are switched on because several tests
  // compare them word for word; tests that want silence switch them off again.
  void SetUp() override {
    World::SetUp();
    Now = 1000000;
    Auths = nullptr;
    show_headers(true);
  }

  // Requests a test left pending are deleted first, so the count below catches only ident
  // connections that outlived their request.
  void TearDown() override {
    while (Auths) auth_del(meptr, Auths);
    EXPECT_EQ(ident_sockets(), 0);
    World::TearDown();
  }

  // The ident sockets on the main poll list (the clients' own are there too).
  static int ident_sockets() {
    int n = 0;
    for (int i = 0; i < Fdlist_main->fl_count; i++) {
      int fd = Fdlist_main->fl_items[i].fd;
      // Each guard protects the next: a negative or too large fd must not index Fds, and an empty
      // slot has no conn_type to read.
      if (fd >= 0 && fd < Fds_size && Fds[fd] && Fds[fd]->conn_type == CONN_AUTH) n++;
    }
    return n;
  }

  static void show_headers(bool on) { Vars_Table[V_SHOW_HEADERS].var_int = on; }

  // A local client that came from ip to 127.0.0.1:6667 and can take notices.
  Client *client(const char *ip = "127.0.0.1", uint16_t port = 6193) {
    // The client has no name yet, which is why the expected notices are addressed to "*".
    Client *c = local("");
    c->c_ipaddr = fixture::ip(ip);
    c->c_port = port;
    c->c_localip = fixture::ip("127.0.0.1");
    c->c_localport = 6667;
    c->c_maxsendq = 8192;
    // A recognisable starting value: tests that expect no user id check that it is still "unknown"
    // afterwards.
    support_strncpy(c->c_username, "unknown", sizeof c->c_username);
    return c;
  }

  // A pending request without a socket, as if its connect had completed.
  AuthRequest *fake_request(Client *c, int64_t started) {
    // Builds by hand the links the handlers and the timeout scan rely on: connection to request,
    // request to client and client back to request, plus the pending flag and the place on Auths.
    // New requests go to the front of Auths.
    auto *a = support_new<AuthRequest>();
    a->auth_conn = support_new<Connection>();
    a->auth_conn->conn_type = CONN_AUTH;
    a->auth_conn->conn_owner = a;
    // With -1 for both, the connection claims neither a descriptor nor a place on a poll list.
    a->auth_conn->fdlistinfo.fd = -1;
    a->auth_conn->fdlistinfo.index = -1;
    a->auth_client = c;
    a->auth_started = static_cast<int32_t>(started);
    queue_init(&a->auth_queue, IDENT_QUEUESIZE, 0);
    c->c_authreq = a;
    c->c_flags |= FLAGS_AUTHPENDING;
    add_auth_to_alist(&Auths, a);
    return a;
  }

  // Dispatch poll events of the ident sockets in Fdlist_main the way the
  // I/O loop does, until done() holds or ms pass.  Clients handed back to
  // go on with are collected in resumed_.
  void run_io(const std::function<bool()> &done, int ms = 3000) {
    int64_t end = wall_ms() + ms;
    while (!done() && wall_ms() < end) {
      // Polls a copy, because a handler can end a lookup and change Fdlist_main while this loop is
      // still walking the results.
      std::vector<pollfd> copy(Fdlist_main->fl_items, Fdlist_main->fl_items + Fdlist_main->fl_count);
      // The 50 ms limit makes the outer loop look at done() and the deadline again even when no
      // socket stirs.
      if (copy.empty() || poll(copy.data(), copy.size(), 50) <= 0) continue;
      for (const pollfd &p : copy) {
        // Fds is looked up afresh for each event, since an earlier handler in this round may have
        // closed the descriptor. poll() reports no revents for a negative fd, so such entries are
        // skipped before they can index Fds.
        if (!p.revents || p.fd >= Fds_size || !Fds[p.fd]) continue;
        Connection *conn = Fds[p.fd];
        if (conn->conn_type != CONN_AUTH) continue; // a client's own socket
        auto *a = static_cast<AuthRequest *>(conn->conn_owner);
        short rev = p.revents;
        // Error and hangup events are turned into a read, so that a refused connect shows up as a
        // failing read() and takes the end-of-file path below.
        if (rev & ~(POLLIN | POLLOUT)) rev |= POLLIN;
        Client *go = nullptr;
        if (rev & POLLIN) {
          char buf[4096];
          ssize_t n = read(p.fd, buf, sizeof buf);
          // Nothing to read yet is not a failure: the lookup stays pending and the next poll tries
          // again.
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          go = n <= 0 ? ident_handle_eof(a) : ident_handle_read(a, buf, static_cast<int>(n));
        } else if (rev & POLLOUT) {
          go = ident_handle_write(a);
        }
        // A handler returns null while there is no client to go on with.
        if (go) resumed_.push_back(go);
      }
    }
  }

  std::vector<Client *> resumed_;
};

TEST_F(IdentTest, RepliesAreParsed) {
  // Each chunk is passed in its own ident_handle_read() call, as if it had arrived in a separate
  // packet. The id of 40 characters shows that c_ident and c_username are cut to different
  // lengths, the latter to 10.
  struct Case {
    std::vector<std::string> chunks;
    bool finished;
    const char *ident;    // null: no user id
    const char *username; // expected c_username
  } cases[] = {
      {{"6193 , 6667 : USERID : UNIX : bob\r\n"}, true, "bob", "bob"},
      {{"6193 , 6667 : USERID : UNIX : a b@c\r\n"}, true, "abc", "abc"},
      {{"6193 , 6667 : USERID : UNIX : " + std::string(40, 'x') + "\r\n"},
       true,
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "xxxxxxxxxx"},
      {{"6193 , 6667 : ERROR : NO-USER\r\n"}, true, nullptr, "unknown"},
      {{"6193 , 6"}, false, nullptr, "unknown"},
      {{"6193 , 6", "667 : USERID : UNIX : bob\r\n"}, true, "bob", "bob"},
      // The reply is read only once its line end is there: not "bo".
      {{"6193 , 6667 : USERID : UNIX : bo", "b\r\n"}, true, "bob", "bob"},
      {{"40000 , 65535 : USERID : UNIX : high\r\n"}, true, "high", "high"},
      // a well-formed reply whose user id cleans away: stored empty, no flag
      {{"6193 , 6667 : USERID : OTHER,UTF-8 :  @@  \r\n"}, true, nullptr, ""},
      {{"6193 , 6667 : USERID : " + std::string(150, 'U') + " : carol\r\n"}, true, "carol",
       "carol"},
      {{"no reply format at all, no line end yet"}, false, nullptr, "unknown"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.chunks[0]);
    Client *c = client();
    AuthRequest *a = fake_request(c, Now);
    Client *go = nullptr;
    for (const auto &chunk : tc.chunks)
      go = ident_handle_read(a, chunk.data(), static_cast<int>(chunk.size()));
    if (!tc.finished) {
      EXPECT_EQ(go, nullptr);
      EXPECT_EQ(c->c_authreq, a);
      EXPECT_TRUE(c->c_flags & FLAGS_AUTHPENDING);
      // An unfinished request would stay on Auths and break the next case's check that the list is
      // empty.
      auth_del(meptr, a);
      continue;
    }
    EXPECT_EQ(go, c);
    EXPECT_EQ(c->c_authreq, nullptr);
    EXPECT_FALSE(c->c_flags & FLAGS_AUTHPENDING);
    EXPECT_EQ(Auths, nullptr);
    EXPECT_STREQ(c->c_username, tc.username);
    if (tc.ident) {
      EXPECT_STREQ(c->c_ident, tc.ident);
      EXPECT_TRUE(c->c_flags & FLAGS_GOTIDENT);
    } else {
      // The flag needs a usable id. The "@@" reply is well formed and empties c_username, yet
      // leaves the flag unset, just as an ERROR reply does.
      EXPECT_FALSE(c->c_flags & FLAGS_GOTIDENT);
    }
    // The notice reports that a reply came, whatever it said, so the ERROR case expects it too.
    EXPECT_EQ(sent(c), std::vector<std::string>{"NOTICE * :*** Ident reply received."});
  }
}

// The limit is exclusive: a request 10 seconds old stays, one of 11 seconds is given up.
TEST_F(IdentTest, TimeoutScanGivesUpOldLookupsAndResumesClients) {
  Client *old_plain = client();
  Client *old_dns = client();
  Client *fresh = client();
  Client *old_other = client();
  old_dns->c_flags |= FLAGS_DNSPENDING;
  fake_request(old_dns, Now - 11);
  AuthRequest *kept = fake_request(fresh, Now - 10); // 10 s old: not yet
  fake_request(old_plain, Now - 11);
  fake_request(old_other, Now - 30);
  // Auths now runs old_other, old_plain, fresh, old_dns.

  // Parsing one client may remove others: here the first resume drops the
  // request right after it on Auths, which the scan must not touch again.
  static std::vector<Client *> resumed;
  // Static, so that the lambda can use it without a capture.
  static Client *victim;
  resumed.clear();
  victim = old_plain;
  ident_timeout_scan([](Client *c) {
    resumed.push_back(c);
    // Acts on the first resume only, as victim is cleared right after. The scan starts at
    // old_other, whose resume deletes old_plain's request; it must still get past fresh to
    // old_dns.
    if (victim && victim != c && victim->c_authreq) auth_del(meptr, victim->c_authreq);
    victim = nullptr;
    return 0;
  });

  EXPECT_EQ(Auths, kept);
  // Both neighbours of kept are gone, so null links on either side show that the list was mended
  // around it.
  EXPECT_EQ(kept->auth_next, nullptr);
  EXPECT_EQ(kept->auth_prev, nullptr);
  EXPECT_TRUE(fresh->c_flags & FLAGS_AUTHPENDING);
  for (Client *c : {old_plain, old_dns, old_other}) {
    EXPECT_EQ(c->c_authreq, nullptr);
    EXPECT_FALSE(c->c_flags & FLAGS_AUTHPENDING);
  }
  // The DNS-pending client waits for its lookup; old_other goes on, and
  // its resume removed old_plain's request silently.
  EXPECT_EQ(resumed, std::vector<Client *>{old_other});
  EXPECT_EQ(sent(old_other),
            std::vector<std::string>{"NOTICE * :*** Ident request failed: Timed out"});
  // Waiting for DNS holds back only the resume; the lookup itself has ended and the client is
  // told.
  EXPECT_EQ(sent(old_dns),
            std::vector<std::string>{"NOTICE * :*** Ident request failed: Timed out"});
  EXPECT_TRUE(sent(old_plain).empty());

  show_headers(false);
  // One more second takes the kept request from 10 to 11 seconds, past the limit.
  Now += 1;
  resumed.clear();
  ident_timeout_scan([](Client *c) {
    resumed.push_back(c);
    return 0;
  });
  EXPECT_EQ(Auths, nullptr);
  EXPECT_EQ(resumed, std::vector<Client *>{fresh});
  EXPECT_TRUE(sent(fresh).empty());
}

TEST_F(IdentTest, LookupOverLoopback) {
  kt::IdentResponder ident;
  ASSERT_TRUE(ident.ok()) << "binding port 113 needs root";
  ident.answer_user("alice");
  ident.start();

  Client *c = client(ident.addr().c_str(), 40123);
  ASSERT_EQ(ident_start(c), 0);
  AuthRequest *a = c->c_authreq;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Auths, a);
  EXPECT_TRUE(c->c_flags & FLAGS_AUTHPENDING);
  EXPECT_EQ(a->auth_conn->conn_type, CONN_AUTH);
  // Both events are wanted at first: writability signals that the connect has finished and the
  // request can be sent.
  EXPECT_EQ(fdlist_get_events(Fdlist_main, a->auth_conn->fdlistinfo.index), FDEV_READ | FDEV_WRITE);
  // Kept in a local because the request is gone by the time the slot in Fds is checked.
  int fd = a->auth_conn->fdlistinfo.fd;
  EXPECT_EQ(Fds[fd], a->auth_conn);

  run_io([&] { return !(c->c_flags & FLAGS_AUTHPENDING); });
  EXPECT_FALSE(c->c_flags & FLAGS_AUTHPENDING);
  // The query names the client's port first, then the server's: 40123 given to client() above and
  // 6667 from its c_localport.
  EXPECT_EQ(ident.requests(), std::vector<std::string>{"40123 , 6667"});
  EXPECT_STREQ(c->c_ident, "alice");
  EXPECT_STREQ(c->c_username, "alice");
  EXPECT_TRUE(c->c_flags & FLAGS_GOTIDENT);
  EXPECT_EQ(resumed_, std::vector<Client *>{c});
  EXPECT_EQ(sent(c), (std::vector<std::string>{"NOTICE * :*** Connecting for ident request...",
                                                  "NOTICE * :*** Sending ident request...",
                                                  "NOTICE * :*** Ident reply received."}));
  EXPECT_EQ(Fds[fd], nullptr);
  EXPECT_GT(Globalinfo->bytes_in_users, 0);
}

// A failure may surface inside ident_start() or only later through the socket. Both ways must
// leave the client in the same state, so just the resume check depends on ret.
TEST_F(IdentTest, FailingServicesEndTheLookup) {
  struct Case {
    const char *what;
    bool listen; // else: the address has a listener, but not on port 113
  } cases[] = {
      {"closes without answer", true},
      {"nothing listening", false},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    kt::IdentResponder ident("", tc.listen ? 113 : 0);
    ASSERT_TRUE(ident.ok());
    ident.set_mode(kt::IdentResponder::Mode::Close);
    if (tc.listen) ident.start();
    resumed_.clear();

    Client *c = client(ident.addr().c_str());
    int ret = ident_start(c);
    // A nonzero return means that the lookup is already over and there is nothing to poll for.
    if (ret == 0) run_io([&] { return !(c->c_flags & FLAGS_AUTHPENDING); });
    EXPECT_FALSE(c->c_flags & FLAGS_AUTHPENDING);
    EXPECT_EQ(c->c_authreq, nullptr);
    EXPECT_FALSE(c->c_flags & FLAGS_GOTIDENT);
    EXPECT_STREQ(c->c_username, "unknown");
    EXPECT_EQ(Auths, nullptr);
    std::vector<std::string> got = sent(c);
    // Stops here when nothing was sent, since front() and back() need at least one element.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "NOTICE * :*** Connecting for ident request...");
    EXPECT_EQ(got.back(), "NOTICE * :*** Ident request failed.");
    if (ret == 0) {
      // When ident_start() itself fails, its caller still holds the client, so no handler hands it
      // back.
      EXPECT_EQ(resumed_, std::vector<Client *>{c});
    }
  }
}

TEST_F(IdentTest, SilentServiceTimesOut) {
  kt::IdentResponder ident;
  ASSERT_TRUE(ident.ok());
  ident.set_mode(kt::IdentResponder::Mode::Silent);
  ident.start();
  show_headers(false);

  Client *c = client(ident.addr().c_str());
  ASSERT_EQ(ident_start(c), 0);
  int fd = c->c_authreq->auth_conn->fdlistinfo.fd;
  // The request goes out, then nothing comes back.
  run_io([&] { return ident.requests().size() == 1; });
  ASSERT_EQ(ident.requests().size(), 1u);
  // Once the request is written, only reading is of interest; a socket left waiting for
  // writability would wake poll() again and again.
  EXPECT_EQ(fdlist_get_events(Fdlist_main, c->c_authreq->auth_conn->fdlistinfo.index), FDEV_READ);
  // The condition never holds, so this runs for the full 100 ms and shows that silence alone does
  // not end a lookup.
  run_io([] { return false; }, 100);
  EXPECT_TRUE(c->c_flags & FLAGS_AUTHPENDING);

  static Client *resumed;
  resumed = nullptr;
  auto resume = [](Client *cl) {
    resumed = cl;
    return 0;
  };
  // Steps the server's clock to the limit, where the request must survive, and then one second
  // past it.
  Now += 10;
  ident_timeout_scan(resume);
  EXPECT_TRUE(c->c_flags & FLAGS_AUTHPENDING);
  Now += 1;
  ident_timeout_scan(resume);
  EXPECT_FALSE(c->c_flags & FLAGS_AUTHPENDING);
  EXPECT_EQ(resumed, c);
  EXPECT_EQ(Fds[fd], nullptr);
  EXPECT_TRUE(sent(c).empty()); // SHOW_HEADERS off
}

} // namespace
