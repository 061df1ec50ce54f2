// K-lines and G-lines below the sockets: the mask and time rules, the deny
// sections written to and cut out of files, and the server forms of KLINE,
// UNKLINE and GLINE between fake links.
#include "world/world.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "access.h"
#include "commands/commands.h"
#include "commands/kline.h"
#include "conf/acl.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/denyfile.h"
#include "conf/reader.h"
#include "gline.h"
#include "conf/rehash.h"
#include "ircd.h"

namespace {

using namespace fixture;

// Reads in binary so comparisons see the file byte for byte. A file that can't be opened gives an
// empty string rather than an error, so a count of zero sections does not by itself prove that the
// file exists.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// Replaces whatever the file held. The stream is flushed and closed when it goes out of scope, so
// a config_load of the same path right after the call sees the whole text.
void spill(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}
// Each search resumes one character past the start of the last hit, so overlapping matches count
// too: "aa" occurs twice in "aaa".
int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
  return n;
}

TEST(KlineRules, HostMasksOfNickTargets) {
  struct Case {
    const char *host, *mask;
  } cases[] = {
      {"dial-1.pool.example.com", "*example.com"},
      {"irc.example.com", "*example.com"},
      {"IRC.EXAMPLE.EDU", "*EXAMPLE.EDU"},
      {"10.1.2.3", "10.1.2.*"},
      {"a.b.example.org", "*example.org"},
      // Holds "edu" or "com" elsewhere: one label more is kept.
      {"x.cs.uni.edu.au", "*uni.edu.au"},
      {"host.compute.internal", "*host.compute.internal"},
      {"example.org", "*example.org"},
      {"localhost", "*localhost"},
  };
  // The usual result is a star plus the last two labels, with no dot after the star, so the bare
  // domain matches as well. For "x.cs.uni.edu.au" two labels would give "*edu.au", far too broad,
  // hence the third. The "com" in "compute" has the same effect, as the test is for text inside
  // the host, not for a whole label. A numeric address loses its last octet instead, and letter
  // case is kept.
  for (auto &c : cases) {
    char out[80];
    ASSERT_TRUE(kline_host_mask(c.host, out, sizeof out)) << c.host;
    EXPECT_STREQ(out, c.mask) << c.host;
  }
  char out[80];
  // A star, 65 letters and the terminator need 67 bytes and would fit in the 80 byte buffer, so
  // this refusal comes from the length of the host and not from lack of room.
  EXPECT_FALSE(kline_host_mask(std::string(65, 'a').c_str(), out, sizeof out));
}

TEST(KlineRules, TimesAndMasks) {
  struct Time {
    const char *text;
    bool is_time;
    int64_t seconds;
  } times[] = {
      {"60", true, 60},          {"2h", true, 7200},       {"3D", true, 259200},
      {"1w", true, 604800},      {"1y", true, 31536000},   {"5m", true, 300},
      {"7x", true, 7},           {"0", true, 0},           {"10dd", false, 0},
      {"d", false, 0},           {"x1", false, 0},         {"99999999999", true, -1},
      {"70000y", true, -1},
  };
  // One trailing letter is allowed, in either case: "3D" is 3 * 86400 = 259200. An unknown letter
  // still makes a time and counts as plain seconds, so "7x" is 7, while "10dd" is no time. Values
  // too large, such as "70000y", pass kline_is_time but give -1 from kline_seconds, so passing the
  // first check does not promise a usable number.
  for (auto &t : times) {
    EXPECT_EQ(kline_is_time(t.text), t.is_time) << t.text;
    // The seconds column means nothing for text that is not a time; the 0 in those rows is only
    // filler.
    if (t.is_time) {
      EXPECT_EQ(kline_seconds(t.text), t.seconds) << t.text;
    }
  }
  struct Mask {
    const char *user, *host;
    bool too_wide;
  } masks[] = {
      {"*", "*", true},         {"*", "*.*", true},      {"?????", "*", true},
      {"bob", "*", false},      {"*", "*.example", false}, {"*", "10.*", false},
  };
  for (auto &m : masks) EXPECT_EQ(kline_too_wide(m.user, m.host), m.too_wide) << m.user << "@" << m.host;
  for (const char *ok : {"bob", "*.example", "10.0.0.0/8", "~x", "a-b_c[]"})
    EXPECT_TRUE(denyfile_mask_ok(ok)) << ok;
  // These are the empty mask and the characters with a meaning in the file's syntax (quote,
  // backslash, braces, semicolon), plus blanks and control characters, DEL included. Slashes,
  // tildes and square brackets stay allowed in the list above, since address blocks and user names
  // use them.
  for (const char *bad : {"", "a\"b", "a\\", "a{", "b}", "c;", "d e", "f\tg", "h\x01", "\x7f"})
    EXPECT_FALSE(denyfile_mask_ok(bad)) << bad;
  EXPECT_TRUE(kline_is_address("10.1.2.0/24"));
  EXPECT_TRUE(kline_is_address("10.1.2.*"));
  EXPECT_FALSE(kline_is_address("*"));
  EXPECT_FALSE(kline_is_address("1.2.3.300"));
  EXPECT_FALSE(kline_is_address("*.example"));
}

