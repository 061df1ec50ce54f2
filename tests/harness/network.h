// Networks of kelvox servers for the integration tests, and a scripted
// peer that speaks the server protocol itself.
//
//   kt::Network net(kt::Network::chain(3));   // a.test - b.test - c.test
//   ASSERT_TRUE(net.start());                 // started, linked, bursts done
//   auto ann = net.user(0, "ann");            // a user on a.test
//   auto op = net.oper(1, "boss");            // an operator on b.test
//
// Every server gets one probe user (nick "probe<i>") that the fixture uses
// to watch LUSERS; tests may use it too, and must count it among the users.
//
// A link is a LINK block on each side (host 127.0.0.1, the other side's
// port, one password for each direction, class "servers"). By default the
// first server of a link dials the second by itself at start (autoconnect):
// the servers are started so that each is listening before anyone dials it.
//
// Timing: a server reads a link's input at most every 5 seconds while that
// link is still bursting, so a link takes 5 to 10 seconds to settle; wait
// with wait_linked / wait_servers (bounded) rather than with sleeps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace kt {

// One link of a network description, between servers `from` and `to`
// (indices into the names).
struct NetLink {
  int from = 0, to = 1;
  // `from` dials `to` by itself when it starts (its block has autoconn).
  // Off: nobody dials; CONNECT brings the link up.
  bool autoconnect = true;
  // Hub masks of from's block for `to` (servers `to` may introduce), and of
  // to's block for `from`. Empty: none (a leaf).
  std::string from_hubs = "*", to_hubs = "*";
  // hostmask of from's block for `to` and of to's block for `from`.
  int from_hostmask = 0, to_hostmask = 0;
  // The link runs over TLS: both blocks say `tls yes`, `from` dials the TLS
  // port of `to` and checks its certificate (each TLS server has one of its
  // own, made at start, for its name) against its CA file, or against
  // `pin` (a fingerprint, written into from's block) when that is set.
  bool tls = false;
  std::string pin;
  // With tls: whether to's block says `tls yes` too (false: a block that
  // does not allow TLS, which must refuse the link).
  bool to_tls = true;
};

struct NetLayout {
  std::vector<std::string> names;
  std::vector<NetLink> links;
  // Appended to the configuration of the server with the same index.
  std::vector<std::string> extra;
};

// The password `from` sends to `to` on a link of the fixture.
std::string link_password(const std::string &from, const std::string &to);
// A LINK block for a peer on 127.0.0.1. cpasswd is what this server sends,
// npasswd what the peer must send; options are extra keys ("hub \"*\";",
// "flag autoconn;", "hostmask 1;") put inside the block.
std::string link_block(const std::string &name, int port, const std::string &cpasswd,
                       const std::string &npasswd, const std::string &options = "",
                       const std::string &cls = "servers");
// The class every link block of the fixture names ("servers"), with a
// connect interval of connfreq seconds.
std::string link_class(int connfreq = 300);
// Settings for tests with many busy users: the users class without a flood
// limit and no per-address connect limits.
std::string many_users();
// An OPERS entry `name` (password kOperPassword) from any host with every
// routing and kill privilege and the link notices (snotices, connects,
// squits, swallops).
std::string oper_block(const std::string &name = "boss");
constexpr const char *kOperPassword = "Opensesame9";

class Network {
public:
  explicit Network(NetLayout layout);
  ~Network();
  Network(const Network &) = delete;
  Network &operator=(const Network &) = delete;

  // n servers s0 .. s(n-1) named a.test, b.test, ... in a chain, each
  // dialling the next; the inner ones are hubs for their neighbours.
  static NetLayout chain(int n);

  // Start every server (each after the ones it dials) and, with wait, wait
  // until they are all linked (wait_linked). False with a message on
  // failure.
  bool start(bool wait = true, int timeout_ms = 30000);
  // Until every server counts every server of the description and none is
  // still bursting (LUSERS through the probes); then every server must list
  // every other by name in LINKS.
  bool wait_linked(int timeout_ms = 30000);
  // Until server i counts `servers` servers and none is bursting.
  bool wait_servers(int i, int servers, int timeout_ms = 30000);

  int size() const { return static_cast<int>(layout_.names.size()); }
  // Link k of the description, to change before start().
  NetLink &link(int k) { return layout_.links[k]; }
  Server &server(int i) { return *servers_[i]; }
  int port(int i) const { return ports_[i]; }
  // The TLS port of server i (listening when one of its links is TLS).
  int tls_port(int i) const { return tls_ports_[i]; }
  const std::string &name(int i) const { return layout_.names[i]; }
  // The configuration server i was started with.
  std::string conf(int i) const;
  // The probe user of server i (registered once the server runs).
  Client &probe(int i);

  // A new registered user on server i.
  std::unique_ptr<Client> user(int i, const std::string &nick);
  // A new user on server i, made operator through the fixture's OPERS entry.
  std::unique_ptr<Client> oper(int i, const std::string &nick);
  // Lines of server i's LUSERS (from the probe).
  std::vector<std::string> lusers(int i);
  // The server names server i lists in LINKS.
  std::vector<std::string> links(int i);
  // The server count of LUSERS on server i, -1 when it cannot be read.
  int server_count(int i);

private:
  NetLayout layout_;
  std::vector<int> ports_;
  std::vector<int> tls_ports_;
  bool uses_tls(int i) const;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<Client>> probes_;
};

// A raw server-protocol peer: a line client that opens (or answers) the
// handshake itself, for exact protocol cases against one real server.
class Peer : public Client {
public:
  // Connect to 127.0.0.1:port and send the opening of a handshake as
  // server `name`: PASS (when pass is not empty), CAPAB, SERVER, SVINFO,
  // then the `after` lines, all in one write. With ack, the answer to the
  // server's End-of-Burst PING goes along too, so the link's burst ends as
  // soon as it is accepted (a bursting link's later input is read only
  // every few seconds).
  bool hello(int port, const std::string &name, const std::string &pass, bool ack = true,
             const std::vector<std::string> &after = {},
             const std::string &capab = "QS CHW GLN KLN UNKLN ENCAP");
  // The same on an established connection (a server that dialled us);
  // server_name is the server's own, for the acknowledgement.
  void send_hello(const std::string &name, const std::string &pass,
                  const std::string &server_name = "", const std::vector<std::string> &after = {},
                  const std::string &capab = "QS CHW GLN KLN UNKLN ENCAP");
  // Every line up to and including the server's End-of-Burst PING
  // (":<server> PING <server> :<name>"); empty when it does not come.
  std::vector<std::string> read_burst(int timeout_ms = kWaitMs);
  // The server name this peer announced (set by hello; set it by hand
  // when the handshake is sent line by line).
  const std::string &name() const { return name_; }
  void set_name(const std::string &name) { name_ = name; }

private:
  std::string name_;
};

// A listening socket on 127.0.0.1 for a server to dial.
class PeerListener {
public:
  PeerListener();
  ~PeerListener();
  int port() const { return port_; }
  // Accept one connection into peer; false when none comes in time.
  bool accept(Peer &peer, int timeout_ms = kWaitMs);

private:
  int fd_ = -1;
  int port_ = 0;
};

} // namespace kt
