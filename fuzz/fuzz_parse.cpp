// Protocol lines from a client: the parser and every command handler, as an
// unregistered connection, a registered user and an operator reach them.
// The server runs whole in this process (real configuration, listener,
// admission, registration, OPER); each input is one new connection.
//
// Input: the first byte picks who sends (0 unregistered, 1 user, 2
// operator), the rest goes to the server as it is.
#include <crypt.h>
#include <cstdint>
#include <cstdio>
#include <string>

#include "world.h"

namespace {

std::string conf() {
  const char *hash = crypt("fuzzpass", "$5$rounds=1000$fuzzsalt$");
  std::string h = hash ? hash : "*";
  return "GLOBAL { name \"fuzz.test\"; info \"fuzzing\"; };\n"
         "LISTEN { address 127.0.0.1 { port 6667; }; };\n"
         "CLASS users { pingfreq 120; maxclients 10000; maxsendq 4000000; floodnum 0; };\n"
         "CLASS opers { inherit users; flag bypasslimits; };\n"
         "ALLOW { hostname \"*\"; class users; };\n"
         "DENY { nickname \"*serv\"; reason \"reserved\"; };\n"
         "DENY { channel \"#forbidden*\"; reason \"not here\"; };\n"
         "OPERS { name fuzz { passwd \"" + h + "\"; from { hostname \"*\"; }; class opers;\n"
         "  flag { local; cankline; cangline; canlocalroute; canglobalroute; canlocalkill;\n"
         "         canglobalkill; canflood; canset; canunkline; canrehash;\n"
         "         can_remote_kline; can_remote_unkline; };\n"
         "  userflag { snotices; owallops; swallops; okills; skills; cliconnects; }; }; };\n"
         "ALLOW { kline_from_oper \"*@*\"; };\nALLOW { unkline_from_oper \"*@*\"; };\n"
         "ALLOW { gline_from_oper \"*@*\"; };\n"
         "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; CAN_GLINE on; };\n";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  world::open_session(conf());
  // The operator entry works, or the operator inputs would test nothing.
  world::Peer p;
  if (!world::connect_peer(p) || !world::register_peer(p, "first") ||
      !p.send("OPER fuzz fuzzpass\r\n") || !p.wait_for(" 381 ")) {
    fprintf(stderr, "fuzz_parse: no operator login: %s\n", p.got.c_str());
    abort();
  }
  world::end_input(p);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int serial = ++world::Serial;
  int role = data[0] % 3;
  world::Peer p;
  if (!world::connect_peer(p)) abort();
  bool ok = true;
  if (role >= 1) ok = world::register_peer(p, "f" + std::to_string(serial % 100000));
  if (ok && role == 2) ok = p.send("OPER fuzz fuzzpass\r\n") && p.wait_for(" 381 ");
  if (ok) {
    p.send(data + 1, size - 1);
    world::settle(p);
  }
  world::end_input(p);
  return 0;
}
