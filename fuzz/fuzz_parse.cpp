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

#include "sandbox.h"
#include "world.h"

namespace {

int Port;
world::Peer Resident; // a user who stays, in #fuzz, for others to meet
int Serial;

// The runtime variables as the configuration left them: an operator's SET
// is undone after each input (as a SET back would do it), so that inputs
// do not pile up limits that no later input can work under.
struct Saved {
  int32_t ival;
  std::string sval;
  bool has_str;
} Vars[V_COUNT];

void save_vars() {
  for (int i = 0; i < V_COUNT; i++) {
    const VarEntry &v = Vars_Table[i];
    Vars[i] = {v.var_int, v.var_str ? v.var_str : "", v.var_str != nullptr};
  }
}

void restore_vars() {
  for (int i = 0; i < V_COUNT; i++) {
    const VarEntry &v = Vars_Table[i];
    bool same = v.var_int == Vars[i].ival && (v.var_str != nullptr) == Vars[i].has_str &&
                (!v.var_str || Vars[i].sval == v.var_str);
    if (!same)
      vars_value_set_bynum(nullptr, i, Vars[i].ival, Vars[i].has_str ? Vars[i].sval.c_str() : nullptr);
  }
}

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
         "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n";
}

// A new connection, accepted by the server.
bool connect_peer(world::Peer &p) {
  int before = world::locals();
  if (!p.open(Port)) return false;
  for (int i = 0; i < 200 && world::locals() == before; i++) world::turn();
  return world::locals() > before;
}

bool register_peer(world::Peer &p, const std::string &nick) {
  return p.send("NICK " + nick + "\r\nUSER f 0 * :fuzzing\r\n") && p.wait_for(" 001 ");
}

bool make_resident() {
  return connect_peer(Resident) && register_peer(Resident, "resident") &&
         Resident.send("JOIN #fuzz\r\nTOPIC #fuzz :resident topic\r\n"
                       "MODE #fuzz +nt\r\nMODE #fuzz +b *!*@banned.example\r\n") &&
         Resident.wait_for(" 366 ");
}

// The resident answers, or is made again. An operator's input may have
// banned everybody or lowered the limits: the configuration file is then
// read again, as an operator would, and the server must take users again.
void resident_check() {
  if (Resident.fd >= 0) {
    std::string tag = "alive" + std::to_string(Serial);
    if (Resident.send("PING :" + tag + "\r\n") && Resident.wait_for(tag.c_str())) return;
    Resident.close(); // killed, or over its limits
    for (int i = 0; i < 50; i++) world::turn();
  }
  Resident.got.clear();
  if (make_resident()) return;
  Resident.close();
  ircdconf_rehash();
  for (int i = 0; i < 50; i++) world::turn();
  Resident.got.clear();
  if (!make_resident()) {
    fprintf(stderr, "fuzz_parse: the server no longer takes a user: %s\n", Resident.got.c_str());
    abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  world::start(conf());
  save_vars();
  Port = world::listener_port();
  if (Port <= 0) {
    fprintf(stderr, "fuzz_parse: no listener\n");
    abort();
  }
  sandbox::allow_port(Port);
  resident_check();
  // The operator entry works, or the operator inputs would test nothing.
  world::Peer p;
  if (!connect_peer(p) || !register_peer(p, "first") || !p.send("OPER fuzz fuzzpass\r\n") ||
      !p.wait_for(" 381 ")) {
    fprintf(stderr, "fuzz_parse: no operator login: %s\n", p.got.c_str());
    abort();
  }
  p.close();
  for (int i = 0; i < 30; i++) world::turn();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Serial++;
  int role = data[0] % 3;
  world::Peer p;
  if (!connect_peer(p)) abort();
  bool ok = true;
  if (role >= 1) ok = register_peer(p, "f" + std::to_string(Serial % 100000));
  if (ok && role == 2) ok = p.send("OPER fuzz fuzzpass\r\n") && p.wait_for(" 381 ");
  if (ok) {
    p.send(data + 1, size - 1);
    for (int i = 0; i < 30; i++) {
      world::turn();
      if (!p.pump()) break;
      Resident.pump();
    }
  }
  p.close();
  for (int i = 0; i < 30; i++) {
    world::turn();
    Resident.pump();
  }
  restore_vars();
  resident_check();
  return 0;
}
