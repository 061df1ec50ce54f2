// The stdio-free formatter must give exactly what vsnprintf gives, cut the
// same way, for its own conversions and for the ones it hands on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "format.h"

namespace {

// Both formatters on the same arguments at a buffer size; the fast one's
// result must be the text vsnprintf stored and its length.
template <typename... A>
void same(size_t size, const char *fmt, A... args) {
  std::string want(size + 1, '#'), got(size + 1, '#');
  int r = snprintf(want.data(), size, fmt, args...);
  size_t stored = size == 0 ? 0 : (static_cast<size_t>(r) >= size ? size - 1 : static_cast<size_t>(r));
  int n = format_text(got.data(), size, fmt, args...);
  EXPECT_EQ(n, static_cast<int>(stored)) << fmt << " size " << size;
  EXPECT_EQ(got, want) << fmt << " size " << size;  // bytes past the end untouched too
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

TEST(Format, MatchesVsnprintfAtEverySize) {
  for (size_t size : {0, 1, 2, 5, 9, 17, 64, 512}) {
    same(size, "PRIVMSG %s :%s", "nick", "hello there, how are you");
    same(size, ":%s!%s@%s", "alice", "~a", "host.example");
    same(size, "%d %i %u %ld %lu %li", INT_MIN, -7, UINT_MAX, LONG_MIN, ULONG_MAX, 0L);
    same(size, "%c%c%% 100%% %s", 'x', 'y', "");
    same(size, "no conversions at all");
    same(size, "");
    same(size, "%s", static_cast<const char *>(nullptr));
    // Handed on to vsnprintf: widths, precision, flags, other lengths.
    same(size, "%02d:%03d %-9s|%10s %hu", 5, 7, "ab", "cd", static_cast<unsigned short>(65535));
    same(size, "%.3s %x %lx", "abcdef", 255u, 0xdeadbeefUL);
    same(size, "%s=%d then %5.2f", "pi", 3, 3.14159);  // after arguments were read
  }
}

// Formats vsnprintf fails on: the text before the first conversion handed
// on, when it fills the buffer; else nothing at all.
TEST(Format, FormatsVsnprintfRejectsGiveTheTextThatFilledTheBuffer) {
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  struct {
    const char *fmt; // takes one argument, "X" for %s, else 7
    size_t size;
    const char *text;
  } cases[] = {
      {"abc%", 64, ""},       {"abc%", 4, "abc"}, {"abc%", 3, "ab"}, {"ab%sc%l", 64, ""},
      {"ab%sc%l", 5, "abXc"}, {"%5d%", 64, ""},   {"%5d%", 2, ""},   {"x%dy%", 3, "x7"},
  };
  for (auto &c : cases) {
    bool str = strstr(c.fmt, "%s") != nullptr;
    char buf[64], ref[64];
    memset(buf, '#', sizeof buf);
    int n = str ? format_text(buf, c.size, c.fmt, "X") : format_text(buf, c.size, c.fmt, 7);
    EXPECT_STREQ(buf, c.text) << c.fmt << " size " << c.size;
    EXPECT_EQ(n, (int)strlen(c.text)) << c.fmt << " size " << c.size;
    int r = str ? snprintf(ref, sizeof ref, c.fmt, "X") : snprintf(ref, sizeof ref, c.fmt, 7);
    EXPECT_LT(r, 0) << c.fmt << ": vsnprintf takes it after all";
  }
}

#pragma GCC diagnostic pop

TEST(Format, LongArgumentIsCutAtTheBuffer) {
  std::string big(5000, 'z');
  char buf[100];
  EXPECT_EQ(format_text(buf, sizeof buf, "x%sy", big.c_str()), 99);
  EXPECT_EQ(std::string(buf), "x" + std::string(98, 'z'));
}

} // namespace
