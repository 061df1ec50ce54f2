// Delivery: line rule, send queue handling and every fan-out, with local
// clients backed by socketpairs registered in Fds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "channel/channel.h"
#include "fdlist.h"
#include "hash.h"
#include "numeric.h"
#include "world/world.h"
#include "queue.h"
#include "send.h"
#include "struct.h"
#include "support.h"

namespace {

using namespace fixture;

// Feeds lines to the send functions and compares the exact bytes that come out. Output is read in
// two places, and reading consumes it: lines for local users wait in the client's send queue,
// while a link with an empty queue is written at once, so its lines are read from the peer socket.
// Local users see a user source as nick!user@host, links see just its name. The tests also use and
// change global state, among it the Sentalong table and its marker, the Fdlist lists, the byte
// counter in Globalinfo and the name in meptr.
class SendTest : public fixture::World {
protected:
  // Everything queued for c, consumed.
  static std::string queued(Client *c) { return fixture::sent_bytes(c, -1); }

  // Everything readable on a peer socket right now.
  static std::string drain(int fd) { return fixture::read_peer(fd); }

  static int count(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
  }

  // Make the socket of c unable to take any more bytes.
  static void fill_socket(Client *c) {
    int fd = c->c_connptr->fdlistinfo.fd;
    char junk[4096];
    memset(junk, 'x', sizeof junk);
    // The blocks fill most of the buffer and the single bytes after them use up any room too small
    // for a block. MSG_DONTWAIT makes a full socket fail the call instead of blocking it.
    for (int i = 0; i < 100000; i++)
      if (send(fd, junk, sizeof junk, MSG_DONTWAIT) < 0) break;
    for (int i = 0; i < 100000; i++)
      if (send(fd, junk, 1, MSG_DONTWAIT) < 0) break;
  }
};

// The prefix counts towards the 509: the colon, srv and a space take 5 and leave 504 letters.
// Trailing CR and LF are stripped in any mix before one CR LF is added. In the last case the cut
// keeps 508 letters and the CR, and that CR is then stripped too.
TEST_F(SendTest, LineIsCutTo509AndEndsWithOneCrLf) {
  Client *u = user("alice");
  std::string text(600, 'a');
  struct Case {
    const char *prefix;
    std::string fmt;
    std::string want;
  } cases[] = {
      {nullptr, text, std::string(509, 'a') + "\r\n"},
      {"srv", text, ":srv " + std::string(504, 'a') + "\r\n"},
      {nullptr, "PING :x\r\n", "PING :x\r\n"},
      {nullptr, "NOTICE a :b\n\r\n", "NOTICE a :b\r\n"},
      {"", "PONG", "PONG\r\n"},
      // A line whose cut leaves a CR at its end still gets exactly one CR LF.
      {nullptr, std::string(508, 'b') + "\r\nxyz", std::string(508, 'b') + "\r\n"},
  };
  for (const Case &k : cases) {
    send_format(u, k.prefix, "%s", k.fmt.c_str());
    EXPECT_EQ(queued(u), k.want) << k.fmt.substr(0, 20);
  }
  EXPECT_EQ(send_to_client(u, nullptr), -1);
  EXPECT_EQ(queued(u), "");
}

TEST_F(SendTest, RemoteClientIsReachedThroughItsLink) {
  Client *s = link("hub.test");
  int speer = peer_of(s);
  Client *r = remote("far", s);
  Client *u = user("alice");
  EXPECT_GT(send_prefix_to_client(u, r, "PRIVMSG far :%s", "hi"), -1);
  EXPECT_EQ(drain(speer), ":alice PRIVMSG far :hi\r\n");
  // A local user sees the full source prefix; a remote source keeps its name.
  send_prefix_to_client(r, u, "PRIVMSG alice :%s", "yo");
  EXPECT_EQ(queued(u), ":far!r@remote.example PRIVMSG alice :yo\r\n");
  send_prefix_to_client(s, u, "NOTICE alice :%d", 5);
  EXPECT_EQ(queued(u), ":hub.test NOTICE alice :5\r\n");
}

// Three members sit behind hub1 and one behind hub2, yet each link carries a line once. Excluding
// a link, as with s1 below, covers the members behind it too.
TEST_F(SendTest, ChannelLineReachesEachConnectionOnce) {
  Client *a = user("alice");
  Client *b = user("bob");
  Client *s1 = link("hub1.test");
  int s1peer = peer_of(s1);
  Client *s2 = link("hub2.test");
  int s2peer = peer_of(s2);
  Channel *ch = create_channel("#c");
  join(ch, a);
  join(ch, b);
  join(ch, remote("r1", s1));
  join(ch, remote("r2", s1));
  join(ch, remote("r3", s1));
  join(ch, remote("r4", s2));

  send_to_channel_butone(a, SEND_SERVERS | SEND_USERS, ch, a, "PRIVMSG %s :%s", "#c", "hello");
  EXPECT_EQ(queued(a), "");
  EXPECT_EQ(queued(b), ":alice!u@h.example PRIVMSG #c :hello\r\n");
  EXPECT_EQ(drain(s1peer), ":alice PRIVMSG #c :hello\r\n");
  EXPECT_EQ(drain(s2peer), ":alice PRIVMSG #c :hello\r\n");

  // A line from behind hub1 does not go back there.
  Client *r1 = ch->ch_members->cm_next->cm_next->cm_next->cm_client;
  // join puts new members at the head, so the list runs r4, r3, r2, r1, bob, alice and three steps
  // lead to r1. The check catches a change of that order.
  ASSERT_STREQ(r1->c_name, "r1");
  send_to_channel_butone(s1, SEND_SERVERS | SEND_USERS, ch, r1, "TOPIC #c :%s", "t");
  EXPECT_EQ(drain(s1peer), "");
  EXPECT_EQ(drain(s2peer), ":r1 TOPIC #c :t\r\n");
  EXPECT_EQ(count(queued(a), "TOPIC"), 1);
  EXPECT_EQ(count(queued(b), "TOPIC"), 1);

  // Local users only.
  send_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, ch, a, "JOIN :#c");
  EXPECT_EQ(drain(s1peer) + drain(s2peer), "");
  EXPECT_EQ(queued(a), ":alice!u@h.example JOIN :#c\r\n");
  EXPECT_EQ(queued(b), ":alice!u@h.example JOIN :#c\r\n");

