// Wildcard masks: matching a name against a mask (* and ?, with \* and \?
// for the characters themselves, case ignored) and removing the redundant
// wildcards of a mask.
#include "match.h"

namespace {

inline bool same_char(unsigned char a, unsigned char b) { return tolowertab[a] == tolowertab[b]; }

} // namespace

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
        if (*p == '*' && p > mstart && p[-1] != '\\') return score;
      }
      if (!star) return 0;
      m = mrestart;
      n = ++nrestart;
    } else if (!*n) {
      while (*m == '*') m++;
      return *m ? 0 : score;
    }

    bool escaped = false;
    if (*m == '\\' && (m[1] == '*' || m[1] == '?')) {
      m++;
      escaped = true;
    }
    if (same_char(*m, *n)) {
      score++;
    } else if (!(*m == '?' && !escaped)) {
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
