// Per-address tracking and throttling with a controlled clock: accept and
// registration windows, throttle notices, the clones list, expiry and the
// reload hand-off of the tables.
#include "world/world.h"

#include <arpa/inet.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "iphash.h"
#include "conf/classes.h"
#include "list.h"
#include "log.h"

namespace {

using namespace fixture;

class Iphash : public fixture::World {
protected:
  Client *oper = nullptr;
  void SetUp() override {
    World::SetUp();
    ASSERT_EQ(iphash_init(), 0);
    oper = World::oper(user("op"));
    oper->c_userflags = UFLAG_THROTTLES;
  }
  void TearDown() override {
    everyone_leaves();
    // Let every window run out and sweep, so the next test starts empty.
    Now += 100000;
    for (int i = 0; i < 6; i++) iphash_cleanup();
    int nets = -1;
    iphash_count_memory(&nets, nullptr, nullptr);
    EXPECT_EQ(nets, 0);
    World::TearDown();
  }
  // A registered user counted from address text.
  Client *counted(const char *name, const char *addr) {
    Client *c = user(name);
    c->c_ipaddr = ip(addr);
    EXPECT_EQ(iphash_handle_client(c, nullptr), 0);
    return c;
  }
  // The texts of the server notices the operator got since the last call.
  std::string notices() {
    std::string out;
    for (const std::string &l : sent(oper)) {
      size_t at = l.find(" :*** Notice -- ");
      out += (at == std::string::npos ? l : l.substr(at + 16)) + "\n";
    }
    return out;
  }
};

TEST_F(Iphash, AcceptWindowThrottlesANetwork) {
  ASSERT_EQ(vars_int(V_IPADDR_ACCEPT_RATE_NUM), 20);
  ASSERT_EQ(vars_int(V_IPADDR_ACCEPT_RATE_TIME), 10);
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(iphash_handle_accept(ip(i % 2 ? "10.1.2.3" : "10.1.2.200")), 0) << i;
  EXPECT_EQ(notices(), "");
  EXPECT_EQ(iphash_handle_accept(ip("10.1.2.9")), 1);
  EXPECT_EQ(notices(), "Throttling accepts from 10.1.2.0: (21 > 20) within 10s\n");
  EXPECT_EQ(iphash_handle_accept(ip("10.1.2.3")), 1);
  EXPECT_EQ(notices(), ""); // only the first refusal is announced
  EXPECT_EQ(iphash_handle_accept(ip("10.1.3.1")), 0); // another network
  IpNet *net = ipnet_find(ip("10.1.2.77"));
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(Iphash_throttled, net);
  EXPECT_EQ(net->in_flags, IPNET_ACCEPTS_THROTTLED);

  // A new window that still sees too much keeps the throttle ...
  Now += 11;
  EXPECT_EQ(iphash_handle_accept(ip("10.1.2.3")), 1);
  EXPECT_EQ(net->in_acceptrate, 2); // 22 accepts over 11 seconds
  EXPECT_EQ(net->in_accepts, 1);
  // ... one that stayed within the limit lifts it.
  Now += 11;
  EXPECT_EQ(iphash_handle_accept(ip("10.1.2.3")), 0);
  EXPECT_EQ(notices(), "Unthrottling accepts from 10.1.2.0\n");
  EXPECT_EQ(Iphash_throttled, nullptr);
  EXPECT_EQ(net->in_acceptrate, 0);
}

TEST_F(Iphash, CleanupLiftsAThrottleAfterTwoQuietWindows) {
  for (int i = 0; i < 21; i++) iphash_handle_accept(ip("10.7.7.7"));
  IpNet *net = ipnet_find(ip("10.7.7.7"));
  ASSERT_TRUE(net && net->in_flags);
  notices();
  Now += 20; // exactly two windows: not yet
  iphash_cleanup();
  EXPECT_EQ(net->in_flags, IPNET_ACCEPTS_THROTTLED);
  Now += 1;
  iphash_cleanup();
  EXPECT_EQ(net->in_flags, 0u);
  EXPECT_EQ(Iphash_throttled, nullptr);
  EXPECT_EQ(notices(), "Unthrottling accepts from 10.7.7.0\n");
  // The idle network goes at the once-a-minute sweep.
  for (int i = 0; i < 6; i++) iphash_cleanup();
  EXPECT_EQ(ipnet_find(ip("10.7.7.7")), nullptr);
}

TEST_F(Iphash, AcceptLimitSwitchedOff) {
  for (const char *var : {"IPADDR_ACCEPT_RATE_NUM", "IPADDR_ACCEPT_RATE_TIME"}) {
    int32_t was = vars_int_get_byname(var);
    ASSERT_EQ(vars_value_set_byname(nullptr, var, 0, nullptr), 0);
    for (int i = 0; i < 100; i++) ASSERT_EQ(iphash_handle_accept(ip("10.8.8.8")), 0) << var;
    EXPECT_EQ(ipnet_find(ip("10.8.8.8")), nullptr);
    ASSERT_EQ(vars_value_set_byname(nullptr, var, was, nullptr), 0);
  }
}

TEST_F(Iphash, UsersAreCountedPerAddressAndNetwork) {
  Client *a = counted("a", "10.2.0.1");
  Client *b = counted("b", "10.2.0.1");
  IpNet *net = ipnet_find(ip("10.2.0.9"));
  ASSERT_NE(net, nullptr);
  IpEntry *ie = ipentry_find(net, ip("10.2.0.1"));
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ipentry_find(nullptr, ip("10.2.0.1")), ie);
  EXPECT_EQ(ipentry_find(nullptr, ip("10.2.0.2")), nullptr);
  EXPECT_EQ(a->c_ipentry, ie);
  EXPECT_EQ(ie->ie_local, 2);
  EXPECT_EQ(ie->ie_lastlocal, Now);
  EXPECT_EQ(net->in_local, 2);
  EXPECT_EQ(Iphash_clones, nullptr); // 2 users are not clones yet
  Client *c = counted("c", "10.2.0.2");
  EXPECT_EQ(Iphash_clones, net);
  EXPECT_EQ(net->ipaddrs->ie_addr, ip("10.2.0.2")); // newest address first
  int nets, entries, buckets;
  iphash_count_memory(&nets, &entries, &buckets);
  EXPECT_EQ(nets, 1);
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(buckets, 1024);