TEST(KlineRules, UnklineSelection) {
  struct Case {
    bool exact;
    const char *ban_user, *ban_host, *ban_addr, *user, *host;
    bool picked;
  } cases[] = {
      {true, "bob", "host.example", nullptr, "bob", "HOST.example", true},
      {true, "bob", "*.example", nullptr, "bob", "host.example", false},
      {true, nullptr, nullptr, "10.0.0.0/8", "*", "10.0.0.0/8", true},
      {false, "bob", "*.example", nullptr, "bob", "host.example", true},
      {false, "b*", "host.example", nullptr, "*", "*.example", true},
      {false, "bob", "host.example", nullptr, "carl", "host.example", false},
      {false, nullptr, "host.other", nullptr, "bob", "*.example", false},
      {false, nullptr, nullptr, "10.1.0.0/16", "*", "10.1.*", true},
  };
  for (auto &c : cases)
    EXPECT_EQ(unkline_selects(c.exact, c.ban_user, c.ban_host, c.ban_addr, c.user, c.host),
              c.picked)
        << c.user << "@" << c.host << " against " << (c.ban_host ? c.ban_host : c.ban_addr);
}

// Files in a temporary directory of their own.
class DenyFiles : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelvox-deny-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // With an error_code, a failed removal does not throw out of the teardown. This also runs
    // after a failed SetUp, when dir is still empty.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string path(const char *name) const { return dir + "/" + name; }
};

TEST_F(DenyFiles, WhatIsWrittenReadsBackAsWritten) {
  const std::string f = path("k.conf");
  // Each reason holds something that would end or change a quoted string if written raw. The last
  // one has a backslash followed by the letter n, which must come back as two characters and not
  // as a line break.
  const char *reasons[] = {"plain", "say \"no\"", "ends in a backslash\\", "\\\\two\\\"x",
                           "a \\n stays"};
  for (const char *r : reasons)
    ASSERT_EQ(denyfile_append(f.c_str(), "kline by a\\b!u@h at now", "*bob", "*.example",
                              nullptr, 1800000000, r),
              0);
  // The other shape of a section: no host but an address, and a time of -1, which means that no
  // expire key is written at all.
  ASSERT_EQ(denyfile_append(f.c_str(), "c", "*", nullptr, "10.0.0.0/8", -1, "net"), 0);
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the new file is expected to have mode 0640.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask) << std::oct << st.st_mode;
  ConfFile *chain = config_load(f.c_str(), nullptr);
  ASSERT_NE(chain, nullptr);
  int i = 0;
  for (ConfNode *n = chain->cf_nodes; n; n = n->cn_next, i++) {
    EXPECT_STREQ(n->cn_name, "deny");
    std::map<std::string, std::string> keys;
    for (ConfNode *k = n->cn_children; k; k = k->cn_next) keys[k->cn_name] = k->cn_value;
    // Sections come back in the order they were appended, so the first five belong to the loop
    // over reasons and the sixth is the address ban.
    if (i < 5) {
      EXPECT_EQ(keys["reason"], reasons[i]);
      EXPECT_EQ(keys["comment"], "kline by a\\b!u@h at now");
      EXPECT_EQ(keys["expire"], "1800000000");
      EXPECT_EQ(keys["hostname"], "*.example");
    } else {
      EXPECT_EQ(keys["ipaddr"], "10.0.0.0/8");
      // count() is used because keys["expire"] would insert an empty value and hide whether the
      // key was there.
      EXPECT_EQ(keys.count("expire"), 0u);
    }
  }
  EXPECT_EQ(i, 6);
  config_free(chain);
  // A mask the file could not keep is never written.
  EXPECT_EQ(denyfile_append(f.c_str(), "c", "x\"", "h", nullptr, -1, "r"), DENYFILE_WRITE);
  // Missing directories are not created, and the separate code lets a caller tell a file that
  // can't be opened from an entry that is refused.
  EXPECT_EQ(denyfile_append(path("no/such/dir.conf").c_str(), "c", "x", "h", nullptr, -1, "r"),
            DENYFILE_OPEN);
}