  // The given-prefix variant uses the prefix in both forms.
  send_prefix_to_channel_butone(b, SEND_SERVERS | SEND_USERS, ch, "irc.test", "MODE #c +n");
  EXPECT_EQ(queued(a), ":irc.test MODE #c +n\r\n");
  EXPECT_EQ(queued(b), "");
  EXPECT_EQ(drain(s1peer), ":irc.test MODE #c +n\r\n");
  EXPECT_EQ(drain(s2peer), ":irc.test MODE #c +n\r\n");
}

// The link has the CHW capability and a channel operator behind it, so nothing but the channel
// being local holds these lines back.
TEST_F(SendTest, LocalChannelsNeverReachServers) {
  Client *a = user("alice");
  Client *s = link("hub.test");
  int speer = peer_of(s);
  s->c_capab = CAPAB_CHW;
  Channel *ch = create_channel("&local");
  join(ch, a, CHFL_OP);
  join(ch, remote("r1", s), CHFL_OP);
  send_to_channel_butone(nullptr, SEND_SERVERS | SEND_USERS, ch, a, "PRIVMSG &local :x");
  send_to_channel_butone_wall(nullptr, CHFL_OP, ch, a, "NOTICE", "@&local", "y");
  EXPECT_EQ(drain(speer), "");
  EXPECT_EQ(queued(a), ":alice!u@h.example PRIVMSG &local :x\r\n"
                       ":alice!u@h.example NOTICE @&local :y\r\n");
}

