// The configuration dispatcher and the ADMIN, GLOBAL, OPERS, LINK and LISTEN
// sections: the records they fill and every complaint they draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "conf/conf.h"
#include "conf/read.h"
#include "conf/reader.h"
#include "dns_responder.h"
#include "fdlist.h"
#include "ircd.h"
#include "res.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"
#include "world/world.h"

namespace {

// n distinct ports nobody listens on right now (picked by the system while
// all are held, then released).
std::vector<int> free_ports(int n) {
  std::vector<int> fds, ports;
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the empty braces, which asks the kernel to pick an unused port;
    // getsockname() then reads back its choice.
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    fds.push_back(fd);
    // The kernel stores the port in network byte order. The tests print it into configuration text
    // and compare it with l_port, both of which need host order.
    ports.push_back(ntohs(sa.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

// Gives each test a fresh _ircd_conf and a read() that turns configuration text into the
// complaints printed for it. A test compares those as one exact string and then inspects the
// records left in _ircd_conf. Calling read() twice in one test plays the part of a rehash.
class ConfSections : public fixture::World {
protected:
  // The file read() writes. It varies with the temporary directory, so read() swaps it for %P
  // before a test sees the complaints.
  std::string path;
  void SetUp() override {
    World::SetUp();
    in_temp_dir();
    path = dir + "/ircd.conf";
    // A fatal failure here makes gtest skip the test body, but TearDown() still runs.
    ASSERT_EQ(ircdconf_init(&_ircd_conf), 0);
    // A set clock lets the tests compare l_created and lk_lookup_time with Now exactly.
    Now = 1000000;
  }
  void TearDown() override {
    // listener_clear() leaves entries on the list, as ListenersSurviveARehash relies on, so a
    // sweep has to follow it.
    listener_clear(&_ircd_conf.conf_listeners);
    listener_sweep(&_ircd_conf.conf_listeners);
    servlink_clear(&_ircd_conf.conf_links);
    oline_clear(&_ircd_conf.conf_opers);
    ircdconf_admin_clear(&_ircd_conf);
    ircdconf_nameservers_clear(&_ircd_conf);
    support_free(_ircd_conf.conf_servername);
    support_free(_ircd_conf.conf_info);
    access_clear(&_ircd_conf.conf_allow, 0);
    access_clear(&_ircd_conf.conf_deny, 0);
    // ircdconf_init() allocates these two cell tables, as ConfRecord checks. They are freed by
    // hand, after access_clear() has finished with the lists.
    support_free(_ircd_conf.conf_allow.acl_cells);
    support_free(_ircd_conf.conf_deny.acl_cells);
    World::TearDown();
  }
  // Reads text as the configuration; returns the complaints, %P for the path.
  std::string read(const std::string &text, int *result = nullptr) {
    // Mode "w" truncates, so each call replaces the previous text. Nothing in _ircd_conf is
    // cleared here: a second read works on the records of the first unless the test clears them
    // itself.
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    // Complaints go to standard error only between these two switches, where gtest captures them.
    ircdconf_set_stderr(true);
    testing::internal::CaptureStderr();
    int r = ircdconf_read(path.c_str(), &_ircd_conf);
    std::string err = testing::internal::GetCapturedStderr();
    ircdconf_set_stderr(false);
    if (result) *result = r;
    // Each pass searches from the start again; it ends because %P does not contain the path. For
    // example "<path>:4 No name given" becomes "%P:4 No name given".
    for (size_t at; (at = err.find(path)) != std::string::npos;) err.replace(at, path.size(), "%P");
    return err;
  }
};

// Printed when a read ends with no nameserver known. It comes after the other complaints and
// carries no path or line number, so tests append it last.
const char *NoNs = "warning: no nameservers listed in conf files\n";

TEST_F(ConfSections, MissingFileAndDispatch) {
  int r = 0;
  std::string err = read("", &r);
  // An empty file gives the same -2 as the missing file tried below, and not even the nameserver
  // warning is printed.
  EXPECT_EQ(r, -2);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ircdconf_read((dir + "/none.conf").c_str(), &_ircd_conf), -2);

  // Section names in any case; unknown ones are skipped silently; SET works.
  err = read("global { name irc.test; };\nSeT { maxchannels 7; };\nbogus { x; };\n"
             "Global { info \"Hi there\"; };\n",
             &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(err, NoNs);
  EXPECT_STREQ(_ircd_conf.conf_servername, "irc.test");
  // The second global section adds info and leaves the name from the first in place, so sections
  // of one kind add up.
  EXPECT_STREQ(_ircd_conf.conf_info, "Hi there");
  EXPECT_EQ(vars_int(V_MAXCHANNELS), 7);
}

TEST_F(ConfSections, Global) {
  std::string err = read("GLOBAL {\n"
                         "  name first.test;\n"
                         "  name second.test;\n"
                         "  name;\n"
                         "  info;\n"
                         "  nameserver 10.1.1.1:5353;\n"
                         "  nameserver 10.1.1.1;\n"
                         "  nameserver 10.1.1.1:5353;\n"
                         "  nameserver 10.1.1.300;\n"
                         "  nameserver 10.1.1.2:0;\n"
                         "  nameserver 10.1.1.2:x;\n"
                         "  nameserver;\n"
                         "  colour blue;\n"
                         "};\n"
                         "GLOBAL;\n"
                         "GLOBAL { name third.test; };\n");
  EXPECT_EQ(err, "%P:4 No name given\n"
                 "%P:5 No info given\n"
                 "%P:8: duplicate name server: 10.1.1.1:5353\n"
                 "%P:9: invalid name server: 10.1.1.300\n"
                 "%P:10: invalid name server: 10.1.1.2:0\n"
                 "%P:11: invalid name server: 10.1.1.2:x\n"
                 "%P:12 No nameserver given\n"
                 "%P:13: unknown option\n"
                 "%P:15: no section for global\n");
  // The first name wins. The second name in the section and the one in the later GLOBAL section
  // are both passed over without a complaint.
  EXPECT_STREQ(_ircd_conf.conf_servername, "first.test");
  // "info;" drew a complaint and stored nothing, so the default text is in place after the read.
  EXPECT_STREQ(_ircd_conf.conf_info, "No information specified");
  ASSERT_EQ(_ircd_conf.conf_nnameservers, 2);
  EXPECT_EQ(_ircd_conf.conf_nameservers[0].sin_addr.s_addr, inet_addr("10.1.1.1"));
  EXPECT_EQ(_ircd_conf.conf_nameservers[0].sin_port, htons(5353));
  // With no port in the text the entry gets 53, stored in network order like the address, ready
  // for use in a sockaddr_in.
  EXPECT_EQ(_ircd_conf.conf_nameservers[1].sin_port, htons(53));
  EXPECT_EQ(_ircd_conf.conf_nameservers[1].sin_family, AF_INET);

  // A rehash never changes the name.
  read("GLOBAL { name other.test; info new; nameserver 10.1.1.1; };\n");
  EXPECT_STREQ(_ircd_conf.conf_servername, "first.test");
  // Unlike the name, info takes the new text on a second read.
  EXPECT_STREQ(_ircd_conf.conf_info, "new");
}

TEST_F(ConfSections, Admin) {
  std::string err = read("ADMIN {\n  \"  Kelvox Test Server\";\n  \"\tadmin@example.net\" x;\n"
                         "  third;\n};\nADMIN;\n");
  EXPECT_EQ(err, std::string("%P:6: no section for admin\n") + NoNs);
  ASSERT_NE(_ircd_conf.conf_admin, nullptr);
  // Each entry becomes one string. Leading spaces and tabs are stripped, and only the first word
  // or quoted string of an entry counts: the x after the mail address is lost without a complaint.
  EXPECT_STREQ(_ircd_conf.conf_admin[0], "Kelvox Test Server");
  EXPECT_STREQ(_ircd_conf.conf_admin[1], "admin@example.net");
  EXPECT_STREQ(_ircd_conf.conf_admin[2], "third");
  // A null pointer ends the array; there is no separate count.
  EXPECT_EQ(_ircd_conf.conf_admin[3], nullptr);
  read("ADMIN { only; };\n");
  // A later ADMIN section replaces the whole array instead of adding to it, so the old second and
  // third lines are gone.
  EXPECT_STREQ(_ircd_conf.conf_admin[0], "only");
  EXPECT_EQ(_ircd_conf.conf_admin[1], nullptr);
}

TEST_F(ConfSections, Opers) {
  std::string err = read("OPERS {\n"
                         "  name alice {\n"                        // 2
                         "    passwd secret;\n"
                         "    hostname *.example.net;\n"
                         "    username ali;\n"
                         "    class ops-with-a-very-long-class-name;\n"
                         "    flag { local; canrehash; };\n"
                         "    userflag { snotices; Klines; nosuch; };\n" // 8
                         "    from { hostname 10.0.0.0/8; username a2; username a3; };\n"
                         "    from { username nohost; };\n"
                         "    from;\n"
                         "    from { what x; };\n"
                         "    hostname again;\n"
                         "    passwd again;\n"
                         "    flag bogus;\n"
                         "    flag;\n"
                         "    class \"\";\n"
                         "    whatever 1;\n"
                         "  };\n"
                         "  name bob { hostname *; flag can_set; };\n"  // 20
                         "  name carol { passwd x; };\n"
                         "  name { passwd x; hostname *; };\n"
                         "  name dave;\n"
                         "  bogus { };\n"
                         "};\n"
                         "OPERS;\n");
  EXPECT_EQ(err, "%P:8: unknown user flag\n"
                 "%P:9: ignoring extra username\n"
                 "%P:11: no section for from\n"
                 "%P:12: unknown option for from\n"
                 "%P:13: ignoring extra hostname\n"
                 "%P:14: ignoring extra passwd\n"
                 "%P:15: unknown flag\n"
                 "%P:16: no flag given\n"
                 "%P:17: no class specified\n"
                 "%P:22 no name specified\n"
                 "%P:23: no section for oper name\n"
                 "%P:24: unknown option\n"
                 "%P:26: no section for opers\n" +
                     std::string(NoNs));
  // alice: the single host first, then the from pair; each added at the head.
  OperConf *o = _ircd_conf.conf_opers;
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->op_host, "10.0.0.0/8");
  // Within a from section the first username is kept; a3 only drew the "extra username" complaint.
  EXPECT_STREQ(o->op_user, "a2");
  ASSERT_NE(o->op_next, nullptr);
  OperConf *p = o->op_next;
  EXPECT_STREQ(p->op_host, "*.example.net");
  EXPECT_STREQ(p->op_user, "ali");
  EXPECT_EQ(p->op_next, nullptr);
  // Password, class and flags belong to the oper name and are copied to each host and user pair,
  // so both records must agree on them.
  for (OperConf *x : {o, p}) {
    EXPECT_STREQ(x->op_name, "alice");
    EXPECT_STREQ(x->op_passwd, "secret");
    EXPECT_STREQ(x->op_class, "ops-with-a-very-long");
    EXPECT_EQ(x->op_flags, 0x801u);
    // Klines matched in mixed case, and nosuch added no bit beside the two valid names.
    EXPECT_EQ(x->op_userflags, 0x20u | 0x4000u);
  }

  OperConf *found = nullptr;
  // The oper name matches in any case, and *.example.net matches by host name, so an address of 0
  // does no harm.
  EXPECT_EQ(oline_find(_ircd_conf.conf_opers, "ALICE", "ali", "irc.example.net", 0, &found), 0);
  EXPECT_EQ(found, p);
  EXPECT_EQ(oline_find(_ircd_conf.conf_opers, "alice", "a2", "nowhere", 0x0a010203, &found), 0);
  EXPECT_EQ(found, o);
  // Both records would accept this host or address, yet neither has the user zz, so the user must
  // match as well.
  EXPECT_EQ(oline_find(_ircd_conf.conf_opers, "alice", "zz", "irc.example.net", 0x0a010203,
                       &found),
            -2);
  EXPECT_EQ(oline_find(_ircd_conf.conf_opers, "alice", "a2", "x", 0x0b000001, &found), -2);
  EXPECT_EQ(oline_find(_ircd_conf.conf_opers, "bob", "u", "h", 0, &found), -2);
  // A null host, and on the next line a null oper name, are refused before a record is made.
  EXPECT_EQ(oline_add(&_ircd_conf.conf_opers, nullptr, "u", "n", "p", 0, "", 0), -22);
  EXPECT_EQ(oline_add(&_ircd_conf.conf_opers, "h", "u", nullptr, "p", 0, "", 0), -22);
}

TEST_F(ConfSections, Links) {
  std::string err = read("LINK a.b.c { host 10.0.0.1; };\n"
                         "CONNECT { host x; };\n"
                         "SERVER hub.test {\n"
                         "  name other;\n"                       // 4
                         "  hostname hub.example.net;\n"
                         "  host again;\n"
                         "  bindip 127.0.0.2;\n"
                         "  bindip nope;\n"                      // 8
                         "  bindip;\n"
                         "  username link;\n"
                         "  send_password out; accept_password in;\n"
                         "  cpasswd two;\n"                      // 12
                         "  class servers;\n"
                         "  port 0;\n"
                         "  port 7000;\n"
                         "  port;\n"                             // 16
                         "  hostmask 2; hostmask 1;\n"
                         "  hostmask -1;\n"
                         "  hub { *.eu; *.us; }; hub_mask *.asia;\n" // 19
                         "  leaf;\n"
                         "  flag { hidehostname; sometimes; };\n"
                         "  autoconn yes;\n"
                         "  autoconn maybe;\n"                   // 23
                         "  colour blue;\n"
                         "};\n"
                         "link nohost.test { port 1; };\n"
                         "link;\n"
                         "link off.test { host 10.0.0.9; flag autoconn; autoconn off; };\n");
  EXPECT_EQ(err, "%P:2: no server name specified\n"
                 "%P:4: ignoring extra server name\n"
                 "%P:6: ignoring extra hostname\n"
                 "%P:8: invalid ipaddress given\n"
                 "%P:9: no ipaddress given\n"
                 "%P:12: ignoring extra cpasswd\n"
                 "%P:14: ignoring invalid port\n"
                 "%P:16: no port specified\n"
                 "%P:17: ignoring extra hostmask\n"
                 "%P:18: ignoring invalid hostmask\n"
                 "%P:20: no leaf mask given\n"
                 "%P:21: unknown flag\n"
                 "%P:23: 'yes' or 'no' required\n"
                 "%P:24: unknown option for link\n"
                 "%P:26: section has no hostname\n"
                 "%P:27: no section of options\n" +
                     std::string(NoNs));
  // Reverse file order: off.test, hub.test, a.b.c.
  LinkConf *off = _ircd_conf.conf_links;
  ASSERT_NE(off, nullptr);
  EXPECT_STREQ(off->lk_name, "off.test");
  // Options apply in the order written: "flag autoconn" sets the flag and "autoconn off" then
  // clears it.
  EXPECT_EQ(off->lk_flags, 0u);
  LinkConf *hub = off->lk_next;
  ASSERT_NE(hub, nullptr);
  LinkConf *abc = hub->lk_next;
  ASSERT_NE(abc, nullptr);
  // Only three blocks exist. The CONNECT section without a name and nohost.test, which has no
  // host, were both dropped after their complaints.
  EXPECT_EQ(abc->lk_next, nullptr);

  EXPECT_STREQ(abc->lk_name, "a.b.c");
  EXPECT_STREQ(abc->lk_host, "10.0.0.1");
  EXPECT_EQ(abc->lk_ipaddr, 0x0a000001u);
  // This block sets nothing but its host, so these checks pin the defaults: port 6667, no bind
  // address, and null pointers, not empty strings, for the passwords and the user name.
  EXPECT_EQ(abc->lk_port, 6667);
  EXPECT_EQ(abc->lk_bindip, CONF_NOADDR);
  EXPECT_EQ(abc->lk_cpasswd, nullptr);
  EXPECT_EQ(abc->lk_npasswd, nullptr);
  EXPECT_EQ(abc->lk_username, nullptr);
  EXPECT_EQ(abc->lk_hubmasks, nullptr);
  EXPECT_EQ(abc->lk_flags, 0u);
  EXPECT_EQ(abc->lk_lookup, nullptr);

  EXPECT_STREQ(hub->lk_name, "hub.test");
  EXPECT_STREQ(hub->lk_host, "hub.example.net");
  EXPECT_EQ(hub->lk_bindip, 0x7f000002u);
  EXPECT_STREQ(hub->lk_username, "link");
  EXPECT_STREQ(hub->lk_cpasswd, "out");
  EXPECT_STREQ(hub->lk_npasswd, "in");
  EXPECT_STREQ(hub->lk_class, "servers");
  // The rejected "port 0" does not count as a port given, so 7000 is still accepted after it.
  EXPECT_EQ(hub->lk_port, 7000);
  // The first valid hostmask wins; the 1 after it is an extra and -1 is out of range.
  EXPECT_EQ(hub->lk_hostmask, 2);
  // One bit comes from the flag list and the other from "autoconn yes". The unknown flag and
  // "autoconn maybe" change neither.
  EXPECT_EQ(hub->lk_flags, LINK_AUTOCONN | LINK_HIDEHOST);
  std::vector<std::string> masks;
  for (Stringlist *s = hub->lk_hubmasks; s; s = s->older) masks.push_back(s->text);
  // hub and hub_mask feed one list. Sorting keeps the check free of the order in which masks are
  // linked.
  std::sort(masks.begin(), masks.end());
  EXPECT_EQ(masks, (std::vector<std::string>{"*.asia", "*.eu", "*.us"}));
  // No resolver here: the lookup could not start and the address stays unknown.
  EXPECT_EQ(hub->lk_ipaddr, CONF_NOADDR);
  EXPECT_EQ(hub->lk_lookup, nullptr);

  Client *c = local("peer");
  c->c_ipaddr = 0x0a000001;
  EXPECT_EQ(servlink_find("A.B.C", c), abc);
  c->c_ipaddr = 0x0a000002;
  EXPECT_EQ(servlink_find("a.b.c", c), nullptr);
  c->c_ipaddr = CONF_NOADDR;
  // Both addresses are CONF_NOADDR here, and that must not count as a match: a link whose address
  // is unknown cannot be claimed by a client whose address is unknown too.
  EXPECT_EQ(servlink_find("hub.test", c), nullptr);

  servlink_rotate(off);
  // Rotation moves the block to the tail, turning off, hub, abc into hub, abc, off. The caller
  // passes only the block, yet the list head and both link directions have to come out right.
  EXPECT_EQ(_ircd_conf.conf_links, hub);
  EXPECT_EQ(abc->lk_next, off);
  EXPECT_EQ(off->lk_prev, abc);
  EXPECT_EQ(off->lk_next, nullptr);
  servlink_rotate(off); // already last
  EXPECT_EQ(abc->lk_next, off);

  // A null link name is refused with an error code.
  EXPECT_EQ(servlink_add(&_ircd_conf.conf_links, nullptr, "h", nullptr, nullptr, nullptr, 0, 1,
                         0, nullptr, nullptr, "", CONF_NOADDR),
            -22);
}

TEST_F(ConfSections, LinkLookupThroughTheResolver) {
  kt::DnsResponder dns;
  ASSERT_TRUE(dns.ok());
  // Only hub.example.net has an address in the responder, so the lookup of gone.example.net is
  // bound to fail.
  dns.add_a("hub.example.net", {"10.9.8.7"});
  ResState *res = nullptr;
  ASSERT_EQ(ircdres_init(&res), 0);
  // The resolver must be in place before read(), because lookups start while the configuration is
  // being read.
  Ircd_res = res;

  std::string text = "GLOBAL { nameserver " + dns.addr() + ":" + std::to_string(dns.port()) +
                     "; };\n"
                     "LINK hub.test { host hub.example.net; };\n"
                     "LINK gone.test { host gone.example.net; };\n";
  // No nameserver warning this time: the GLOBAL section names the responder, with its own port.
  EXPECT_EQ(read(text), "");
  // New blocks go to the head, so gone.test, the last in the file, comes first.
  LinkConf *gone = _ircd_conf.conf_links, *hub = gone->lk_next;
  ASSERT_NE(hub, nullptr);
  // LINK_LOOKUP marks a block whose query is still pending; lk_lookup is that query and sits on
  // the resolver's request list.
  EXPECT_TRUE(hub->lk_flags & LINK_LOOKUP);
  EXPECT_EQ(hub->lk_lookup_time, Now);
  EXPECT_TRUE(ircdres_on_reqlist(hub->lk_lookup));
  EXPECT_TRUE(gone->lk_flags & LINK_LOOKUP);

  // Answer the first query (the blocks are looked up in list order).
  ASSERT_TRUE(dns.serve_one(2000));
  pollfd pfd{res->res_fd, POLLIN, 0};
  // Waiting for the socket first ensures the reply has arrived before it is read. The 2000 ms
  // limit turns a lost reply into a failure instead of a hang.
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  EXPECT_EQ(ircdres_get_answer(res), 0);
  ASSERT_TRUE(dns.serve_one(2000));
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  EXPECT_EQ(ircdres_get_answer(res), 0);
  EXPECT_EQ(hub->lk_ipaddr, 0x0a090807u);
  EXPECT_FALSE(hub->lk_flags & LINK_LOOKUP);
  EXPECT_EQ(hub->lk_lookup, nullptr);
  // A failed lookup also ends the pending state: the flag is cleared and the address stays
  // unknown.
  EXPECT_EQ(gone->lk_ipaddr, CONF_NOADDR);
  EXPECT_FALSE(gone->lk_flags & LINK_LOOKUP);
  EXPECT_EQ(Reqlist, nullptr);

  // A pending lookup is cancelled when the blocks are cleared.
  servlink_clear(&_ircd_conf.conf_links);
  read(text);
  // Neither query is answered this time, so both are still outstanding when the blocks go away.
  EXPECT_EQ(ircdres_requests_outstanding(), 2);
  servlink_clear(&_ircd_conf.conf_links);
  EXPECT_EQ(ircdres_requests_outstanding(), 0);
  EXPECT_EQ(Reqlist, nullptr);
  // The global pointer is cleared before the resolver is torn down, so that nothing in TearDown()
  // can reach it.
  Ircd_res = nullptr;
  ircdres_deinit(res);
}

TEST_F(ConfSections, ListenersSurviveARehash) {
  std::vector<int> ports = free_ports(3);
  int p1 = ports[0], p2 = ports[1], p3 = ports[2];
  // Writes the first port as a plain "port N;" and the others inside "port { ... }", so one
  // configuration covers both forms. With a single port the braces are empty, which draws no
  // complaint.
  auto conf = [&](std::vector<int> ports) {
    std::string s = "LISTEN {\n  address 127.0.0.1 {\n    port " + std::to_string(ports[0]) +
                    ";\n    port {";
    for (size_t i = 1; i < ports.size(); i++) s += " " + std::to_string(ports[i]) + ";";
    return s + " };\n  };\n};\n";
  };
  EXPECT_EQ(read(conf({p1, p2, p3})), NoNs);
  // Opened last to first, each put at the head: the list is in file order.
  std::vector<int> order;
  for (Listener *l = _ircd_conf.conf_listeners; l; l = l->l_next) order.push_back(l->l_port);
  EXPECT_EQ(order, (std::vector<int>{p1, p2, p3}));
  Listener *first = _ircd_conf.conf_listeners;
  EXPECT_EQ(first->l_ipaddr, 0x7f000001u);
  EXPECT_STREQ(first->l_ipstr, "127.0.0.1");
  EXPECT_EQ(first->l_created, Now);
  ASSERT_NE(first->l_connptr, nullptr);
  EXPECT_EQ(first->l_connptr->conn_type, CONN_LISTENER);
  // The connection points back to its listener, and the descriptor table points to the connection;
  // both must agree for an event on the descriptor to find the listener.
  EXPECT_EQ(first->l_connptr->conn_owner, first);
  int fd1 = first->l_connptr->fdlistinfo.fd;
  EXPECT_EQ(Fds[fd1], first->l_connptr);
  EXPECT_EQ(Fdlist_main->fl_count, 3);

  // A client still holds the p3 listener; p2 has none.
  Listener *l3 = first->l_next->l_next;
  // No real client connects; the count alone is what keeps a dropped listener open.
  l3->l_nclients = 1;
  // Saved now because l3 must not be touched once listener_release() has disposed of it.
  int fd3 = l3->l_connptr->fdlistinfo.fd;
  // Clearing only marks the listeners as dropped. The read that follows revives those it lists
  // again, here p1, and closes the dropped ones without clients, here p2.
  ASSERT_EQ(listener_clear(&_ircd_conf.conf_listeners), 0);
  EXPECT_EQ(read(conf({p1})), NoNs);
  order.clear();
  for (Listener *l = _ircd_conf.conf_listeners; l; l = l->l_next) order.push_back(l->l_port);
  EXPECT_EQ(order, (std::vector<int>{p1, p3}));
  EXPECT_EQ(_ircd_conf.conf_listeners, first); // the same socket stayed open
  EXPECT_EQ(first->l_connptr->fdlistinfo.fd, fd1);
  EXPECT_FALSE(first->l_flags & LISTENER_DROPPED);
  EXPECT_TRUE(l3->l_flags & LISTENER_DROPPED);
  EXPECT_EQ(Fds[fd3], l3->l_connptr);
  // Three descriptors became two: only p2 was closed.
  EXPECT_EQ(Fdlist_main->fl_count, 2);
  // Its last client leaves: now it closes.
  EXPECT_EQ(listener_release(first), 0);
  EXPECT_EQ(listener_release(l3), 0);
  l3->l_nclients = 0;
  EXPECT_EQ(listener_release(l3), 1);
  EXPECT_EQ(Fds[fd3], nullptr);
  EXPECT_EQ(_ircd_conf.conf_listeners->l_next, nullptr);

  // Listing the port again in a later read revives a dropped listener.
  _ircd_conf.conf_listeners->l_nclients = 1;
  listener_clear(&_ircd_conf.conf_listeners);
  read(conf({p1}));
  EXPECT_FALSE(first->l_flags & LISTENER_DROPPED);
  // Back to no clients, so that TearDown() can dispose of the listener.
  first->l_nclients = 0;
  EXPECT_EQ(listener_clear(nullptr), -22);
}

TEST_F(ConfSections, ListenComplaints) {
  // A real free port is needed, since the valid entry opens a listening socket.
  int p = free_ports(1)[0];
  std::string ps = std::to_string(p);
  std::string err = read("LISTEN {\n"
                         "  address 127.0.0.1 {\n" // 2
                         "    port 0;\n"
                         "    port abc { " + ps + "; };\n" // body not read either
                         "    port;\n"
                         "    port { 0; x1; 70000; " + ps + "; };\n" // 6
                         "    colour;\n"
                         "  };\n"
                         "  address 10.0.0.300 { port " + ps + "; };\n" // 9
                         "  address 127.0.0.1;\n"
                         "  port 1;\n"
                         "};\n"
                         "LISTEN;\n");
  EXPECT_EQ(err, "%P:3: ignoring invalid port\n"
                 "%P:4: ignoring invalid port\n"
                 "%P:5: no port entries\n"
                 "%P:6: ignoring invalid port\n"
                 "%P:6: ignoring invalid port\n"
                 "%P:6: ignoring invalid port\n"
                 "%P:2: unknown option\n"
                 "%P:9: invalid ipaddress. ignoring section\n"
                 "%P:10: no section for address specified\n"
                 "%P:11: unknown option\n"
                 "%P:13: no section for listen\n" +
                     std::string(NoNs));
  ASSERT_NE(_ircd_conf.conf_listeners, nullptr);
  EXPECT_EQ(_ircd_conf.conf_listeners->l_port, p);
  EXPECT_EQ(_ircd_conf.conf_listeners->l_next, nullptr);
}

TEST_F(ConfSections, MynameForLink) {
  char buf[66];
  // The number says how many leading labels the * replaces: 1 takes off "irc", 2 takes off
  // "irc.east".
  EXPECT_STREQ(conf_myname_for_link("irc.east.example.net", 1, buf), "*.east.example.net");
  EXPECT_STREQ(conf_myname_for_link("irc.east.example.net", 2, buf), "*.example.net");
  EXPECT_STREQ(conf_myname_for_link("irc.example.net", 1, buf), "*.example.net");
  const char *name = "irc.example.net";
  // EXPECT_EQ compares pointers here: when nothing can be replaced the name itself comes back, not
  // a copy in buf. irc.example.net has two dots, so counts of 3 and above are too many, and 0 asks
  // for no change.
  EXPECT_EQ(conf_myname_for_link(name, 5, buf), name);
  EXPECT_EQ(conf_myname_for_link(name, 0, buf), name);
  EXPECT_EQ(conf_myname_for_link(name, 6, buf), name);
  EXPECT_EQ(conf_myname_for_link(name, 3, buf), name);
  // A dot at the very start does not end a label, so the cut falls at the second dot.
  EXPECT_STREQ(conf_myname_for_link(".lead.x", 1, buf), "*.x");
}

TEST(ConfRecord, LayoutAndInit) {
  IrcdConf c;
  // Filling the record with junk first shows that ircdconf_init() sets the fields itself and does
  // not count on zeroed memory.
  memset(static_cast<void *>(&c), 0x5a, sizeof c);
  ASSERT_EQ(ircdconf_init(&c), 0);
  EXPECT_EQ(c.conf_servername, nullptr);
  EXPECT_EQ(c.conf_logs[LOG_USERS], nullptr);
  EXPECT_NE(c.conf_allow.acl_cells, nullptr);
  EXPECT_NE(c.conf_deny.acl_cells, nullptr);
  support_free(c.conf_allow.acl_cells);
  support_free(c.conf_deny.acl_cells);
}

} // namespace