TEST_F(DenyFiles, CutsTheSelectedSectionsWhereverEscapesMovedTheText) {
  // Escaped quotes and backslashes before and inside the sections shift the
  // reader's offsets away from the file's own.
  const std::string text =
      "GLOBAL { info \"a \\\"quoted\\\" \\\\ info\"; };\n"
      "deny { comment \"x\\\\\"; username \"bob\"; hostname \"h.example\"; reason \"r\\\"\"; };\n\n\n"
      "ALLOW { hostname \"*\"; class \"c\\\"\"; };\n"
      "DENY { username \"bob\"; hostname \"*.example\"; reason \"wide\"; };\n"
      "deny { username \"carl\"; ipaddr \"10.0.0.0/8\"; reason \"\\\\\\\\\"; };\n"
      "# end\n";
  const std::string f = path("main.conf");
  spill(f, text);
  // Mode 0604 lets others read, which the 0660 of a newly made ban file does not. Finding it again
  // after the removal shows that the rewritten file took over the old mode.
  chmod(f.c_str(), 0604);
  ConfFile *chain = config_load(f.c_str(), nullptr);
  ASSERT_NE(chain, nullptr);
  EXPECT_TRUE(denyfile_has_exact(chain, "bob", "h.example"));
  EXPECT_FALSE(denyfile_has_exact(chain, "bob", "x.example"));
  EXPECT_EQ(denyfile_remove(chain, true, "bob", "h.example"), 1);
  config_free(chain);
  // The cut takes the section along with its line end and the two blank lines behind it.
  // Everything else stays byte for byte, including the wide DENY section, which an exact removal
  // of h.example must not touch.
  std::string after = slurp(f);
  EXPECT_EQ(after, "GLOBAL { info \"a \\\"quoted\\\" \\\\ info\"; };\n"
                   "ALLOW { hostname \"*\"; class \"c\\\"\"; };\n"
                   "DENY { username \"bob\"; hostname \"*.example\"; reason \"wide\"; };\n"
                   "deny { username \"carl\"; ipaddr \"10.0.0.0/8\"; reason \"\\\\\\\\\"; };\n"
                   "# end\n");
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // Overlap: the wide section and the address block, from the new text.
  chain = config_load(f.c_str(), nullptr);
  ASSERT_NE(chain, nullptr);
  // The chain had to be loaded again first, because the offsets in the old one describe the text
  // before the cut. Section names match in either case, so DENY goes as well, while the ALLOW
  // section with host "*" stays because only deny sections are candidates.
  EXPECT_EQ(denyfile_remove(chain, false, "*", "*"), 2);
  config_free(chain);
  EXPECT_EQ(slurp(f), "GLOBAL { info \"a \\\"quoted\\\" \\\\ info\"; };\n"
                      "ALLOW { hostname \"*\"; class \"c\\\"\"; };\n"
                      "# end\n");
  // No temporary copies are left beside it.
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(dir)) (void)e, files++;
  EXPECT_EQ(files, 1);
}

