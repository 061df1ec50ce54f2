// Runtime variables: table, setting rules, file-name checks, the SET section,
// the SET command's replies and the hand-over at a reload.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "conf/reader.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"
#include "world/world.h"

namespace {

// Keeps the lines sent to the client apart from the texts sent to the operators, each in order of
// arrival, so a test can tell a reply from an announcement.
struct Sink {
  std::vector<std::string> client, opers;
};

// ctx is the Sink whose address the fixture puts in its VarsOutput. The Client argument is
// ignored: the addressee is checked only through the "NOTICE op" text of the line itself.
void to_client(void *ctx, Client *, const char *line) {
  static_cast<Sink *>(ctx)->client.push_back(line);
}
void to_opers(void *ctx, const char *text) { static_cast<Sink *>(ctx)->opers.push_back(text); }

// Gives each test a World with one operator who may use SET, and an output that records instead of
// sending. The tests expect the built-in defaults at their start, for example MAXCHANNELS at 20.
class Vars : public fixture::World {
protected:
  Client *oper = nullptr;
  Sink sink;
  // Holds the address of this fixture's own sink, so the two must stay members of the same object.
  VarsOutput out{to_client, to_opers, &sink};

  void SetUp() override {
    World::SetUp();
    // The World:: prefix is needed: the data member oper hides the base fixture's function of that
    // name. The flag given here is what lets SET change values; SetCommandReplies takes it away to
    // get the refusal.
    oper = World::oper("op", OPFLAG_CANSET);
  }
  // Runs SET and returns the operator's lines joined by '|'.
  std::string set(const char *name, const char *value) {
    // Both lists are emptied first, so what a test reads after the call comes from that call
    // alone. A null value asks for the variable, and a null name as well lists them all.
    sink.client.clear();
    sink.opers.clear();
    vars_set_command(oper, name, value, &out);
    std::string s;
    for (auto &l : sink.client) s += (s.empty() ? "" : "|") + l;
    return s;
  }
};

TEST_F(Vars, TableAndDefaults) {
  int n = 0;
  // The walk ends at a null pointer and must not count the closing entry at V_COUNT, whose name is
  // null.
  for (VarEntry *v = vars_value_getall(); v; v = vars_value_getnext(v)) n++;
  EXPECT_EQ(n, 54);
  EXPECT_EQ(Vars_Table[V_COUNT].var_name, nullptr);
  EXPECT_STREQ(Vars_Table[V_GLINE_UNTRIGGERED_TIMEOUT].var_name, "GLINE_UNTRIGGERED_TIMEOUT");
  EXPECT_EQ(vars_int(V_MAXCLIENTS), 1024);
  EXPECT_EQ(vars_int(V_WHOWAS_SIZE), 16384);
  EXPECT_TRUE(vars_bool(V_SHOW_CLIENTCOUNTER));
  EXPECT_FALSE(vars_bool(V_SHOW_HEADERS));
  EXPECT_STREQ(vars_str(V_MOTD_FILE), "ircd.motd");
  EXPECT_EQ(vars_str(V_NEWKLINES_FILE), nullptr);
  // Look-ups by name ignore case. An unknown name reads as 0 through the integer getter, which a
  // caller cannot tell from a variable that is set to 0.
  EXPECT_STREQ(vars_str_get_byname("isoperstring"), "is an IRC Operator");
  EXPECT_EQ(vars_int_get_byname("NOPE"), 0);
  EXPECT_EQ(vars_find_byname("max_targets"), &Vars_Table[V_MAX_TARGETS]);
  // Every text is a heap copy of its own (freeing them all is clean under ASan).
  EXPECT_NE(vars_str(V_GLINE_LOGFILE), vars_str(V_USERS_LOGFILE));
}

// Setters return 0 or a negative errno: -22 (EINVAL) for a value that is refused, -2 (ENOENT) for
// a variable that does not exist.
TEST_F(Vars, SettingRules) {
  // ival carries the value for integers and booleans, sval for strings; a string variable given a
  // null sval is refused in the case below.
  struct Case {
    const char *name;
    int32_t ival;
    const char *sval;
    int result;
  } cases[] = {
      {"MAXCHANNELS", 50, nullptr, 0},
      {"MAXCHANNELS", 51, nullptr, -22},
      {"MAXCHANNELS", -1, nullptr, -22},
      {"MAXCLIENTS", 2000000000, nullptr, 0}, // no maximum
      {"GLINE_TRIGGERED_TIMEOUT", 59, nullptr, -22},
      {"GLINE_TRIGGERED_TIMEOUT", 60, nullptr, 0},
      {"GLINE_TRIGGERED_TIMEOUT", 99999999, nullptr, 0},
      {"MAX_TARGETS", 1, nullptr, 0},
      {"MAX_TARGETS", 50, nullptr, 0},
      {"MAX_TARGETS", 51, nullptr, -22},
      {"MAX_TARGETS", 0, nullptr, -22},
      {"SHOW_HEADERS", 7, nullptr, 0},
      {"ISOPERSTRING", 0, "", -22},
      {"ISOPERSTRING", 0, nullptr, -22},
      {"USERNAMECHARS", 0, "", 0},
      {"NOSUCH", 0, nullptr, -2},
  };
  // The cases run in order on one table, so the checks after the loop also show that a refused
  // value leaves the last accepted one alone: MAXCHANNELS takes 50, then refuses 51 and -1, and
  // still reads 50.
  for (auto &c : cases)
    EXPECT_EQ(vars_value_set_byname(nullptr, c.name, c.ival, c.sval), c.result)
        << c.name << " " << c.ival;
  EXPECT_EQ(vars_int(V_MAXCHANNELS), 50);
  EXPECT_EQ(vars_int(V_MAX_TARGETS), 50);
  // The boolean was given 7 and reads 1: any non-zero number is stored as 1.
  EXPECT_EQ(vars_int(V_SHOW_HEADERS), 1);
  EXPECT_STREQ(vars_str(V_ISOPERSTRING), "is an IRC Operator");
  // The length limit is 80 characters inclusive. The longer text is tried first, then the one that
  // just fits.
  std::string s81(81, 'x'), s80(80, 'x');
  EXPECT_EQ(vars_value_set_bynum(nullptr, V_ISOPERSTRING, 0, s81.c_str()), -22);
  EXPECT_EQ(vars_value_set_bynum(nullptr, V_ISOPERSTRING, 0, s80.c_str()), 0);
  EXPECT_EQ(vars_str(V_ISOPERSTRING), s80);
  // V_COUNT is one past the last variable and is refused as unknown, like a wrong name.
  EXPECT_EQ(vars_value_set_bynum(nullptr, V_COUNT, 0, nullptr), -2);
}

// Only a ".." that is a whole path component is refused, so "logs/a..b.log" passes while "logs/.."
// does not. An absolute path passes only for log files, and there under /var but not /tmp.
TEST_F(Vars, FileNameChecks) {
  struct Case {
    VarIndex var;
    const char *value;
    bool ok;
  } cases[] = {
      {V_USERS_LOGFILE, "logs/users.log", true},
      {V_USERS_LOGFILE, "/var/log/ircd/users.log", true},
      {V_USERS_LOGFILE, "a.log", true},
      {V_USERS_LOGFILE, ".log", false},
      {V_USERS_LOGFILE, "/tmp/x.log", false},
      {V_USERS_LOGFILE, "users.txt", false},
      {V_USERS_LOGFILE, "../x.log", false},
      {V_USERS_LOGFILE, "/var/../x.log", false},
      {V_USERS_LOGFILE, "logs/../../x.log", false},
      {V_USERS_LOGFILE, "logs/..", false},
      {V_USERS_LOGFILE, "logs/a..b.log", true},
      {V_USERS_LOGFILE, nullptr, false},
      {V_MOTD_FILE, "ircd.motd", true},
      {V_MOTD_FILE, "x.motd", true},
      {V_MOTD_FILE, ".motd", false},
      {V_MOTD_FILE, "/etc/motd.motd", false},
      {V_MOTD_FILE, "../a.motd", false},
      {V_MOTD_FILE, "etc/../../a.motd", false},
      {V_MOTD_FILE, "ircd.txt", false},
      {V_NEWKLINES_FILE, "kline.conf", true},
      {V_NEWKLINES_FILE, "x.conf", true},
      {V_NEWKLINES_FILE, ".conf", false},
      {V_NEWKLINES_FILE, "/etc/k.conf", false},
      {V_NEWKLINES_FILE, "a/../../k.conf", false},
      {V_NEWGLINES_FILE, "gline.conf", true},
      {V_NEWGLINES_FILE, "x/../g.conf", false},
      {V_NEWGLINES_FILE, nullptr, false},
  };
  for (auto &c : cases) {
    VarEntry *v = &Vars_Table[c.var];
    // Copied into a string of its own, because the setter may replace the text that var_str points
    // to. After a refusal the variable must still hold this value, which may come from an earlier
    // accepted case.
    std::string before = v->var_str ? v->var_str : "<null>";
    // With no client to answer, the refusal goes to the log. It has to be directed to stderr
    // before the call, while the capture is running, for its text to be seen here.
    ircdconf_set_stderr(true);
    testing::internal::CaptureStderr();
    int r = vars_value_set_bynum(nullptr, c.var, 0, c.value);
    std::string err = testing::internal::GetCapturedStderr();
    ircdconf_set_stderr(false);
    const char *what = c.value ? c.value : "<null>";
    if (c.ok) {
      EXPECT_EQ(r, 0) << what;
      EXPECT_STREQ(v->var_str, c.value);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(r, -22) << what;
      EXPECT_EQ(v->var_str ? v->var_str : "<null>", before) << what;
      // The message depends on the kind of file; every variable in the cases other than the motd,
      // klines and glines ones is a log file.
      const char *log = c.var == V_MOTD_FILE       ? "invalid motd filename in conf.\n"
                        : c.var == V_NEWKLINES_FILE ? "invalid klines filename in conf.\n"
                        : c.var == V_NEWGLINES_FILE ? "invalid glines filename in conf.\n"
                                                    : "invalid log filename in conf.\n";
      EXPECT_EQ(err, log) << what;
    }
  }
}

// Writes a real file, parses it and applies its two SET entries: a full section, then one without
// a body. Good, bad and missing values are mixed in the first to show that one bad line does not
// stop those after it.
TEST_F(Vars, ConfSection) {
  // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
  // characters.
  char tmpl[] = "/tmp/kelvox-vars-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/set.conf";
  FILE *f = fopen(path.c_str(), "w");
  fputs("SET {\n"
        "  SHOW_HEADERS;\n"
        "  clientconnect \"\";\n"
        "  show_nickchanges YES;\n"
        "  show_clientcounter Off;\n"
        "  remote_klines 5;\n"
        "  can_gline maybe;\n"
        "  max_bans 50;\n"
        "  maxchannels 60;\n"
        "  priority_lag 0x10;\n"
        "  maxclients;\n"
        "  motd_file \"/etc/x.motd\";\n"
        "  newklines_file kl.conf;\n"
        "  isoperstring \"an operator\";\n"
        "  unknown_thing 5;\n"
        "};\n"
        "SET;\n",
        f);
  // Closing flushes the buffered text; config_load opens the file by its path and would otherwise
  // find it incomplete.
  fclose(f);
  ConfFile *cf = config_load(path.c_str(), nullptr);
  ASSERT_NE(cf, nullptr);
  ircdconf_set_stderr(true);
  testing::internal::CaptureStderr();
  // The section as a whole returns 0 although some of its lines are refused. The second node,
  // "SET;", has no body and returns -1.
  EXPECT_EQ(vars_conf_set(nullptr, cf->cf_nodes, "SET"), 0);
  EXPECT_EQ(vars_conf_set(nullptr, cf->cf_nodes->cn_next, "SET"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  ircdconf_set_stderr(false);
  // The parsed tree is gone before the variables are read, so the strings checked below must not
  // point into it.
  config_free(cf);
  // These two lines are the whole output: the out-of-range maxchannels and the unknown name are
  // passed over without a message. The body-less SET stands on the 17th line of the file written
  // above.
  EXPECT_EQ(err, "invalid motd filename in conf.\n" + path + ":17: no section for set\n");
  EXPECT_EQ(vars_int(V_SHOW_HEADERS), 1);
  EXPECT_EQ(vars_int(V_CLIENTCONNECT), 1);
  EXPECT_EQ(vars_int(V_SHOW_NICKCHANGES), 1);
  EXPECT_EQ(vars_int(V_SHOW_CLIENTCOUNTER), 0);
  EXPECT_EQ(vars_int(V_REMOTE_KLINES), 1);
  EXPECT_EQ(vars_int(V_CAN_GLINE), 0);
  EXPECT_EQ(vars_int(V_MAX_BANS), 50); // file-only variables are set here
  // 60 is above the maximum of 50, so the default stays; the value is not cut down to 50.
  EXPECT_EQ(vars_int(V_MAXCHANNELS), 20);
  // Numbers may be written in hexadecimal: 0x10 is 16.
  EXPECT_EQ(vars_int(V_PRIORITY_LAG), 16);
  // A name without a value gives an integer 0, whereas it turns a boolean such as SHOW_HEADERS on.
  EXPECT_EQ(vars_int(V_MAXCLIENTS), 0);
  EXPECT_STREQ(vars_str(V_MOTD_FILE), "ircd.motd");
  EXPECT_STREQ(vars_str(V_NEWKLINES_FILE), "kl.conf");
  EXPECT_STREQ(vars_str(V_ISOPERSTRING), "an operator");
  std::string rm = std::string("rm -rf ") + tmpl;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST_F(Vars, SetCommandReplies) {
  // A null value is a query, and so is the empty one given for NEWKLINES_FILE. reply holds all
  // lines to the operator joined by '|'; an empty opers means that nothing is announced, as with
  // queries and refusals.
  struct Case {
    const char *name, *value, *reply, *opers;
  } cases[] = {
      {"MAXCHANNELS", nullptr, "NOTICE op :MAXCHANNELS set to 20", ""},
      {"show_headers", nullptr, "NOTICE op :SHOW_HEADERS set to NO", ""},
      {"NEWKLINES_FILE", "", "NOTICE op :NEWKLINES_FILE set to <NULL>", ""},
      {"bogus", nullptr, "NOTICE op :*** Unknown var: bogus", ""},
      {"bogus", "1", "NOTICE op :*** Unknown var: bogus", ""},
      {"MAXCHANNELS", "60", "NOTICE op :*** SET failed: 22 (Invalid argument)", ""},
      {"maxchannels", "10", "NOTICE op :MAXCHANNELS set to 10", "op SET MAXCHANNELS to 10"},
      {"MAX_BANS", "50",
       "NOTICE op :*** Sorry, 'MAX_BANS' can only be changed in a config file", ""},
      {"show_headers", "maybe",
       "NOTICE op :*** SET failed: SHOW_HEADERS can only be set to YES or NO", ""},
      {"show_headers", "On", "NOTICE op :SHOW_HEADERS set to YES", "op SET SHOW_HEADERS to YES"},
      {"show_headers", "nope", "NOTICE op :SHOW_HEADERS set to NO", "op SET SHOW_HEADERS to NO"},
      {"MOTD_FILE", "/etc/motd.motd",
       "NOTICE op :Filename must end in \".motd\" and not start with a period or slash."
       "|NOTICE op :*** SET failed: 22 (Invalid argument)",
       ""},
      {"NEWGLINES_FILE", "../g.conf",
       "NOTICE op :Filename must end in \".conf\" and not start with a period or slash."
       "|NOTICE op :*** SET failed: 22 (Invalid argument)",
       ""},
      {"GLINE_LOGFILE", "logs/x.txt",
       "NOTICE op :Filename must end in \".log\".  The file is allowed to reside in /var."
       "|NOTICE op :*** SET failed: 22 (Invalid argument)",
       ""},
      {"GLINE_LOGFILE", "/var/log/x.log", "NOTICE op :GLINE_LOGFILE set to /var/log/x.log",
       "op SET GLINE_LOGFILE to /var/log/x.log"},
      {"GLINE_LOGFILE", "/var/../x.log",
       "NOTICE op :Filename must end in \".log\".  The file is allowed to reside in /var."
       "|NOTICE op :*** SET failed: 22 (Invalid argument)",
       ""},
      {"GLINE_TRIGGERED_TIMEOUT", "59", "NOTICE op :*** SET failed: 22 (Invalid argument)", ""},
      {"GLINE_TRIGGERED_TIMEOUT", "60", "NOTICE op :GLINE_TRIGGERED_TIMEOUT set to 60",
       "op SET GLINE_TRIGGERED_TIMEOUT to 60"},
      {"maxclients", "abc", "NOTICE op :MAXCLIENTS set to 0", "op SET MAXCLIENTS to 0"},
      // A user name must not be able to break the nick!user@host form.
      {"USERNAMECHARS", "-_@",
       "NOTICE op :User names may not hold spaces, control characters, '!', '@' or ':'."
       "|NOTICE op :*** SET failed: 22 (Invalid argument)",
       ""},
      {"USERNAMECHARS", "!", "NOTICE op :User names may not hold spaces, control characters, "
       "'!', '@' or ':'.|NOTICE op :*** SET failed: 22 (Invalid argument)", ""},
      {"USERNAMECHARS", "-_ :", "NOTICE op :User names may not hold spaces, control characters, "
       "'!', '@' or ':'.|NOTICE op :*** SET failed: 22 (Invalid argument)", ""},
      {"USERNAMECHARS", ".-_", "NOTICE op :USERNAMECHARS set to .-_", "op SET USERNAMECHARS to .-_"},
      {"ISOPERSTRING", "is a very helpful operator",
       "NOTICE op :ISOPERSTRING set to is a very helpful operator",
       "op SET ISOPERSTRING to is a very helpful operator"},
  };
  // The order of the cases matters, since each works on what the earlier ones left: MAXCHANNELS is
  // first queried at 20 and later set to 10, which the checks at the end rely on.
  for (auto &c : cases) {
    std::string got = set(c.name, c.value);
    EXPECT_EQ(got, c.reply) << c.name << " " << (c.value ? c.value : "");
    // An empty string stands for no announcement, so it can be compared with the table directly;
    // otherwise the first text is compared.
    std::string opers = sink.opers.empty() ? "" : sink.opers[0];
    EXPECT_EQ(opers, c.opers) << c.name;
  }
  std::string s81(81, 'x');
  EXPECT_EQ(set("ISOPERSTRING", s81.c_str()), "NOTICE op :*** SET failed: 22 (Invalid argument)");

  // Without the flag a change is refused but a query is still answered. It shows the 10 from the
  // cases above, so the refused 5 was not stored.
  oper->c_operflags = 0;
  EXPECT_EQ(set("MAXCHANNELS", "5"), "NOTICE op :You are not allowed to SET");
  EXPECT_EQ(set("MAXCHANNELS", nullptr), "NOTICE op :MAXCHANNELS set to 10");
  EXPECT_EQ(vars_int(V_MAXCHANNELS), 10);
}

TEST_F(Vars, SetCommandListsEverything) {
  set(nullptr, nullptr);
  // One line for each of the 54 variables and a closing line. The positions checked below pin the
  // order of the listing and the forms of a value: a number, YES or NO for a boolean, and <NULL>
  // for a missing text.
  ASSERT_EQ(sink.client.size(), 55u);
  EXPECT_EQ(sink.client[0], "NOTICE op :CHANOPSONSPLIT set to 0");
  EXPECT_EQ(sink.client[12], "NOTICE op :NEWKLINES_FILE set to <NULL>");
  EXPECT_EQ(sink.client[39], "NOTICE op :SHOW_CLIENTCOUNTER set to YES");
  EXPECT_EQ(sink.client[53], "NOTICE op :GLINE_UNTRIGGERED_TIMEOUT set to 3600");
  EXPECT_EQ(sink.client[54], "NOTICE op :*** End of vars");
  EXPECT_TRUE(sink.opers.empty());
}

// A handed-over entry as an older build would have written it.
VarEntry saved_entry(const char *name, uint8_t type, int32_t ival, const char *sval) {
  // The fields not set here stay zero, var_check among them, so a checker found after the reload
  // must come from this build. Name and text are heap copies, as in a table that is really handed
  // over.
  VarEntry e{};
  e.var_name = support_strdup(name);
  e.var_type = type;
  e.var_int = ival;
  e.var_str = support_strdup(sval);
  e.var_min = -5; // an older build's range is not taken over
  e.var_max = 7;
  return e;
}

// First hands this build's own table through a reload, then feeds in a hand-made one whose entries
// no longer match this build's.
TEST_F(Vars, ReloadHandOver) {
  ASSERT_EQ(vars_value_set_byname(nullptr, "MAXCHANNELS", 33, nullptr), 0);
  ASSERT_EQ(vars_value_set_byname(nullptr, "ISOPERSTRING", 0, "oper!"), 0);
  ASSERT_EQ(vars_value_set_byname(nullptr, "SHOW_HEADERS", 1, nullptr), 0);
  ASSERT_EQ(vars_value_set_byname(nullptr, "NEWKLINES_FILE", 0, "k.conf"), 0);
  VarEntry *handed = nullptr;
  ASSERT_EQ(vars_deinit_reload(&handed), 0);
  ASSERT_EQ(handed, Vars_Table); // still readable until the hand-off returns
  // The handed string is adopted, not copied.
  const char *oper_text = handed[V_ISOPERSTRING].var_str;
  ASSERT_EQ(vars_init_reload(handed), 0);
  EXPECT_EQ(vars_int(V_MAXCHANNELS), 33);
  EXPECT_EQ(vars_str(V_ISOPERSTRING), oper_text);
  EXPECT_STREQ(vars_str(V_ISOPERSTRING), "oper!");
  EXPECT_EQ(vars_int(V_SHOW_HEADERS), 1);
  EXPECT_STREQ(vars_str(V_NEWKLINES_FILE), "k.conf");
  // Range and checker belong to the build, not to the saved state; only values cross over.
  EXPECT_EQ(Vars_Table[V_MAXCHANNELS].var_max, 50);
  EXPECT_NE(Vars_Table[V_MOTD_FILE].var_check, nullptr);

  // An older build's table: some variables changed type, one left its
  // range, one is gone from this build, one is new in this build.
  std::vector<VarEntry> old;
  old.push_back(saved_entry("MAXCLIENTS", VAR_TYPE_STR, 0, "lots"));       // now an integer
  old.push_back(saved_entry("USERNAMECHARS", VAR_TYPE_INT, 12345, nullptr)); // now a string
  old.push_back(saved_entry("SHOW_HEADERS", VAR_TYPE_INT, 1, nullptr));      // now a boolean
  old.push_back(saved_entry("PRIORITY_LAG", VAR_TYPE_INT, 500, nullptr));    // above 100 now
  old.push_back(saved_entry("MAXUNKLINES", VAR_TYPE_INT, 77, nullptr));
  old.push_back(saved_entry("OLD_GONE", VAR_TYPE_STR, 0, "bye"));
  old.push_back(saved_entry("USERS_LOGFILE", VAR_TYPE_STR, 0, nullptr));
  old.push_back(VarEntry{});
  // The empty entry pushed last has a null name and ends the table. memcpy copies the pointers
  // only, so the block and the vector share the names and texts, and the vector must not be used
  // to reach them after the hand-over.
  auto *block = static_cast<VarEntry *>(support_malloc(old.size() * sizeof(VarEntry)));
  memcpy(block, old.data(), old.size() * sizeof(VarEntry));
  ASSERT_EQ(vars_init_reload(block), 0);
  // A value saved under another type is dropped, not converted, and the default stands.
  EXPECT_EQ(vars_int(V_MAXCLIENTS), 1024);
  EXPECT_STREQ(vars_str(V_USERNAMECHARS), "-_");
  // The saved 1 was an integer, so it is dropped. The result is the default 0 and not the 1 this
  // variable held a moment ago: the new table starts from defaults, not from the live values.
  EXPECT_EQ(vars_int(V_SHOW_HEADERS), 0);
  // 500 is over the maximum of 100 and gives way to the default 3; it is not cut to 100.
  EXPECT_EQ(vars_int(V_PRIORITY_LAG), 3);
  EXPECT_EQ(vars_int(V_MAXUNKLINES), 77);
  // A null text is taken over from the saved table, although the setter refuses null for this same
  // variable.
  EXPECT_EQ(vars_str(V_USERS_LOGFILE), nullptr);
  // The saved range of -5 to 7 is ignored, which is also why 77 was kept. With both bounds at 0
  // here, a var_max of 0 does not limit the value.
  EXPECT_EQ(Vars_Table[V_MAXUNKLINES].var_min, 0);
  EXPECT_EQ(Vars_Table[V_MAXUNKLINES].var_max, 0);
  EXPECT_EQ(vars_find_byname("OLD_GONE"), nullptr);
  // A variable the older build did not have keeps this build's default.
  EXPECT_EQ(vars_int(V_WHOWAS_SIZE), 16384);
}

} // namespace
