// Access lists: host-mask and address rules, first and best match,
// precedence, removal, expiry, duplicates, and the index invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "access.h"
#include "cidr.h"
#include "match.h"
#include "struct.h"
#include "support.h"

namespace {

// Exercises the access-list index through its public calls: rules go in with access_add, come back
// through the host and address lookups, and leave by access_del, access_flush or access_clear. A
// fixture owns one list and sets the global clock Now, which decides expiry, and its teardown
// walks the whole structure, so a test that leaves a damaged index fails even when its own lookups
// passed. Table-driven tests pin down precedence and error codes. The last test loads random rules
// and compares each lookup with a plain scan over conf_all. Addresses are host-order integers with
// the first octet in the top byte.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Walk a host table checking its invariants; counts the entries held.
void check_table(const AccessTable *t, const char *parent, size_t *count) {
  // Recurses through nested tables and adds to *count without resetting it, so the caller zeroes
  // the counter once and can total several tables. The ASSERT macros leave just the current call,
  // so a fatal failure deep down still lets the outer levels go on.
  ASSERT_NE(t, nullptr);
  // A table that loses its last slot has to be freed and its pointer cleared; an empty one left
  // behind counts as a failure.
  ASSERT_GT(t->num, 0) << "empty table kept";
  ASSERT_LE(t->num, t->size);
  for (int i = 0; i < t->num; i++) {
    const AccessSlot &s = t->table[i];
    ASSERT_NE(s.entry, nullptr);
    const char *key = s.entry->ae_key;
    // match() returns 0 on a match, the reverse of matches(), which returns a score and 0 for no
    // match. Here the key of the enclosing slot must cover each key nested below it.
    if (parent) { EXPECT_EQ(match(parent, key), 0) << parent << " should cover " << key; }
    if (i > 0) {
      const char *prev = t->table[i - 1].entry->ae_key;
      // Strictly ascending order by mycmp also rules out two slots with equal keys; rules sharing
      // a key belong on one slot's chain.
      EXPECT_LT(mycmp(prev, key), 0) << prev << " / " << key;
    }
    // Neighbours in one table must not cover each other. If one did, as *.example covers
    // *.b.example, the narrower rule would belong in the wider one's nested table.
    for (int j = 0; j < t->num; j++)
      if (j != i) { EXPECT_NE(match(key, t->table[j].entry->ae_key), 0) << key; }
    // Rules with the same mask but, say, different users hang off one slot through ae_hostnext,
    // and each counts as an entry.
    for (AccessEntry *e = s.entry; e; e = e->ae_hostnext) {
      EXPECT_EQ(mycmp(e->ae_key, key), 0);
      ++*count;
    }
    if (s.nested) check_table(s.nested, key, count);
  }
}

// Invariants of the whole list: every entry of conf_all is held by the
// indexes its flags name, and nothing else is.
void check_list(const AccessList &l) {
  // Counts entries twice over, once from the ae_indexed flags along conf_all and once by walking
  // the indexes, and requires equal totals. An entry unlinked from one side but not the other
  // shows up as a difference.
  size_t all = 0, host = 0, addr = 0;
  for (AccessEntry *e = l.conf_all; e; e = e->ae_next) {
    all++;
    if (e->ae_indexed & ACCESS_IN_HOST) host++;
    if (e->ae_indexed & ACCESS_IN_ADDR) addr++;
    // An entry that no index holds could not be found by a lookup, so at least one flag has to be
    // set.
    EXPECT_NE(e->ae_indexed, 0);
    if (!e->ae_next) { EXPECT_EQ(l.conf_all_tail, e); }
  }
  if (!l.conf_all) { EXPECT_EQ(l.conf_all_tail, nullptr); }
  size_t in_host = 0, in_addr = 0;
  if (l.acl_suffix) check_table(l.acl_suffix, nullptr, &in_host);
  if (l.acl_prefix) check_table(l.acl_prefix, nullptr, &in_host);
  int plain = 0;
  for (AccessEntry *e = l.acl_plain; e; e = e->ae_hostnext) plain++;
  EXPECT_EQ(plain, l.acl_plainnum);
  in_host += static_cast<size_t>(plain);
  for (int i = 0; i < 256 * ACCESS_PLENS; i++) {
    const AccessCell &c = l.acl_cells[i];
    if (!c.num) {
      EXPECT_EQ(c.table, nullptr) << "empty cell array kept";
      continue;
    }
    const int plen = i % ACCESS_PLENS;
    for (int j = 0; j < c.num; j++) {
      // Networks in a cell are unique and ascending; rules for the same network share one slot and
      // chain through ae_addrnext.
      if (j > 0) { EXPECT_LT(c.table[j - 1].net, c.table[j].net); }
      EXPECT_EQ(c.table[j].net >> 24, static_cast<uint32_t>(i / ACCESS_PLENS));
      for (AccessEntry *e = c.table[j].entry; e; e = e->ae_addrnext) {
        EXPECT_EQ(e->ae_addr, c.table[j].net);
        EXPECT_EQ(e->ae_mask, cidr_masks[plen]);
        in_addr++;
      }
    }
  }
  EXPECT_EQ(in_host, host);
  EXPECT_EQ(in_addr, addr);
  // A rule with both a host and an address part is counted in both host and addr, so their sum may
  // exceed all, but neither may exceed it alone.
  EXPECT_LE(std::max(host, addr), all);
}

// Owns a fresh list per test. The helpers reduce a lookup to a string, the text of the rule found
// or "-" for none, so expectations can be written as tables.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expiry is judged against this global, so tests move time by changing it instead of waiting.
    Now = 1000000;
    ASSERT_EQ(access_init(&list), 0);
  }
  void TearDown() override {
    // Must run before access_clear, while the indexes still hold what the test left in them.
    check_list(list);
    access_clear(&list, 0);
    EXPECT_EQ(list.conf_all, nullptr);
    EXPECT_EQ(list.acl_suffix, nullptr);
    EXPECT_EQ(list.acl_prefix, nullptr);
    // access_clear empties the list but keeps the cell array for reuse, so the array is released
    // separately, and last.
    support_free(list.acl_cells);
  }
  // Rules are told apart by their text payload.
  int add(const char *user, const char *host, const char *addr, const char *name,
          int64_t expires = 0, int options = 0, AccessEntry **dup = nullptr) {
    // The name goes into the text field, with an empty class, value 0 and no comment. The return
    // value is passed through, so tests can check the exact error code.
    return access_add(&list, user, host, addr, "", name, expires, 0, options, dup, nullptr);
  }
  std::string by_host(const char *user, const char *host, int options) {
    AccessEntry *e = nullptr;
    // Any nonzero result reads as "-", so a test that cares which error came back calls the lookup
    // directly.
    if (access_match_hostname(&list, user, host, options, &e) != 0) return "-";
    return e->ae_text;
  }
  std::string by_addr(const char *user, uint32_t addr, int options) {
    AccessEntry *e = nullptr;
    if (access_match_ipaddr(&list, user, nullptr, addr, options, &e) != 0) return "-";
    return e->ae_text;
  }
  // Returns the first entry in conf_all order with this text, so a test that deletes by name needs
  // distinct names.
  AccessEntry *find(const char *name) {
    for (AccessEntry *e = list.conf_all; e; e = e->ae_next)
      if (e->ae_text && !strcmp(e->ae_text, name)) return e;
    return nullptr;
  }
  AccessList list{};
};