  // A user whose address is not known is never counted.
  Client *r = user("r");
  r->c_ipaddr = 0xffffffff;
  EXPECT_EQ(iphash_handle_client(r, nullptr), 0);
  EXPECT_EQ(r->c_ipentry, nullptr);

  iphash_handle_exit(b);
  EXPECT_EQ(b->c_ipentry, nullptr);
  EXPECT_EQ(Iphash_clones, nullptr);
  EXPECT_EQ(ie->ie_local, 1);
  EXPECT_EQ(ie->ie_users, a);
  iphash_handle_exit(c);
  EXPECT_EQ(ipentry_find(net, ip("10.2.0.2")), nullptr);
  iphash_handle_exit(a);
  // No users, but its client window still runs: the network stays.
  EXPECT_EQ(ipnet_find(ip("10.2.0.1")), net);
  EXPECT_EQ(net->ipaddrs, nullptr);
  EXPECT_EQ(net->in_users, nullptr);
}

TEST_F(Iphash, RegistrationWindowCountsPerNetwork) {
  // The default client limit is 3 per 10 seconds; the window restarts once
  // it has passed.
  counted("a", "10.3.0.1");
  counted("b", "10.3.0.2");
  counted("c", "10.3.0.3");
  IpNet *net = ipnet_find(ip("10.3.0.1"));
  EXPECT_EQ(net->in_clients, 3);
  EXPECT_EQ(net->in_clienttime, 10);
  Now += 11;
  counted("d", "10.3.0.4");
  EXPECT_EQ(net->in_clients, 1);
  EXPECT_EQ(net->in_flags, 0u);
  EXPECT_EQ(notices(), "");
}

TEST_F(Iphash, ThrottledNetworksRefuseRegistrations) {
  // A connection about to register, as register_user hands it over; a
  // refused one is left in place with the reason it is to be removed with.
  auto refused = [&](const char *addr, ConnClass *cl = nullptr) {
    Client *c = local("");
    c->c_ipaddr = ip(addr);
    c->c_class = cl;
    const char *why = nullptr;
    EXPECT_EQ(iphash_handle_client(c, &why), 1) << addr;
    EXPECT_EQ(c->c_ipentry, nullptr);
    c->c_class = nullptr;
    return std::string(why ? why : "");
  };
  for (int i = 0; i < 3; i++) counted("u", "10.9.0.1");
  EXPECT_NE(refused("10.9.0.2").find("Clients from your network are throttled"),
            std::string::npos);
  EXPECT_EQ(notices(), "Throttling client connections from 10.9.0.0: (4 > 3) within 10s\n");
  refused("10.9.0.3"); // silently while throttled
  EXPECT_EQ(notices(), "");
  IpNet *net = ipnet_find(ip("10.9.0.1"));
  EXPECT_EQ(net->in_flags, IPNET_CLIENTS_THROTTLED);
  EXPECT_EQ(net->in_local, 3);
  // A window that saw too many attempts keeps the throttle; one within the
  // limit lifts it.
  Now += 11;
  refused("10.9.0.4");
  Now += 11;
  counted("v", "10.9.0.4");
  EXPECT_EQ(net->in_flags, 0u);
  EXPECT_EQ(notices(), "Unthrottling clients from 10.9.0.0\n");

  // A class may set its own limit: here one registration per minute.
  ConnClass strict{};
  strict.cl_ipaddr_rate_num = 1;
  strict.cl_ipaddr_rate_time = 60;
  Client *a = user("a");
  a->c_ipaddr = ip("10.10.0.1");
  a->c_class = &strict;
  EXPECT_EQ(iphash_handle_client(a, nullptr), 0);
  a->c_class = nullptr;
  refused("10.10.0.2", &strict);
  EXPECT_EQ(notices(), "Throttling client connections from 10.10.0.0: (2 > 1) within 60s\n");

  // An accept throttle refuses registrations from that network too.
  for (int i = 0; i < 21; i++) iphash_handle_accept(ip("10.11.0.1"));
  notices();
  EXPECT_NE(refused("10.11.0.1").find("Accepts from your network are throttled"),
            std::string::npos);
}