TEST_F(DenyFiles, ReaderTakesBackslashEscapesAndMapsOffsetsBack) {
  struct Case {
    const char *text, *value;
  } cases[] = {
      {"a \"x\\\"y\";\n", "x\"y"},
      {"a \"x\\\\\";\n", "x\\"},
      {"a \"x\\\\\\\"y\";\n", "x\\\"y"},
      {"a \"x\\ny\\*\";\n", "x\\ny\\*"},
  };
  // Only an escaped quote and an escaped backslash lose their backslash; \n and \* keep both
  // characters.
  for (auto &c : cases) {
    spill(path("r.conf"), c.text);
    ConfFile *chain = config_load(path("r.conf").c_str(), nullptr);
    ASSERT_NE(chain, nullptr) << c.text;
    EXPECT_STREQ(chain->cf_nodes->cn_value, c.value) << c.text;
    // The ';' of the statement, found at its place in the file.
    int32_t end = config_file_offset(chain, chain->cf_nodes->cn_end_offset);
    // The file holds c.text unchanged, so an index into one is an index into the other. In the
    // first case the ';' is at index 8, but at 7 once the escaping backslash is dropped;
    // config_file_offset has to add that one back.
    EXPECT_EQ(c.text[end], ';') << c.text;
    config_free(chain);
  }
}

// Commands between fake links, with the ban lists, the permission lists
// and a configuration file in a temporary directory.
class BanWorld : public fixture::World {
protected:
  // The local operator who issues commands and, through its user flags, receives the notices about
  // bans that the tests read.
  Client *oper_ = nullptr;

  void SetUp() override {
    World::SetUp();
    // Must come before the first spill, because "ircd.conf" is a relative name and dir is used
    // right after to build the full path in Conffile.
    in_temp_dir();
    spill("ircd.conf", "# the configuration\n");
    Conffile = support_strdup((dir + "/ircd.conf").c_str());
    ASSERT_EQ(access_init(&_ircd_conf.conf_deny), 0);
    // Each test starts with all three lists open to everyone. A test that needs a refusal frees
    // the list and may fill it again.
    for (ConfAclList *l : {&_ircd_conf.conf_kline_acl, &_ircd_conf.conf_unkline_acl,
                           &_ircd_conf.conf_gline_acl})
      grant(l, "*", "*");
    oper_ = oper(user("op", "o", "oper.host"),
                 OPFLAG_CANKLINE | OPFLAG_CANUNKLINE | OPFLAG_CANGLINE | OPFLAG_CANREMOTEKLINE |
                     OPFLAG_CANREMOTEUNKLINE);
    oper_->c_userflags = UFLAG_KLINES | UFLAG_UNKLINES | UFLAG_GLINES;
    // Cleared last so that a later value of 1 can only come from the command under test.
    Rehashed = 0;
  }
  // The ban list, permission lists and Conffile are globals, so whatever stays behind would show
  // up in the next test. conf_deny is zeroed after its cells are freed so that no pointer to them
  // remains, and the base class goes last.
  void TearDown() override {
    gline_free_all();
    access_clear(&_ircd_conf.conf_deny, 0);
    support_free(_ircd_conf.conf_deny.acl_cells);
    _ircd_conf.conf_deny = {};
    acl_free(&_ircd_conf.conf_kline_acl);
    acl_free(&_ircd_conf.conf_unkline_acl);
    acl_free(&_ircd_conf.conf_gline_acl);
    support_free(Conffile);
    Conffile = nullptr;
    World::TearDown();
  }
  // Append a permission entry for operators user@host (any server, any mask).
  static void grant(ConfAclList *l, const char *user, const char *host, int allow = 1) {
    auto *e = support_new<AclEntry>();
    e->acl_oper_user = support_strdup(user);
    e->acl_oper_host = support_strdup(host);
    e->acl_server = support_strdup("*");
    e->acl_mask_user = support_strdup("*");
    e->acl_mask_host = support_strdup("*");
    e->acl_allow = allow;
    // Appending at the tail keeps the order of the calls. That order carries meaning:
    // GlineVotesThatDoNotCount places a refusal for one user ahead of a catch-all permission.
    if (l->last)
      l->last->acl_next = e;
    else
      l->first = e;
    l->last = e;
  }
  static int bans() {
    int n = 0;
    for (AccessEntry *e = _ircd_conf.conf_deny.conf_all; e; e = e->ae_next) n++;
    return n;
  }
  static AccessEntry *ban(const char *user, const char *host) {
    return kline_identical_entry(user, host);
  }
  std::string conf() const { return slurp(dir + "/ircd.conf"); }
};

