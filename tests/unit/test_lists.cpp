// The intrusive list family: front insertion, constant-time removal from
// any place, and the head cell a record on Clients/Opers/Servers keeps.
#include <gtest/gtest.h>

#include "conf/conf.h"
#include "struct.h"
#include "support.h"

namespace {

TEST(Lists, FrontInsertionAndRemovalAnywhere) {
  Client a{}, b{}, c{};
  Client *head = nullptr;
  add_client_to_lolist(&head, &a);
  EXPECT_EQ(head, &a);
  EXPECT_EQ(a.c_lprev, nullptr);
  EXPECT_EQ(a.c_lnext, nullptr);
  add_client_to_lolist(&head, &b);
  add_client_to_lolist(&head, &c); // c b a
  EXPECT_EQ(head, &c);
  EXPECT_EQ(b.c_lprev, &c);
  del_client_from_lolist(&head, &b); // from the middle
  EXPECT_EQ(c.c_lnext, &a);
  EXPECT_EQ(a.c_lprev, &c);
  del_client_from_lolist(&head, &c); // the first
  EXPECT_EQ(head, &a);
  EXPECT_EQ(a.c_lprev, nullptr);
  del_client_from_lolist(&head, &a); // the only one
  EXPECT_EQ(head, nullptr);
  // Other link pairs of the same record are untouched.
  EXPECT_EQ(a.c_lcnext, nullptr);
  EXPECT_EQ(a.c_osnext, nullptr);
}

TEST(Lists, OsListRecordsItsHeadCell) {
  Client *cell = nullptr, *opers = nullptr;
  Client u{}, v{};
  add_client_to_oslist(&cell, &u);
  add_client_to_oslist(&cell, &v);
  EXPECT_EQ(u.c_oslist, &cell);
  // Gaining operator status: out of the list it is on, into the other.
  del_client_from_oslist(u.c_oslist, &u);
  EXPECT_EQ(u.c_oslist, nullptr);
  EXPECT_EQ(cell, &v);
  EXPECT_EQ(v.c_osnext, nullptr);
  add_client_to_oslist(&opers, &u);
  EXPECT_EQ(u.c_oslist, &opers);
  del_client_from_oslist(u.c_oslist, &u);
  del_client_from_oslist(v.c_oslist, &v);
  EXPECT_EQ(opers, nullptr);
  EXPECT_EQ(cell, nullptr);
}

TEST(Lists, ListenerList) {
  Listener x{}, y{};
  Listener *head = nullptr;
  add_listener_to_llist(&head, &x);
  add_listener_to_llist(&head, &y);
  EXPECT_EQ(head, &y);
  EXPECT_EQ(y.l_next, &x);
  del_listener_from_llist(&head, &y);
  EXPECT_EQ(head, &x);
  EXPECT_EQ(x.l_prev, nullptr);
  del_listener_from_llist(&head, &x);
  EXPECT_EQ(head, nullptr);
}

} // namespace
