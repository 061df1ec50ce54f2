// IPv4 address and network arithmetic. Plain libc only: this file is also
// compiled into the ipslice tool, which links nothing else of the server.
#include "cidr.h"

#include <cstdio>

namespace {

constexpr uint32_t make_mask(int n) {
  return n == 0 ? 0u : static_cast<uint32_t>(0xffffffffu << (32 - n));
}

// Digits accumulate into a 64-bit number; anything past this bound only
// matters as "too big", so the number saturates there.
constexpr uint64_t kNumberCap = 0x100000000ull;

inline uint64_t add_digit(uint64_t number, char c) {
  number = number * 10 + static_cast<uint64_t>(c - '0');
  return number > kNumberCap ? kNumberCap : number;
}

// The parsing walk without the strict form check. Host bits are dropped
// from the result; octet values and counts are not checked here.
int ip2netmask_walk(const char *text, uint32_t *addr, uint32_t *mask) {
  if (!text || !*text) return 0;
  if (*text == '*') {
    if (text[1] != '\0') return 0;
    *addr = 0;
    *mask = 0;
    return 1;
  }
  uint32_t address = 0, dotmask = 0, wildmask = 0;
  uint64_t number = 0;
  int dots = 0, maskdots = 0;
  bool slash = false, wild = false;
  for (const char *p = text; *p; p++) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      number = add_digit(number, c);
    } else if (c == '.') {
      if (!slash) {
        address = (address + static_cast<uint32_t>(number)) << 8;
        dots++;
      } else {
        dotmask = (dotmask + static_cast<uint32_t>(number)) << 8;
        maskdots++;
      }
      number = 0;
    } else if (c == '/') {
      address += static_cast<uint32_t>(number);
      slash = true;
      dotmask = 0;
      maskdots = 0;
      number = 0;
    } else if (c == '*') {
      if (slash || p == text || p[-1] != '.' || p[1] != '\0') return 0;
      const int missing = dots < 3 ? 3 - dots : 0;
      wildmask = 0xffffff00u << (8 * missing);
      address <<= 8 * missing;
      wild = true;
    } else {
      return 0;
    }
  }
  if (!slash) address += static_cast<uint32_t>(number);
  // The wildcard already put the given octets in place.
  if (!wild && dots < 3) address <<= 8 * (3 - dots);

  uint32_t m;
  if (slash && maskdots > 0) {
    m = dotmask + static_cast<uint32_t>(number);
  } else if (slash) {
    if (number > 32) return 0;
    m = cidr_masks[number];
  } else {
    m = wild ? wildmask : 0xffffffffu;
  }
  *addr = address & m;
  *mask = m;
  return 1;
}

} // namespace

const uint32_t cidr_masks[33] = {
#define M(n) make_mask(n)
    M(0),  M(1),  M(2),  M(3),  M(4),  M(5),  M(6),  M(7),  M(8),  M(9),  M(10),
    M(11), M(12), M(13), M(14), M(15), M(16), M(17), M(18), M(19), M(20), M(21),
    M(22), M(23), M(24), M(25), M(26), M(27), M(28), M(29), M(30), M(31), M(32),
#undef M
};

int cidr_ip2netmask(const char *text, uint32_t *addr, uint32_t *mask) {
  if (!cidr_valid(text)) return 0;
  return ip2netmask_walk(text, addr, mask);
}

int cidr_valid(const char *text) {
  if (!text || !*text) return 0;
  uint64_t number = 0;
  int dots = 0, maskdots = 0, digits = 0;
  bool slash = false;
  for (const char *p = text; *p; p++) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      number = add_digit(number, c);
      digits++;
    } else if (c == '.') {
      // Every octet has digits: no leading dot, no ".." and no "/.".
      if (digits == 0) return 0;
      if (slash ? maskdots >= 3 : dots >= 3) return 0;
      if (number > 255) return 0;
      if (slash)
        maskdots++;
      else
        dots++;
      number = 0;
      digits = 0;
    } else if (c == '*') {
      // Only a lone "*" or a last octet "*" of the address part.
      if (slash || p[1] != '\0') return 0;
      if (p != text && p[-1] != '.') return 0;
      return -1;
    } else if (c == '/') {
      if (slash || digits == 0 || p[1] == '\0') return 0;
      if (number > 255) return 0;
      slash = true;
      number = 0;
      digits = 0;
    } else {
      return 0;
    }
  }
  if (digits == 0) return 0;
  if (slash && maskdots == 0) return number <= 32 ? -1 : 0;
  if (number > 255) return 0;
  if (slash && maskdots != 3) return 0;
  return -1;
}

int cidr_netmask_to_plength(uint32_t mask) {
  int low = 0, high = 32, middle = 16;
  while (low < high) {
    if (mask == cidr_masks[middle]) return middle;
    if (mask < cidr_masks[middle])
      high = middle;
    else
      low = middle == low ? middle + 1 : middle;
    middle = (low + high) / 2;
  }
  return cidr_masks[low] == mask ? low : -1;
}

uint32_t cidr_string2ip(const char *text) {
  uint32_t value = 0, number = 0;
  for (const char *p = text; p && *p; p++) {
    if (*p == '.') {
      value = value * 256 + number;
      number = 0;
    } else {
      number = number * 10 + static_cast<uint32_t>(static_cast<unsigned char>(*p) - '0');
    }
  }
  return value * 256 + number;
}

int cidr_match(uint32_t network, uint32_t mask, uint32_t address) {
  const uint32_t masked = address & mask;
  if (masked == network) return 0;
  return masked < network ? 1 : -1;
}

char *cidr_ip2text(uint32_t addr, char buf[CIDR_TEXTSIZE]) {
  snprintf(buf, CIDR_TEXTSIZE, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
           addr & 255);
  return buf;
}