TEST_F(Iphash, ThrottleStartsGoToTheClonesLog) {
  char tmpl[] = "/tmp/kelvox-clones-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  char olddir[4096];
  ASSERT_NE(getcwd(olddir, sizeof olddir), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  ASSERT_EQ(mkdir("logs", 0700), 0);
  ASSERT_EQ(vars_value_set_bynum(nullptr, V_CLONES_LOG, 1, nullptr), 0);
  for (int i = 0; i < 22; i++) iphash_handle_accept(ip("10.12.0.1"));
  for (int i = 0; i < 3; i++) counted("u", "10.13.0.1");
  Client *c = local("");
  c->c_ipaddr = ip("10.13.0.2");
  EXPECT_EQ(iphash_handle_client(c, nullptr), 1);
  logs_close();
  std::ifstream f("logs/clones.log");
  std::stringstream got;
  got << f.rdbuf();
  std::string when = support_ctime(static_cast<time_t>(Now));
  EXPECT_EQ(got.str(), when + " Throttling accepts from 10.12.0.0: (21 > 20) within 10s\n" + when +
                           " Throttling client connections from 10.13.0.0: (4 > 3) within 10s\n");
  ASSERT_EQ(chdir(olddir), 0);
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Iphash, TablesCrossAReload) {
  counted("a", "10.4.0.1");
  for (int i = 0; i < 21; i++) iphash_handle_accept(ip("10.5.0.1"));
  counted("b", "10.6.0.1");
  counted("c", "10.6.0.2");
  counted("d", "10.6.0.3");
  IpNet *n4 = ipnet_find(ip("10.4.0.1")), *n5 = ipnet_find(ip("10.5.0.1")),
        *n6 = ipnet_find(ip("10.6.0.1"));
  ASSERT_TRUE(n4 && n5 && n6);

  IphashReload st{};
  iphash_deinit_reload(&st);
  EXPECT_EQ(st.size, 1024);
  EXPECT_EQ(st.list1, n6); // clones
  EXPECT_EQ(st.list2, n5); // throttled
  EXPECT_EQ(ipnet_find(ip("10.4.0.1")), nullptr);
  iphash_init_reload(&st);
  EXPECT_EQ(st.first, nullptr);
  EXPECT_EQ(ipnet_find(ip("10.4.0.1")), n4);
  EXPECT_EQ(Iphash_clones, n6);
  EXPECT_EQ(Iphash_throttled, n5);

  // Rows of another size (here 4 buckets) are filed again into ours.
  iphash_deinit_reload(&st);
  auto **rows = reinterpret_cast<IpNet ***>(st.first);
  for (int r = 0; r < IPHASH_ROWS; r++) {
    auto **small = static_cast<IpNet **>(support_malloc(sizeof(IpNet *) * 4));
    for (int col = 0; col < IPHASH_COLUMNS; col++) {
      IpNet *next;
      for (IpNet *n = rows[r][col]; n; n = next) {
        next = n->in_hnext;
        ilist_add<IpNet, &IpNet::in_hprev, &IpNet::in_hnext>(&small[(n->in_net >> 8) % 4], n);
      }
    }
    support_free(rows[r]);
    rows[r] = small;
  }
  st.size = 4;
  iphash_init_reload(&st);
  EXPECT_EQ(ipnet_find(ip("10.4.0.1")), n4);
  EXPECT_EQ(ipnet_find(ip("10.5.0.1")), n5);
  EXPECT_EQ(ipnet_find(ip("10.6.0.3")), n6);
  EXPECT_EQ(ipnet_find(ip("10.7.0.1")), nullptr);
  // The records work on as before.
  EXPECT_EQ(iphash_handle_accept(ip("10.5.0.1")), 1);
}

} // namespace
