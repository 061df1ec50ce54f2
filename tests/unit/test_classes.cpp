// Connection classes and admission: the CLASS, ALLOW and DENY sections, the
// class table across a rehash, string denies, permission lists, the
// admission check with its codes and host hiding, and the idle time shown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "access.h"
#include "admission.h"
#include "conf/acl.h"
#include "conf/allowdeny.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/read.h"
#include "conf/reader.h"
#include "conf/stringdeny.h"
#include "iphash.h"
#include "match.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"
#include "world/world.h"

namespace {

// Each test writes a configuration text, reads it into the global _ircd_conf and sends clients
// through admission against it. The tables and the clients point at each other, so the order of
// setup and teardown matters.
class Classes : public fixture::World {
protected:
  std::string path;
  // Clients that were refused are listed too, so an index counts client() and admit() calls, not
  // admissions.
  std::vector<Client *> arrived; // every client() in order

  void SetUp() override {
    World::SetUp();
    in_temp_dir();
    path = dir + "/ircd.conf";
    ASSERT_EQ(ircdconf_init(&_ircd_conf), 0);
    ASSERT_EQ(iphash_init(), 0);
    // The expiry times in the configuration texts are absolute and chosen around this value:
    // 999999 has passed, 2000000 has not.
    Now = 1000000;
  }

  void TearDown() override {
    // class_clear keeps a class that still has members and marks it stale, so clearing first would
    // leave classes behind in the table.
    everyone_leaves(); // before their classes go
    arrived.clear();
    empty_tables();
    // The cell arrays are released here and not in empty_tables, which also runs in the middle of
    // a test, before another read.
    support_free(_ircd_conf.conf_allow.acl_cells);
    support_free(_ircd_conf.conf_deny.acl_cells);
    World::TearDown();
  }

  // What a rehash empties before reading again.
  void empty_tables() {
    // Classes with clients survive this call as stale entries, so c_class pointers stay usable
    // until a later read redefines the class or its last member leaves.
    class_clear(&_ircd_conf.conf_classes);
    access_clear(&_ircd_conf.conf_allow, 0);
    access_clear(&_ircd_conf.conf_deny, 0);
    stringdeny_free(&_ircd_conf.conf_nickdeny);
    stringdeny_free(&_ircd_conf.conf_ircnamedeny);
    stringdeny_free(&_ircd_conf.conf_chandeny);
    acl_free(&_ircd_conf.conf_gline_acl);
    acl_free(&_ircd_conf.conf_kline_acl);
    acl_free(&_ircd_conf.conf_unkline_acl);
  }

  // Reads text as the configuration; the complaints, with %P for the path
  // and without the name-server warning.
  std::string read(const std::string &text) {
    // The file is written anew each time, so line numbers in the complaints count from the start
    // of text. The tables are not emptied here: a second read adds to the first unless
    // empty_tables is called in between.
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    // Complaints go to stderr just for the length of this read, and the capture has to start
    // before the reader runs, or they would be missed.
    ircdconf_set_stderr(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ircdconf_read(path.c_str(), &_ircd_conf), 0);
    std::string err = testing::internal::GetCapturedStderr();
    ircdconf_set_stderr(false);
    // The temporary directory differs from run to run, so the path is replaced wherever it occurs
    // to allow comparison with fixed text. The loop ends because "%P" does not contain the path.
    for (size_t at; (at = err.find(path)) != std::string::npos;) err.replace(at, path.size(), "%P");
    const std::string ns = "warning: no nameservers listed in conf files\n";
    if (size_t at = err.find(ns); at != std::string::npos) err.erase(at, ns.size());
    return err;
  }

  ConnClass *cls(const char *name) {
    // Returns null for a name that is not found, which includes classes marked stale.
    ConnClass *cl = nullptr;
    return class_find(&_ircd_conf.conf_classes, name, &cl) == 0 ? cl : nullptr;
  }

  // A local client about to be admitted; host null = not resolved.
  Client *client(const char *user, const char *ip, const char *host = nullptr) {
    // An unresolved client carries its address text as host name, and c_realhost starts as a copy
    // of the host name. The client joins no class here; that is left to ircd_checkallow or
    // class_join.
    Client *c = local(user);
    support_strncpy(c->c_username, user, sizeof c->c_username);
    support_strncpy(c->c_ipstr, ip, sizeof c->c_ipstr);
    c->c_ipaddr = fixture::ip(ip);
    support_strncpy(c->c_hostname, host ? host : ip, sizeof c->c_hostname);
    support_strncpy(c->c_realhost, c->c_hostname, sizeof c->c_realhost);
    arrived.push_back(c);
    return c;
  }