// A fan-out takes the next marker and treats entries that already hold it as served. With the
// marker at its largest value and stale entries of 1, wrapping round to 1 would skip both users
// unless the table is cleared.
TEST_F(SendTest, MarkerWrapNeverSkipsARecipient) {
  Client *a = user("alice");
  Client *b = user("bob");
  Channel *ch = create_channel("#c");
  join(ch, a);
  join(ch, b);
  struct Case {
    uint32_t marker; // marker before the fan-out
    uint32_t stale;  // what every entry holds before it
  } cases[] = {
      {UINT32_MAX - 1, UINT32_MAX - 1}, // the next one is the largest marker
      {UINT32_MAX, 1},                  // wraps: stale 1 must not count as sent
      {UINT32_MAX, UINT32_MAX},
      {0, 1}, // reset after the table grew
      {0x7fffffff, 0x7fffffff}, // no signed overflow half-way
  };
  for (const Case &k : cases) {
    Sentalong_marker = k.marker;
    for (int i = 0; i < Sentalong_size; i++) Sentalong[i] = k.stale;
    send_to_channel_butone(nullptr, SEND_USERS, ch, meptr, "X");
    EXPECT_EQ(queued(a), ":irc.test X\r\n") << k.marker;
    EXPECT_EQ(queued(b), ":irc.test X\r\n") << k.marker;
    EXPECT_NE(Sentalong_marker, 0u);
    // And the fan-out after it still reaches everyone.
    send_to_common_channels(a, "NICK %s", "al");
    EXPECT_EQ(queued(a), ":alice!u@h.example NICK al\r\n");
    EXPECT_EQ(queued(b), ":alice!u@h.example NICK al\r\n");
  }
}

// bob shares two channels with alice and still gets one line; carol shares only #y. alice gets her
// own line as well, and the link gets nothing although r1 is in #x.
TEST_F(SendTest, CommonChannelsOncePerUserAndSelf) {
  Client *a = user("alice");
  Client *b = user("bob");
  Client *c = user("carol");
  Client *s = link("hub.test");
  int speer = peer_of(s);
  Client *d = user("dave"); // shares nothing
  Channel *x = create_channel("#x");
  Channel *y = create_channel("#y");
  join(x, a);
  join(x, b);
  join(x, remote("r1", s));
  join(y, a);
  join(y, b);
  join(y, c);
  send_to_common_channels(a, "QUIT :%s", "bye");
  std::string line = ":alice!u@h.example QUIT :bye\r\n";
  EXPECT_EQ(queued(a), line);
  EXPECT_EQ(queued(b), line);
  EXPECT_EQ(queued(c), line);
  EXPECT_EQ(queued(d), "");
  EXPECT_EQ(drain(speer), ""); // servers are told separately
}

// The fan-outs meet channel members whose Connection has been freed and must pass over them. alice
// still sees bob's QUIT, because his prefix comes from the client record, and misses the operator
// line since she joined without CHFL_OP.
TEST_F(SendTest, FreedConnectionIsNeverRead) {
  Client *a = user("alice");
  Client *b = user("bob");
  Client *s = link("hub.test");
  Channel *ch = create_channel("#c");
  join(ch, a);
  join(ch, b, CHFL_OP);
  join(ch, remote("r1", s), CHFL_OP);
  // b and the link leave: their Connection is gone, the records remain for
  // the rest of the exit path.
  for (Client *gone : {b, s}) {
    ircd_close_fd(gone->c_connptr);
    support_free(gone->c_connptr);
    gone->c_connptr = nullptr;
    gone->c_flags |= FLAGS_DEAD;
    EXPECT_EQ(send_data(gone, "x\r\n", 3), -1);
  }
  send_to_common_channels(b, "QUIT :gone");
  send_to_channel_butone(nullptr, SEND_SERVERS | SEND_USERS, ch, a, "PRIVMSG #c :x");
  send_to_channel_butone_wall(nullptr, CHFL_OP, ch, a, "PRIVMSG", "@#c", "y");
  send_to_servers(nullptr, "PING :x");
  EXPECT_EQ(queued(a), ":bob!u@h.example QUIT :gone\r\n:alice!u@h.example PRIVMSG #c :x\r\n");
}

