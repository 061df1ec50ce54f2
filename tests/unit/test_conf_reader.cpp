// Configuration reader: tree shape, offsets and every complaint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "conf/reader.h"
#include "support.h"

namespace {

// Loads small configuration files from disk and compares the resulting ConfFile and ConfNode
// lists, and the exact messages produced, with what is expected. The fixture gives a test its own
// temporary directory: write puts text there, load parses it with capture as the report callback,
// and reports joins what capture gathered into one string to compare. Reports is a global that
// keeps growing, so a test that checks messages from several loads clears it in between. Trees
// come from config_load and go back through config_free before the pointer is reused.
struct Report {
  int level;
  std::string text;
};
std::vector<Report> Reports;

// Matches the callback type config_load takes: a level, then a printf format and its arguments.
// The text has to be formatted here, because the arguments are gone once the call returns. A
// message longer than 2047 characters would be cut by vsnprintf, not overflow.
void capture(int level, const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Reports.push_back({level, buf});
}

class ConfReader : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelvox-conf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Messages left by an earlier test would otherwise show up in this test's comparison.
    Reports.clear();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Mode "w" truncates, so the table tests can reuse one name for each case. The text is written
  // by size, not up to a NUL, which lets a test put a NUL inside the file.
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }
  ConfFile *load(const std::string &text) {
    // The temporary path string lives until the full expression ends, so its c_str() stays valid
    // throughout config_load.
    return config_load(write("t.conf", text).c_str(), capture);
  }
  // Joins the reports as "level text" with no separator, since the expected messages end in their
  // own newline. No reports gives an empty string, which is how the tests assert silence.
  std::string reports() {
    std::string s;
    for (auto &r : Reports) s += std::to_string(r.level) + " " + r.text;
    return s;
  }
};

// The path is quoted because a bare word starting with a slash loses it: GoodFileTree expects
// /etc/motd to be read as etc/motd, but the quoted form to keep the slash.
std::string inc(const std::string &path) { return "include \"" + path + "\";"; }

// Walks siblings through cn_next without descending into children; a null list counts as 0.
int count(ConfNode *n) {
  int i = 0;
  for (; n; n = n->cn_next) i++;
  return i;
}