  int admit(const char *user, const char *ip, const char *host = nullptr, int *err = nullptr) {
    // Every call makes a new client, and an admitted one stays, so repeated calls fill up the
    // limits of a class.
    return ircd_checkallow(client(user, ip, host), err);
  }
};

TEST_F(Classes, ClassKeysDefaultsAndComplaints) {
  // The trailing numbers are line numbers of the text, which the expected complaints refer to. A
  // bad key is reported and skipped while the rest of its section still counts. The values 51 and
  // 59 lie one step outside the accepted 50 for maxchannels and 60 for pingfreq in the class full.
  std::string err = read("CLASS plain { };\n"                 // 1
                         "CLASS full {\n"                     // 2
                         "  sendbuf 4096; recv_buffer_size 8192;\n"
                         "  maxsendq 5000; maxclients 7; maxchannels 50;\n"
                         "  hlimit 1; uhlimit 2; vlimit 3; uvlimit 4; connfreq 60;\n"
                         "  pingfreq 60; floodtime 5; floodnum 6; floodexit 7;\n"
                         "  ipaddr_rate_num 8; ipaddr_rate_time 9;\n"
                         "  flag { bypass_limits; NoTilde; whois_notice_global; };\n"
                         "  flag identonly;\n"
                         "};\n"
                         "CLASS bad {\n"                      // 11
                         "  maxchannels 51;\n"                // 12
                         "  pingfreq 59;\n"                   // 13
                         "  maxsendq -1;\n"                   // 14
                         "  hlimit;\n"                        // 15
                         "  flag { sparkly; };\n"             // 16
                         "  flag;\n"                          // 17
                         "  colour blue;\n"                   // 18
                         "  min_idle 100; max_idle 50;\n"     // 19
                         "  inherit nosuch;\n"                // 20
                         "  inherit;\n"                       // 21
                         "  maxclients lots;\n"               // 22
                         "};\n"
                         "CLASS { maxclients 1; };\n"         // 24
                         "CLASS nobody;\n"                    // 25
                         "CLASS idle { max_idle 50; min_idle 60; };\n"); // 26
  EXPECT_EQ(err, "%P:12: ignoring invalid maxchannels\n"
                 "%P:13: ignoring invalid pingfreq\n"
                 "%P:14: ignoring invalid maxsendq\n"
                 "%P:15: no hlimit specified\n"
                 "%P:16: unknown flag\n"
                 "%P:17: no flag given\n"
                 "%P:18: unknown option for class\n"
                 "%P:19: ignoring -- maximum idle time is less than minimum idle time\n"
                 "%P:20: couldn't find class 'nosuch' for inherit\n"
                 "%P:21: no class name specified\n"
                 "%P:24: no class specified\n"
                 "%P:25: no section for class\n"
                 "%P:26: ignoring -- minimum idle time is greater than maximum idle time\n");
  // plain, full, bad and idle are stored. The section without a name and the name without a
  // section add nothing.
  EXPECT_EQ(_ircd_conf.conf_classes.num, 4);

  ConnClass *p = cls("PLAIN");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cl_maxsendq, 100000);
  EXPECT_EQ(p->cl_pingfreq, 120);
  EXPECT_EQ(p->cl_connfreq, 300);
  // The default of 0 is not "unlimited": a class that leaves out maxclients admits nobody unless
  // it bypasses limits. For maxchannels and the idle bounds, -1 stands for not set.
  EXPECT_EQ(p->cl_maxclients, 0);
  EXPECT_EQ(p->cl_maxchannels, -1);
  EXPECT_EQ(p->cl_floodnum, 4);
  EXPECT_EQ(p->cl_floodtime, 2);
  EXPECT_EQ(p->cl_min_idle, -1);
  EXPECT_EQ(p->cl_max_idle, -1);
  // The default host ends in a dot because it is a prefix, completed at admission to a name such
  // as user0.on.irc.test.
  EXPECT_STREQ(p->cl_host, "user0.on.");
  EXPECT_EQ(p->cl_flags, 0u);
  EXPECT_EQ(p->cl_lastautoconn, -1);

  ConnClass *f = cls("full");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->cl_sendbuf, 4096);
  EXPECT_EQ(f->cl_recvbuf, 8192);
  EXPECT_EQ(f->cl_maxsendq, 5000);
  EXPECT_EQ(f->cl_maxclients, 7);
  EXPECT_EQ(f->cl_maxchannels, 50);
  EXPECT_EQ(f->cl_hlimit, 1);
  EXPECT_EQ(f->cl_uhlimit, 2);
  EXPECT_EQ(f->cl_vlimit, 3);
  EXPECT_EQ(f->cl_uvlimit, 4);
  EXPECT_EQ(f->cl_connfreq, 60);
  EXPECT_EQ(f->cl_pingfreq, 60);
  EXPECT_EQ(f->cl_floodtime, 5);
  EXPECT_EQ(f->cl_floodnum, 6);
  EXPECT_EQ(f->cl_floodexit, 7);
  EXPECT_EQ(f->cl_ipaddr_rate_num, 8);
  EXPECT_EQ(f->cl_ipaddr_rate_time, 9);
  // Flag names are read without regard to case or underscores, and the separate "flag identonly"
  // adds to the flags of the block before it instead of replacing them.
  EXPECT_EQ(f->cl_flags, CLASS_BYPASSLIMITS | CLASS_NOTILDE | CLASS_WHOISNOTICEGLOBAL |
                             CLASS_IDENTONLY);

  ConnClass *b = cls("bad");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cl_maxchannels, -1);
  EXPECT_EQ(b->cl_pingfreq, 120);
  // Whichever idle bound comes second is checked against the first and dropped if they cross. Here
  // min_idle 100 stays and max_idle 50 is refused; in the class idle it is the other way round.
  EXPECT_EQ(b->cl_min_idle, 100);
  EXPECT_EQ(b->cl_max_idle, -1);
  EXPECT_EQ(b->cl_maxclients, 0); // not a number counts as 0
  ConnClass *i = cls("idle");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->cl_max_idle, 50);
  EXPECT_EQ(i->cl_min_idle, -1);
}