// The first line takes 502 bytes and the queue is then topped up to 8000. Another 300 would make
// 8300, over the limit of 8192, so they are dropped whole and the user stays; 192 more reach the
// limit exactly and are accepted.
TEST_F(SendTest, UserOverSendQLosesTheLineAndStays) {
  Client *u = user("alice");
  u->c_maxsendq = 8192;
  u->c_sendqmark = 1 << 20; // no forced write
  std::string big(7998, 'q');
  ASSERT_EQ(send_to_client(u, "%s", big.substr(0, 500).c_str()), 502);
  send_data(u, big.data(), 8000 - 502);
  ASSERT_EQ(u->c_sendq.q_length, 8000);
  EXPECT_EQ(send_data(u, big.data(), 300), -1);
  EXPECT_EQ(u->c_sendq.q_length, 8000);
  EXPECT_FALSE(u->c_flags & FLAGS_DEAD);
  EXPECT_STREQ(send_dead_reason(u), "Dead client");
  EXPECT_EQ(send_data(u, big.data(), 192), 192);
}

// A link over its limit is marked dead, where a user just misses the line. Each PING here is 218
// bytes: eighteen make 3924 and a nineteenth would pass 4096, well within the 100 tries.
TEST_F(SendTest, ServerOverSendQIsClosed) {
  Client *s = link("hub.test");
  Client *other = link("hub2.test");
  s->c_maxsendq = 4096;
  fill_socket(s);
  for (int i = 0; i < 100 && !(s->c_flags & FLAGS_DEAD); i++)
    send_to_servers(other, ":irc.test PING :%0200d", i);
  ASSERT_TRUE(s->c_flags & FLAGS_DEAD);
  EXPECT_STREQ(send_dead_reason(s), "Max SendQ Exceeded");
  EXPECT_LE(s->c_sendq.q_length, 4096);
  // Nothing is appended after the gap.
  int len = s->c_sendq.q_length;
  EXPECT_EQ(send_to_client(s, "PING :late"), -1);
  EXPECT_EQ(s->c_sendq.q_length, len);
}

TEST_F(SendTest, QueuesWhenTheSocketWouldBlock) {
  Client *s = link("hub.test");
  int speer = peer_of(s);
  // A server with an empty queue is written to at once.
  EXPECT_EQ(send_to_client(s, "PING :a"), 9);
  EXPECT_EQ(s->c_sendq.q_length, 0);
  EXPECT_EQ(drain(speer), "PING :a\r\n");
  EXPECT_EQ(fdlist_get_events(Fdlist_main, s->c_connptr->fdlistinfo.index), FDEV_READ);
  // Blocked: the line is queued whole and write interest is asked for.
  fill_socket(s);
  EXPECT_EQ(send_to_client(s, "PING :b"), 9);
  EXPECT_EQ(s->c_sendq.q_length, 9);
  EXPECT_EQ(fdlist_get_events(Fdlist_main, s->c_connptr->fdlistinfo.index),
            FDEV_READ | FDEV_WRITE);
  // With a queue, later lines go behind it even when the socket has room.
  drain(speer);
  EXPECT_EQ(send_to_client(s, "PING :c"), 9);
  EXPECT_EQ(queued(s), "PING :b\r\nPING :c\r\n");

  // A user in a priority list is moved back to the main list at once.
  Client *u = local("idle", STAT_USER, nullptr, &Fdlist_prio[1]);
  ASSERT_EQ(Fdlist_prio[1].fl_count, 1);
  send_to_client(u, "PING :d");
  EXPECT_EQ(Fdlist_prio[1].fl_count, 0);
  EXPECT_EQ(u->c_connptr->fdlistinfo.fdlist, Fdlist_main);
  EXPECT_EQ(fdlist_get_events(Fdlist_main, u->c_connptr->fdlistinfo.index),
            FDEV_READ | FDEV_WRITE);
  // The index belongs to the list the client is in, so after the move the entry at the new index
  // must hold the client's own descriptor.
  EXPECT_EQ(Fdlist_main->fl_items[u->c_connptr->fdlistinfo.index].fd,
            u->c_connptr->fdlistinfo.fd);
  EXPECT_EQ(u->c_sentmsgs, 1);
  EXPECT_EQ(queued(u), "PING :d\r\n");
}

