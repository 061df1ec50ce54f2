// reload_load: starts a kelvoxd of this build in a temporary directory, puts
// steady channel traffic on it from many clients and reloads the library
// several times in the middle of it. Reports dropped connections, lost and
// duplicated lines and the pause each reload causes; exits 1 when anything
// was dropped, lost or duplicated.
//
//   reload_load [--clients 500] [--channels 10] [--rate 2] [--reloads 5]
//               [--interval 1500] [--settle 1500] [--idle 0] [--swap]
//
// --idle N keeps N more registered clients connected that say nothing (the
// reload must carry them too, and their number weighs on the pause).
//
// --swap installs the other build of the library (libkelvox_alt.so, then
// libkelvox.so again, ...) by rename before each reload, as an upgrade would.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "chat_load.h"
#include "harness.h"

namespace {

bool install(const std::string &from, const std::string &to) {
  std::string tmp = to + ".new";
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!in.good() || !out.good()) return false;
  }
  return chmod(tmp.c_str(), 0755) == 0 && rename(tmp.c_str(), to.c_str()) == 0;
}

void usage() {
  fprintf(stderr, "usage: reload_load [--clients N] [--channels N] [--rate MSG_PER_S] "
                  "[--reloads N] [--interval MS] [--settle MS] [--idle N] [--swap]\n");
}

} // namespace

int main(int argc, char **argv) {
  kt::LoadOptions opt;
  opt.clients = 500;
  opt.channels = 10;
  opt.rate = 2;
  opt.reloads = 5;
  opt.reload_every_ms = 1500;
  opt.settle_ms = 1500;
  bool swap = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto num = [&](double &to) {
      if (i + 1 >= argc) return false;
      to = atof(argv[++i]);
      return true;
    };
    double v = 0;
    bool ok = true;
    if (a == "--swap") swap = true;
    else if (a == "--clients" && (ok = num(v))) opt.clients = static_cast<int>(v);
    else if (a == "--channels" && (ok = num(v))) opt.channels = static_cast<int>(v);
    else if (a == "--rate" && (ok = num(v))) opt.rate = v;
    else if (a == "--reloads" && (ok = num(v))) opt.reloads = static_cast<int>(v);
    else if (a == "--interval" && (ok = num(v))) opt.reload_every_ms = static_cast<int>(v);
    else if (a == "--settle" && (ok = num(v))) opt.settle_ms = static_cast<int>(v);
    else if (a == "--idle" && (ok = num(v))) opt.idle = static_cast<int>(v);
    else ok = false;
    if (!ok) {
      usage();
      return 2;
    }
  }
  if (opt.clients < 2 || opt.channels < 1 || opt.rate <= 0 || opt.reloads < 0 || opt.idle < 0) {
    usage();
    return 2;
  }
  // Both ends of every connection live on this machine: this process and
  // the server (which inherits the limit) each need a descriptor per client.
  int need = opt.clients + opt.idle + 64;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < static_cast<rlim_t>(need)) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(need));
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(need)) {
      fprintf(stderr, "reload_load: %d clients need %d descriptors, the limit is %lu\n",
              opt.clients + opt.idle, need, static_cast<unsigned long>(lim.rlim_cur));
      return 2;
    }
  }
  std::string maxc = std::to_string(opt.clients + opt.idle + 16);

  std::string hash = kt::mkpasswd("Reloadbench1");
  if (hash.rfind("$", 0) != 0) {
    fprintf(stderr, "reload_load: kelvoxd --mkpasswd failed\n");
    return 1;
  }
  kt::Server server;
  int port = kt::free_port();
  std::string lib = server.dir() + "/libkelvox.so";
  if (!install(KELVOX_BUILD_DIR "/libkelvox.so", lib)) {
    fprintf(stderr, "reload_load: cannot copy the library\n");
    return 1;
  }
  std::string conf = kt::basic_conf(
      port, "CLASS users { pingfreq 300; maxclients " + maxc +
                "; maxsendq 1000000; floodnum 0; };\n"
                "OPERS { name bench { passwd \"" + hash + "\"; hostname \"*\"; "
                "userflag { snotices; }; }; };\n"
                "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; MAXCLIENTS " + maxc +
                "; };\n");
  if (!server.start(conf, port, {}, lib)) {
    fprintf(stderr, "reload_load: server did not start: %s\n", server.stderr_text().c_str());
    return 1;
  }
  opt.oper_name = "bench";
  opt.oper_password = "Reloadbench1";
  // The copies are made beforehand, so that only the rename happens while
  // the traffic runs.
  if (swap) {
    for (int k = 0; k < opt.reloads; k++) {
      const char *file = k % 2 == 0 ? "/libkelvox_alt.so" : "/libkelvox.so";
      if (!install(std::string(KELVOX_BUILD_DIR) + file, lib + "." + std::to_string(k))) {
        fprintf(stderr, "reload_load: cannot copy %s\n", file);
        return 1;
      }
    }
    opt.before_reload = [&](int k) {
      if (rename((lib + "." + std::to_string(k)).c_str(), lib.c_str()) != 0)
        fprintf(stderr, "reload_load: could not install copy %d\n", k);
    };
  }
  kt::LoadReport r = kt::run_chat_load(port, server.pid(), opt);
  fputs(kt::format_load_report(opt, r).c_str(), stdout);
  bool good = r.error.empty() && r.dropped == 0 && r.lost == 0 && r.duplicated == 0 &&
              r.reload_notices == opt.reloads && server.running();
  if (!server.running()) printf("the server died: %s\n", server.stderr_text().c_str());
  printf("%s\n", good ? "OK" : "FAILED");
  return good ? 0 : 1;
}