TEST_F(Classes, InheritHostnameAndRandomIdle) {
  std::string err =
      read("CLASS base { maxclients 9; hlimit 3; flag hide_idle_from_opers; hostname 5; };\n"
           "CLASS child { inherit base; maxclients 2; };\n"
           "CLASS late { maxclients 2; inherit base; };\n"
           "CLASS named { hostname users.example.net; };\n"
           "CLASS nodot { hostname x; };\n"
           "CLASS badchars { hostname \"a b.example\"; };\n"
           "CLASS zero { hostname 0; };\n"
           "CLASS rnd {\n  flag random_idle;\n  min_idle 10;\n};\n"); // 8
  // The missing bound is noticed when the whole section is known, yet it is reported with the line
  // that opens the section, 8, not the line of a key.
  EXPECT_EQ(err, "%P:8: using value of 1000000 for missing max_idle option\n");
  ConnClass *child = cls("child"), *late = cls("late");
  ASSERT_TRUE(child && late);
  // Inheriting copies the settings of base but must leave the name alone, or the sorted table
  // would hold two classes called base.
  EXPECT_STREQ(child->cl_name, "child");
  EXPECT_EQ(child->cl_maxclients, 2);
  EXPECT_EQ(child->cl_hlimit, 3);
  // Nobody wrote a flag for the hidden host: the hostname key in base sets it, and inherit passes
  // it on.
  EXPECT_EQ(child->cl_flags, CLASS_HIDEIDLEFROMOPERS | CLASS_HIDEHOSTNAME);
  // A plain number n as hostname becomes the prefix "usern.on.", so 5 gives "user5.on.".
  EXPECT_STREQ(child->cl_host, "user5.on.");
  EXPECT_EQ(late->cl_maxclients, 9); // inherit overwrites what came before it
  EXPECT_STREQ(cls("named")->cl_host, "users.example.net");
  // A name without a dot, one with a space and the number 0 all end up at the default prefix, and
  // none of them causes a complaint.
  EXPECT_STREQ(cls("nodot")->cl_host, "user0.on.");
  EXPECT_STREQ(cls("badchars")->cl_host, "user0.on.");
  EXPECT_STREQ(cls("zero")->cl_host, "user0.on.");
  EXPECT_TRUE(cls("zero")->cl_flags & CLASS_HIDEHOSTNAME);
  // random_idle needs an upper bound to draw from, so one is supplied when the section gives only
  // min_idle.
  EXPECT_EQ(cls("rnd")->cl_max_idle, 1000000);
  EXPECT_EQ(cls("rnd")->cl_min_idle, 10);
}

TEST_F(Classes, TableStaysSortedAndSurvivesARehash) {
  ConfClassTable *t = &_ircd_conf.conf_classes;
  // The names mix upper and lower case on purpose. Sorted by plain character codes, B and Q would
  // come before a, and a lookup that ignores case could miss them.
  for (const char *n : {"m", "B", "z", "a", "Q", "c", "y"}) ASSERT_EQ(class_add(t, class_new(n)), 0);
  ASSERT_EQ(t->num, 7);
  EXPECT_EQ(t->capacity, 10); // grows in steps of 5
  // Strictly less also rules out two classes whose names differ only in case.
  for (int i = 1; i < t->num; i++) EXPECT_LT(mycmp(t->classes[i - 1]->cl_name, t->classes[i]->cl_name), 0);
  EXPECT_EQ(class_find(t, "nope", nullptr), -ENOENT);
  EXPECT_EQ(class_find(nullptr, "a", nullptr), -EINVAL);
  EXPECT_EQ(class_add(nullptr, class_new("x")), -EINVAL);
  // None of these classes has a member, so all are freed at once and the table is empty.
  empty_tables();
  ASSERT_EQ(t->num, 0);

  read("CLASS users { maxclients 2; hlimit 1; };\nCLASS gone { maxclients 5; };\n"
       "CLASS idle { maxclients 5; };\nALLOW { ipaddr *; class users; };\n"
       "ALLOW { ipaddr 10.9.0.0/16; class gone; };\n");
  ConnClass *users = cls("users");
  ASSERT_EQ(admit("a", "10.0.0.1"), 0);
  // This address fits both rules and lands in gone, which is why users has one member afterwards.
  // Each of the two classes then holds a client when the tables are emptied.
  ASSERT_EQ(admit("b", "10.9.0.1"), 0);
  EXPECT_EQ(users->cl_nclients, 1);

  // Rehash: users is redefined in place with members kept; gone becomes
  // stale; idle (no members) is freed at once.
  empty_tables();
  EXPECT_EQ(t->num, 2);
  EXPECT_TRUE(users->cl_flags & CLASS_STALE);
  EXPECT_EQ(cls("users"), nullptr); // stale classes are not found
  read("CLASS users { maxclients 3; hlimit 2; };\nALLOW { ipaddr *; class users; };\n");
  // The same object must come back, because the client admitted earlier still points to it. A new
  // object would split the members and their count over two classes.
  EXPECT_EQ(cls("users"), users);
  EXPECT_FALSE(users->cl_flags & CLASS_STALE);
  EXPECT_EQ(users->cl_nclients, 1);
  EXPECT_EQ(users->cl_clients, arrived[0]);
  EXPECT_EQ(arrived[0]->c_class, users);
  EXPECT_EQ(admit("a", "10.0.0.1"), 0); // the new hlimit of 2 applies
  EXPECT_EQ(admit("a", "10.0.0.1"), CHECKALLOW_HLIMIT);
  EXPECT_EQ(users->cl_nclients, 2);

  // The stale class goes with its last member.
  EXPECT_EQ(t->num, 2);
  // arrived[1] is the client in gone. Its leaving empties the stale class, which then disappears
  // from the table, taking num from 2 to 1.
  class_leave(arrived[1]);
  EXPECT_EQ(t->num, 1);
  EXPECT_EQ(arrived[1]->c_class, nullptr);
  class_leave(arrived[0]);
  EXPECT_EQ(users->cl_nclients, 1);
  EXPECT_EQ(users->cl_clients, arrived[2]);

  class_note_connect(users);
  EXPECT_EQ(users->cl_lastautoconn, Now);
  // A null class must be accepted without effect.
  class_note_connect(nullptr);
}

TEST_F(Classes, DeletingAClassNotInTheTableStops) {
  ConnClass *loose = class_new("loose");
  // The assertion fires in a child process. The parent goes on with loose untouched, so it still
  // has to free it below.
  EXPECT_DEATH(class_del(&_ircd_conf.conf_classes, loose), "lib/conf: assertion \"i != cptr->num\"");
  support_free(loose);
}