// User lines wait until the queue stands 4096 bytes over the mark, and the ninth line forces a
// write. How much the socket takes is left open, so the test checks that written and queued bytes
// still add up to 4500.
TEST_F(SendTest, ForcedWriteKeepsBigUserQueuesMoving) {
  Client *u = user("alice");
  int upeer = peer_of(u);
  Globalinfo->bytes_out_users = 0;
  std::string line(500, 'z');
  for (int i = 0; i < 8; i++) send_data(u, line.data(), 500);
  // 4000 bytes: under the mark + 4096, all still queued.
  EXPECT_EQ(u->c_sendq.q_length, 4000);
  EXPECT_EQ(drain(upeer), "");
  send_data(u, line.data(), 500);
  // Reaching 4096 over the mark writes the first run of the queue.
  EXPECT_LT(u->c_sendq.q_length, 4500);
  std::string got = drain(upeer);
  EXPECT_EQ(static_cast<int>(got.size()) + u->c_sendq.q_length, 4500);
  // This counter follows what reached the socket, while the client's totals below cover all nine
  // lines, written or still queued: 4500 bytes are kept as 4 times 1024 and a rest of 404.
  EXPECT_EQ(Globalinfo->bytes_out_users, static_cast<int32_t>(got.size()));
  EXPECT_EQ(u->c_sendtries, 0);
  EXPECT_EQ(u->c_sentmsgs, 9);
  EXPECT_EQ(u->c_sentkbytes, 4);
  EXPECT_EQ(u->c_sentbytes, 4500 - 4096);
}

// Notices go to local operators, so the link of farop stays silent. The nick is padded to nine
// characters before a space, which is why seven spaces follow bob and one follows annabella.
TEST_F(SendTest, OperatorAndFlagNotices) {
  Client *bob = user("bob");
  Client *ann = user("annabella");
  Client *plain = user("plain");
  Client *s = link("hub.test");
  int speer = peer_of(s);
  Client *far = remote("farop", s);
  for (Client *o : {bob, ann, far}) oper(o);
  send_to_opers("Link with %s closed", "x");
  EXPECT_EQ(queued(bob), ":irc.test NOTICE bob       :*** Notice -- Link with x closed\r\n");
  EXPECT_EQ(queued(ann), ":irc.test NOTICE annabella :*** Notice -- Link with x closed\r\n");
  EXPECT_EQ(queued(plain), "");
  EXPECT_EQ(drain(speer), "");

  // The header follows a change of the server's name.
  support_strncpy(meptr->c_name, "irc2.test", sizeof meptr->c_name);
  // One shared bit is enough: a mask of 0x6 matches annabella's 0x4. The excluded client is
  // skipped even when its flags match, but a source that is not excluded gets its own line.
  bob->c_userflags = 0x2;
  ann->c_userflags = 0x4;
  plain->c_userflags = 0x6;
  send_to_flag(0x2, plain, "Nick change: %s", "a");
  EXPECT_EQ(queued(bob), ":irc2.test NOTICE bob       :*** Notice -- Nick change: a\r\n");
  EXPECT_EQ(queued(ann) + queued(plain), "");

  send_wallops_to_flag(0x6, bob, plain, "hey %d", 1);
  send_wallops_to_flag(0x4, nullptr, s, "split");
  EXPECT_EQ(queued(bob), "");
  EXPECT_EQ(queued(ann), ":plain!u@h.example WALLOPS :hey 1\r\n:hub.test WALLOPS :split\r\n");
  EXPECT_EQ(queued(plain), ":plain!u@h.example WALLOPS :hey 1\r\n:hub.test WALLOPS :split\r\n");
}