TEST_F(ConfReader, GoodFileTree) {
  const std::string text =
      "# comment line\n"
      "# another\n"
      "global {\n"
      "  name irc.example.net; // trailing\n"
      "  info \"An \\\"example\\\" server; {really}\";\n"
      "  /* block\n comment */ port 010;\n"
      "  hex 0x10; neg -3; bad 12abc;\n"
      "  \"\";\n"
      "  # text;\n"
      "  path /etc/motd; qpath \"/etc/motd\";\n"
      "  sub { deep { leaf; }; };\n"
      "} tail;\n"
      "flag;\n";
  ConfFile *cf = load(text);
  ASSERT_NE(cf, nullptr) << reports();
  EXPECT_EQ(reports(), "");
  EXPECT_EQ(cf->cf_next, nullptr);
  ConfNode *g = cf->cf_nodes;
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->cn_name, "global");
  // The word between the closing brace and the semicolon becomes the section's value, so "} tail;"
  // gives global the value "tail".
  EXPECT_STREQ(g->cn_value, "tail");
  EXPECT_EQ(g->cn_line, 3u);
  EXPECT_EQ(g->cn_section_line, 3u);
  EXPECT_EQ(g->cn_parent, nullptr);
  EXPECT_EQ(g->cn_file, cf);
  EXPECT_EQ(count(cf->cf_nodes), 2);
  EXPECT_STREQ(g->cn_next->cn_name, "flag");
  EXPECT_EQ(g->cn_next->cn_value, nullptr);
  EXPECT_EQ(g->cn_next->cn_line, 14u);

  // One row per child of global, in file order. number is the value read as a C-style integer: 010
  // is octal and gives 8, 0x10 gives 16, while 12abc is not wholly a number and gives 0. The line
  // is where the statement's name stands, so port is on 7, after a comment that opened on 6. The
  // indented "# text;" is an ordinary statement named "#", unlike the lines that begin with # in
  // the first column.
  struct Want {
    const char *name, *value;
    int number;
    unsigned line;
  } want[] = {
      {"name", "irc.example.net", 0, 4},
      {"info", "An \"example\" server; {really}", 0, 5},
      {"port", "010", 8, 7},
      {"hex", "0x10", 16, 8},
      {"neg", "-3", -3, 8},
      {"bad", "12abc", 0, 8},
      {"", nullptr, 0, 9},
      {"#", "text", 0, 10},
      {"path", "etc/motd", 0, 11},
      {"qpath", "/etc/motd", 0, 11},
      {"sub", nullptr, 0, 12},
  };
  ConfNode *n = g->cn_children;
  for (auto &w : want) {
    ASSERT_NE(n, nullptr) << w.name;
    EXPECT_STREQ(n->cn_name, w.name);
    if (w.value)
      EXPECT_STREQ(n->cn_value, w.value) << w.name;
    else
      EXPECT_EQ(n->cn_value, nullptr) << w.name;
    EXPECT_EQ(n->cn_number, w.number) << w.name;
    EXPECT_EQ(n->cn_line, w.line) << w.name;
    EXPECT_EQ(n->cn_parent, g);
    n = n->cn_next;
  }
  // The list must end exactly where the table does, so an extra child fails here.
  EXPECT_EQ(n, nullptr);
  ConfNode *sub = config_find(g->cn_children, "sub");
  ASSERT_NE(sub, nullptr);
  // Lookup by name is case-sensitive.
  EXPECT_EQ(config_find(g->cn_children, "SUB"), nullptr);
  ASSERT_NE(sub->cn_children, nullptr);
  EXPECT_STREQ(sub->cn_children->cn_name, "deep");
  EXPECT_EQ(sub->cn_children->cn_parent, sub);
  ASSERT_NE(sub->cn_children->cn_children, nullptr);
  EXPECT_STREQ(sub->cn_children->cn_children->cn_name, "leaf");
  config_free(cf);
}

TEST_F(ConfReader, Offsets) {
  // The two escaped quotes shift later offsets down by one each.
  const std::string text = "a \"x\\\"y\\\"z\";\n \"qq\" 1;\n";
  ConfFile *cf = load(text);
  ASSERT_NE(cf, nullptr) << reports();
  ConfNode *a = cf->cf_nodes, *q = a->cn_next;
  EXPECT_EQ(a->cn_name_offset, 0);
  // The end offset is that of the closing semicolon, at byte 11 in the file, less the two
  // backslashes removed before it.
  EXPECT_EQ(a->cn_end_offset, 11 - 2);
  EXPECT_STREQ(a->cn_value, "x\"y\"z");
  // A quoted name starts after its opening quote: the quote is at byte 14, so the name is at 15,
  // less 2.
  EXPECT_EQ(q->cn_name_offset, 15 - 2);
  EXPECT_EQ(q->cn_end_offset, 20 - 2);
  config_free(cf);

  cf = load("S {\n x;\n};");
  ASSERT_NE(cf, nullptr);
  // For a section the end is the semicolon after the closing brace, here byte 9, not the brace at
  // 8.
  EXPECT_EQ(cf->cf_nodes->cn_end_offset, 9);
  EXPECT_EQ(cf->cf_nodes->cn_section_line, 1u);
  config_free(cf);
}