TEST_F(Classes, AllowAndDenySections) {
  // Each line collects several mistakes, and the numbers name the lines the complaints must carry.
  // One good ALLOW is hidden among them, to show that wrong keys do not spoil the rest of a
  // section.
  std::string err = read("CLASS users { maxclients 10; };\n"
                         "ALLOW {\n"                                   // 2
                         "  hostname *.example.net; hostname again;\n" // 3
                         "  username; password; class; comment;\n"    // 4
                         "  ipaddr 10.0.0.300;\n"                      // 5
                         "  flag { checkhostname; loud; };\n"          // 6
                         "  class users; class second;\n"              // 7
                         "  kline_for_mask;\n"                         // 8
                         "  sparkle;\n"                                // 9
                         "};\n"
                         "ALLOW {\n  hostname x.example;\n  kline_from_oper *@*;\n};\n" // 11
                         "ALLOW { comment \"only\"; };\n"                                // 15
                         "ALLOW;\n"                                                      // 16
                         "DENY {\n"                                                      // 17
                         "  channel foo;\n"                                              // 18
                         "  channel #ok; channel #again;\n"                              // 19
                         "  expire 0; expire;\n"                                         // 20
                         "  reason; flag x; flag;\n"                                     // 21
                         "  gline_from_server; gline_from_server a; gline_from_server b;\n" // 22
                         "  fizz;\n"                                                     // 23
                         "};\n"
                         "DENY { nickname a*; ircname b*; };\n" // 25
                         "DENY { reason r; };\n"               // 26
                         "DENY;\n");                           // 27
  // Complaints appear in the order they are found. The check that a section names just one thing
  // runs at its end but reports its opening line, which is why 17 comes after 23.
  EXPECT_EQ(err, "%P:3: ignoring extra hostname\n"
                 "%P:4: no username given\n"
                 "%P:4: no password given\n"
                 "%P:4: no class specified\n"
                 "%P:4: no comment given\n"
                 "%P:5: invalid ipaddress given\n"
                 "%P:6: unknown flag\n"
                 "%P:7: ignoring extra class\n"
                 "%P:8: no user@host given\n"
                 "%P:9: unknown option for allow\n"
                 "%P:11: only 1 thing to allow can be specified\n"
                 "%P:15 section has nothing to allow\n"
                 "%P:16: no section for allow\n"
                 "%P:18: invalid channel given\n"
                 "%P:19: ignoring extra channel\n"
                 "%P:20: ignoring invalid expire\n"
                 "%P:20: no expire specified\n"
                 "%P:21: no reason given\n"
                 "%P:21: unknown flag\n"
                 "%P:21: no flag given\n"
                 "%P:22: no server given\n"
                 "%P:22: ignoring extra 'gline_from_server'\n"
                 "%P:23: unknown option for deny\n"
                 "%P:17: only 1 thing to deny can be specified\n"
                 "%P:25: only 1 thing to deny can be specified\n"
                 "%P:26 section has nothing to deny\n"
                 "%P:27: no section for deny\n");
  AccessEntry *e = _ircd_conf.conf_allow.conf_all;
  ASSERT_NE(e, nullptr);
  // Only the first section yields an entry. The others mix two kinds of rule, name nothing to
  // allow or have no body.
  EXPECT_EQ(e->ae_next, nullptr);
  EXPECT_STREQ(e->ae_host, "*.example.net");
  EXPECT_STREQ(e->ae_class, "users");
  // checkhostname is kept although the unknown "loud" stands in the same block.
  EXPECT_EQ(e->ae_value, ALLOW_CHECKHOSTNAME);
  EXPECT_EQ(e->ae_user, nullptr);
  EXPECT_EQ(_ircd_conf.conf_kline_acl.first, nullptr);
  EXPECT_EQ(_ircd_conf.conf_deny.conf_all, nullptr);
  EXPECT_EQ(_ircd_conf.conf_chandeny, nullptr);
  EXPECT_EQ(_ircd_conf.conf_gline_acl.first, nullptr);
}

// The single-text keys of ALLOW and DENY take no empty text, and a repeat is
// refused as a repeat even when it has no value (LINK and OPERS keys differ
// on both counts, through the same reader).
TEST_F(Classes, AllowAndDenyKeysRefuseEmptyTextsAndRepeats) {
  std::string err = read("ALLOW {\n"
                         "  hostname \"\"; hostname h.example; hostname;\n" // 2
                         "  class \"\"; class users; class;\n"              // 3
                         "  ipaddr; ipaddr 10.1.0.0/16; ipaddr; ipaddr 10.2.0.0/16;\n" // 4
                         "};\n"
                         "DENY {\n"
                         "  channel \"\"; channel; channel x; channel #c; channel;\n" // 7
                         "  reason \"\"; reason why; reason;\n"                       // 8
                         "};\n"
                         "LINK l.test { host h.example; host; };\n"); // 10
  EXPECT_EQ(err, "%P:2: no hostname given\n"
                 "%P:2: ignoring extra hostname\n"
                 "%P:3: no class specified\n"
                 "%P:3: ignoring extra class\n"
                 "%P:4: no ipaddress given\n"
                 "%P:4: ignoring extra ipaddress\n"
                 "%P:4: ignoring extra ipaddress\n"
                 "%P:7: no channel given\n"
                 "%P:7: no channel given\n"
                 "%P:7: invalid channel given\n"
                 "%P:7: ignoring extra channel\n"
                 "%P:8: no reason given\n"
                 "%P:8: ignoring extra reason\n"
                 "%P:10: no hostname given\n");
  AccessEntry *e = _ircd_conf.conf_allow.conf_all;
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->ae_host, "h.example");
  EXPECT_STREQ(e->ae_addrtext, "10.1.0.0/16");
  EXPECT_STREQ(e->ae_class, "users");
  StringDeny *sd = stringdeny_find(&_ircd_conf.conf_chandeny, "#c", Now);
  ASSERT_NE(sd, nullptr);
  EXPECT_STREQ(sd->sd_reason, "why");
}