// Source and target are behind the same link, so delivering the line would send it back where it
// came from. It is refused with -1 and reported to local operators; a user source is also told
// with a 503, a server source is not.
TEST_F(SendTest, FakeDirectionIsRefusedAndReported) {
  Client *op = oper("op");
  Client *s = link("hub.test");
  int speer = peer_of(s);
  Client *r1 = remote("r1", s);
  Client *r2 = remote("r2", s);
  Client *rs = remote_server("leaf.test", s);

  EXPECT_EQ(send_prefix_to_client(r1, r2, "PRIVMSG r2 :x"), -1);
  EXPECT_EQ(send_prefix_to_client(rs, r2, "NOTICE r2 :x"), -1);
  // Only the 503 for the user source goes to the link.
  EXPECT_EQ(drain(speer), ":irc.test 503 r1 :Message could not be delivered to r2\r\n");
  EXPECT_EQ(queued(op),
            ":irc.test NOTICE op        :*** Notice -- Send message failed to ghosted "
            "r2[hub.test] from r1[hub.test]\r\n"
            ":irc.test NOTICE op        :*** Notice -- Send message to r2[hub.test] from "
            "leaf.test would have caused Fake Direction\r\n");
  // Null arguments.
  EXPECT_EQ(send_prefix_to_client(op, nullptr, "x"), -1);
  EXPECT_EQ(send_prefix_to_client(op, op, nullptr), -1);
}

TEST_F(SendTest, ServerFanOutsByCapability) {
  Client *a = link("a.hub");
  int p1 = peer_of(a);
  Client *b = link("b.leaf");
  int p2 = peer_of(b);
  Client *c = link("c.hub");
  int p3 = peer_of(c);
  a->c_capab = 0x40 | 0x100;
  b->c_capab = 0x40;
  c->c_capab = 0x4;
  send_to_servers(b, ":irc.test PING :x");
  EXPECT_EQ(drain(p1), ":irc.test PING :x\r\n");
  EXPECT_EQ(drain(p2), "");
  EXPECT_EQ(drain(p3), ":irc.test PING :x\r\n");
  EXPECT_EQ(send_to_capab_servers(0x40, nullptr, nullptr, "KLINE %d", 1), 2);
  // Any one of the wanted bits will do. a has 0x40 but is excluded, b fails the *.hub mask, and c
  // passes with 0x4, so one link is counted.
  EXPECT_EQ(send_to_capab_servers(0x40 | 0x4, a, "*.hub", "KLINE %d", 2), 1);
  // Here the bit must be absent: b lacks 0x100 and is the one link whose name matches *.leaf.
  EXPECT_EQ(send_to_notcapab_servers(0x100, nullptr, "*.leaf", "OLD %d", 3), 1);
  EXPECT_EQ(drain(p1), "KLINE 1\r\n");
  EXPECT_EQ(drain(p2), "KLINE 1\r\nOLD 3\r\n");
  EXPECT_EQ(drain(p3), "KLINE 2\r\n");
}