TEST_F(ConfReader, ComplaintTable) {
  struct Case {
    const char *text;
    bool ok;            // the load succeeds
    const char *report; // every report, each "level text" (path as %P)
  } cases[] = {
      {"A { x 1; }", false, "3 %P: Unexpected EOF for variable starting on line 1\n"},
      {"A { x 1; };", true, ""},
      {"name value", false, "3 %P: Unexpected EOF for variable starting at 1\n"},
      {"name value\n", false, "3 %P: Unexpected EOF for variable starting on line 1\n"},
      {"\nS\n{\n word", false, "3 %P: Unexpected EOF for section starting at 3\n"},
      {"lone", false, "3 %P: Unexpected EOF.\n"},
      {"S {\n a;\n", false, "3 %P: Unexpected EOF for section starting on line 1\n"},
      {"a b;\n// last line comment", true, ""},
      {"a \"x\ny\";", false, "3 %P:1: Unterminated quote found\n"},
      {"a;\nb \"xy", false, "3 %P:2: Unterminated quote found\n"},
      {"a;\n/* open\n\n", false, "3 %P:2 Comment on this line does not end\n"},
      {"a; */ b;", true, "5 %P:1 Ignoring extra end comment\n"},
      {"a b c;", true, "5 %P:1: Ignoring extra data\n"},
      {"a; ;", true, "5 %P:1 Ignoring extra semicolon\n"},
      {"}\na;", true, "5 %P:1: Ignoring extra close brace\n"},
      {"name{ x; };", true,
       "5 %P:1: Ignoring extra close brace\n5 %P:1 Ignoring extra semicolon\n"},
      {"{ a; }", true, "5 %P:1: No name for section start\n5 %P:1: Ignoring extra close brace\n"},
      {"S { a; } { b; };", true,
       "5 %P:1: Ignoring extra section start\n5 %P:1: Ignoring extra close brace\n"
       "5 %P:1 Ignoring extra semicolon\n"},
      {"S { a }", false, "3 %P:1: Missing semicolon before close brace\n"},
      {"S { a; } v w;", true, "5 %P:1: Ignoring extra data\n"},
      {"/* one\ntwo\n*/\n# three\n# four\na b c;", true, "5 %P:6: Ignoring extra data\n"},
      {"include;", true, "5 %P:1 Ignoring \"include\": No filename given\n"},
      {"port 4294967296;", true, ""},
  };
  for (auto &c : cases) {
    Reports.clear();
    std::string path = write("t.conf", c.text);
    ConfFile *cf = config_load(path.c_str(), capture);
    std::string want = c.report;
    // Puts the real path in for each %P, since the directory name differs from run to run. The
    // loop ends when find has no match left.
    for (size_t at; (at = want.find("%P")) != std::string::npos;) want.replace(at, 2, path);
    EXPECT_EQ(cf != nullptr, c.ok) << c.text;
    EXPECT_EQ(reports(), want) << c.text;
    // Also reached with a null cf, for the cases where the load was refused.
    config_free(cf);
  }
}

TEST_F(ConfReader, ShapesAfterComplaints) {
  ConfFile *cf = load("name{ x; };");
  ASSERT_NE(cf, nullptr);
  // A brace with no space before it is part of the word, so the name is "name{" and x becomes its
  // value. That leaves the later brace and semicolon with nothing to close, hence the two
  // complaints in the table above.
  EXPECT_STREQ(cf->cf_nodes->cn_name, "name{");
  EXPECT_STREQ(cf->cf_nodes->cn_value, "x");
  EXPECT_EQ(cf->cf_nodes->cn_next, nullptr);
  config_free(cf);

  cf = load("{ a; }");
  ASSERT_NE(cf, nullptr);
  EXPECT_STREQ(cf->cf_nodes->cn_name, "a");
  config_free(cf);

  cf = load("S { a; } { b; };");
  ASSERT_NE(cf, nullptr);
  // With the second opening brace ignored, b is read as the value after the first closing brace,
  // so S keeps one child and no second section appears.
  ASSERT_EQ(count(cf->cf_nodes), 1);
  EXPECT_EQ(count(cf->cf_nodes->cn_children), 1);
  EXPECT_STREQ(cf->cf_nodes->cn_value, "b");
  config_free(cf);

  cf = load("port 4294967296; p2 0xffffffff; Include x;");
  ASSERT_NE(cf, nullptr);
  // Values too large for the field are clamped to INT32_MAX instead of wrapping: 4294967296 is 2
  // to the 32nd and would wrap to 0.
  EXPECT_EQ(cf->cf_nodes->cn_number, INT32_MAX);
  EXPECT_EQ(cf->cf_nodes->cn_next->cn_number, INT32_MAX);
  // The directive is matched by case, so "Include" stays in the tree as an ordinary statement.
  EXPECT_STREQ(cf->cf_nodes->cn_next->cn_next->cn_name, "Include");
  config_free(cf);
}

