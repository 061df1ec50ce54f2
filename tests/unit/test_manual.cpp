// The manual page of the configuration must describe what the server
// reads: every variable of the table with its type, range and default, and
// every top-level section the reader accepts. A variable or section added,
// dropped or changed without the page failing here would make the page lie.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "conf/conf.h"
#include "conf/read.h"
#include "conf/variables.h"
#include "vars.h"

namespace {

std::string read_page(const char *rel) {
  std::ifstream f(std::string(KELVOX_SOURCE_DIR) + "/" + rel);
  std::ostringstream o;
  o << f.rdbuf();
  std::string s = o.str();
  // The page's escapes for a minus and a backslash read as the plain text.
  for (size_t i; (i = s.find("\\-")) != std::string::npos;) s.replace(i, 2, "-");
  for (size_t i; (i = s.find("\\e")) != std::string::npos;) s.replace(i, 2, "\\");
  return s;
}

// The text between ".SH title" and the next ".SH".
std::string page_part(const std::string &page, const std::string &title) {
  size_t at = page.find("\n.SH " + title + "\n");
  if (at == std::string::npos) return "";
  at += title.size() + 5;
  size_t end = page.find("\n.SH ", at);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The first line of a variable's entry, as the page must write it.
std::string summary(const VarEntry &v) {
  std::ostringstream o;
  switch (v.var_type) {
  case VAR_TYPE_INT:
    o << "Integer";
    if (v.var_max) o << " from " << v.var_min << " to " << v.var_max;
    else o << ", " << v.var_min << " or more";
    o << "; default " << v.var_int;
    break;
  case VAR_TYPE_BOOL:
    o << "Boolean; default " << (v.var_int ? "on" : "off");
    break;
  case VAR_TYPE_STR:
    o << "Text";
    if (v.var_max && v.var_min) o << " of " << v.var_min << " to " << v.var_max << " characters";
    else if (v.var_max) o << " of at most " << v.var_max << " characters";
    else if (v.var_min) o << " of at least " << v.var_min << " characters";
    o << "; default ";
    if (v.var_str) o << '"' << v.var_str << '"';
    else o << "none";
    break;
  default:
    o << "?";
  }
  if (v.var_flags & VAR_FILE_ONLY) o << "; set only in the configuration file";
  o << ".";
  return o.str();
}

class ManualPage : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(vars_init(), 0); }
  void TearDown() override { vars_free(); }
};

TEST_F(ManualPage, EveryVariableWithItsTypeRangeAndDefault) {
  std::string vars = page_part(read_page("man/kelvox.conf.5"), "VARIABLES");
  ASSERT_FALSE(vars.empty()) << "man/kelvox.conf.5 has no VARIABLES part";
  std::set<std::string> in_table;
  for (VarEntry *v = vars_value_getall(); v; v = vars_value_getnext(v)) {
    in_table.insert(v->var_name);
    std::string entry = "\n.B " + std::string(v->var_name) + "\n" + summary(*v) + "\n";
    EXPECT_NE(vars.find(entry), std::string::npos)
        << "man/kelvox.conf.5 should describe " << v->var_name << " as:\n.TP" << entry;
  }
  EXPECT_EQ(in_table.size(), static_cast<size_t>(V_COUNT));
  // Nothing described that the server no longer has.
  std::regex name_line("\n\\.B ([A-Z_]+)\n");
  for (std::sregex_iterator it(vars.begin(), vars.end(), name_line), end; it != end; ++it)
    EXPECT_TRUE(in_table.count((*it)[1])) << "the page describes an unknown variable " << (*it)[1];
}

TEST_F(ManualPage, EverySectionTheReaderAccepts) {
  std::string sections = page_part(read_page("man/kelvox.conf.5"), "SECTIONS");
  ASSERT_FALSE(sections.empty()) << "man/kelvox.conf.5 has no SECTIONS part";
  std::set<std::string> known;
  for (int i = 0; const char *name = ircdconf_section_name(i); i++) known.insert(name);
  EXPECT_GE(known.size(), 9u);
  // Each ".SS" heading names one or more sections (synonyms in parentheses).
  std::set<std::string> described;
  std::regex heading("\n\\.SS ([^\n]*)");
  std::regex word("[A-Z]+");
  for (std::sregex_iterator it(sections.begin(), sections.end(), heading), end; it != end; ++it) {
    std::string h = (*it)[1];
    for (std::sregex_iterator w(h.begin(), h.end(), word), e; w != e; ++w) {
      described.insert(w->str());
      EXPECT_TRUE(known.count(w->str())) << "the page describes an unknown section " << w->str();
    }
  }
  for (const std::string &name : known)
    EXPECT_TRUE(described.count(name)) << "man/kelvox.conf.5 has no .SS heading for " << name;
}

} // namespace
