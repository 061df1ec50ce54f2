// Convergence soak on demand: a network of kelvox servers on loopback (a
// hub with leaves, one leaf hanging off another), a swarm of clients doing
// random channel work while links split and join again, then a comparison
// of every server's view. Prints the report; exit status 0 when the
// network converged with nothing lost, 1 otherwise.
//
//   build/converge [--servers 4] [--clients 300] [--operations 20000]
//                  [--splits 8] [--rate 400] [--seed N] [--timeout-ms 60000]
//                  [--collisions 0|1] [--verbose 1]
// --collisions 0 leaves out the pairs of users taking one nick at once;
// --verbose 1 prints every server's view, and the story of each user the
// servers disagree about, when they differ.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "soak.h"

int main(int argc, char **argv) {
  int servers = 4;
  kt::soak::Options opt;
  opt.clients = 300;
  opt.operations = 20000;
  opt.splits = 8;
  opt.ops_per_second = 400;
  opt.seed = static_cast<unsigned>(time(nullptr));
  opt.converge_timeout_ms = 60000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = atoi(argv[i + 1]);
    if (a == "--servers") servers = v;
    else if (a == "--clients") opt.clients = v;
    else if (a == "--operations") opt.operations = v;
    else if (a == "--splits") opt.splits = v;
    else if (a == "--rate") opt.ops_per_second = v;
    else if (a == "--seed") opt.seed = static_cast<unsigned>(strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--timeout-ms") opt.converge_timeout_ms = v;
    else if (a == "--verbose") opt.verbose = v != 0;
    else if (a == "--collisions") opt.collisions = v != 0;
    else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (servers < 2 || servers > 5) {
    fprintf(stderr, "--servers must be 2 to 5\n");
    return 2;
  }
  // s1 is the hub; s2.. hang off it, and the last one off s2 when there are
  // five, so that some lines cross three links.
  std::vector<std::pair<int, int>> links = {{0, 1}};
  for (int i = 2; i < servers; i++) links.push_back({i, i == 4 ? 2 : 1});
  kt::soak::Network net(servers, links);
  printf("seed %u, %d servers, %d clients\n", opt.seed, servers, opt.clients);
  if (!net.start()) {
    fprintf(stderr, "network did not start: %s\n", net.why().c_str());
    return 1;
  }
  kt::soak::Report rep = kt::soak::run(net, opt);
  fputs(rep.text().c_str(), stdout);
  return rep.ok() ? 0 : 1;
}
