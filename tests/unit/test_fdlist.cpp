/*
 * Checks the tables that tie descriptors to connections and to epoll: first the bare list calls on
 * plain numbers, then open, close and move on real descriptors, and last the delivery of events. A
 * connection is reached by descriptor number through Fds and keeps its own index into a Fdlist, so
 * both must stay right when an entry moves or a number is reused. The fixture builds the global
 * tables and clears them again; a test that installs further global lists has to clear those
 * itself. The closing test polls nothing and only asks which list an idle time selects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fdlist.h"
#include "ircd/internal.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"

namespace {

class FdlistTest : public ::testing::Test {
protected:
  Fdlist list{};
  void SetUp() override {
    Fds = static_cast<Connection **>(support_malloc(sizeof(Connection *) * 1024));
    Fds_size = 1024;
    Sentalong = static_cast<uint32_t *>(support_malloc(sizeof(uint32_t) * 1024));
    Sentalong_size = 1024;
    Sentalong_end = Sentalong + 1024;
    // Any value but 0 will do: the growth test expects the marker to be 0 afterwards, which shows
    // only if it started as something else.
    Sentalong_marker = 7;
    Fdlist_main = &list;
  }
  void TearDown() override {
    // The sets go while Fdlist_main still names the list. The globals are cleared last, so that
    // the next test finds no pointer to freed tables or to this object.
    fdlist_sets_release();
    support_free(list.fl_items);
    support_free(Fds);
    support_free(Sentalong);
    Fds = nullptr;
    Sentalong = nullptr;
    Fds_size = Sentalong_size = 0;
    Fdlist_main = nullptr;
  }
};

TEST_F(FdlistTest, RemovalSwapsTheLastEntryIn) {
  EXPECT_EQ(fdlist_add_fd(&list, 5, FDEV_READ), 0);
  int moved = 0;
  EXPECT_EQ(fdlist_del_fd(&list, 0, &moved), 0);
  EXPECT_EQ(moved, -1); // the only entry: nothing moves

  for (int fd : {10, 11, 12}) fdlist_add_fd(&list, fd, FDEV_READ);
  // Removal returns the number of entries left, here 2 of 3.
  EXPECT_EQ(fdlist_del_fd(&list, 2, &moved), 2);
  EXPECT_EQ(moved, -1); // the last entry: nothing moves
  fdlist_add_fd(&list, 12, FDEV_READ | FDEV_WRITE);
  EXPECT_EQ(fdlist_get_events(&list, 2), 3);
  // Slot 0 is filled from slot 2. What comes back in `moved` is the descriptor number, 12, not its
  // old index, so a caller can look up the connection whose index has changed.
  EXPECT_EQ(fdlist_del_fd(&list, 0, &moved), 2);
  EXPECT_EQ(moved, 12);
  EXPECT_EQ(list.fl_items[0].fd, 12);
}

// The error results are -EINVAL. An empty event mask is refused both on adding and on setting, and
// the count of 1 at the end shows that no refused call added or removed an entry.
TEST_F(FdlistTest, BadArgumentsChangeNothing) {
  EXPECT_EQ(fdlist_add_fd(&list, 3, 0), -22);
  EXPECT_EQ(fdlist_add_fd(&list, -1, FDEV_READ), -22);
  EXPECT_EQ(fdlist_add_fd(nullptr, 3, FDEV_READ), -22);
  fdlist_add_fd(&list, 3, FDEV_READ);
  EXPECT_EQ(fdlist_set_events(&list, 0, 0), -22);
  EXPECT_EQ(fdlist_get_events(&list, 1), -22);
  EXPECT_EQ(fdlist_del_fd(&list, 5, nullptr), -22);
  EXPECT_EQ(list.fl_count, 1);
  EXPECT_EQ(fdlist_add_event(&list, 0, FDEV_WRITE), 3);
  EXPECT_EQ(fdlist_del_event(&list, 0, FDEV_READ), FDEV_WRITE);
}

// The three connections hold slots 0, 1 and 2. Closing the first moves the third into slot 0, and
// its stored index must follow from 2 to 0, or its own close would go to a slot that is no longer
// its own. Closing the other two then has to empty the list.
TEST_F(FdlistTest, CloseFixesTheMovedConnectionsIndex) {
  Connection c[3]{};
  int fds[3];
  for (int i = 0; i < 3; i++) {
    fds[i] = open("/dev/null", O_RDONLY);
    ASSERT_EQ(ircd_open_fd(fds[i], FDEV_READ, &c[i], nullptr), i);
  }
  EXPECT_EQ(ircd_close_fd(&c[0]), 0);
  EXPECT_EQ(Fds[fds[0]], nullptr);
  EXPECT_EQ(c[2].fdlistinfo.index, 0);
  EXPECT_EQ(list.fl_items[0].fd, fds[2]);
  ircd_close_fd(&c[1]);
  ircd_close_fd(&c[2]);
  EXPECT_EQ(list.fl_count, 0);
  EXPECT_EQ(ircd_close_fd(nullptr), -22);
}

// With no events asked for, the connection gets index -1 instead of a slot, yet Fds still leads to
// it. Close must cope with that index and clear the Fds entry all the same.
TEST_F(FdlistTest, UnlistedDescriptorIsKnownButNotPolled) {
  Connection c{};
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(ircd_open_fd(fd, 0, &c, nullptr), 0);
  EXPECT_EQ(c.fdlistinfo.index, -1);
  EXPECT_EQ(Fds[fd], &c);
  EXPECT_EQ(list.fl_count, 0);
  EXPECT_EQ(ircd_close_fd(&c), 0);
  EXPECT_EQ(Fds[fd], nullptr);
}

TEST_F(FdlistTest, HighDescriptorGrowsBothTables) {
  Connection c{};
  int fd = open("/dev/null", O_RDONLY);
  // dup2 picks a number past the 1024 entries of the fixture's tables; it fails if the process may
  // not open descriptors that high.
  ASSERT_GE(dup2(fd, 1500), 0);
  close(fd);
  EXPECT_EQ(ircd_open_fd(1500, FDEV_READ, &c, nullptr), 0);
  // The new size is the descriptor plus 1024: 1500 + 1024 = 2524. Sentalong_end must be set again
  // from the new block, since it points at the end of the table.
  EXPECT_EQ(Fds_size, 2524);
  EXPECT_EQ(Sentalong_size, 2524);
  EXPECT_EQ(Sentalong_end, Sentalong + 2524);
  EXPECT_EQ(Sentalong_marker, 0u);
  EXPECT_EQ(Fds[1500], &c);
  ircd_close_fd(&c);
}

// Readiness taken from the set in one batch and handled afterwards: by
// then one descriptor was closed and its number given to a new connection,
// another moved to a priority list. Their old events reach nobody; each
// connection gets its own events from its own list.
TEST_F(FdlistTest, StaleEventsOfABatchReachNoConnection) {
  Fdlist prio[1]{};
  Fdlist_prio = prio;
  Fdlist_num = 1;
  Connection a{}, b{}, m{}, n{};
  int pa[2], pb[2], pm[2], pn[2];
  for (int *p : {pa, pb, pm}) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  ASSERT_GE(ircd_open_fd(pa[0], FDEV_READ, &a, nullptr), 0);
  ASSERT_GE(ircd_open_fd(pb[0], FDEV_READ, &b, nullptr), 0);
  ASSERT_GE(ircd_open_fd(pm[0], FDEV_READ, &m, nullptr), 0);
  // Only the first end of a pair is registered; a byte written to the second makes it readable.
  // These bytes are never read, so a later wait can report the same descriptor again.
  for (int *p : {pa, pb, pm}) ASSERT_EQ(write(p[1], "x", 1), 1);
  ASSERT_TRUE(fdlist_has_set(&list));
  epoll_event ev[8];
  ASSERT_EQ(fdlist_wait(&list, ev, 8, 1000), 3);

  // The system hands out the lowest free number, so the new pair gets the one just closed. Without
  // that the case is not tested, hence the assertion on pn[0].
  int reused = pb[0];
  ASSERT_EQ(ircd_close_fd(&b), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pn), 0);
  ASSERT_EQ(pn[0], reused);
  ASSERT_GE(ircd_open_fd(pn[0], FDEV_READ, &n, nullptr), 0);
  ASSERT_EQ(write(pn[1], "y", 1), 1);
  ASSERT_GE(ircd_move_fd(&m, &prio[0], 0), 0);

  std::vector<Connection *> got;
  for (int i = 0; i < 3; i++) {
    short rev = 0;
    if (Connection *c = fdlist_event(&list, &ev[i], &rev)) {
      got.push_back(c);
      EXPECT_EQ(rev, POLLIN);
    }
  }
  // Of the three old events only the one for `a` counts. The event for `b` carries a number that
  // now belongs to `n`, so a lookup by number alone would wrongly give it to `n`.
  EXPECT_EQ(got, std::vector<Connection *>{&a});

  auto ready = [&](Fdlist *fl) {
    std::vector<Connection *> r;
    int count = fdlist_wait(fl, ev, 8, 1000);
    for (int i = 0; i < count; i++) {
      short rev = 0;
      if (Connection *c = fdlist_event(fl, &ev[i], &rev)) r.push_back(c);
    }
    // epoll promises no order among ready descriptors, so results and expectations are both sorted
    // by address.
    std::sort(r.begin(), r.end());
    return r;
  };
  std::vector<Connection *> main_ready{&a, &n};
  std::sort(main_ready.begin(), main_ready.end());
  EXPECT_EQ(ready(&list), main_ready);
  ASSERT_TRUE(fdlist_has_set(&prio[0]));
  EXPECT_EQ(ready(&prio[0]), std::vector<Connection *>{&m});

  // `b` is left out because it was closed above. The far ends were never registered and are closed
  // directly.
  for (Connection *c : {&a, &m, &n}) ircd_close_fd(c);
  for (int fd : {pa[1], pb[1], pm[1], pn[1]}) close(fd);
  // TearDown frees the entries of the main list only, and `prio` lives on this test's stack, so
  // the global pointer to it must not outlast the test.
  support_free(prio[0].fl_items);
  Fdlist_prio = nullptr;
  Fdlist_num = 0;
}

// What a takeover does: the sets are given up and made again from the
// lists, write interest included.
TEST_F(FdlistTest, SetsAreMadeAgainFromTheLists) {
  Connection r{}, w{};
  int pr[2], pw[2];
  for (int *p : {pr, pw}) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  ASSERT_GE(ircd_open_fd(pr[0], FDEV_READ, &r, nullptr), 0);
  ASSERT_GE(ircd_open_fd(pw[0], FDEV_READ | FDEV_WRITE, &w, nullptr), 0);
  fdlist_sets_release();
  EXPECT_EQ(fdlist_wait(&list, nullptr, 8, 0), -EOPNOTSUPP);
  EXPECT_EQ(fdlist_sets_rebuild(), 2);
  fdlist_sync(nullptr);
  ASSERT_EQ(write(pr[1], "x", 1), 1);
  epoll_event ev[8];
  int count = fdlist_wait(&list, ev, 8, 1000);
  std::vector<std::pair<Connection *, short>> got;
  for (int i = 0; i < count; i++) {
    short rev = 0;
    if (Connection *c = fdlist_event(&list, &ev[i], &rev)) got.emplace_back(c, rev);
  }
  std::sort(got.begin(), got.end());
  // `r` has a byte waiting. `w` has nothing to read but room to write, so its POLLOUT can only
  // come from write interest that was carried over from the list.
  std::vector<std::pair<Connection *, short>> want{{&r, POLLIN}, {&w, POLLOUT}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ircd_close_fd(&r);
  ircd_close_fd(&w);
  for (int fd : {pr[1], pw[1]}) close(fd);
}

// One idle step is 1200 seconds: 2399 / 1200 gives 1 and so prio[0], while 6000 / 1200 gives 5,
// which is cut to the 4 lists in use and so prio[3]. Now is fixed, so the idle times do not depend
// on the clock.
TEST(PollPlacement, IdleUsersMoveToSlowerLists) {
  vars_init();
  Fdlist main_list{}, prio[100]{};
  Fdlist_main = &main_list;
  Fdlist_prio = prio;
  Now = 1000000;
  Client u{};
  u.c_status = STAT_USER;
  struct Case {
    int lists;
    int idle;
    uint32_t umodes;
    Fdlist *want;
  } cases[] = {
      {4, 100, 0, &main_list},       // active
      {4, 1199, 0, &main_list},      // below one idle step
      {4, 2399, 0, &prio[0]},        // one step
      {4, 6000, 0, &prio[3]},        // five steps, capped at the last list
      {4, 36000, UMODE_o, &main_list}, // operators stay
      {0, 36000, 0, &main_list},     // no priority lists in use
  };
  for (const auto &k : cases) {
    vars_value_set_byname(nullptr, "PRIORITY_FDLISTS", k.lists, nullptr);
    u.c_lastmsg = static_cast<int32_t>(Now - k.idle);
    u.c_umodes = k.umodes;
    EXPECT_EQ(ircd_target_fdlist(&u), k.want) << "idle " << k.idle << " lists " << k.lists;
  }
  Fdlist_main = nullptr;
  Fdlist_prio = nullptr;
  vars_free();
}

} // namespace
