/*
 * Builds the case and character class tables at compile time and rests on them the comparisons
 * that ignore case, wildcard matching, string lists and user@host splitting. The comparisons fold
 * through touppertab and the matcher through tolowertab; both tables pair the same characters, so
 * the two agree on what is equal. stringlist_find() relies on mycmp(), and stringlist_match() on
 * match(), which turns the score of matches() into 0 for a match. List entries own their text,
 * while the split returns pointers into the caller's buffer or a static one.
 */
#include "match.h"

#include <array>
#include <cstring>

#include "support.h"

namespace {

constexpr std::array<unsigned char, 256> make_lower() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = static_cast<unsigned char>(i);
  for (int i = 'A'; i <= 'Z'; i++) t[i] = static_cast<unsigned char>(i + 32);
  // The four characters after 'Z' fold like letters: '[' is 91 and becomes 123, '{'.
  for (int i = 91; i <= 94; i++) t[i] = static_cast<unsigned char>(i + 32);
  return t;
}

constexpr std::array<unsigned char, 256> make_upper() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = static_cast<unsigned char>(i);
  for (int i = 'a'; i <= 'z'; i++) t[i] = static_cast<unsigned char>(i - 32);
  for (int i = 123; i <= 126; i++) t[i] = static_cast<unsigned char>(i - 32);
  return t;
}

constexpr std::array<uint32_t, 256> make_atribs() {
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint32_t v = 0;
    bool letter = (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
    bool bracket = (i >= 91 && i <= 94) || (i >= 123 && i <= 126);
    bool digit = i >= '0' && i <= '9';
    // Stops at 125 where bracket goes on to 126: '~' counts as alphabetic but may not appear in a
    // nick. CA_USER adds it back by name.
    bool nickpunct = (i >= 91 && i <= 94) || (i >= 123 && i <= 125) || i == '_' || i == '`';
    if (i >= 32 && i <= 126) v |= CA_PRINT;
    if (i < 32) v |= CA_CNTRL;
    if (letter || bracket) v |= CA_ALPHA;
    if (digit) v |= CA_DIGIT;
    if (i == ' ' || (i >= 9 && i <= 13)) v |= CA_SPACE;
    if (letter || digit || i == '-' || i == '.' || i == ':') v |= CA_HOST;
    if (letter || digit || i == '-' || nickpunct) v |= CA_NICK;
    if (letter || nickpunct) v |= CA_NICKFIRST;
    if (letter || digit || i == '-' || nickpunct || i == '$' || i == '~') v |= CA_USER;
    t[i] = v;
  }
  return t;
}

constexpr auto kLower = make_lower();
constexpr auto kUpper = make_upper();
constexpr auto kAtribs = make_atribs();


} // namespace


// The macros spell out the 256 entries, since a plain array cannot be initialised from a
// std::array. Only X changes from table to table.
const unsigned char tolowertab[256] = {
#define X(i) kLower[i],
#define X8(b) X(b) X(b + 1) X(b + 2) X(b + 3) X(b + 4) X(b + 5) X(b + 6) X(b + 7)
#define X64(b) X8(b) X8(b + 8) X8(b + 16) X8(b + 24) X8(b + 32) X8(b + 40) X8(b + 48) X8(b + 56)
    X64(0) X64(64) X64(128) X64(192)
#undef X
};
const unsigned char touppertab[256] = {
#define X(i) kUpper[i],
    X64(0) X64(64) X64(128) X64(192)
#undef X
};
const uint32_t char_atribs[256] = {
#define X(i) kAtribs[i],
    X64(0) X64(64) X64(128) X64(192)
#undef X
#undef X8
#undef X64
};

// Only the zero byte folds to zero, so a shorter string stops the loop at its end. The sign
// follows the upper case values: "a" against "_" gives 65 - 95 = -30.
int mycmp(const char *a, const char *b) {
  const unsigned char *s1 = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *s2 = reinterpret_cast<const unsigned char *>(b);
  while (touppertab[*s1] == touppertab[*s2]) {
    if (!*s1) return 0;
    s1++;
    s2++;
  }
  return touppertab[*s1] - touppertab[*s2];
}

int myncmp(const char *a, const char *b, int n) {
  const unsigned char *s1 = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *s2 = reinterpret_cast<const unsigned char *>(b);
  int i = 0;
  while (touppertab[*s1] == touppertab[*s2]) {
    if (!*s1) return 0;
    i++;
    // Tested after a pair has compared equal and before moving on, so with n = 3 "abcd" and "abcx"
    // are equal and the fourth bytes are never read.
    if (n > 0 && i >= n) return 0;
    s1++;
    s2++;
  }
  return touppertab[*s1] - touppertab[*s2];
}

namespace {

inline bool same_char(unsigned char a, unsigned char b) { return tolowertab[a] == tolowertab[b]; }

} // namespace

