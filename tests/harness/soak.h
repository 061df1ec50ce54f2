// Convergence soak: a network of kelvox servers on loopback, a swarm of
// clients doing random joins, parts, nick changes (some colliding across
// servers in the same second), modes, topics, kicks, kills, quits and
// messages while links are split and joined again; then, once the network
// is quiet, every server's view is read and compared. Messages sent while
// no split was in progress must have reached every member of their channel
// once, and so must messages sent once the network is quiet.
//
// A server's view comes from an observer: a scripted server that links to
// it, reads its burst (servers, users with their modes, channels with
// timestamp, modes, key, limit, members with op/voice, bans, and each
// topic's time and setter) and leaves again; topic texts come from LIST.
// The soak uses no secret or private channels, so LIST shows every channel.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "network.h"

namespace kt::soak {

// What a server knows about one channel.
struct ChannelView {
  std::string ts, modes, limit, key, topic;
  std::string topic_key; // "time setter" of the topic, set or cleared; "" for none
  std::map<std::string, std::string> members; // nick -> "@", "+", "@+" or ""
  std::set<std::string> bans;
  int listed_members = -1; // the count LIST gave
};

// One server's view of the network.
struct View {
  bool ok = false;
  std::string error;
  std::set<std::string> servers;
  std::map<std::string, std::string> users; // nick -> "modes user host server"
  std::map<std::string, ChannelView> channels;
};

// The differences between two views, one line each ("" when equal).
std::vector<std::string> compare(const std::string &a_name, const View &a,
                                 const std::string &b_name, const View &b);

// A TCP forwarder on a loopback port of its own toward a target port, run
// by a thread of its own; cut() closes every connection it carries (as if
// the network between the two ends failed).
class Proxy {
public:
  Proxy();
  ~Proxy();
  int port() const { return port_; }
  // Where accepted connections go (set before anything connects).
  void set_target(int port) { target_ = port; }
  void cut();
  // Write every line it carries to path, with the time in milliseconds and
  // ">" (dialling side to target) or "<" (back); call before the first
  // connection.
  void trace_to(const std::string &path);

private:
  void loop();
  std::atomic<int> target_{0};
  int port_, listen_fd_ = -1;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
  std::atomic<FILE *> trace_{nullptr};
};

// N servers s0.soak ... s(N-1).soak on loopback, started by the shared
// network fixture. `links` pairs (from, to): `from` connects to `to`
// (by CONNECT), through a Proxy. Every link block accepts any server behind
// the peer; every server also has a block for its observer and an operator
// op<i> of the fixture's OPERS entry.
class Network {
public:
  Network(int nservers, std::vector<std::pair<int, int>> links);
  ~Network();
  // Start every server and bring every link up; false (with why()) when a
  // server did not start or the network did not form in time.
  bool start(int timeout_ms = 20000);
  const std::string &why() const { return why_; }

  int size() const { return base_.size(); }
  std::string name(int i) const { return base_.name(i); }
  int port(int i) const { return base_.port(i); }
  Server &server(int i) { return base_.server(i); }
  const std::vector<std::pair<int, int>> &links() const { return links_; }

  // The operator client on server i (registered and opered by start()).
  Client &oper(int i) { return *opers_[static_cast<size_t>(i)]; }
  // Names of the servers server i lists with LINKS (observers left out).
  std::set<std::string> linked(int i);
  // True once every server lists every server.
  bool formed();
  bool wait_formed(int timeout_ms);
  // Split a link (SQUIT from its connecting side, or with kill_socket its
  // connection cut under both servers) and connect it again.
  void split(int link, bool kill_socket = false);
  void join(int link);

  // Server i's view: its burst to an observer, and its LIST.
  View view(int i);

  // Print the operators' notices of splits and joins to stderr.
  bool verbose = false;

private:
  std::vector<std::pair<int, int>> links_;
  std::vector<std::unique_ptr<Proxy>> proxies_; // one per link
  kt::Network base_;
  std::vector<std::unique_ptr<Client>> opers_;
  std::string why_;
};

struct Options {
  unsigned seed = 1;
  int clients = 60;        // swarm size (kept up: quits and kills reconnect)
  int operations = 1500;   // random operations in all
  int splits = 2;          // link splits during the churn
  // The share of the churn before the first split. Churn messages are
  // checked only while no split is in progress, and a relinked link takes
  // five seconds or more to finish its burst, so that time is where most of
  // them are checked.
  double split_from = 0.5;
  int ops_per_second = 150;
  // Pairs of users on two servers taking one new nick at once.
  bool collisions = true;
  int converge_timeout_ms = 30000;
  bool verbose = false;
};

struct Report {
  int operations = 0, splits = 0, joins = 0, nick_collisions = 0, kills = 0, quits = 0;
  int messages_sent = 0;        // during churn
  int duplicates = 0;           // churn messages some client got twice
  // Churn messages sent while no split was in progress (see check_churn
  // in soak.cpp), the deliveries they called for, and those missing.
  int churn_checked = 0, churn_deliveries = 0, churn_lost = 0;
  bool relinked = false;        // every link was up again after the churn
  int64_t converge_ms = -1;     // from the end of churn to equal views; -1: never
  std::vector<std::string> differences; // of the last comparison (topics included)
  int checked_messages = 0;     // quiet-phase messages
  int lost = 0, extra = 0;      // quiet-phase deliveries missing / repeated
  std::vector<std::string> crashed;     // servers that died
  std::vector<std::string> fd_leaks;    // servers holding more descriptors than before
  bool ok() const;
  std::string text() const;
};

// Run the soak on a started network.
Report run(Network &net, const Options &opt);

} // namespace kt::soak
