// Case mapping, character classes, wildcard matching and string helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "match.h"
#include "support.h"

// Pins the lookup tables and string helpers with small tables of inputs and expected results, then
// tests match() and collapse() on generated masks. The generated tests judge results by ref_match,
// a short recursive matcher. It folds case through tolowertab, so an error in that table could go
// unseen there; the case mapping test checks all 256 entries by arithmetic instead. Each test
// builds its own data, so their order does not matter.
TEST(CaseMapping, BracketsAreUpperCaseOfBraces) {
  const char upper[] = "[\\]^", lower[] = "{|}~";
  for (int i = 0; i < 4; i++) {
    unsigned char u = upper[i], l = lower[i];
    EXPECT_EQ(tolowertab[u], l);
    EXPECT_EQ(touppertab[l], u);
    EXPECT_EQ(tolowertab[l], l);
    EXPECT_EQ(touppertab[u], u);
  }
  for (int c = 0; c < 256; c++) {
    bool az = c >= 'A' && c <= 'Z', lz = c >= 'a' && c <= 'z';
    bool br = c >= 91 && c <= 94, bl = c >= 123 && c <= 126;
    // Both groups sit 32 codes below their partners: '[' is 91 and '{' is 123. Every other code,
    // including 128 and up, must map to itself.
    EXPECT_EQ(tolowertab[c], az || br ? c + 32 : c) << c;
    EXPECT_EQ(touppertab[c], lz || bl ? c - 32 : c) << c;
  }
}

TEST(CaseMapping, CharacterClassValues) {
  struct {
    int c;
    uint32_t bits;
  } cases[] = {{' ', 0x021}, {'\t', 0x022}, {'\r', 0x022}, {'.', 0x041}, {':', 0x041},
               {'$', 0x201}, {'~', 0x205}, {'-', 0x2C1}, {'0', 0x2D1}, {'9', 0x2D1},
               {'_', 0x381}, {'`', 0x381}, {'[', 0x385}, {'}', 0x385}, {'|', 0x385},
               {'a', 0x3C5}, {'Z', 0x3C5}, {'!', 0x001}, {'@', 0x001}, {'*', 0x001},
               {0, 0x002},   {127, 0},     {200, 0},     {255, 0}};
  // The whole value is compared, so an extra bit fails the test just as a missing one does.
  for (auto &tc : cases) EXPECT_EQ(char_atribs[tc.c], tc.bits) << tc.c;
}

TEST(Compare, MycmpAndMyncmp) {
  EXPECT_EQ(mycmp("[Foo]", "{fOO}"), 0);
  EXPECT_EQ(mycmp("nick^", "NICK~"), 0);
  EXPECT_LT(mycmp("a", "b"), 0);
  EXPECT_GT(mycmp("abc", "ab"), 0);
  // The limit of 2 stops the comparison before 'C' meets 'd'; with 3 the strings differ.
  EXPECT_EQ(myncmp("ABC", "abd", 2), 0);
  EXPECT_NE(myncmp("ABC", "abd", 3), 0);
  EXPECT_NE(myncmp("ABC", "abd", 0), 0); // no limit
  EXPECT_NE(myncmp("x", "y", 1), 0);     // the first characters always count
  EXPECT_EQ(myncmp("ab", "AB", 10), 0);  // both end before n
}