// Walks mask and name together and goes back only to the latest star, which is enough because an
// earlier star could gain nothing by taking more. The score is not lowered on going back: "*ab"
// against "aab" counts the first 'a', fails on 'b', restarts one character later and counts two
// more, giving 4.
int matches(const char *mask, const char *name) {
  if (!mask || !name) return 0;
  const unsigned char *const mstart = reinterpret_cast<const unsigned char *>(mask);
  const unsigned char *m = mstart;
  const unsigned char *n = reinterpret_cast<const unsigned char *>(name);
  const unsigned char *mrestart = nullptr, *nrestart = nullptr;
  bool star = false;
  int score = 1;

  for (;;) {
    // A run of stars: remember where to resume when a literal run fails.
    if (*m == '*') {
      while (*m == '*') m++;
      star = true;
      mrestart = m;
      nrestart = n;
    }
    if (!*m) {
      if (!*n) return score;
      // A trailing (unescaped) star, possibly followed by '?'s, takes the rest.
      if (m > mstart) {
        const unsigned char *p = m - 1;
        while (p > mstart && *p == '?') p--;
        // A star at the very start of the mask does not pass this test; such a mask gets its match
        // through the restarts below, which move along the name until it is used up.
        if (*p == '*' && p > mstart && p[-1] != '\\') return score;
      }
      if (!star) return 0;
      m = mrestart;
      // The mask ended too early, so the star takes one more character and the rest of the mask is
      // tried again.
      n = ++nrestart;
    } else if (!*n) {
      while (*m == '*') m++;
      // A '?' or a literal still wants a character here, so "ab?" does not match "ab".
      return *m ? 0 : score;
    }

    // Only \* and \? are escapes. Any other backslash is compared as a character, and under the
    // case mapping it equals '|'.
    bool escaped = false;
    if (*m == '\\' && (m[1] == '*' || m[1] == '?')) {
      m++;
      escaped = true;
    }
    if (same_char(*m, *n)) {
      score++;
    } else if (!(*m == '?' && !escaped)) {
      // Without a star to stretch, the first mismatch is final.
      if (!star || !*nrestart) return 0;
      m = mrestart;
      n = ++nrestart;
      continue;
    }
    if (*m) m++;
    if (*n) n++;
  }
}

int match(const char *mask, const char *name) { return matches(mask, name) ? 0 : 1; }

char *collapse(char *mask) {
  if (!mask) return mask;
  // The write position never passes the read position, so the mask can be rewritten in its own
  // buffer.
  char *r = mask, *w = mask;
  while (*r) {
    // The pairs matches() reads as escapes; any other backslash is a plain
    // character and leaves what follows it to the rules below.
    if (*r == '\\' && (r[1] == '*' || r[1] == '?')) {
      *w++ = *r++;
      *w++ = *r++;
      continue;
    }
    if (*r == '*') {
      *w++ = *r++;
      if (*r == '*') {
        while (*r == '*') r++;
      } else if (*r == '?') {
        while (*r == '*' || *r == '?') {
          if (*r == '?') *w++ = '?';
          r++;
        }
      }
      continue;
    }
    *w++ = *r++;
  }
  *w = '\0';
  return mask;
}

void stringlist_add(Stringlist **list, const char *text) {
  if (!list || !text) return;
  Stringlist *e = support_new<Stringlist>();
  if (!e) return;
  e->text = support_strdup(text);
  // The entry is linked only once both allocations have succeeded, so a failure leaves the list as
  // it was.
  if (!e->text) {
    support_free(e);
    return;
  }
  e->older = *list;
  e->newer = nullptr;
  if (*list) (*list)->newer = e;
  *list = e;
}

void stringlist_del(Stringlist **head, Stringlist *entry) {
  if (!head || !entry) return;
  // An entry with no newer neighbour is taken to be the head, so entry must belong to this very
  // list.
  if (entry->newer)
    entry->newer->older = entry->older;
  else
    *head = entry->older;
  if (entry->older) entry->older->newer = entry->newer;
  support_free(entry->text);
  support_free(entry);
}

Stringlist *stringlist_find(Stringlist *entry, const char *text) {
  if (!text) return nullptr;
  for (; entry; entry = entry->older)
    if (entry->text && !mycmp(entry->text, text)) return entry;
  return nullptr;
}

// The stored texts are the masks here and name is the plain string. Passing the older link of a
// result continues the search.
Stringlist *stringlist_match(Stringlist *entry, const char *name) {
  if (!name) return nullptr;
  for (; entry; entry = entry->older)
    if (entry->text && !match(entry->text, name)) return entry;
  return nullptr;
}

void stringlist_free(Stringlist **list) {
  if (!list) return;
  Stringlist *e = *list;
  while (e) {
    // Read before the entry is freed, as the link lives inside it.
    Stringlist *older = e->older;
    support_free(e->text);
    support_free(e);
    e = older;
  }
  *list = nullptr;
}

void ircd_userhost_split(char *text, char **user, char **host) {
  static char star_user[2], star_host[2];
  // Writable "*" texts: callers copy the parts, never keep the pointers.
  star_user[0] = star_host[0] = '*';
  star_user[1] = star_host[1] = '\0';
  char *u = star_user, *h = star_host;
  if (text) {
    char *at = strchr(text, '@');
    if (at) {
      *at = '\0';
      if (*text) u = text;
      if (at[1]) h = at + 1;
    } else if (*text) {
      // Text without '@' is taken as a host: "example" gives user "*" and host "example", while
      // "joe@" gives user "joe" and host "*".
      h = text;
    }
  }
  if (user) *user = u;
  if (host) *host = h;
}

const char *support_stristr(const char *text, const char *part) {
  if (!text) return nullptr;
  if (!part || !*part) return text;
  for (const char *t = text; *t; t++) {
    const char *a = t, *b = part;
    while (*a && *b &&
           touppertab[(unsigned char)*a] == touppertab[(unsigned char)*b]) {
      a++;
      b++;
    }
    // The whole part was matched. If text ran out first, b still points at a character and the
    // search goes on.
    if (!*b) return t;
  }
  return nullptr;
}
