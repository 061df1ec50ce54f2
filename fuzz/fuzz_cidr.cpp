// Address and network texts: cidr_valid and cidr_ip2netmask agree on what
// is well formed, every accepted network is its address under a mask of
// the table (or the dotted mask given), canonical dotted forms give exactly
// the address and prefix they spell, and cidr_match follows the mask.
//
// Input: the text (up to the first NUL), then optionally 4 bytes of an
// address to match against the parsed network.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cidr.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &text) {
  fprintf(stderr, "%s: [%s]\n", what, text.c_str());
  abort();
}

// The text written back canonically from parsed parts, "" when it is not
// of the plain form a.b.c.d or a.b.c.d/n with no leading zeros.
bool plain(const std::string &t, uint32_t *addr, int *plen) {
  unsigned a, b, c, d, n = 32;
  char tail;
  int fields = sscanf(t.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &n, &tail);
  if (fields != 4 && fields != 5) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255 || n > 32) return false;
  char back[40];
  if (fields == 4)
    snprintf(back, sizeof back, "%u.%u.%u.%u", a, b, c, d);
  else
    snprintf(back, sizeof back, "%u.%u.%u.%u/%u", a, b, c, d, n);
  if (t != back) return false;
  *addr = (a << 24) | (b << 16) | (c << 8) | d;
  *plen = static_cast<int>(n);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 128) return 0;
  std::string raw(reinterpret_cast<const char *>(data), size);
  std::string text = raw.substr(0, strlen(raw.c_str()));
  uint32_t probe = 0;
  if (raw.size() >= text.size() + 5)
    memcpy(&probe, raw.data() + text.size() + 1, 4);

  int valid = cidr_valid(text.c_str());
  if (valid != 0 && valid != -1) fail("cidr_valid gave neither 0 nor -1", text);
  uint32_t addr = 0xdeadbeef, mask = 0xdeadbeef;
  int r = cidr_ip2netmask(text.c_str(), &addr, &mask);
  if (r != 0 && r != 1) fail("cidr_ip2netmask gave neither 0 nor 1", text);
  if ((r == 1) != (valid != 0)) fail("cidr_valid and cidr_ip2netmask disagree", text);
  (void)cidr_string2ip(text.c_str());
  if (r == 0) {
    if (addr != 0xdeadbeef || mask != 0xdeadbeef) fail("a refused text set the outputs", text);
    return 0;
  }
  if ((addr & mask) != addr) fail("the network has bits outside its mask", text);
  bool dotted_mask = text.find('/') != std::string::npos &&
                     text.find('.', text.find('/')) != std::string::npos;
  int plen = cidr_netmask_to_plength(mask);
  if (!dotted_mask && plen < 0) fail("the mask is not a prefix", text);
  if (plen >= 0 && cidr_masks[plen] != mask) fail("cidr_netmask_to_plength", text);

  uint32_t want_addr;
  int want_len;
  if (plain(text, &want_addr, &want_len)) {
    uint32_t want_mask = cidr_masks[want_len];
    if (mask != want_mask || addr != (want_addr & want_mask))
      fail("a plain address/prefix parsed to something else", text);
  }
  int m = cidr_match(addr, mask, probe);
  uint32_t masked = probe & mask;
  int want = masked == addr ? 0 : (masked < addr ? 1 : -1);
  if (m != want) fail("cidr_match", text);
  if (cidr_match(addr, mask, addr) != 0) fail("the network does not match its own address", text);
  return 0;
}