// A link with CHW gets one line addressed to @#c for both operators behind it. One without it gets
// a line for each operator, so r3 and r4 make two and r5, who has no status, adds none.
TEST_F(SendTest, WallToOpsHonoursChw) {
  Client *a = user("alice");
  Client *b = user("bob");
  Client *v = user("vic");
  Client *s1 = link("new.hub");
  int chw = peer_of(s1);
  Client *s2 = link("old.hub");
  int old = peer_of(s2);
  s1->c_capab = CAPAB_CHW;
  Channel *ch = create_channel("#c");
  join(ch, a, CHFL_OP);
  join(ch, b, CHFL_OP);
  join(ch, v, CHFL_VOICE);
  join(ch, remote("r1", s1), CHFL_OP);
  join(ch, remote("r2", s1), CHFL_OP);
  join(ch, remote("r3", s2), CHFL_OP);
  join(ch, remote("r4", s2), CHFL_OP);
  join(ch, remote("r5", s2), 0);
  // The text ends at the first line break, so QUIT cannot go out as a line of its own.
  send_to_channel_butone_wall(a, CHFL_OP, ch, a, "NOTICE", "@#c", "ops only\r\nQUIT");
  EXPECT_EQ(queued(a) + queued(v), "");
  EXPECT_EQ(queued(b), ":alice!u@h.example NOTICE @#c :ops only\r\n");
  EXPECT_EQ(drain(chw), ":alice NOTICE @#c :ops only\r\n");
  std::string o = drain(old);
  EXPECT_EQ(count(o, "\r\n"), 2) << o;
  EXPECT_EQ(count(o, ":alice NOTICE r3 :[WALLCHOP to @#c] ops only\r\n"), 1);
  EXPECT_EQ(count(o, ":alice NOTICE r4 :[WALLCHOP to @#c] ops only\r\n"), 1);

  // A long text is cut so that the user form is 509 characters.
  std::string text(600, 'w');
  send_to_channel_butone_wall(a, CHFL_OP, ch, a, "NOTICE", "@#c", text.c_str());
  std::string ub = queued(b);
  EXPECT_EQ(ub.size(), 511u);
  EXPECT_EQ(ub.substr(509), "\r\n");
  std::string sb = drain(chw);
  // In the user form 31 characters come before the text, which leaves 478 of the 600. The link has
  // a shorter prefix but gets the same 478, so both sides see equal text.
  EXPECT_EQ(sb, ":alice NOTICE @#c :" + text.substr(0, 509 - 31) + "\r\n");
}

// The first word of args names the target and is replaced by the nick as registered, so BOB
// becomes bob. The number is padded to three digits, and extra spaces after the target are
// dropped. A discarded numeric returns 2 just like a delivered one, so only the output tells them
// apart.
TEST_F(SendTest, RelayedNumerics) {
  Client *s1 = link("hub1.test");
  int s1peer = peer_of(s1);
  Client *s2 = link("hub2.test");
  int s2peer = peer_of(s2);
  Client *bob = user("bob");
  remote("far", s2);
  Client *near = remote("near", s1);
  struct Case {
    Client *src;
    int n;
    const char *args;
    std::string to_bob, to_s2;
  } cases[] = {
      {s1, 1, "bob :Welcome home", ":hub1.test 001 bob :Welcome home\r\n", ""},
      {s1, 5, "BOB A=1 B :are supported", ":hub1.test 005 bob A=1 B :are supported\r\n", ""},
      {s1, 401, "far nick :No such nick", "", ":hub1.test 401 far nick :No such nick\r\n"},
      {near, 311, "bob  x y", ":near!r@remote.example 311 bob x y\r\n", ""},
      {near, 42, "far :hi", "", ":near 042 far :hi\r\n"},
      // Dropped: no text, empty text, trailing target, channel, unknown name.
      {s1, 1, "bob", "", ""},
      {s1, 1, "bob   ", "", ""},
      {s1, 1, "bob :", "", ""},
      {s1, 1, ":bob x", "", ""},
      {s1, 1, "#chan :x", "", ""},
      {s1, 1, "nosuch :x", "", ""},
      {s1, 1, "", "", ""},
  };
  for (const Case &k : cases) {
    // do_numeric is handed a writable buffer, so each case passes its own copy of the literal.
    std::string args = k.args;
    EXPECT_EQ(do_numeric(s1, k.src, k.n, k.src->c_name, args.data()), 2) << k.args;
    EXPECT_EQ(queued(bob), k.to_bob) << k.args;
    EXPECT_EQ(drain(s2peer), k.to_s2) << k.args;
  }
  EXPECT_EQ(drain(s1peer), "");
}