TEST_F(BanWorld, KlineFromALinkIsPassedOnByCapabilityAndMask) {
  // East is the source, west can take KLINE and north lacks the capability. The mask *.test covers
  // this server, irc.test, and all three links, so what each receives depends on its role and
  // capability alone.
  Client *east = link("east.test", 60, CAPAB_KLN);
  Client *west = link("west.test", 60, CAPAB_KLN);
  Client *north = link("north.test", 60, 0);
  Client *boss = oper(remote("boss", east));
  clear();

  EXPECT_EQ(run(m_kline, east, boss, "*.test 3600 bob h.example :spam here"), 3);
  // Nothing goes back but the remote operator's own notice.
  EXPECT_EQ(sent(east), Lines{":irc.test NOTICE boss :Added KLINE [bob@h.example] to configfile"});
  EXPECT_EQ(sent(north), Lines{});
  EXPECT_EQ(sent(west), Lines{":boss KLINE *.test 3600 bob h.example :spam here"});
  std::string seen = text(oper_);
  EXPECT_NE(seen.find("Received remote KLINE from boss!r@remote.example on east.test for "
                      "[bob@h.example]: spam here"),
            std::string::npos) << seen;
  EXPECT_NE(seen.find("Remote KLINE added for [bob@h.example] expiring at "), std::string::npos);
  AccessEntry *e = ban("bob", "h.example");
  ASSERT_NE(e, nullptr);
  // The wire carries a duration, while memory and the file hold the absolute end time.
  EXPECT_EQ(e->ae_expires, Now + 3600);
  EXPECT_NE(std::string(e->ae_comment).find("remote kline by boss!r@remote.example on east.test at "),
            std::string::npos);
  EXPECT_EQ(Rehashed, 1);
  EXPECT_NE(conf().find("\tusername \"bob\";\n\thostname \"h.example\";\n\texpire " +
                        std::to_string(Now + 3600) + ";\n\treason \"spam here\";\n"),
            std::string::npos);
  // The same again is a duplicate; one for another server only travels.
  run(m_kline, east, boss, "*.test 0 bob h.example :again");
  EXPECT_NE(text(oper_).find("Remote KLINE for [bob@h.example] ignored: already exists."),
            std::string::npos);
  // Reading the lines also empties the queue. This drops the repeated KLINE that was passed on, so
  // the next check on west sees only the line meant for it.
  sent(west);
  run(m_kline, east, east, "west.test 0 carl h.example :for west");
  EXPECT_EQ(sent(west), Lines{":east.test KLINE west.test 0 carl h.example :for west"});
  EXPECT_EQ(ban("carl", "h.example"), nullptr);
  // A negative time and a mask the file could not keep are dropped here.
  run(m_kline, east, east, "irc.test -5 dan h.example :neg");
  run(m_kline, east, east, "irc.test 0 dan h\"x :quote");
  EXPECT_NE(text(oper_).find("Remote KLINE from east.test for [dan@h\"x] dropped"), std::string::npos);
  // Of all the lines so far only the first left a ban, in memory and in the file alike: the
  // repeat, the one for west, the negative time and the bad mask added nothing.
  EXPECT_EQ(bans(), 1);
  EXPECT_EQ(count_of(conf(), "deny { "), 1);
  // A server source is permitted by its name alone.
  acl_free(&_ircd_conf.conf_kline_acl);
  // With the list empty no entry permits anything, so the default is refusal. A time of 0 means
  // permanent and is shown as NEVER.
  run(m_kline, east, east, "irc.test 0 eve h.example :no");
  EXPECT_NE(text(oper_).find("Denying remote KLINE from east.test for [eve@h.example] expiring "
                             "NEVER: no"),
            std::string::npos);
}