TEST_F(AccessTest, HostRulesFirstAndBestMatch) {
  ASSERT_EQ(add(nullptr, "*.example", nullptr, "ex"), 0);
  ASSERT_EQ(add(nullptr, "*.host.example", nullptr, "hostex"), 0);
  ASSERT_EQ(add(nullptr, "*.a.host.example", nullptr, "ahostex"), 0);
  ASSERT_EQ(add("bob", "*.west.org", nullptr, "bobwest"), 0);
  ASSERT_EQ(add(nullptr, "dial*", nullptr, "dial"), 0);
  ASSERT_EQ(add(nullptr, "dialup*", nullptr, "dialup"), 0);
  ASSERT_EQ(add(nullptr, "Shell.Example.NET", nullptr, "shell"), 0);
  ASSERT_EQ(add(nullptr, "irc?.net", nullptr, "ircq"), 0);
  ASSERT_EQ(add("*x*", "*mid*", nullptr, "mid"), 0);

  // The column first is the result without options and best the result with ACCESS_BESTMATCH. For
  // x.a.host.example three nested rules match: the plain search stops at the outermost, "ex",
  // while best match goes on to the narrowest, "ahostex".
  struct Case {
    const char *user, *host, *first, *best;
  };
  const Case cases[] = {
      {"u", "a.host.example", "ex", "hostex"},
      {"u", "b.host.example", "ex", "hostex"},
      {"u", "x.a.host.example", "ex", "ahostex"},
      {"u", "www.EXAMPLE", "ex", "ex"},
      {"u", "example", "-", "-"},
      {"bob", "mail.west.org", "bobwest", "bobwest"},
      {"BOB", "mail.west.org", "bobwest", "bobwest"},
      {"alice", "mail.west.org", "-", "-"},
      {nullptr, "mail.west.org", "-", "-"},
      {"u", "dialin7", "dial", "dial"},
      {"u", "dialup7", "dial", "dialup"},
      {"u", "dial", "dial", "dial"},
      {"u", "shell.example.net", "shell", "shell"},
      {"u", "irc1.net", "ircq", "ircq"},
      {"u", "irc12.net", "-", "-"},
      {"max", "a.mid.b", "mid", "mid"},
      {"ann", "a.mid.b", "-", "-"},
      // Suffix rules are searched before prefix and plain ones.
      {"max", "dialmid.host.example", "ex", "hostex"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(by_host(c.user, c.host, 0), c.first) << c.host;
    EXPECT_EQ(by_host(c.user, c.host, ACCESS_BESTMATCH), c.best) << c.host;
  }
}

TEST_F(AccessTest, BestMatchAddsUserScoreAndKeepsFirstOnTies) {
  ASSERT_EQ(add(nullptr, "*.net.example", nullptr, "anyuser"), 0);
  ASSERT_EQ(add("jo*", "*.net.example", nullptr, "jo"), 0);
  ASSERT_EQ(add("*", "*.net.example", nullptr, "star"), 0);
  // Same key: the first entry is visited first, then its chain newest first.
  EXPECT_EQ(by_host("jones", "a.net.example", 0), "anyuser");
  // All three rules give the same host score, so the user mask decides: "jo*" beats "*" for jones.
  // For kim "jo*" fails, and "*" still beats the rule without a user, which adds 0.
  EXPECT_EQ(by_host("jones", "a.net.example", ACCESS_BESTMATCH), "jo");
  EXPECT_EQ(by_host("kim", "a.net.example", ACCESS_BESTMATCH), "star");
  // A plain rule with a higher score wins across passes.
  ASSERT_EQ(add("kim", "a.net.exampl?", nullptr, "plainkim"), 0);
  EXPECT_EQ(by_host("kim", "a.net.example", ACCESS_BESTMATCH), "plainkim");
  // The plain rule names kim, so kip fails its user mask and falls back to the suffix rule.
  EXPECT_EQ(by_host("kip", "a.net.example", ACCESS_BESTMATCH), "star");
  // Without best match the suffix rules are searched first and the search ends there, however well
  // the plain rule would score.
  EXPECT_EQ(by_host("kim", "a.net.example", 0), "anyuser");
}

TEST_F(AccessTest, PlainRulesAndCatchAllHost) {
  ASSERT_EQ(add(nullptr, "*", nullptr, "all"), 0);
  ASSERT_EQ(add(nullptr, "", nullptr, "empty"), 0);
  ASSERT_EQ(add(nullptr, "*foo*", nullptr, "foo"), 0);
  // A lone star, an empty mask and a mask with stars at both ends offer no fixed start or end to
  // sort by, so they land on the plain chain, which is walked linearly.
  EXPECT_EQ(list.acl_plainnum, 3);
  EXPECT_EQ(list.acl_suffix, nullptr);
  EXPECT_EQ(list.acl_prefix, nullptr);
  // The walk goes foo, empty, all; the first two do not match this host, which leaves the oldest
  // rule.
  EXPECT_EQ(by_host("u", "anything.at.all", 0), "all");
  EXPECT_EQ(by_host("u", "", 0), "empty");  // newest first
  EXPECT_EQ(by_host("u", "a.foo.b", ACCESS_BESTMATCH), "foo");
}

TEST_F(AccessTest, DeletingKeepsOtherRulesFindable) {
  ASSERT_EQ(add(nullptr, "*.b.example", nullptr, "b1"), 0);
  ASSERT_EQ(add("x", "*.b.example", nullptr, "b2"), 0);
  ASSERT_EQ(add("y", "*.B.EXAMPLE", nullptr, "b3"), 0);
  ASSERT_EQ(add(nullptr, "*.c.b.example", nullptr, "cb"), 0);
  ASSERT_EQ(add(nullptr, "*.d.b.example", nullptr, "db"), 0);
  ASSERT_EQ(add(nullptr, "*.example", nullptr, "ex"), 0);  // covers all of them
  ASSERT_EQ(add(nullptr, "*.other", nullptr, "other"), 0);
  check_list(list);
  // Adding *.example last pulled the *.b.example slot, with its own nested table, beneath it. Just
  // *.example and *.other remain at the top.
  ASSERT_EQ(list.acl_suffix->num, 2);

  // The first of several rules with one key: the next one takes over.
  ASSERT_EQ(access_del(&list, find("b1")), 0);
  // The outer *.example is visited before the table nested in it, so b3 shows up only under best
  // match.
  EXPECT_EQ(by_host("y", "q.b.example", 0), "ex");
  EXPECT_EQ(by_host("y", "q.b.example", ACCESS_BESTMATCH), "b3");
  EXPECT_EQ(by_host("x", "q.b.example", ACCESS_BESTMATCH), "b2");
  check_list(list);

  // A rule holding a nested table: its rules move up and stay findable.
  ASSERT_EQ(access_del(&list, find("ex")), 0);
  check_list(list);
  EXPECT_EQ(by_host("u", "z.c.b.example", 0), "cb");
  EXPECT_EQ(by_host("u", "z.d.b.example", 0), "db");
  EXPECT_EQ(by_host("u", "z.example", 0), "-");
  // Removing the last two rules on the *.b.example key empties that slot, so its nested rules have
  // to move up a second time.
  ASSERT_EQ(access_del(&list, find("b2")), 0);
  ASSERT_EQ(access_del(&list, find("b3")), 0);
  check_list(list);
  EXPECT_EQ(by_host("x", "z.d.b.example", 0), "db");
  EXPECT_EQ(by_host("u", "z.other", 0), "other");

  // Not a member (already gone): nothing happens.
  AccessList other{};
  ASSERT_EQ(access_init(&other), 0);
  ASSERT_EQ(access_add(&other, nullptr, "*.other", nullptr, "", "o2", 0, 0, 0, nullptr, nullptr), 0);
  // The foreign entry has the same mask as this list's "other" rule. Deletion goes by identity, so
  // it reports -ENOENT and the rule with the equal key stays.
  EXPECT_EQ(access_del(&list, other.conf_all), -ENOENT);
  EXPECT_EQ(by_host("u", "z.other", 0), "other");
  access_clear(&other, 0);
  support_free(other.acl_cells);
}

TEST_F(AccessTest, AddressRulesOfEveryLengthClass) {
  struct Rule {
    const char *user, *addr, *name;
  };
  // Covers the accepted notations too: shortened networks such as 10/8, a trailing star (172.16.*
  // is a /16), a dotted mask, and a bare address, which is a /32.
  const Rule rules[] = {
      {nullptr, "64.0.0.0/2", "p2"},         // 64..127
      {nullptr, "0.0.0.0/1", "p1"},          // 0..127
      {nullptr, "200.0.0.0/5", "p5"},        // 200..207
      {nullptr, "10/8", "p8"},
      {nullptr, "10.128.0.0/9", "p9"},
      {nullptr, "10.1/16", "p16"},
      {"bob", "10.1.2.0/23", "p23bob"},
      {nullptr, "10.1.2.0/24", "p24"},
      {"*", "10.1.2.0/24", "p24star"},
      {nullptr, "10.1.2.128/25", "p25"},
      {nullptr, "10.1.2.200", "p32"},
      {nullptr, "10.1.2.200/31", "p31"},
      {nullptr, "172.16.*", "wild16"},
      {nullptr, "192.168.1.0/255.255.255.0", "dotted24"},
      {nullptr, "*", "catchall"},
  };
  for (const auto &r : rules) { ASSERT_EQ(add(r.user, nullptr, r.addr, r.name), 0) << r.addr; }

  struct Case {
    const char *user;
    uint32_t addr;
    const char *first, *best;
  };
  const Case cases[] = {
      {"u", ip(10, 1, 2, 200), "p32", "p32"},
      {"u", ip(10, 1, 2, 201), "p31", "p31"},
      {"u", ip(10, 1, 2, 130), "p25", "p25"},
      {"u", ip(10, 1, 2, 5), "p24", "p24star"},
      {nullptr, ip(10, 1, 2, 5), "p24", "p24star"},
      {"bob", ip(10, 1, 3, 5), "p23bob", "p23bob"},
      {"ann", ip(10, 1, 3, 5), "p16", "p16"},
      {"u", ip(10, 1, 99, 1), "p16", "p16"},
      {"u", ip(10, 200, 0, 1), "p9", "p9"},
      {"u", ip(10, 2, 0, 1), "p8", "p8"},
      {"u", ip(64, 0, 0, 1), "p2", "p2"},
      {"u", ip(100, 9, 9, 9), "p2", "p2"},
      {"u", ip(127, 255, 255, 255), "p2", "p2"},
      {"u", ip(11, 0, 0, 1), "p1", "p1"},
      {"u", ip(0, 0, 0, 1), "p1", "p1"},
      {"u", ip(203, 0, 113, 1), "p5", "p5"},
      {"u", ip(207, 255, 0, 1), "p5", "p5"},
      {"u", ip(208, 0, 0, 1), "-", "-"},
      {"u", ip(128, 0, 0, 0), "-", "-"},
      {"u", ip(172, 16, 9, 9), "wild16", "wild16"},
      {"u", ip(172, 17, 9, 9), "-", "-"},
      {"u", ip(192, 168, 1, 77), "dotted24", "dotted24"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(by_addr(c.user, c.addr, 0), c.first) << std::hex << c.addr;
    EXPECT_EQ(by_addr(c.user, c.addr, ACCESS_BESTMATCH), c.best) << std::hex << c.addr;
  }
}

TEST_F(AccessTest, CatchAllOnlyThroughDefault) {
  ASSERT_EQ(add(nullptr, nullptr, "*", "all"), 0);
  ASSERT_EQ(add("bob", nullptr, "0.0.0.0/0", "bob"), 0);
  AccessEntry *e = nullptr;
  EXPECT_EQ(access_match_ipaddr(&list, "u", "10.1.2.3", ip(10, 1, 2, 3), 0, &e), -ENOENT);
  EXPECT_EQ(access_match_ipaddr(&list, "u", "0.1.2.3", ip(0, 1, 2, 3), 0, &e), -ENOENT);
  ASSERT_EQ(access_match_ipaddr_default(&list, "u", "10.1.2.3", ip(10, 1, 2, 3), 0, &e), 0);
  EXPECT_STREQ(e->ae_text, "all");
  // Both rules match bob; the one naming him scores higher than the one without a user.
  ASSERT_EQ(access_match_ipaddr_default(&list, "bob", "10.1.2.3", ip(10, 1, 2, 3),
                                        ACCESS_BESTMATCH, &e), 0);
  EXPECT_STREQ(e->ae_text, "bob");
  // The result pointer may be null when the caller only wants to know whether a rule exists.
  EXPECT_EQ(access_match_ipaddr_default(&list, "u", nullptr, 0, 0, nullptr), 0);
  access_clear(&list, 0);
  EXPECT_EQ(access_match_ipaddr_default(&list, "u", nullptr, 0, 0, nullptr), -ENOENT);
}

TEST_F(AccessTest, AcceptCheckUsesEmptyUser) {
  ASSERT_EQ(add("*", nullptr, "10.0.0.1", "star"), 0);
  ASSERT_EQ(add("bob", nullptr, "10.0.0.2", "bob"), 0);
  // A null user is matched as an empty string: "*" accepts it, "bob" does not.
  EXPECT_EQ(by_addr(nullptr, ip(10, 0, 0, 1), 0), "star");
  EXPECT_EQ(by_addr(nullptr, ip(10, 0, 0, 2), 0), "-");
  EXPECT_EQ(by_addr("bob", ip(10, 0, 0, 2), 0), "bob");
}

TEST_F(AccessTest, OnlyWellFormedAddressTextsBecomeNetworks) {
  // 1.2.3.300 would read as 1.2.4.44: it must not ban that address.
  EXPECT_EQ(add("*", nullptr, "1.2.3.300", "bad"), -EINVAL);
  EXPECT_EQ(add("*", nullptr, "1.2.3.4.5", "bad"), -EINVAL);
  EXPECT_EQ(add("*", nullptr, "1.*.3", "bad"), -EINVAL);
  EXPECT_EQ(add("*", nullptr, "", "bad"), -EINVAL);
  // The refused calls must leave no half-built entry on the list.
  EXPECT_EQ(list.conf_all, nullptr);
  EXPECT_EQ(by_addr("u", ip(1, 2, 4, 44), 0), "-");
  // With a host mask the rule keeps its host part only.
  ASSERT_EQ(add(nullptr, "host.example", "1.2.3.300", "hostonly"), 0);
  AccessEntry *e = find("hostonly");
  ASSERT_NE(e, nullptr);
  // The unusable address costs the rule its address index but not its host index. The text is kept
  // as typed, and ae_addr holds all ones.
  EXPECT_EQ(e->ae_indexed, ACCESS_IN_HOST);
  EXPECT_EQ(e->ae_addr, 0xffffffffu);
  EXPECT_STREQ(e->ae_addrtext, "1.2.3.300");
  EXPECT_EQ(by_addr("u", ip(1, 2, 4, 44), 0), "-");
  EXPECT_EQ(by_host("u", "host.example", 0), "hostonly");
  // Neither given: nothing to index.
  EXPECT_EQ(add(nullptr, nullptr, nullptr, "none"), -EINVAL);
}

TEST_F(AccessTest, NonContiguousMaskIsRefusedWhole) {
  // Unlike a malformed address text, a mask with holes refuses the whole rule, even though its
  // host part is usable, and has its own error code.
  EXPECT_EQ(add(nullptr, "h.example", "10.0.0.0/255.0.255.0", "x"), -EFAULT);
  EXPECT_EQ(add(nullptr, nullptr, "10.0.0.0/255.0.255.0", "x"), -EFAULT);
  EXPECT_EQ(list.conf_all, nullptr);
  // h.example would have gone into the prefix table, so a null pointer here shows that its host
  // part left nothing behind.
  EXPECT_EQ(list.acl_prefix, nullptr);
  EXPECT_EQ(by_host("u", "h.example", 0), "-");
}

TEST_F(AccessTest, HostAndAddressEntryIsFoundBothWaysAndFreedOnce) {
  ASSERT_EQ(access_add(&list, "u*", "*.both.example", "10.9.0.0/16", "classname-that-is-too-long",
                       "pw", -1, 1, 0, nullptr, "comment"), 0);
  AccessEntry *e = list.conf_all;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ae_indexed, ACCESS_IN_HOST | ACCESS_IN_ADDR);
  // The -1 passed as expiry is stored as 0, which means the rule does not expire.
  EXPECT_EQ(e->ae_expires, 0);
  EXPECT_EQ(e->ae_value, 1);
  // The class name is cut to 20 characters.
  EXPECT_STREQ(e->ae_class, "classname-that-is-to");
  EXPECT_STREQ(e->ae_comment, "comment");
  // Suffix masks are stored reversed, which turns the fixed end of the host name into a fixed
  // start that can be sorted and nested.
  EXPECT_STREQ(e->ae_key, "elpmaxe.htob.*");
  EXPECT_EQ(by_host("user", "a.both.example", 0), "pw");
  EXPECT_EQ(by_addr("user", ip(10, 9, 1, 1), 0), "pw");
  // One delete must unlink the entry from both indexes before it is freed; a link left in either
  // would dangle.
  ASSERT_EQ(access_del(&list, e), 0);
  EXPECT_EQ(list.conf_all, nullptr);
  EXPECT_EQ(by_host("user", "a.both.example", 0), "-");
  EXPECT_EQ(by_addr("user", ip(10, 9, 1, 1), 0), "-");
}

TEST_F(AccessTest, ExpiredRulesAreNeverReturnedAndFlushed) {
  ASSERT_EQ(add(nullptr, "*.old.example", nullptr, "old", Now - 1), 0);
  ASSERT_EQ(add(nullptr, "*.old.example", nullptr, "new", Now + 60), 0);
  ASSERT_EQ(add(nullptr, nullptr, "10.0.0.0/8", "oldnet", Now - 5), 0);
  ASSERT_EQ(add(nullptr, "*.example", nullptr, "forever", 0), 0);
  ASSERT_EQ(add(nullptr, "x.old.example", nullptr, "negative", -1), 0);
  // "old" shares its key with "new" but has expired, so the lookup has to step past it before any
  // flush has run.
  EXPECT_EQ(by_host("u", "a.old.example", ACCESS_BESTMATCH), "new");
  EXPECT_EQ(by_addr("u", ip(10, 1, 1, 1), 0), "-");
  Now += 30;
  // The return value is the number of rules removed: "old" and "oldnet". "new" has 30 seconds
  // left.
  EXPECT_EQ(access_flush(&list, 0), 2);
  EXPECT_EQ(find("old"), nullptr);
  EXPECT_EQ(find("oldnet"), nullptr);
  // The clock is now 61 seconds past the start, one more than the lifetime of "new". A rule still
  // counts as live in the very second it expires.
  Now += 31;  // "new" lies in the past now
  EXPECT_EQ(by_host("u", "a.old.example", ACCESS_BESTMATCH), "forever");
  EXPECT_EQ(access_flush(&list, 0), 1);
  EXPECT_EQ(access_flush(&list, 0), 0);
  // Added with expiry -1, this rule outlives both flushes just as one with 0 does.
  EXPECT_EQ(by_host("u", "x.old.example", ACCESS_BESTMATCH), "negative");
}

TEST_F(AccessTest, DuplicateCheck) {
  AccessEntry *dup = nullptr;
  ASSERT_EQ(add(nullptr, "*a?b*", nullptr, "plain1"), 0);
  // A rule without a user covers joe as well, so the new one counts as a duplicate. On the plain
  // chain the code is -EEXIST; for the sorted tables and address cells below it is -ENOENT. In
  // both cases dup receives the existing rule.
  EXPECT_EQ(add("joe", "*a?b*", nullptr, "plain2", 0, ACCESS_CHECKDUP, &dup), -EEXIST);
  EXPECT_EQ(dup, find("plain1"));
  ASSERT_EQ(add("joe", "*.dup.example", nullptr, "s1"), 0);
  // Reset so that the next check cannot pass on the pointer left by the plain case.
  dup = nullptr;
  EXPECT_EQ(add("joe", "*.dup.example", nullptr, "s2", 0, ACCESS_CHECKDUP, &dup), -ENOENT);
  EXPECT_EQ(dup, find("s1"));
  // Same mask but another user: joe's rule does not cover ann, so this is no duplicate.
  EXPECT_EQ(add("ann", "*.dup.example", nullptr, "s3", 0, ACCESS_CHECKDUP), 0);
  EXPECT_EQ(add("joe", "*.dup.example", nullptr, "s4"), 0);  // no check asked
  ASSERT_EQ(add(nullptr, nullptr, "10.5.0.0/16", "n1"), 0);
  // The host part is new and only the network collides, so the refusal comes when there is already
  // a host part to undo.
  EXPECT_EQ(add("x", "fresh.example", "10.5.0.0/16", "n2", 0, ACCESS_CHECKDUP), -ENOENT);
  // The host part of the refused rule was taken out again.
  EXPECT_EQ(by_host("x", "fresh.example", 0), "-");
  EXPECT_EQ(find("n2"), nullptr);
  EXPECT_EQ(list.acl_prefix, nullptr);
}

TEST_F(AccessTest, ClearEmptiesAndListStaysUsable) {
  for (int i = 0; i < 200; i++) {
    std::string h = "*.h" + std::to_string(i) + ".example";
    // Each rule has both parts, spread over first octets 0 to 199, so the clear has to empty many
    // cells as well as the suffix table.
    ASSERT_EQ(add(nullptr, h.c_str(), (std::to_string(i % 250) + ".1.0.0/16").c_str(), "x"), 0);
  }
  ASSERT_EQ(access_clear(&list, 0), 0);
  EXPECT_EQ(list.conf_all, nullptr);
  EXPECT_EQ(by_host("u", "a.h5.example", 0), "-");
  EXPECT_EQ(by_addr("u", ip(5, 1, 2, 3), 0), "-");
  // Works only if the clear left the cell array and the table pointers ready for new rules.
  ASSERT_EQ(add(nullptr, "*.h5.example", nullptr, "again"), 0);
  EXPECT_EQ(by_host("u", "a.h5.example", 0), "again");
}

// Random rules and queries against a direct evaluation of every rule: the
// indexes must see exactly the rules a full scan sees.
struct Model {
  AccessEntry *e;
};

// Scores a rule without using the index, 0 meaning no match. A suffix key is stored reversed, so
// the host is reversed too before comparing.
int host_score(const AccessEntry *e, const std::string &host) {
  if (e->ae_hostclass == ACCESS_HOST_SUFFIX) {
    std::string r(host.rbegin(), host.rend());
    return matches(e->ae_key, r.c_str());
  }
  if (e->ae_hostclass == ACCESS_HOST_PREFIX) return matches(e->ae_key, host.c_str());
  return matches(e->ae_host, host.c_str());
}

int user_score(const AccessEntry *e, const char *user) {
  // A result of 0 is ambiguous: no user mask, which accepts everyone, or a mask that failed.
  // Callers tell them apart by testing ae_user as well.
  if (!e->ae_user) return 0;
  return matches(e->ae_user, user);
}

// An expiry of 0 is permanent, and the comparison includes the expiry second itself.
bool alive(const AccessEntry *e) { return !e->ae_expires || e->ae_expires >= Now; }

TEST_F(AccessTest, IndexesAgreeWithFullScan) {
  // A fixed seed makes the generator yield the same number sequence on each run, so a failure can
  // be repeated.
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The few short labels, some differing only in case, make masks collide, nest and share keys
  // often, which is where the index has most to get wrong.
  const char *labels[] = {"a", "b", "ab", "ba", "A", "dial", "Dial", "x-1", "c"};
  auto rand_host = [&]() {
    std::string h;
    int n = 1 + pick(4);
    for (int i = 0; i < n; i++) {
      if (i) h += '.';
      h += labels[pick(9)];
    }
    return h;
  };
  const char *users[] = {nullptr, "*", "a*", "ab", "?b", "*b"};
  const char *qusers[] = {"", "a", "ab", "bb", "abc"};

  for (int i = 0; i < 1500; i++) {
    std::string host = rand_host();
    std::string mask;
    // The shapes cover each host class: leading stars for suffix rules, whole names and trailing
    // stars for prefix rules, and stars at both ends for plain ones.
    switch (pick(6)) {
    case 0: mask = "*." + host; break;
    case 1: mask = "*" + host; break;
    case 2: mask = host; break;
    case 3: mask = host.substr(0, 1 + pick(static_cast<int>(host.size()))) + "*"; break;
    case 4: mask = "*" + host.substr(0, 1 + pick(static_cast<int>(host.size()))) + "*"; break;
    default: mask = host; mask[static_cast<size_t>(pick(static_cast<int>(mask.size())))] = '?'; break;
    }
    const char *user = users[pick(6)];
    // About a tenth of the rules start out expired. Roughly a tenth of the rest expire 100 seconds
    // on, and the others are permanent.
    const int64_t expires = pick(10) == 0 ? Now - 1 : (pick(10) == 0 ? Now + 100 : 0);
    std::string addr;
    const char *addrp = nullptr;
    if (pick(2)) {
      const int plen = pick(33);
      // Keeping each octet within 0 to 15, for rules and queries alike, makes hits on longer
      // prefixes far more likely than with full 32-bit values.
      uint32_t a = static_cast<uint32_t>(rng()) & 0x0f0f0f0fu;
      addr = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
             std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
             std::to_string(plen);
      addrp = addr.c_str();
    }
    // The host is left out only when there is an address, because a rule with neither is refused.
    const bool hostless = addrp && pick(2);
    ASSERT_EQ(access_add(&list, user, hostless ? nullptr : mask.c_str(), addrp, "",
                         std::to_string(i).c_str(), expires, 0, 0, nullptr, nullptr),
              0);
  }
  check_list(list);

  // Recomputes the right answer from conf_all for random queries and compares it with both lookup
  // modes. It reads the list and Now afresh, so it can run again after deletions and after time
  // has moved.
  auto verify = [&](int rounds) {
    for (int q = 0; q < rounds; q++) {
      const std::string host = rand_host();
      const char *user = qusers[pick(5)];
      // Host names.
      int best = 0;
      bool any_suffix = false, any_prefix = false;
      for (AccessEntry *e = list.conf_all; e; e = e->ae_next) {
        if (!(e->ae_indexed & ACCESS_IN_HOST) || !alive(e)) continue;
        const int hs = host_score(e, host);
        if (!hs) continue;
        const int us = user_score(e, user);
        if (e->ae_user && !us) continue;
        // For hosts the two scores are added, so a strong user match can make up for a weaker host
        // match.
        best = std::max(best, hs + us);
        any_suffix |= e->ae_hostclass == ACCESS_HOST_SUFFIX;
        any_prefix |= e->ae_hostclass == ACCESS_HOST_PREFIX;
      }
      AccessEntry *got = nullptr;
      const int r = access_match_hostname(&list, user, host.c_str(), ACCESS_BESTMATCH, &got);
      if (!best) {
        EXPECT_EQ(r, -ENOENT) << host;
      } else {
        ASSERT_EQ(r, 0) << host;
        // Compares scores rather than pointers, because several rules may tie for the best and any
        // of them is a right answer.
        EXPECT_EQ(host_score(got, host) + user_score(got, user), best) << host << " " << user;
      }
      got = nullptr;
      const int rf = access_match_hostname(&list, user, host.c_str(), 0, &got);
      // First match may return another rule than best match, but both must agree on whether there
      // is one.
      EXPECT_EQ(rf == 0, best > 0) << host;
      if (rf == 0) {
        EXPECT_TRUE(alive(got));
        EXPECT_GT(host_score(got, host), 0);
        // First match searches suffix, then prefix, then plain rules, so the class of its result
        // follows from which classes had a live match.
        if (any_suffix) {
          EXPECT_EQ(got->ae_hostclass, ACCESS_HOST_SUFFIX) << host;
        } else if (any_prefix) {
          EXPECT_EQ(got->ae_hostclass, ACCESS_HOST_PREFIX) << host;
        }
      }
      // Addresses.
      const uint32_t a = static_cast<uint32_t>(rng()) & 0x0f0f0f0fu;
      int bestlen = -1, bestus = -1;
      for (AccessEntry *e = list.conf_all; e; e = e->ae_next) {
        if (!(e->ae_indexed & ACCESS_IN_ADDR) || !alive(e)) continue;
        const int plen = cidr_netmask_to_plength(e->ae_mask);
        // Rules with prefix length 0 are left out of the model because access_match_ipaddr skips
        // them; they answer only to the default lookup.
        if (plen == 0 || cidr_match(e->ae_addr, e->ae_mask, a) != 0) continue;
        const int us = user_score(e, user);
        if (e->ae_user && !us) continue;
        // For addresses the prefix length comes first and the user score only breaks ties: a /24
        // with no user beats a /16 with an exact one.
        if (plen > bestlen || (plen == bestlen && us > bestus)) {
          bestlen = plen;
          bestus = us;
        }
      }
      got = nullptr;
      const int ra = access_match_ipaddr(&list, user, nullptr, a, ACCESS_BESTMATCH, &got);
      if (bestlen < 0) {
        EXPECT_EQ(ra, -ENOENT);
      } else {
        ASSERT_EQ(ra, 0);
        EXPECT_EQ(cidr_netmask_to_plength(got->ae_mask), bestlen);
        EXPECT_EQ(user_score(got, user), bestus);
      }
      got = nullptr;
      const int rfa = access_match_ipaddr(&list, user, nullptr, a, 0, &got);
      EXPECT_EQ(rfa == 0, bestlen >= 0);
      // The user score is not compared here, since without best match any accepted rule of the
      // longest length will do.
      if (rfa == 0) { EXPECT_EQ(cidr_netmask_to_plength(got->ae_mask), bestlen); }
    }
  };
  verify(600);

  // Remove a random half (by identity) and check again.
  std::vector<AccessEntry *> all;
  // The pointers are collected first because shuffling needs random access, and deleting while
  // following ae_next would step through freed entries.
  for (AccessEntry *e = list.conf_all; e; e = e->ae_next) all.push_back(e);
  std::shuffle(all.begin(), all.end(), rng);
  for (size_t i = 0; i < all.size() / 2; i++) { ASSERT_EQ(access_del(&list, all[i]), 0); }
  check_list(list);
  verify(600);

  Now += 50;
  // Fifty seconds on, the rules with 100 seconds to live are still good, so the flush removes the
  // already expired ones that survived the random deletion.
  EXPECT_GT(access_flush(&list, 0), 0);
  check_list(list);
  for (AccessEntry *e = list.conf_all; e; e = e->ae_next) { EXPECT_TRUE(alive(e)); }
  verify(300);
}

} // namespace