TEST_F(Classes, DenyEntriesAndExpiry) {
  // Expiry times are compared with Now, which is 1000000 here. The rule for old.example has run
  // out and is not stored, while times of 2000000 are still ahead.
  std::string err = read("DENY { hostname *.bad.example; username evil; reason \"go away\";\n"
                         "  comment \"set by test\"; expire 2000000; };\n"
                         "DENY { ipaddr 10.66.0.0/16; };\n"
                         "DENY { hostname old.example; expire 999999; };\n"
                         "DENY { nickname Guest*; reason \"no guests\"; };\n"
                         "DENY { nickname guest*; reason \"again\"; };\n" // 6
                         "DENY { nickname Nobody; };\n"
                         "DENY { ircname \"*bot*\"; reason bots; expire 2000000; };\n"
                         "DENY { channel #warez; reason \"no\"; };\n"
                         "DENY { channel &old; reason \"no\"; expire 5; };\n"
                         // Past 2038: the host rule keeps the whole time.
                         "DENY { hostname late.example; expire 4102444800; };\n"
                         "DENY { nickname Late*; reason later; expire 4102444800; };\n");
  // "guest*" and "Guest*" are the same mask when case is ignored. The later one is refused, so the
  // reason stays "no guests".
  EXPECT_EQ(err, "%P:6 stringdeny of guest* already exists\n");
  AccessEntry *h = _ircd_conf.conf_deny.conf_all;
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->ae_host, "*.bad.example");
  EXPECT_STREQ(h->ae_user, "evil");
  EXPECT_STREQ(deny_entry_reason(h), "go away");
  EXPECT_STREQ(h->ae_comment, "set by test");
  EXPECT_EQ(h->ae_expires, 2000000);
  ASSERT_NE(h->ae_next, nullptr);
  // A host or address rule may do without a reason, and the result is then null. String denies
  // differ: they need one.
  EXPECT_EQ(deny_entry_reason(h->ae_next), nullptr);
  ASSERT_NE(h->ae_next->ae_next, nullptr); // the expired one was not added
  EXPECT_STREQ(h->ae_next->ae_next->ae_host, "late.example");
  EXPECT_EQ(h->ae_next->ae_next->ae_expires, 4102444800LL);
  EXPECT_EQ(h->ae_next->ae_next->ae_next, nullptr);
  StringDeny *late = stringdeny_find(&_ircd_conf.conf_nickdeny, "Late*", Now);
  ASSERT_NE(late, nullptr);
  // The time 4102444800 does not fit the 32-bit field of a string deny and is held at the largest
  // value. Plain narrowing would give -192522496. ae_expires of a host rule is wider and needs no
  // such bound.
  EXPECT_EQ(late->sd_expire, INT32_MAX);

  StringDeny *sd = stringdeny_match(&_ircd_conf.conf_nickdeny, "GuestXY", Now);
  ASSERT_NE(sd, nullptr);
  EXPECT_STREQ(sd->sd_reason, "no guests");
  // An entry without an expire key gets -1 and does not lapse.
  EXPECT_EQ(sd->sd_expire, -1);
  // This entry had no reason, so it never reached the list, and nothing was reported for it.
  EXPECT_EQ(stringdeny_match(&_ircd_conf.conf_nickdeny, "Nobody", Now), nullptr);
  EXPECT_NE(stringdeny_match(&_ircd_conf.conf_ircnamedeny, "a Bot here", Now), nullptr);
  // stringdeny_find compares the stored mask itself, ignoring case, while stringdeny_match treats
  // it as a pattern for a given text.
  EXPECT_NE(stringdeny_find(&_ircd_conf.conf_chandeny, "#WAREZ", Now), nullptr);
  EXPECT_EQ(stringdeny_find(&_ircd_conf.conf_chandeny, "&old", Now), nullptr);

  // Lookups drop entries whose time has passed.
  Now = 2000001;
  EXPECT_EQ(stringdeny_match(&_ircd_conf.conf_ircnamedeny, "a bot", Now), nullptr);
  EXPECT_EQ(_ircd_conf.conf_ircnamedeny, nullptr);
  EXPECT_NE(stringdeny_match(&_ircd_conf.conf_nickdeny, "guest1", Now), nullptr);
}

