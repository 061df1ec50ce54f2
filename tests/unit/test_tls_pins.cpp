// Pinned link certificates as the LINK section gives them: 64 hex digits
// of SHA-256, colons and upper case allowed; anything else is refused, so a
// typo never leaves a link open to any certificate.
#include <gtest/gtest.h>

#include <string>

#include "tls.h"

namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(TlsPins, FingerprintsAreNormalisedOrRefused) {
  tls_pin_clear();
  std::string colons;
  for (size_t i = 0; i < kHex.size(); i += 2) colons += (i ? ":" : "") + kHex.substr(i, 2);
  std::string upper = kHex;
  for (char &c : upper) c = static_cast<char>(toupper(c));
  struct {
    const char *link;
    std::string fp;
    int result;
  } cases[] = {
      {"plain.test", kHex, 0},
      {"colons.test", colons, 0},
      {"upper.test", upper, 0},
      {"short.test", kHex.substr(0, 62), -22},
      {"long.test", kHex + "00", -22},
      {"nothex.test", kHex.substr(0, 63) + "g", -22},
      {"empty.test", "", -22},
  };
  for (auto &c : cases) {
    EXPECT_EQ(tls_pin_add(c.link, c.fp.c_str()), c.result) << c.link;
    const char *got = tls_pin_find(c.link);
    if (c.result == 0) {
      ASSERT_NE(got, nullptr) << c.link;
      EXPECT_EQ(std::string(got), kHex) << c.link;
    } else {
      EXPECT_EQ(got, nullptr) << c.link;
    }
  }
  // A later block of the same name wins; a rehash clears them all.
  std::string other(64, 'e');
  ASSERT_EQ(tls_pin_add("plain.test", other.c_str()), 0);
  EXPECT_EQ(std::string(tls_pin_find("plain.test")), other);
  tls_pin_clear();
  EXPECT_EQ(tls_pin_find("plain.test"), nullptr);
  tls_shutdown();
}

} // namespace
