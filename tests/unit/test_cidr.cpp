// Address text parsing, form checking and network comparison.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cidr.h"

namespace {

// The first octet lands in the top byte, so ip(10, 1, 0, 0) is 0x0a010000. The unsigned type
// matters, as shifting 200 left by 24 would overflow a signed int.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// When ok is 0, addr and mask are not compared.
struct ParseCase {
  const char *text;
  int ok;
  uint32_t addr;
  uint32_t mask;
};

// Missing octets are filled with zeros on the right, and a text without a slash or star keeps the
// full mask: "10.1" is the single address 10.1.0.0. A star makes the mask cover the octets written
// before it, so "10.20.*" has mask 0xffff0000.
TEST(Cidr, ParsesEveryForm) {
  const ParseCase cases[] = {
      {"*", 1, 0, 0},
      {"10.1.2.3", 1, ip(10, 1, 2, 3), 0xffffffff},
      {"10.1", 1, ip(10, 1, 0, 0), 0xffffffff},
      {"10", 1, ip(10, 0, 0, 0), 0xffffffff},
      {"10.1.0.0/16", 1, ip(10, 1, 0, 0), 0xffff0000},
      {"10/8", 1, ip(10, 0, 0, 0), 0xff000000},
      {"10.1/16", 1, ip(10, 1, 0, 0), 0xffff0000},
      {"10.1.2.3/8", 1, ip(10, 0, 0, 0), 0xff000000},  // host bits dropped
      {"10/32", 1, ip(10, 0, 0, 0), 0xffffffff},
      {"10/0", 1, 0, 0},
      {"192.168.77.5/25", 1, ip(192, 168, 77, 0), 0xffffff80},
      {"10.1.0.0/255.255.0.0", 1, ip(10, 1, 0, 0), 0xffff0000},
      {"10.1.2.3/255.255.255.0", 1, ip(10, 1, 2, 0), 0xffffff00},
      {"10.255.2.3/255.0.255.0", 1, ip(10, 0, 2, 0), 0xff00ff00},  // taken literally
      {"10.*", 1, ip(10, 0, 0, 0), 0xff000000},
      {"10.20.*", 1, ip(10, 20, 0, 0), 0xffff0000},
      {"10.20.30.*", 1, ip(10, 20, 30, 0), 0xffffff00},
      {"255.255.255.255", 1, 0xffffffff, 0xffffffff},
      {"", 0, 0, 0},
      {"*.1", 0, 0, 0},
      {"**", 0, 0, 0},
      {"1.*.3", 0, 0, 0},
      {"1*", 0, 0, 0},
      {"10/33", 0, 0, 0},
      {"10/4294967304", 0, 0, 0},  // would wrap to 8 in 32 bits
      {"abc", 0, 0, 0},
      {"a.1.2.3", 0, 0, 0},
      {"1.2.3.4x", 0, 0, 0},
      {"1.2.3.4 ", 0, 0, 0},
      {"*/8", 0, 0, 0},
      {"1.2.*/8", 0, 0, 0},
      // Malformed texts never stand for some other network.
      {"1.2.3.300", 0, 0, 0},
      {"1.2.3.4.5", 0, 0, 0},
      {"1.2.3.4/255.255.0", 0, 0, 0},
      {"1/2/3", 0, 0, 0},
      {"1..2", 0, 0, 0},
      {"1.2.3.", 0, 0, 0},
  };
  for (const auto &c : cases) {
    // Recognisable bit patterns are put in first, so that a failed parse which still writes to its
    // outputs is caught.
    uint32_t addr = 0x5a5a5a5a, mask = 0xa5a5a5a5;
    EXPECT_EQ(cidr_ip2netmask(c.text, &addr, &mask), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(addr, c.addr) << c.text;
      EXPECT_EQ(mask, c.mask) << c.text;
    } else {
      EXPECT_EQ(addr, 0x5a5a5a5au) << c.text << ": output touched";
      EXPECT_EQ(mask, 0xa5a5a5a5u) << c.text << ": output touched";
    }
  }
}

TEST(Cidr, ValidAcceptsOnlyWellFormedTexts) {
  const char *good[] = {"1.2.3.4", "1.2.*", "1.*", "*", "1.2.3.4/32", "1.2.3.4/0",
                        "1.2.3.4/255.255.255.0", "10/8", "10.1/16", "0.0.0.0",
                        "255.255.255.255", "1.2.3.*", "001.2.3.4"};
  const char *bad[] = {"1..2",    ".1.2.3",    "1.2.3.4.5", "1/2/3", "1/",
                       "1.2.3.256", "1.2.3.4/255.255.0", "*/8", "abc", "",
                       "1.2.3.4/33", "1.2.3.4/255.255.255.256", "1.2.3.4/1.2.3.4.5",
                       "256/8", "1.2.3.", "/8", "1./8", "1/.255.255.255",
                       "1.*.3", "1*", "**", "*.1", "1.2.3.4.*", "1.2.3.4 ",
                       "99999999999999999999999"};
  // Success is -1 here, not 1, so callers should test for nonzero.
  for (const char *t : good) EXPECT_EQ(cidr_valid(t), -1) << t;
  for (const char *t : bad) EXPECT_EQ(cidr_valid(t), 0) << t;
  EXPECT_EQ(cidr_valid(nullptr), 0);
}

TEST(Cidr, PrefixLengthOfMasks) {
  for (int n = 0; n <= 32; n++) {
    // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. For n = 8 the
    // shift is 24 and the mask 0xff000000.
    const uint32_t m = n ? 0xffffffffu << (32 - n) : 0;
    EXPECT_EQ(cidr_masks[n], m) << n;
    EXPECT_EQ(cidr_netmask_to_plength(m), n) << n;
    // For n = 8 the neighbours are 0xff000001 and 0xfeffffff, neither of them a prefix mask. The
    // ends are left out because their neighbours can be valid: one above the /31 mask is
    // 0xffffffff, the /32 mask.
    if (n > 0 && n < 32) {
      // Neighbours of a table entry are not contiguous masks.
      if (n < 31) {
        EXPECT_EQ(cidr_netmask_to_plength(m + 1), -1) << n;
      }
      EXPECT_EQ(cidr_netmask_to_plength(m - 1), -1) << n;
    }
  }
  EXPECT_EQ(cidr_netmask_to_plength(ip(255, 0, 255, 0)), -1);
  EXPECT_EQ(cidr_netmask_to_plength(1), -1);
  EXPECT_EQ(cidr_netmask_to_plength(0x7fffffff), -1);
}

TEST(Cidr, StringToIpAndMatch) {
  EXPECT_EQ(cidr_string2ip("10.1.2.3"), ip(10, 1, 2, 3));
  EXPECT_EQ(cidr_string2ip("127.0.0.1"), ip(127, 0, 0, 1));
  EXPECT_EQ(cidr_string2ip("255.255.255.255"), 0xffffffffu);
  EXPECT_EQ(cidr_string2ip("1.2"), ip(0, 0, 1, 2));

  const uint32_t net = ip(10, 0, 0, 0), mask = 0xff000000;
  // The result orders the network against the address: 0 when the address is inside, 1 when the
  // network lies above it, -1 when below.
  EXPECT_EQ(cidr_match(net, mask, ip(10, 9, 9, 9)), 0);
  EXPECT_EQ(cidr_match(net, mask, ip(9, 9, 9, 9)), 1);
  EXPECT_EQ(cidr_match(net, mask, ip(11, 0, 0, 1)), -1);
  // Unsigned order: the top half of the space is above the bottom half.
  EXPECT_EQ(cidr_match(ip(10, 0, 0, 0), mask, ip(200, 0, 0, 1)), -1);
  EXPECT_EQ(cidr_match(ip(200, 0, 0, 0), mask, ip(10, 0, 0, 1)), 1);
  // A zero mask compares no bits, so every address fits.
  EXPECT_EQ(cidr_match(0, 0, ip(200, 1, 2, 3)), 0);
}

} // namespace
