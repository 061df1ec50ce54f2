// The DNS answer decoder: a real lookup goes out to a nameserver socket of
// this target, and the input comes back as its answer through the
// resolver's own socket. The decoded host entry must lie inside its block,
// with terminated names and at most the allowed aliases and addresses.
//
// Input: byte 0 bit 0 picks a forward (A) or reverse (PTR) lookup; bit 1
// sends the rest of the input as the whole datagram (its first two bytes
// replaced by the query id), else byte 1 is the response code, byte 2 the
// answer count, and the rest follows the question of the query as asked.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "res.h"
#include "sandbox.h"
#include "struct.h"
#include "support.h"

namespace {

ResState *Res;
int Ns = -1; // the nameserver's socket
ResRequest *Slot;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "fuzz_dns: %s\n", what);
  abort();
}

void inside(const void *p, const ResHostent *rh) {
  auto *c = static_cast<const char *>(p);
  auto *lo = reinterpret_cast<const char *>(rh->rh_names);
  if (c < lo || c >= lo + sizeof rh->rh_names) fail("a name outside the entry's storage");
  if (!memchr(c, '\0', static_cast<size_t>(lo + sizeof rh->rh_names - c)))
    fail("a name without its end");
}

void on_answer(ResState *, ResAnswer *ans, void *) {
  Slot = nullptr;
  if (!ans) return;
  hostent *he = ans->ans_host;
  if (!he) fail("an answer without a host entry");
  auto *rh = reinterpret_cast<ResHostent *>(he);
  if (he->h_name) inside(he->h_name, rh);
  int n = 0;
  for (char **a = he->h_aliases; *a; a++, n++) {
    if (n >= RES_MAXALIASES) fail("too many aliases");
    inside(*a, rh);
  }
  n = 0;
  for (char **a = he->h_addr_list; *a; a++, n++) {
    if (n >= RES_MAXADDRS) fail("too many addresses");
    if (*a != reinterpret_cast<char *>(rh->rh_addrbuf[n])) fail("an address outside its slot");
  }
  support_free(he);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Now = time(nullptr);
  if (ircdres_init(&Res) < 0) fail("no resolver");
  Ns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (Ns < 0 || bind(Ns, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
      getsockname(Ns, reinterpret_cast<sockaddr *>(&a), &len) < 0)
    fail("no nameserver socket");
  if (ircdres_set_ns(Res, &a, 1) < 0) fail("nameserver not taken");
  sandbox::allow_port(ntohs(a.sin_port));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 || size > 1400) return 0;
  bool reverse = data[0] & 1, raw = data[0] & 2;
  int r = reverse ? ircdres_gethostbyaddr(Res, htonl(0x7f010203), on_answer, nullptr, nullptr,
                                          &Slot)
                  : ircdres_gethostbyname(Res, "host.fuzz.example", on_answer, nullptr, nullptr,
                                          &Slot);
  if (r != -EINPROGRESS || !Slot) fail("the lookup did not start");

  unsigned char query[600];
  pollfd p{Ns, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) fail("no query arrived");
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  ssize_t qn = recvfrom(Ns, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
  if (qn < 12) fail("short query");
  sandbox::allow_port(ntohs(from.sin_port)); // the resolver's own socket

  std::string reply;
  if (raw) {
    reply.assign(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (reply.size() >= 2) reply.replace(0, 2, reinterpret_cast<char *>(query), 2);
  } else {
    reply.assign(reinterpret_cast<char *>(query), static_cast<size_t>(qn)); // header, question
    reply[2] = static_cast<char>(0x81);                                     // a response
    reply[3] = static_cast<char>(0x80 | (data[1] & 0x0f));
    reply[6] = 0;
    reply[7] = static_cast<char>(data[2]);
    reply.append(reinterpret_cast<const char *>(data) + 3, size - 3);
  }
  sendto(Ns, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromlen);
  pollfd q{Res->res_fd, POLLIN, 0};
  if (poll(&q, 1, 1000) == 1) ircdres_get_answer(Res);
  if (Slot) ircdres_request_del(Slot, 1); // not answered: given up as the timer would
  if (Slot) fail("a closed request kept its slot");
  if (ircdres_requests_outstanding() != 0) fail("a request stayed outstanding");
  return 0;
}