// Sections nest at most CONF_MAX_NESTING deep; the section opened past
// that is refused at its line, and nothing of the file is kept.
TEST_F(ConfReader, NestingPastTheLimitIsRefusedAtItsLine) {
  auto nested = [](int open, int close, const char *inner) {
    std::string t;
    for (int i = 0; i < open; i++) t += "s" + std::to_string(i) + " {\n";
    t += inner;
    for (int i = 0; i < close; i++) t += "};";
    return t + "\n";
  };
  struct Case {
    std::string text;
    bool ok;
    std::string report;
    // Counts the statement inside the innermost section as a level too, hence CONF_MAX_NESTING + 1
    // in the first case. The case with two trees of 60 expects 60, because the walk follows the
    // first tree; were depth not given back, the second would reach 120 and be refused.
    int depth = 0; // levels of the first statement's tree, when ok
  } cases[] = {
      {nested(CONF_MAX_NESTING, CONF_MAX_NESTING, "x 1;\n"), true, "", CONF_MAX_NESTING + 1},
      {nested(CONF_MAX_NESTING + 1, CONF_MAX_NESTING + 1, "x 1;\n"), false,
       "3 %P:101: Sections nested more than 100 deep\n"},
      // Closed sections give their depth back.
      {nested(60, 60, "") + nested(60, 60, "y;\n"), true, "", 60},
      // The file of the fault: half a million levels, opened and closed.
      {nested(500000, 500000, ""), false, "3 %P:101: Sections nested more than 100 deep\n"},
      {nested(500000, 0, ""), false, "3 %P:101: Sections nested more than 100 deep\n"},
  };
  for (auto &c : cases) {
    Reports.clear();
    std::string path = write("t.conf", c.text);
    ConfFile *cf = config_load(path.c_str(), capture);
    std::string want = c.report;
    for (size_t at; (at = want.find("%P")) != std::string::npos;) want.replace(at, 2, path);
    EXPECT_EQ(cf != nullptr, c.ok) << c.text.size();
    EXPECT_EQ(reports(), want) << c.text.size();
    if (cf) {
      int depth = 0;
      // Follows the first child at each level, which is enough as these trees have no branches.
      for (ConfNode *n = cf->cf_nodes; n; n = n->cn_children) depth++;
      EXPECT_EQ(depth, c.depth);
    }
    config_free(cf);
  }
}

// Freeing takes no stack per level: a tree far deeper than the reader
// accepts, with siblings at every level, is freed whole.
TEST(ConfFree, DeepTreeWithSiblingsIsFreedWithoutRecursion) {
  ConfFile *cf = support_new<ConfFile>();
  cf->cf_path = support_strdup("deep");
  // Points at the link to fill next: first the file's node list, then the cn_children of the node
  // just added. The tree is thus built from the top down without recursion, two nodes per level.
  ConfNode **level = &cf->cf_nodes;
  for (int i = 0; i < 1000000; i++) {
    ConfNode *n = support_new<ConfNode>();
    n->cn_name = support_strdup("s");
    ConfNode *sib = support_new<ConfNode>();
    sib->cn_name = support_strdup("t");
    sib->cn_value = support_strdup("v");
    n->cn_next = sib;
    *level = n;
    level = &n->cn_children;
  }
  config_free(cf); // the sanitizer run checks that every node went
}