TEST_F(Classes, StringDenyList) {
  StringDeny *list = nullptr;
  // Both a mask and a reason are required, and a refused call must leave the list as it was.
  EXPECT_EQ(stringdeny_add(&list, "a*", nullptr, -1, 0), -EINVAL);
  EXPECT_EQ(stringdeny_add(&list, nullptr, "r", -1, 0), -EINVAL);
  ASSERT_EQ(stringdeny_add(&list, "a*", "first", 50, 0), 0);
  ASSERT_EQ(stringdeny_add(&list, "ab*", "second", 0, 0), 0);
  ASSERT_EQ(stringdeny_add(&list, "abc", "third", 200, 0), 0);
  EXPECT_STREQ(list->sd_mask, "abc"); // newest first
  // The search goes from the newest entry on. "abc" has no star and does not fit "abcd", so "ab*"
  // decides before the older "a*" is reached.
  EXPECT_STREQ(stringdeny_match(&list, "abcd", 0)->sd_reason, "second");
  // With now 0 nothing lapses; at 100 the first (50) goes, 0 never does.
  EXPECT_STREQ(stringdeny_match(&list, "azz", 0)->sd_reason, "first");
  EXPECT_EQ(stringdeny_match(&list, "azz", 100), nullptr);
  EXPECT_STREQ(stringdeny_find(&list, "AB*", 100)->sd_reason, "second");
  EXPECT_STREQ(stringdeny_find(&list, "abc", 100)->sd_reason, "third");
  // At 201 the entry that ran until 200 is dropped as well. With "a*" gone since the lookup at
  // 100, "ab*" is the last one left.
  EXPECT_EQ(stringdeny_find(&list, "abc", 201), nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->sd_next, nullptr);
  // The head is passed as the entry to delete, so the function has to move the list pointer too,
  // and the list becomes null.
  stringdeny_del(&list, list);
  EXPECT_EQ(list, nullptr);
  stringdeny_add(&list, "x", "y", -1, 0);
  stringdeny_add(&list, "z", "y", -1, 0);
  stringdeny_free(&list);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Classes, PermissionListsInFileOrder) {
  std::string err = read("ALLOW { kline_from_oper *@*; };\n"
                         "DENY { kline_from_oper bad@*; };\n"
                         "ALLOW {\n  kline_from_oper joe@host;\n};\n" // 3: covered
                         "DENY { unkline_from_oper bad@*; };\n"
                         "ALLOW { unkline_from_oper *@*; };\n"
                         "ALLOW { gline_from_server hub.*; gline_for_mask *@*.example; };\n"
                         "ALLOW { gline_from_oper ops; gline_for_mask host.only; };\n");
  // The complaint also prints the parts left out of the section: a missing server counts as "*"
  // and a missing mask as "*@*".
  EXPECT_EQ(err, "%P:3 kline_from_oper joe@host, kline_from_server *, kline_for_mask *@* "
                 "already exists\n");
  AclEntry *k = _ircd_conf.conf_kline_acl.first;
  ASSERT_NE(k, nullptr);
  // Two entries remain, the allow for everyone and then the deny for bad.
  EXPECT_EQ(_ircd_conf.conf_kline_acl.last, k->acl_next);
  // The first fitting entry decides.
  struct Case {
    // A null field is not compared, so the row with five nulls gets the first entry. For kline,
    // bad is allowed because the allow for everyone comes first; for unkline the deny comes first
    // and gives 0. In the gline list leaf.net fails the first rule, and the second needs the oper
    // host ops.
    AclEntry *list;
    const char *ou, *oh, *server, *mu, *mh;
    int found; // -1 none, else acl_allow
  } cases[] = {
      {k, "bad", "h", "s", "x", "y", 1},
      {k, "joe", "h", "s", nullptr, nullptr, 1},
      {_ircd_conf.conf_unkline_acl.first, "bad", "h", "s", "x", "y", 0},
      {_ircd_conf.conf_unkline_acl.first, "good", "h", "s", "x", "y", 1},
      {_ircd_conf.conf_gline_acl.first, "any", "h", "hub.net", "u", "a.example", 1},
      {_ircd_conf.conf_gline_acl.first, "any", "h", "leaf.net", "u", "a.example", -1},
      {_ircd_conf.conf_gline_acl.first, "any", "ops", "leaf.net", "u", "host.only", 1},
      {_ircd_conf.conf_gline_acl.first, "any", "ops", "leaf.net", "u", "other", -1},
      {_ircd_conf.conf_gline_acl.first, nullptr, nullptr, nullptr, nullptr, nullptr, 1},
      {nullptr, "a", "b", "c", "d", "e", -1},
  };
  for (const Case &c : cases) {
    AclEntry *e = deny_acl_find(c.list, c.ou, c.oh, c.server, c.mu, c.mh);
    EXPECT_EQ(e ? e->acl_allow : -1, c.found) << (c.ou ? c.ou : "-") << " " << (c.server ? c.server : "-")
                                              << " " << (c.mh ? c.mh : "-");
  }
  AclEntry *g = _ircd_conf.conf_gline_acl.first->acl_next;
  // A text without '@' is taken as the host, and the user part becomes "*": "ops" is stored as
  // *@ops, "host.only" as *@host.only.
  EXPECT_STREQ(g->acl_oper_user, "*");
  EXPECT_STREQ(g->acl_oper_host, "ops");
  EXPECT_STREQ(g->acl_mask_user, "*");
  EXPECT_STREQ(g->acl_mask_host, "host.only");

  // The reverse order denies bad and allows the rest.
  empty_tables();
  read("DENY { kline_from_oper bad@*; };\nALLOW { kline_from_oper *@*; };\n");
  // k has to be fetched again, since the entries it pointed to went when the tables were emptied.
  k = _ircd_conf.conf_kline_acl.first;
  EXPECT_EQ(deny_acl_find(k, "bad", "h", "s", "x", "y")->acl_allow, 0);
  EXPECT_EQ(deny_acl_find(k, "joe", "h", "s", "x", "y")->acl_allow, 1);
}

TEST_F(Classes, AdmissionCodes) {
  // Each address range leads to one class, so the second number of an address picks the limit
  // under test. The classes with an hlimit, uhlimit or uvlimit have ample maxclients or bypass it,
  // so a refusal has one possible cause.
  read("CLASS users { maxclients 100; };\n"
       "CLASS small { maxclients 1; };\n"
       "CLASS empty { };\n"
       "CLASS free { flag bypasslimits; hlimit 1; };\n"
       "CLASS host2 { maxclients 100; hlimit 2; };\n"
       "CLASS uh1 { maxclients 100; uhlimit 1; };\n"
       "CLASS uv1 { maxclients 100; uvlimit 1; };\n"
       "ALLOW { ipaddr 10.1.0.0/16; class small; };\n"
       "ALLOW { ipaddr 10.2.0.0/16; class empty; };\n"
       "ALLOW { ipaddr 10.3.0.0/16; class free; };\n"
       "ALLOW { ipaddr 10.4.0.0/16; class host2; };\n"
       "ALLOW { ipaddr 10.5.0.0/16; class uh1; };\n"
       "ALLOW { ipaddr 10.6.0.0/16; class uv1; };\n"
       "ALLOW { ipaddr 10.7.0.0/16; class missing; };\n"
       "ALLOW { ipaddr 10.8.0.0/16; class users; password sesame; };\n"
       "ALLOW { hostname *.example.org; class users; };\n");
  struct Case {
    const char *user, *ip, *host;
    int code;
  } cases[] = {
      {"u", "10.1.0.1", nullptr, 0},
      {"u", "10.1.0.2", nullptr, CHECKALLOW_FULL}, // class of one is full
      {"u", "10.2.0.1", nullptr, CHECKALLOW_FULL}, // no maxclients admits nobody
      {"u", "10.3.0.1", nullptr, 0},
      {"u", "10.3.0.1", nullptr, 0}, // bypasslimits skips hlimit and maxclients
      {"a", "10.4.0.1", nullptr, 0},
      {"b", "10.4.0.1", nullptr, 0},
      {"c", "10.4.0.1", nullptr, CHECKALLOW_HLIMIT},
      {"c", "10.4.0.2", nullptr, 0},
      {"joe", "10.5.0.1", nullptr, 0},
      {"JOE", "10.5.0.1", nullptr, CHECKALLOW_UHLIMIT},
      {"ann", "10.5.0.1", nullptr, 0},
      {"joe", "10.6.1.1", nullptr, 0},
      {"Joe", "10.6.1.99", nullptr, CHECKALLOW_UVLIMIT}, // same /24, same user
      {"joe", "10.6.2.1", nullptr, 0},
      {"ann", "10.6.1.99", nullptr, 0},
      {"u", "10.7.0.1", nullptr, CHECKALLOW_NOCLASS},
      {"u", "10.8.0.1", nullptr, CHECKALLOW_PASSWORD},
      {"u", "10.9.0.1", nullptr, CHECKALLOW_NOAUTH},
      {"u", "10.9.0.1", "a.example.org", 0},
      {"u", "10.9.0.1", "a.example.com", CHECKALLOW_NOAUTH},
  };
  for (const Case &c : cases) {
    int err = 0;
    EXPECT_EQ(admit(c.user, c.ip, c.host, &err), c.code) << c.user << " " << c.ip;
    // Having no matching rule and having a rule whose class does not exist both mean something was
    // not found, so they also hand back -ENOENT through err.
    if (c.code == CHECKALLOW_NOAUTH || c.code == CHECKALLOW_NOCLASS) {
      EXPECT_EQ(err, -ENOENT);
    }
  }
  // The password must be given and equal, byte for byte.
  Client *p = client("u", "10.8.0.2");
  // The client owns its password as a heap copy, so the first one is freed before the second is
  // set. Differing only in the first letter is enough for a refusal.
  p->c_passwd = support_strdup("Sesame");
  EXPECT_EQ(ircd_checkallow(p, nullptr), CHECKALLOW_PASSWORD);
  support_free(p->c_passwd);
  p->c_passwd = support_strdup("sesame");
  // The same client may be checked again after a refusal, which shows that the failed attempt did
  // not put it in the class.
  EXPECT_EQ(ircd_checkallow(p, nullptr), 0);
  // The members are a.example.org and this client; the attempts with a wrong or missing password
  // were not counted.
  EXPECT_EQ(cls("users")->cl_nclients, 2);
}