TEST(Match, WildcardTable) {
  struct {
    const char *mask, *name;
    int result; // match(): 0 = match
  } cases[] = {
      {"*.example", "irc.EXAMPLE", 0},
      {"a?c", "ac", 1},
      {"a?c", "abc", 0},
      {"\\*x", "*x", 0},
      {"\\*x", "ax", 1},
      {"a\\?", "a?", 0},
      {"a\\?", "ab", 1},
      {"a\\b", "a\\b", 0}, // backslash before an ordinary character is literal
      {"a\\b", "ab", 1},
      {"abc*", "abc", 0},
      {"*", "", 0},
      {"*", "anything", 0},
      {"", "", 0},
      {"", "a", 1},
      {"a", "", 1},
      {"*a*b*c", "xxaxxbxxc", 0},
      {"*a*b*c", "xxaxxbxx", 1},
      {"*@*.net", "user@host.NET", 0},
      {"n?ck!*@*", "NICK!u@h", 0},
      {"*ab", "aab", 0},
      {"*ab", "aba", 1},
      {"a*?", "a", 1},
      {"a*?", "ab", 0},
      {"a*?", "abcd", 0},
      {"*?", "", 1},
      {"*?", "x", 0},
      {"[x]", "{X}", 0},
      {"*.west", "hub.west", 0},
      {"*.west", "hub.east", 1},
      {"a\\*", "a*", 0},
      {"a\\*", "abc", 1}, // an escaped trailing star is not a wildcard
  };
  for (auto &tc : cases)
    EXPECT_EQ(match(tc.mask, tc.name), tc.result) << tc.mask << " vs " << tc.name;
}

// Unlike match(), where 0 means a match, matches() returns 0 for no match and a positive score
// otherwise. The 3 for "ab" on "ab" fits two equal letters plus the equal terminators. "*ab" on
// "aab" reaches 4 because the first 'a' counts, 'b' then fails on the second 'a', and the restart
// there adds 'a', 'b' and the end.
TEST(Match, ScoresCountEqualComparisons) {
  EXPECT_EQ(matches("*b", "ab"), 2);
  EXPECT_EQ(matches("a*", "ab"), 2);
  EXPECT_EQ(matches("ab", "ab"), 3);
  EXPECT_EQ(matches("ab", "ac"), 0);
  // More literal characters give a higher score for the same name.
  EXPECT_GT(matches("*.host.example", "irc.host.example"), matches("*.example", "irc.host.example"));
  // Restarts after a star keep the score of earlier comparisons.
  EXPECT_EQ(matches("*ab", "aab"), 4);
}

// The expected text is not always the shortest equivalent: *?*?x loses its second star, but **?*?
// becomes *?*? and keeps one. In \\** the first backslash is plain and the second escapes a star,
// so the last star is a lone wildcard and nothing may be dropped.
TEST(Collapse, Table) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"a**b", "a*b"},     {"*?*?x", "*??x"},   {"*??**a", "*??a"}, {"**?*?", "*?*?"},
      {"\\**", "\\**"},    {"\\\\**", "\\\\**"}, {"***", "*"},       {"abc", "abc"},
      {"*", "*"},          {"", ""},            {"a\\", "a\\"},     {"*?", "*?"},
      {"x*?*?*y", "x*??y"},
      // A backslash escapes only '*' and '?': before anything else it is a
      // plain character, and the wildcards after it collapse as usual.
      {"\\a**", "\\a*"},   {"\\\\\\**", "\\\\\\**"}, {"\\?**", "\\?*"},
  };
  for (auto &tc : cases) {
    char buf[64];
    // collapse() rewrites its argument in place and returns it, so it needs a writable copy; 64
    // bytes hold every entry of the table.
    strcpy(buf, tc.in);
    EXPECT_EQ(collapse(buf), buf);
    EXPECT_STREQ(buf, tc.out) << tc.in;
  }
}

// The split is at the first '@', so u@h@x gives u and h@x. Text without an '@' is all host, and a
// missing or empty part becomes "*".
TEST(UserhostSplit, Parts) {
  struct {
    const char *in, *user, *host;
  } cases[] = {
      {"@host", "*", "host"}, {"user@", "user", "*"},       {"host.only", "*", "host.only"},
      {"", "*", "*"},         {"u@h@x", "u", "h@x"},        {"@", "*", "*"},
      {"joe@example.net", "joe", "example.net"},
  };
  for (auto &tc : cases) {
    char buf[64];
    strcpy(buf, tc.in);
    char *u = nullptr, *h = nullptr;
    ircd_userhost_split(buf, &u, &h);
    EXPECT_STREQ(u, tc.user) << tc.in;
    EXPECT_STREQ(h, tc.host) << tc.in;
  }
  // Fresh null pointers make sure that the stars checked below were set by the call with null
  // input.
  char *u = nullptr, *h = nullptr;
  ircd_userhost_split(nullptr, &u, &h);
  EXPECT_STREQ(u, "*");
  EXPECT_STREQ(h, "*");
}