TEST_F(ConfReader, FileErrors) {
  std::string missing = dir + "/none.conf";
  EXPECT_EQ(config_load(missing.c_str(), capture), nullptr);
  EXPECT_EQ(reports(), "3 Couldn't open \"" + missing + "\": No such file or directory\n");

  Reports.clear();
  // An empty file gives no tree, yet no message either, so a null result alone does not mean
  // something was reported.
  EXPECT_EQ(config_load(write("empty.conf", "").c_str(), capture), nullptr);
  EXPECT_EQ(reports(), "");

  Reports.clear();
  // A directory can be opened but not read, so the message is the reading one, not "Couldn't
  // open".
  EXPECT_EQ(config_load(dir.c_str(), capture), nullptr);
  EXPECT_EQ(reports(), "3 Error reading \"" + dir + "\": 21\n");

  // A NUL ends the text.
  Reports.clear();
  // The explicit length of 10 keeps the bytes after the NUL; without it the string would stop at
  // "a;". Had the reader gone past the NUL, "b c d e" would have shown up as a complaint or a
  // failed load.
  ConfFile *cf = load(std::string("a;\0b c d e", 10));
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(count(cf->cf_nodes), 1);
  EXPECT_EQ(reports(), "");
  config_free(cf);
}

TEST_F(ConfReader, IncludeChainOrder) {
  write("b.conf", "b1;\n" + inc(dir + "/c.conf") + "\nb2;\n");
  write("c.conf", "c1;\n");
  write("d.conf", "S {\n d1;\n};\n");
  std::string a = write("a.conf", "a1;\nS {\n " + inc(dir + "/b.conf") + "\n x;\n};\n" +
                                  inc(dir + "/d.conf") + "\na2;\n");
  ConfFile *cf = config_load(a.c_str(), capture);
  ASSERT_NE(cf, nullptr) << reports();
  EXPECT_EQ(reports(), "");
  std::vector<std::string> order;
  // Files are chained in the order they are met, depth first: c.conf, included by b.conf, comes
  // before d.conf, which a.conf includes later. substr drops the directory and its slash.
  for (ConfFile *f = cf; f; f = f->cf_next)
    order.push_back(std::string(f->cf_path).substr(dir.size() + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"a.conf", "b.conf", "c.conf", "d.conf"}));
  // The include inside S added nothing to S; b's statements are top level.
  ConfNode *s = cf->cf_nodes->cn_next;
  ASSERT_EQ(count(s->cn_children), 1);
  EXPECT_STREQ(s->cn_children->cn_name, "x");
  EXPECT_STREQ(cf->cf_nodes->cn_next->cn_next->cn_name, "a2");
  EXPECT_EQ(count(cf->cf_next->cf_nodes), 2);
  // A node points to the file it was read from, not to the one that included it.
  EXPECT_EQ(cf->cf_next->cf_nodes->cn_file, cf->cf_next);
  config_free(cf);
}

TEST_F(ConfReader, BadIncludesLeaveTheFileWhole) {
  std::string missing = dir + "/missing.conf";
  write("broken.conf", "x \"open\n");
  std::string a = write("a.conf", "a1;\n" + inc(missing) + "\n" + inc(dir + "/broken.conf") +
                                      "\na2;\n");
  ConfFile *cf = config_load(a.c_str(), capture);
  ASSERT_NE(cf, nullptr);
  // Neither failed include leaves a ConfFile in the chain, and a.conf keeps both of its own
  // statements, a1 and a2.
  EXPECT_EQ(cf->cf_next, nullptr);
  EXPECT_EQ(count(cf->cf_nodes), 2);
  EXPECT_EQ(reports(), "3 Couldn't open \"" + missing + "\": No such file or directory\n" +
                           "3 " + dir + "/broken.conf:1: Unterminated quote found\n");
  config_free(cf);
}