TEST_F(BanWorld, LocalKlineAimedAtOtherServers) {
  Client *east = link("east.test", 60, CAPAB_KLN | CAPAB_UNKLN);
  Client *north = link("north.test", 60, 0);
  vars_value_set_byname(nullptr, "REMOTE_KLINES", 1, nullptr);
  clear();
  // The time is converted before sending, so "2h" leaves as 7200. The mask east.* does not cover
  // irc.test, so no ban is made here.
  EXPECT_EQ(run(m_kline, oper_, "2h bob@h.example ON east.* :spam"), 0);
  EXPECT_EQ(sent(east), Lines{":op KLINE east.* 7200 bob h.example :spam"});
  EXPECT_EQ(sent(oper_), Lines{":irc.test NOTICE op :KLINE \"bob@h.example\" has been sent to east.*."});
  // North matches by name but lacks the capability, so nothing is sent and the operator is told
  // so. A capability is needed as well as a matching name.
  EXPECT_EQ(run(m_kline, oper_, "bob@h.example ON north.test :spam"), 0);
  EXPECT_EQ(sent(north), Lines{});
  EXPECT_EQ(sent(oper_), Lines{":irc.test NOTICE op :No CAPAB server found for remote KLINE of "
                              "\"bob@h.example\""});
  EXPECT_EQ(bans(), 0);
  // A mask naming this server as well: sent on and applied here.
  EXPECT_EQ(run(m_kline, oper_, "bob@h.example ON *.test :both"), 3);
  EXPECT_EQ(sent(east), Lines{":op KLINE *.test 0 bob h.example :both"});
  EXPECT_NE(ban("bob", "h.example"), nullptr);

  EXPECT_EQ(run(m_unkline, oper_, "bob@h.example ON east.test"), 0);
  EXPECT_EQ(sent(east), Lines{":op UNKLINE east.test bob h.example"});
  // The UNKLINE named only east.test, so the ban made here by the *.test line has to survive it.
  EXPECT_NE(ban("bob", "h.example"), nullptr);
  // From a link: passed on to UNKLN links only, and removed here.
  Client *west = link("west.test", 60, CAPAB_UNKLN);
  clear();
  run(m_unkline, east, east, "*.test bob h.example");
  EXPECT_EQ(sent(west), Lines{":east.test UNKLINE *.test bob h.example"});
  EXPECT_EQ(sent(north), Lines{});
  EXPECT_EQ(ban("bob", "h.example"), nullptr);
  std::string seen = text(oper_);
  EXPECT_NE(seen.find("Received remote UNKLINE from east.test for [bob@h.example]"), std::string::npos);
  EXPECT_NE(seen.find("east.test removed 1 kline from memory with exact match of bob@h.example"),
            std::string::npos) << seen;
  // Removal covers the configuration file as well as memory; otherwise the ban would come back
  // when the file is next read.
  EXPECT_EQ(count_of(conf(), "deny { "), 0);
}

