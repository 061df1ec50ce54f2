// The case mapping and the character classes of the protocol ([ \ ] ^ are
// the upper case of { | } ~), built at compile time, and the comparisons
// and searches that ignore case under that mapping.
#include "match.h"

#include <array>

namespace {

constexpr std::array<unsigned char, 256> make_lower() {
  std::array<unsigned char, 256> t{};
  // Starts from the identity, so digits, most punctuation and the bytes from 128 up fold to
  // themselves.
  for (int i = 0; i < 256; i++) t[i] = static_cast<unsigned char>(i);
  for (int i = 'A'; i <= 'Z'; i++) t[i] = static_cast<unsigned char>(i + 32);
  for (int i = 91; i <= 94; i++) t[i] = static_cast<unsigned char>(i + 32);
  return t;
}

constexpr std::array<unsigned char, 256> make_upper() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = static_cast<unsigned char>(i);
  for (int i = 'a'; i <= 'z'; i++) t[i] = static_cast<unsigned char>(i - 32);
  // Mirrors make_lower(): '~' is 126 and becomes 94, '^'. The two ranges must stay in step, or the
  // tables would disagree about which characters are equal.
  for (int i = 123; i <= 126; i++) t[i] = static_cast<unsigned char>(i - 32);
  return t;
}

// The classes overlap, so a byte can carry several bits: '5' gets print, digit, host, nick and
// user, but not nickfirst, so no nick starts with a digit. Bytes from 127 up get no bits.
constexpr std::array<uint32_t, 256> make_atribs() {
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint32_t v = 0;
    bool letter = (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
    bool bracket = (i >= 91 && i <= 94) || (i >= 123 && i <= 126);
    bool digit = i >= '0' && i <= '9';
    bool nickpunct = (i >= 91 && i <= 94) || (i >= 123 && i <= 125) || i == '_' || i == '`';
    if (i >= 32 && i <= 126) v |= CA_PRINT;
    if (i < 32) v |= CA_CNTRL;
    if (letter || bracket) v |= CA_ALPHA;
    if (digit) v |= CA_DIGIT;
    // Codes 9 to 13 are tab to carriage return; they carry the control bit as well as the space
    // bit.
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

// These definitions have external linkage through the declarations in match.h; the constexpr
// arrays above stay private to this file.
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

int mycmp(const char *a, const char *b) {
  // Bytes are read as unsigned because a negative char would index in front of the table.
  const unsigned char *s1 = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *s2 = reinterpret_cast<const unsigned char *>(b);
  while (touppertab[*s1] == touppertab[*s2]) {
    if (!*s1) return 0;
    s1++;
    s2++;
  }
  return touppertab[*s1] - touppertab[*s2];
}

// Equal strings that end before n characters return 0 at the terminator, so n may exceed both
// lengths. Zero or a negative n never triggers the limit, which makes the call act like mycmp().
int myncmp(const char *a, const char *b, int n) {
  const unsigned char *s1 = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *s2 = reinterpret_cast<const unsigned char *>(b);
  int i = 0;
  while (touppertab[*s1] == touppertab[*s2]) {
    if (!*s1) return 0;
    i++;
    if (n > 0 && i >= n) return 0;
    s1++;
    s2++;
  }
  return touppertab[*s1] - touppertab[*s2];
}

const char *support_stristr(const char *text, const char *part) {
  if (!text) return nullptr;
  if (!part || !*part) return text;
  // Tries every start in turn and begins part afresh each time: for "aab" and "AB" the first start
  // fails at the second character, and the second start returns "ab". The result points into text
  // and lives only as long as it does.
  for (const char *t = text; *t; t++) {
    const char *a = t, *b = part;
    while (*a && *b &&
           touppertab[(unsigned char)*a] == touppertab[(unsigned char)*b]) {
      a++;
      b++;
    }
    if (!*b) return t;
  }
  return nullptr;
}