TEST_F(ConfReader, IncludeCyclesAreRefused) {
  // Directly.
  std::string self = dir + "/self.conf";
  write("self.conf", "a;\n" + inc(self) + "\nb;\n");
  ConfFile *cf = config_load(self.c_str(), capture);
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(cf->cf_next, nullptr);
  EXPECT_EQ(count(cf->cf_nodes), 2);
  // The refused include costs one warning at its line, and reading goes on to b.
  EXPECT_EQ(reports(), "5 " + self + ":2 Ignoring \"include\": \"" + self +
                           "\" includes itself\n");
  config_free(cf);

  // Through another file, under another spelling of the path.
  Reports.clear();
  std::string x = write("x.conf", "x;\n" + inc(dir + "/y.conf") + "\n");
  // The extra "/./" makes the path differ as text from the one x.conf was loaded under, so
  // comparing strings would miss the cycle.
  write("y.conf", "y;\n" + inc(dir + "/./x.conf") + "\n");
  cf = config_load(x.c_str(), capture);
  ASSERT_NE(cf, nullptr);
  ASSERT_NE(cf->cf_next, nullptr);
  EXPECT_EQ(cf->cf_next->cf_next, nullptr);
  EXPECT_EQ(reports(), "5 " + dir + "/y.conf:2 Ignoring \"include\": \"" + dir +
                           "/./x.conf\" includes itself\n");
  config_free(cf);

  // A chain deeper than the bound stops at the bound.
  Reports.clear();
  // Builds a chain a few files longer than the bound, without a cycle, so that depth alone can
  // stop it.
  for (int i = 0; i < CONF_MAX_INCLUDE_DEPTH + 3; i++)
    write("n" + std::to_string(i) + ".conf",
          "v" + std::to_string(i) + ";\n" +
              inc(dir + "/n" + std::to_string(i + 1) + ".conf") + "\n");
  write("n" + std::to_string(CONF_MAX_INCLUDE_DEPTH + 3) + ".conf", "end;\n");
  cf = config_load((dir + "/n0.conf").c_str(), capture);
  ASSERT_NE(cf, nullptr);
  int files = 0;
  for (ConfFile *f = cf; f; f = f->cf_next) files++;
  // The top file counts towards the bound: n0 up to number CONF_MAX_INCLUDE_DEPTH - 1 are loaded,
  // and the include in the last of them gives the single report.
  EXPECT_EQ(files, CONF_MAX_INCLUDE_DEPTH);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_NE(Reports[0].text.find("is nested too deeply"), std::string::npos);
  config_free(cf);
}

TEST_F(ConfReader, DefaultReportGoesToStderrWhenAsked) {
  std::string path = write("t.conf", "a b c;");
  // This setting outlives the call, so it is switched off again before the checks, and the second
  // load shows that a null callback is then silent on stderr.
  ircdconf_set_stderr(true);
  testing::internal::CaptureStderr();
  ConfFile *cf = config_load(path.c_str(), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  ircdconf_set_stderr(false);
  EXPECT_EQ(err, path + ":1: Ignoring extra data\n");
  config_free(cf);

  testing::internal::CaptureStderr();
  cf = config_load(path.c_str(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  config_free(cf);
}

} // namespace

namespace {

// The example configuration shipped with the server reads without a complaint.
TEST(ConfExample, ReadsCleanly) {
  // This test does not use the fixture, so nothing else clears the messages of earlier tests.
  Reports.clear();
  ConfFile *cf = config_load(KELVOX_SOURCE_DIR "/conf/ircd.conf", capture);
  ASSERT_NE(cf, nullptr);
  std::string all;
  for (auto &r : Reports) all += r.text;
  EXPECT_EQ(all, "");
  std::vector<std::string> names;
  for (ConfNode *n = cf->cf_nodes; n; n = n->cn_next) names.push_back(n->cn_name);
  // The names are compared exactly, in capitals, and among top-level statements of the main file
  // alone.
  for (const char *want : {"ADMIN", "GLOBAL", "LISTEN", "CLASS", "ALLOW", "SET"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  // No operator comes with the example: its OPERS entry is a comment.
  EXPECT_EQ(std::find(names.begin(), names.end(), std::string("OPERS")), names.end());
  config_free(cf);
}

} // namespace