TEST_F(Classes, AdmissionSetsClientFieldsAndCachesTheClass) {
  read("CLASS users { maxclients 10; maxsendq 12345; pingfreq 90; floodnum 5; floodtime 7;\n"
       "  floodexit 3; };\nALLOW { ipaddr *; class users; };\n");
  Client *c = client("u", "192.0.2.1");
  ASSERT_EQ(ircd_checkallow(c, nullptr), 0);
  ConnClass *users = cls("users");
  EXPECT_EQ(c->c_class, users);
  EXPECT_EQ(users->cl_clients, c);
  // The limits are copied from the class into the client at admission, so later checks can read
  // them from the client.
  EXPECT_EQ(c->c_maxsendq, 12345);
  EXPECT_EQ(c->c_pingfreq, 90);
  // This one is not a plain copy of floodnum: 5 in the class becomes 15 in the client.
  EXPECT_EQ(c->c_floodmax, 15);
  EXPECT_EQ(c->c_floodperiod, 7);
  EXPECT_EQ(c->c_floodkill, 3);
  // The rule names its class as text and keeps the pointer once it has been looked up. The pointer
  // belongs to this configuration, so rules must be cleared along with the classes on a rehash.
  EXPECT_EQ(_ircd_conf.conf_allow.conf_all->ae_cache, users);
  // This class sets no hostname, so the address stays visible in both fields.
  EXPECT_STREQ(c->c_hostname, "192.0.2.1");
  EXPECT_STREQ(c->c_ipstr, "192.0.2.1");
  EXPECT_FALSE(client_exempt_from_klines(c));
}

TEST_F(Classes, HostRulesForResolvedAndUnresolvedClients) {
  read("CLASS byaddr { maxclients 10; };\nCLASS byname { maxclients 10; };\n"
       "CLASS any { maxclients 10; };\nCLASS check { maxclients 10; };\n"
       "ALLOW { ipaddr 10.0.0.0/8; class byaddr; };\n"
       "ALLOW { ipaddr 10.5.0.0/16; class check; flag checkhostname; };\n"
       "ALLOW { hostname *.example.org; class byname; };\n"
       "ALLOW { hostname *; class any; };\n");
  struct Case {
    const char *ip, *host, *cls;
  } cases[] = {
      {"10.1.1.1", nullptr, "byaddr"},
      {"10.1.1.1", "a.example.org", "byaddr"}, // the address rule needs no name
      {"10.5.1.1", "a.example.org", "byname"}, // checkhostname: the name decides
      {"10.5.1.1", "a.example.net", "any"},
      {"10.5.1.1", nullptr, "check"},
      {"192.0.2.1", nullptr, "any"}, // hostname * admits a client without a name
      {"192.0.2.1", "b.example.org", "byname"},
  };
  for (const Case &c : cases) {
    Client *cl = client("u", c.ip, c.host);
    ASSERT_EQ(ircd_checkallow(cl, nullptr), 0) << c.ip;
    EXPECT_STREQ(cl->c_class->cl_name, c.cls) << c.ip << " " << (c.host ? c.host : "-");
  }
}

