// Numeric reply templates and formatting.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "numeric.h"

namespace {

std::string filled(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Fills a template from ircd_reply with printf arguments, as a sender would. Output past 599
// characters is cut by vsnprintf, and the result is copied into a string before buf goes away. The
// format attribute needs the separate declaration above, since GCC rejects it on a definition.
std::string filled(const char *fmt, ...) {
  char buf[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

class NumericTest : public ::testing::Test {
protected:
  void SetUp() override { numeric_init(); }
};

TEST_F(NumericTest, RepliesCarryNumberTargetAndText) {
  // ircd_reply puts in the number and the target itself; the conversions that remain are for the
  // caller. Here "newnick" fills the one %s left after "433 bob ".
  EXPECT_EQ(filled(ircd_reply(433, "bob"), "newnick"),
            "433 bob newnick :Nickname is already in use.");
  EXPECT_EQ(filled(ircd_reply(1, "bob"), "bob!u@h"),
            "001 bob :Welcome to the Internet Relay Network bob!u@h");
  // A null target is written as "*", and with no conversion left the template is already the full
  // reply.
  EXPECT_EQ(filled(ircd_reply(451, nullptr)), "451 * :You have not registered");
  EXPECT_EQ(filled(ircd_reply(317, "bob"), "carol", 12L, 99L),
            "317 bob carol 12 99 :seconds idle, signon time");
  EXPECT_EQ(filled(ircd_reply(472, "bob"), 'Q'), "472 bob Q :is unknown mode char to me");
  EXPECT_EQ(filled(ircd_reply(242, "bob"), 3, 4, 5, 6), "242 bob :Server Up 3 days, 4:05:06");
  EXPECT_EQ(filled(ircd_reply(321, "bob")), "321 bob Channel :Users  Name");
  // Each call reuses the one buffer.
  const char *a = ircd_reply(401, "x");
  const char *b = ircd_reply(402, "y");
  // The second call overwrote the text of the first, so a reply must be used or copied before the
  // next one is asked for.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(b, "402 y %s :No such server");
}

TEST_F(NumericTest, TargetLongerThanNineIsRefused) {
  EXPECT_STREQ(ircd_reply(401, "ninechars"), "401 ninechars %s :No such nick/channel");
  EXPECT_EQ(ircd_reply(401, "tencharsxx"), nullptr);
  // An empty target is accepted and leaves two spaces after the number.
  EXPECT_STREQ(ircd_reply(401, ""), "401  %s :No such nick/channel");
}

TEST_F(NumericTest, NumberWithoutTextStopsTheServer) {
  EXPECT_DEATH(ircd_reply(211, "x"), "str != NULL");
  EXPECT_DEATH(ircd_reply(505, "x"), "str != NULL");
}

TEST_F(NumericTest, EveryTemplateStartsWithItsNumber) {
  ASSERT_EQ(_ircd_replyarr_size, NUMERIC_SLOTS);
  int texts = 0;
  for (int n = 0; n < NUMERIC_SLOTS; n++) {
    const char *t = _ircd_replyarr[n];
    if (!t) continue;
    texts++;
    char head[8];
    snprintf(head, sizeof head, "%03d ", n);
    EXPECT_EQ(std::string(t, 4), head) << n;
    // A raw template has the number and a space, then nine columns for the target, then a space at
    // index 13. The text starts at index 14, which is why a tenth character has no room.
    EXPECT_EQ(t[13], ' ') << n;
    EXPECT_NE(t[14], '\0') << n;
    std::string r = ircd_reply(n, "abc");
    EXPECT_EQ(r.substr(0, 8), std::string(head) + "abc ") << n;
    EXPECT_EQ(r.substr(8), t + 14) << n;
  }
  EXPECT_EQ(texts, 138);
  // Numbers that are never sent have no template.
  for (int n : {0, 211, 231, 300, 304, 316, 361, 383, 385, 408, 434, 435, 466, 492, 504})
    EXPECT_EQ(_ircd_replyarr[n], nullptr) << n;
  EXPECT_STREQ(_ircd_replyarr[384] + 14, "%d :Port to local server is\r\n");
}

TEST_F(NumericTest, ArrayCrossesAReloadUnchanged) {
  char **arr = nullptr;
  int count = 0;
  numeric_deinit_reload(&arr, &count);
  EXPECT_EQ(arr, _ircd_replyarr);
  EXPECT_EQ(count, NUMERIC_SLOTS);
  // Clearing both globals imitates a freshly loaded module, so the reply below can work solely
  // from the handed-over array.
  _ircd_replyarr = nullptr;
  _ircd_replyarr_size = 0;
  numeric_init_reload(arr, count);
  EXPECT_EQ(_ircd_replyarr, arr);
  EXPECT_STREQ(ircd_reply(376, "me"), "376 me :End of /MOTD command.");
}

} // namespace