TEST(Stringlist, AddFindMatchDelete) {
  Stringlist *list = nullptr;
  stringlist_add(&list, "first");
  stringlist_add(&list, "*.example");
  stringlist_add(&list, "Third");
  // A null list address must be accepted and leave the real list as it was.
  stringlist_add(nullptr, "ignored");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->text, "Third"); // newest first
  EXPECT_STREQ(list->older->text, "*.example");
  EXPECT_EQ(list->older->newer, list);

  EXPECT_EQ(stringlist_find(list, "THIRD"), list);
  EXPECT_EQ(stringlist_find(list->older, "third"), nullptr); // only towards older
  EXPECT_EQ(stringlist_find(list, nullptr), nullptr);
  // Here the entries are the masks and the argument is the name; stringlist_find compares an entry
  // as a whole, ignoring case.
  Stringlist *m = stringlist_match(list, "irc.EXAMPLE");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->text, "*.example");

  // Delete the middle, then the head, then the last one.
  stringlist_del(&list, m);
  EXPECT_STREQ(list->text, "Third");
  EXPECT_STREQ(list->older->text, "first");
  EXPECT_EQ(list->older->newer, list);
  stringlist_del(&list, list);
  EXPECT_STREQ(list->text, "first");
  // The new head must not keep a link to the entry just removed.
  EXPECT_EQ(list->newer, nullptr);
  stringlist_del(&list, list);
  EXPECT_EQ(list, nullptr);

  stringlist_add(&list, "a");
  stringlist_add(&list, "b");
  stringlist_free(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(Support, StrncpyAndStristr) {
  char buf[10];
  // Filling the buffer first means that a terminator is found only if the copy writes one. Ten
  // bytes leave room for nine characters, hence "012345678".
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(support_strncpy(buf, "0123456789abc", sizeof buf), buf);
  EXPECT_STREQ(buf, "012345678");
  support_strncpy(buf, "ab", sizeof buf);
  EXPECT_STREQ(buf, "ab");
  support_strncpy(buf, nullptr, sizeof buf);
  EXPECT_STREQ(buf, "");

  const char *t = "Hello [World]";
  // "Hello " is six characters long, and '[' and ']' fold to '{' and '}'.
  EXPECT_EQ(support_stristr(t, "{world}"), t + 6);
  EXPECT_EQ(support_stristr(t, ""), t);
  EXPECT_EQ(support_stristr(t, nullptr), t);
  EXPECT_EQ(support_stristr(t, "planet"), nullptr);

  char *p = static_cast<char *>(support_malloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
  support_free(p);
  support_free(nullptr);
}

namespace {

// Plain recursive wildcard matcher used as a reference for match().
bool ref_match(const char *m, const char *n) {
  // A used-up mask matches only a used-up name.
  if (!*m) return !*n;
  // The star either takes nothing, or takes one character and stays in force. Each call advances
  // the mask or the name, so the recursion ends.
  if (*m == '*') return ref_match(m + 1, n) || (*n && ref_match(m, n + 1));
  // This comes before the general comparison so that an escaped wildcard is taken literally. At
  // the end of the name the comparison fails, so n + 1 is never read past the terminator. Any
  // other backslash falls through as a plain character.
  if (*m == '\\' && (m[1] == '*' || m[1] == '?'))
    return *n == m[1] && ref_match(m + 2, n + 1);
  // Without this check '?' would accept the terminator and step beyond the name.
  if (!*n) return false;
  if (*m == '?' || tolowertab[(unsigned char)*m] == tolowertab[(unsigned char)*n])
    return ref_match(m + 1, n + 1);
  return false;
}

} // namespace

TEST(Match, AgreesWithReferenceOnRandomMasks) {
  const char mask_chars[] = "ab*?\\A";
  const char name_chars[] = "abAB*?\\";
  // A fixed seed gives the same masks on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto rnd = [&seed](uint32_t k) {
    seed = seed * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    return (seed >> 16) % k;
  };
  for (int iter = 0; iter < 20000; iter++) {
    char mask[8], name[8];
    // Lengths are 0 to 6, which leaves room for the terminator in 8 bytes and keeps the recursion
    // cheap.
    int ml = rnd(7), nl = rnd(7);
    // The - 1 leaves out the array's own terminator, which would cut the mask short.
    for (int i = 0; i < ml; i++) mask[i] = mask_chars[rnd(sizeof mask_chars - 1)];
    for (int i = 0; i < nl; i++) name[i] = name_chars[rnd(sizeof name_chars - 1)];
    mask[ml] = name[nl] = '\0';
    ASSERT_EQ(match(mask, name) == 0, ref_match(mask, name)) << mask << " vs " << name;
  }
}

// Collapsing never changes what a mask matches: checked against the
// reference on the table's masks and on random ones, with random names and
// names made from the mask itself (so that most masks meet some match).
TEST(Collapse, KeepsTheNamesAMaskMatches) {
  const char mask_chars[] = "ab*?\\A";
  const char name_chars[] = "abAB*?\\";
  uint32_t seed = 4711;
  auto rnd = [&seed](uint32_t k) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % k;
  };
  std::vector<std::string> masks = {"\\**", "\\\\**", "*\\**", "\\*\\**", "a\\*?*",
                                    "\\?*?", "*?*?x", "\\\\\\**"};
  for (int i = 0; i < 3000; i++) {
    std::string m;
    for (int k = rnd(9); k > 0; k--) m += mask_chars[rnd(sizeof mask_chars - 1)];
    masks.push_back(m);
  }
  for (const std::string &mask : masks) {
    // Masks here have at most 8 characters, so the copy is never cut; mask itself stays unchanged
    // for the comparison.
    char buf[32];
    snprintf(buf, sizeof buf, "%s", mask.c_str());
    collapse(buf);
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) {
      std::string n;
      for (int k = rnd(8); k > 0; k--) n += name_chars[rnd(sizeof name_chars - 1)];
      names.push_back(n);
    }
    // The mask with each wildcard put to some use.
    for (int i = 0; i < 20; i++) {
      std::string n;
      for (size_t k = 0; k < mask.size(); k++) {
        char c = mask[k];
        // An escaped wildcard adds just the wildcard, without its backslash. From a\*?* this
        // builds "a*", one random character, then up to two more.
        if (c == '\\' && k + 1 < mask.size() && (mask[k + 1] == '*' || mask[k + 1] == '?'))
          n += mask[++k];
        else if (c == '*')
          for (int r = rnd(3); r > 0; r--) n += name_chars[rnd(sizeof name_chars - 1)];
        else if (c == '?')
          n += name_chars[rnd(sizeof name_chars - 1)];
        else
          n += c;
      }
      names.push_back(n);
    }
    for (const std::string &n : names) {
      // The original mask sets the expected answer. Checking the collapsed text with the reference
      // first separates a fault in collapse() from one in match(), which the second assertion
      // tests.
      bool before = ref_match(mask.c_str(), n.c_str());
      ASSERT_EQ(ref_match(buf, n.c_str()), before) << mask << " -> " << buf << " on " << n;
      ASSERT_EQ(match(buf, n.c_str()) == 0, before) << mask << " -> " << buf << " on " << n;
    }
  }
}