// Flag 0 shows user and host; flag 1 shows the address, with the ident in front once one is set.
// An empty hostname falls back to c_server, and with that and the username empty too the text is
// UNKNOWN. A server shows its address in both forms.
TEST_F(SendTest, ClientNameForms) {
  Client *u = user("nick");
  support_strncpy(u->c_ipstr, "10.1.2.3", sizeof u->c_ipstr);
  Client *s = link("hub.test");
  Client *r = remote("far", s);
  char buf[CLIENTNAME_SIZE];
  EXPECT_STREQ(ircd_clientname(u, 0, buf), "nick[u@h.example]");
  EXPECT_STREQ(ircd_clientname(u, 1, buf), "nick[10.1.2.3]");
  support_strncpy(u->c_ident, "ident", sizeof u->c_ident);
  EXPECT_STREQ(ircd_clientname(u, 1, buf), "nick[ident@10.1.2.3]");
  u->c_hostname[0] = '\0';
  support_strncpy(u->c_server, "irc.test", sizeof u->c_server);
  EXPECT_STREQ(ircd_clientname(u, 0, buf), "nick[u@irc.test]");
  u->c_server[0] = '\0';
  u->c_username[0] = '\0';
  EXPECT_STREQ(ircd_clientname(u, 0, buf), "nick[UNKNOWN]");
  support_strncpy(s->c_username, "u", sizeof s->c_username);
  EXPECT_STREQ(ircd_clientname(s, 0, buf), "hub.test[u@127.0.0.1]");
  EXPECT_STREQ(ircd_clientname(s, 1, buf), "hub.test[127.0.0.1]");
  EXPECT_STREQ(ircd_clientname(r, 1, buf), "far");
  // The longest form fits the buffer.
  std::string n(64, 'n'), h(64, 'h'), i(31, 'i');
  support_strncpy(u->c_name, n.c_str(), sizeof u->c_name);
  support_strncpy(u->c_ident, i.c_str(), sizeof u->c_ident);
  support_strncpy(u->c_ipstr, "255.255.255.255", sizeof u->c_ipstr);
  support_strncpy(u->c_hostname, h.c_str(), sizeof u->c_hostname);
  support_strncpy(u->c_username, "uuuuuuuuuu", sizeof u->c_username);
  // The host form is the longer one: 64 + 1 + 10 + 1 + 64 + 1 = 141 characters, so buf needs at
  // least 142 bytes with the NUL. The address form comes to 113.
  EXPECT_EQ(std::string(ircd_clientname(u, 0, buf)), n + "[uuuuuuuuuu@" + h + "]");
  EXPECT_EQ(std::string(ircd_clientname(u, 1, buf)), n + "[" + i + "@255.255.255.255]");
}

// debug_locals writes to locals.dbg in the working directory, so the test moves into a directory
// of its own and goes back before removing it.
TEST_F(SendTest, DebugLocalsAppendsOneLinePerLocal) {
  char dir[] = "/tmp/kelvox-send-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  Client *a = user("alice");
  link("hub.test");
  debug_locals();
  debug_locals();
  FILE *f = fopen("locals.dbg", "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  std::vector<std::string> lines;
  while (fgets(line, sizeof line, f)) lines.push_back(line);
  fclose(f);
  char want[128];
  snprintf(want, sizeof want, "%lx: alice\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)));
  EXPECT_EQ(lines.size(), 4u);
  // Two calls with two clients each give four lines. alice was made first but comes second in each
  // dump, at indexes 1 and 3.
  EXPECT_EQ(count(lines[1] + lines[3], want), 2);
  unlink("locals.dbg");
  EXPECT_EQ(chdir(cwd), 0);
  rmdir(dir);
}

} // namespace