TEST_F(BanWorld, GlineVotesFromThreeServers) {
  Client *east = link("east.test", 60, CAPAB_GLN);
  Client *north = link("north.test", 60, 0);
  Client *far = remote_server("far.test", north);
  Client *alice = oper(remote("alice", east));
  Client *alice2 = oper(remote("alice2", east));
  Client *nora = oper(remote("nora", far));
  // The long form names user and host along with nick and server. They must agree with the known
  // client, so nora gets the values used in the lines below.
  support_strncpy(nora->c_username, "n", sizeof nora->c_username);
  support_strncpy(nora->c_hostname, "far.example", sizeof nora->c_hostname);
  vars_value_set_byname(nullptr, "CAN_GLINE", 1, nullptr);
  clear();

  // A local vote: the short form to GLN links, the long form to the others.
  EXPECT_EQ(run(m_gline, oper_, "x@h.example :spam"), 3);
  EXPECT_EQ(sent(east), Lines{":op GLINE x h.example :spam"});
  EXPECT_EQ(sent(north), Lines{":irc.test GLINE op o oper.host irc.test x h.example :spam"});
  Gline *g = gline_find("x", "h.example");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->gl_votes, 1);
  EXPECT_EQ(g->gl_expire, Now + 86400);

  // Two votes from one server count once (and still travel on).
  run(m_gline, east, alice, "x h.example :spam");
  run(m_gline, east, alice2, "x h.example :spam");
  // Votes are counted by server and not by operator: the local vote makes 1, alice makes 2, and
  // alice2 on the same server adds nothing.
  EXPECT_EQ(g->gl_votes, 2);
  EXPECT_EQ(sent(north).size(), 2u);

  // Long forms naming a voter the link cannot speak for are forgeries.
  clear();
  struct Forged {
    const char *line;
  } forged[] = {
      {"alice r remote.example east.test x h.example :spam"}, // alice is behind east
      {"nobody r remote.example far.test x h.example :spam"},
      {"nora n far.example north.test x h.example :spam"}, // nora is on far.test
      {"nora n elsewhere.example far.test x h.example :spam"},
  };
  // Each line fails on one point: a nick that is reached through another link, an unknown nick, a
  // wrong server, a wrong host. None may be passed on to east or counted, which would otherwise
  // complete the three votes.
  for (auto &f : forged) {
    EXPECT_EQ(run(m_gline, north, north, f.line), 0) << f.line;
    EXPECT_EQ(sent(east), Lines{}) << f.line;
  }
  EXPECT_EQ(g->gl_votes, 2);
  EXPECT_NE(text(oper_).find("Ignoring G-line for 'x@h.example' from non-existant client "
                             "(alice!r@remote.example on east.test)"),
            std::string::npos);
  EXPECT_FALSE(g->gl_flags & GLINE_TRIGGERED);
  EXPECT_EQ(bans(), 0);

  // The third server's vote triggers the ban here.
  EXPECT_EQ(run(m_gline, north, far, "nora n far.example far.test x h.example :spam"), 3);
  // The vote came in as a long form and leaves as a short one, since east has the capability and
  // knows nora by nick.
  EXPECT_EQ(sent(east), Lines{":nora GLINE x h.example :spam"});
  EXPECT_TRUE(g->gl_flags & GLINE_TRIGGERED);
  AccessEntry *e = ban("x", "h.example");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ae_expires, Now + 86400);
  // The comment names the voter who completed the count and not the one who began it.
  EXPECT_STREQ(e->ae_comment, "GLINE by nora!n@far.example from far.test");
  EXPECT_EQ(Rehashed, 1);
  std::string seen = text(oper_);
  EXPECT_NE(seen.find("Received GLINE (3 votes now) for [x@h.example] from nora!n@far.example "
                      "on far.test: spam"),
            std::string::npos) << seen;
  EXPECT_NE(seen.find("Added GLINE for [x@h.example] expiring at "), std::string::npos);
  EXPECT_EQ(count_of(conf(), "\tusername \"x\";\n\thostname \"h.example\";\n"), 1);
  run(m_gline, oper_, "x@h.example :spam");
  EXPECT_NE(text(oper_).find("G-line of 'x@h.example' has already been triggered"),
            std::string::npos);

  // The record times out after an hour while the day-long ban stands; new
  // votes trigger again without a second entry or section.
  Now += 3600;
  EXPECT_EQ(gline_expire(), 1);
  EXPECT_EQ(text(oper_).find("untriggered"), std::string::npos);
  run(m_gline, oper_, "x@h.example :again");
  run(m_gline, east, alice, "x h.example :again");
  run(m_gline, north, far, "nora n far.example far.test x h.example :again");
  EXPECT_NE(text(oper_).find("Problem adding GLINE for [x@h.example] to memory: Already banned."),
            std::string::npos);
  EXPECT_EQ(bans(), 1);
  EXPECT_EQ(count_of(conf(), "\tusername \"x\";"), 1);
  // The record g pointed to was removed by gline_expire, so the new one has to be looked up again
  // rather than read through g.
  ASSERT_NE(gline_find("x", "h.example"), nullptr);
  EXPECT_TRUE(gline_find("x", "h.example")->gl_flags & GLINE_TRIGGERED);
}

