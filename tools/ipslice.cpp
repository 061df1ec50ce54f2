// ipslice: show how the server reads an IPv4 address or network text.
//   ipslice <ip>
// Prints the parser's result, the network and the mask as unsigned numbers
// on one line, then the network and the mask in dotted-quad notation.
#include <cstdint>
#include <cstdio>

#include "cidr.h"

namespace {

void print_dotted(uint32_t value) {
  printf("%u.%u.%u.%u\n", (value >> 24) & 0xff, (value >> 16) & 0xff,
         (value >> 8) & 0xff, value & 0xff);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: ipslice <ip>\n");
    return -1;
  }
  uint32_t addr = 0, mask = 0;
  const int result = cidr_ip2netmask(argv[1], &addr, &mask);
  if (!result) {
    printf("Invalid IP given\n");
    return 0;
  }
  printf("%i %u %u\n", result, addr, mask);
  print_dotted(addr);
  print_dotted(mask);
  return 0;
}
