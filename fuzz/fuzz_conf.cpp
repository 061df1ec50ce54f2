// The configuration reader and every section handler, through a rehash of
// a running server: the input is the configuration file, cut at lines
// "%%" into the main file and the files inc1.conf, inc2.conf, inc3.conf
// that it (or they) may include. A file that cannot be read must leave the
// configuration in force; one that can replaces it; either way the next
// rehash frees what this one built.
#include <cstdint>
#include <cstdio>
#include <string>

#include "sandbox.h"
#include "world.h"

namespace {

const char *const Files[] = {"fuzz.conf", "inc1.conf", "inc2.conf", "inc3.conf"};

const char Base[] =
    "GLOBAL { name \"fuzz.test\"; info \"fuzzing\"; };\n"
    "LISTEN { address 127.0.0.1 { port 6667; }; };\n"
    "CLASS users { pingfreq 120; maxclients 100; };\n"
    "ALLOW { hostname \"*\"; class users; };\n";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  world::start(Base);
  support_free(Conffile);
  Conffile = support_strdup(Files[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t from = 0;
  for (int f = 0; f < 4; f++) {
    size_t cut = f < 3 ? in.find("\n%%\n", from) : std::string::npos;
    std::string part = in.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
    world::write_file(Files[f], part.data(), part.size());
    if (cut == std::string::npos) {
      for (int g = f + 1; g < 4; g++) world::write_file(Files[g], "", 0);
      break;
    }
    from = cut + 4;
  }
  ircdconf_rehash();
  world::turn();
  return 0;
}