TEST_F(BanWorld, GlineVotesThatDoNotCount) {
  Client *east = link("east.test", 60, CAPAB_GLN);
  Client *alice = oper(remote("alice", east));
  Client *plain = remote("plain", east);
  vars_value_set_byname(nullptr, "CAN_GLINE", 1, nullptr);
  clear();
  // Short forms need a user source; a missing reason drops the line.
  EXPECT_EQ(run(m_gline, east, east, "x h.example :spam"), 0);
  EXPECT_EQ(run(m_gline, east, alice, "x h.example"), 0);
  EXPECT_EQ(run(m_gline, east, plain, "x h.example :spam"), 0);
  // Neither a server source, a missing reason nor a user without operator status leaves a record
  // behind.
  EXPECT_EQ(Glines, nullptr);
  // Refused by the permission list: remembered, flagged, not counted.
  acl_free(&_ircd_conf.conf_gline_acl);
  // The first matching entry decides. Alice has the user name r, so the refusal has to stand
  // before the entry that permits everyone.
  grant(&_ircd_conf.conf_gline_acl, "r", "*", 0);
  grant(&_ircd_conf.conf_gline_acl, "*", "*", 1);
  run(m_gline, east, alice, "y h.example :r");
  Gline *g = gline_find("y", "h.example");
  ASSERT_NE(g, nullptr);
  // The refused voter is kept on the record with a flag while the count stays at 0, so gl_voters
  // may hold more entries than gl_votes tells.
  EXPECT_EQ(g->gl_votes, 0);
  ASSERT_NE(g->gl_voters, nullptr);
  EXPECT_EQ(g->gl_voters->gv_flags, GLINE_VOTE_REFUSED);
  EXPECT_NE(text(oper_).find("Denying GLINE for [y@h.example] from alice!r@remote.example on "
                             "east.test: r"),
            std::string::npos);
  // IGNORE_GLINES: passed on, never recorded.
  Client *west = link("west.test", 60, CAPAB_GLN);
  vars_value_set_byname(nullptr, "IGNORE_GLINES", 1, nullptr);
  clear();
  run(m_gline, east, alice, "z h.example :r");
  EXPECT_EQ(sent(west), Lines{":alice GLINE z h.example :r"});
  EXPECT_EQ(gline_find("z", "h.example"), nullptr);
  // Expiry: only a record that never triggered is announced.
  Now += 3600;
  EXPECT_EQ(gline_expire(), 1);
  EXPECT_NE(text(oper_).find("G-Line for [y@h.example] untriggered for 3600 seconds -- removing."),
            std::string::npos);
  EXPECT_EQ(Glines, nullptr);
}

TEST_F(BanWorld, TriggeredGlinesGoToTheirOwnFile) {
  Client *east = link("east.test", 60, CAPAB_GLN);
  Client *alice = oper(remote("alice", east));
  vars_value_set_byname(nullptr, "CAN_GLINE", 1, nullptr);
  vars_value_set_byname(nullptr, "GLINE_VOTES_NEEDED", 2, nullptr);
  // The name is relative and resolves inside the temporary directory, which is why slurp("g.conf")
  // finds the same file.
  ASSERT_EQ(vars_value_set_byname(nullptr, "NEWGLINES_FILE", 0, "g.conf"), 0);
  run(m_gline, oper_, "x@h.example :spam");
  run(m_gline, east, alice, "x h.example :spam");
  EXPECT_NE(ban("x", "h.example"), nullptr);
  EXPECT_NE(slurp("g.conf").find("\tcomment \"GLINE by alice!r@remote.example from east.test\";"),
            std::string::npos);
  // The section goes to the separate file instead of the main one, not to both.
  EXPECT_EQ(count_of(conf(), "deny { "), 0);
  // A file that cannot be opened: the watchers hear of it, the ban stands.
  ASSERT_EQ(vars_value_set_byname(nullptr, "NEWGLINES_FILE", 0, "nodir/g.conf"), 0);
  clear();
  // Alice votes first here, so the local operator's vote triggers the ban and the operator gets
  // the problem as a direct notice. For z below the order is turned round: a remote vote triggers,
  // and the operator hears of it only as a watcher.
  run(m_gline, east, alice, "y h.example :spam");
  run(m_gline, oper_, "y@h.example :spam");
  EXPECT_NE(ban("y", "h.example"), nullptr);
  Lines seen = sent(oper_);
  EXPECT_TRUE(has(seen, "NOTICE op :Problem opening \"nodir/g.conf\"")) << seen.size();
  run(m_gline, oper_, "z@h.example :spam");
  run(m_gline, east, alice, "z h.example :spam");
  EXPECT_TRUE(has(sent(oper_), "Problem opening \"nodir/g.conf\" to add GLINE for [z@h.example]"));
}

} // namespace
