// Server-side input: what a linked peer sends after its handshake (SERVER
// for servers behind it, NICK for its users, SJOIN, KILL, SQUIT, MODE,
// TOPIC, messages with prefixes) through a whole server in this process,
// which has a resident local user in #fuzz for the peer to meet. Each input
// is one link: handshake, burst acknowledged, the input, then the link
// drops and everything behind it goes.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "world.h"

namespace {

const char Conf[] =
    "GLOBAL { name \"fuzz.test\"; info \"fuzzing\"; };\n"
    "LISTEN { address 127.0.0.1 { port 6667; }; };\n"
    "CLASS users { pingfreq 120; maxclients 10000; maxsendq 4000000; floodnum 0; };\n"
    "CLASS servers { pingfreq 90; connfreq 600; maxclients 20; maxsendq 4000000; };\n"
    "ALLOW { hostname \"*\"; class users; };\n"
    "DENY { nickname \"*serv\"; reason \"reserved\"; };\n"
    "LINK \"peer.fuzz\" { host 127.0.0.1; port 1; class servers;\n"
    "  send_password \"pw-out\"; accept_password \"pw-in\"; hub \"*\"; leaf \"bad.*\"; };\n"
    "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n";

bool link(world::Peer &p) {
  // The burst acknowledged at once, as a quick peer does; the answer to the
  // peer's own PING shows that its later lines are read straight away.
  std::string hello = "PASS pw-in :TS\r\nCAPAB :QS CHW GLN KLN UNKLN ENCAP TOPICTS\r\n"
                      "SERVER peer.fuzz 1 :fuzzing peer\r\nSVINFO 5 5 0 :" +
                      std::to_string(time(nullptr)) +
                      "\r\n:peer.fuzz PONG peer.fuzz\r\n:peer.fuzz PING peer.fuzz :fuzz.test\r\n";
  return world::connect_peer(p) && p.send(hello) && p.wait_for(" PONG ");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  world::open_session(Conf);
  world::Peer p;
  if (!link(p)) {
    fprintf(stderr, "fuzz_server: the peer does not link: %s\n", p.got.c_str());
    abort();
  }
  world::end_input(p);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ++world::Serial;
  world::Peer p;
  if (link(p)) {
    p.send(data, size);
    world::settle(p);
  }
  world::end_input(p);
  return 0;
}