TEST_F(Classes, HiddenHostsKeepTheRealOneForBans) {
  read("CLASS seven { maxclients 10; hostname 7; flag bypassbans; };\n"
       "CLASS nodot { maxclients 10; hostname x; };\n"
       "CLASS named { maxclients 10; hostname users.example.net; };\n"
       "CLASS long { maxclients 10; hostname "
       "\"a123456789.b123456789.c123456789.d123456789.e123456789.f12345.\"; };\n"
       "ALLOW { ipaddr 10.7.0.0/16; class seven; };\n"
       "ALLOW { ipaddr 10.8.0.0/16; class nodot; };\n"
       "ALLOW { ipaddr 10.9.0.0/16; class named; };\n"
       "ALLOW { ipaddr 10.10.0.0/16; class long; };\n");
  // A class host ending in a dot gets the server domain appended, so "user7.on." becomes
  // user7.on.irc.test, while one without a final dot is used whole. The long prefix has 62
  // characters, which leaves room for two letters of the domain.
  struct Case {
    const char *ip, *host, *shown;
  } cases[] = {
      {"10.7.0.1", "real.example.com", "user7.on.irc.test"},
      {"10.8.0.1", nullptr, "user0.on.irc.test"},
      {"10.9.0.1", "real.example.com", "users.example.net"},
      {"10.10.0.1", nullptr,
       "a123456789.b123456789.c123456789.d123456789.e123456789.f12345.ir"},
  };
  for (const Case &c : cases) {
    Client *cl = client("u", c.ip, c.host);
    ASSERT_EQ(ircd_checkallow(cl, nullptr), 0);
    EXPECT_STREQ(cl->c_hostname, c.shown);
    // The text address is replaced by a placeholder, as it would give away what the host name
    // hides. c_realhost keeps the name, or the address text when there was no name, so that bans
    // can still match.
    EXPECT_STREQ(cl->c_ipstr, "127.0.0.1");
    EXPECT_STREQ(cl->c_realhost, c.host ? c.host : c.ip);
  }
  // arrived[0] is in the class seven, which has bypassbans; arrived[1] is in nodot, which does
  // not. Hiding the host alone gives no exemption.
  EXPECT_TRUE(client_exempt_from_klines(arrived[0]));
  EXPECT_FALSE(client_exempt_from_klines(arrived[1]));
  EXPECT_EQ(strlen(arrived[3]->c_hostname), static_cast<size_t>(HOSTLEN));
}

TEST_F(Classes, ServerWideAddressLimit) {
  read("CLASS users { maxclients 10; };\nCLASS v2 { maxclients 10; vlimit 2; };\n"
       "ALLOW { ipaddr 10.1.0.0/16; class users; };\n"
       "ALLOW { ipaddr 10.2.0.0/16; class v2; };\n");
  // Two clients from 10.2.0.1 are counted through another class ...
  for (int i = 0; i < 2; i++) {
    Client *c = client("u", "10.2.0.1");
    c->c_ipaddr = 0x0a020001;
    ASSERT_EQ(iphash_handle_client(c, nullptr), 0);
  }
  // ... so the v2 class refuses a third from that address even while the
  // class itself has no members; another address is fine.
  EXPECT_EQ(admit("u", "10.2.0.1"), CHECKALLOW_VLIMIT);
  EXPECT_EQ(admit("u", "10.2.0.2"), 0);
  iphash_handle_exit(arrived[1]);
  // With one of the two gone the count is 1 and a newcomer fits again. Had the refused client been
  // counted, the address would still be at its limit of 2.
  EXPECT_EQ(admit("u", "10.2.0.1"), 0);
}

TEST_F(Classes, IdleTimeShown) {
  read("CLASS plain { maxclients 10; };\nCLASS fixed { maxclients 10; min_idle 60; max_idle 60; };\n"
       "CLASS rnd { maxclients 10; flag random_idle; min_idle 100; max_idle 200; };\n"
       "CLASS hide { maxclients 10; flag hide_idle_from_opers; min_idle 60; max_idle 60; };\n"
       "CLASS low { maxclients 10; min_idle 30; };\n"
       "CLASS cap { maxclients 10; max_idle 7; };\n");
  Client *oper = client("o", "10.0.0.1");
  oper->c_umodes = UMODE_o;
  Client *viewer = client("v", "10.0.0.2");
  // Idle time is made by setting the last message back from Now. The client joins its class
  // directly and skips admission, so no ALLOW rules are needed here.
  auto target = [&](const char *cname, int64_t idle) {
    Client *t = client("t", "10.0.0.3");
    t->c_lastmsg = static_cast<int32_t>(Now - idle);
    class_join(t, cls(cname));
    return t;
  };
  // Equal bounds show 60 to users whatever the truth, while operators see the real 5 unless the
  // class hides it from them too. For low, 5 % (5 - 30) is 5 in C++, because the sign follows the
  // dividend, so 35 is shown. For cap, 23 % 7 gives 2, below the bound.
  struct Case {
    const char *cls;
    int64_t idle;
    int to_user, to_oper;
  } cases[] = {
      {"plain", 42, 42, 42},
      {"fixed", 5, 60, 5},
      {"hide", 5, 60, 60},
      {"low", 5, 30 + 5 % (5 - 30), 5}, // below the lower bound: pushed above it
      {"low", 45, 45, 45},
      {"cap", 23, 23 % 7, 23},
  };
  for (const Case &c : cases) {
    Client *t = target(c.cls, c.idle);
    EXPECT_EQ(ircd_idle_time(viewer, t), c.to_user) << c.cls;
    // Without a viewer the result is what an ordinary user would see, not the real time.
    EXPECT_EQ(ircd_idle_time(nullptr, t), c.to_user) << c.cls;
    EXPECT_EQ(ircd_idle_time(oper, t), c.to_oper) << c.cls;
  }
  // Fifty draws check the range, in which the upper bound of 200 is itself excluded. class_join
  // does not apply maxclients, so fifty clients fit in a class declared for ten.
  for (int i = 0; i < 50; i++) {
    Client *t = target("rnd", 0);
    int shown = ircd_idle_time(viewer, t);
    EXPECT_GE(shown, 100);
    EXPECT_LT(shown, 200);
  }
  Client *nocls = client("n", "10.0.0.4");
  // A client without a class has no bounds to apply. The error is negative, so callers must test
  // for it before showing the number as a time.
  EXPECT_EQ(ircd_idle_time(viewer, nocls), -EINVAL);
  Connection *real = nocls->c_connptr; // and without a connection
  nocls->c_connptr = nullptr;
  EXPECT_EQ(ircd_idle_time(viewer, nocls), -EINVAL);
  // The connection is put back because the client still has to leave in the normal way during
  // TearDown.
  nocls->c_connptr = real;
}

} // namespace
