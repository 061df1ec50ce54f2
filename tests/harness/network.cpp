/*
 * Turns a description of servers and links into configurations, starts the processes in dialling
 * order, and watches them through one probe client per server until they are linked. One index
 * selects the same server in the names, ports, processes, probes and extra texts. Configurations
 * are built from the layout when start() runs, so links must be changed before that. The second
 * half replaces a real server with a scripted one, which either connects and sends its handshake
 * or is accepted from a listener and answers on that connection.
 */
#include "network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kt {

// Both ends derive the password from the names, so they agree without sharing state: a.test sends
// pw-a.test-to-b.test, and the block on b.test accepts just that.
std::string link_password(const std::string &from, const std::string &to) {
  return "pw-" + from + "-to-" + to;
}

// An empty password leaves its line out. The options go in verbatim, so each must bring its own
// semicolon.
std::string link_block(const std::string &name, int port, const std::string &cpasswd,
                       const std::string &npasswd, const std::string &options,
                       const std::string &cls) {
  std::ostringstream o;
  o << "LINK \"" << name << "\" {\n  host 127.0.0.1;\n  port " << port << ";\n"
    << "  class " << cls << ";\n";
  if (!cpasswd.empty()) o << "  send_password \"" << cpasswd << "\";\n";
  if (!npasswd.empty()) o << "  accept_password \"" << npasswd << "\";\n";
  o << options << "};\n";
  return o.str();
}

std::string link_class(int connfreq) {
  return "CLASS servers {\n  pingfreq 90;\n  connfreq " + std::to_string(connfreq) +
         ";\n  maxclients 20;\n  maxsendq 4000000;\n};\n";
}

std::string many_users() {
  return "CLASS users {\n  pingfreq 120;\n  maxclients 1000;\n  maxsendq 1000000;\n"
         "  floodnum 0;\n};\n"
         "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n";
}

std::string oper_block(const std::string &name) {
  // Hashed once per test process, on the first call, and then shared by every configuration.
  static std::string hash = mkpasswd(kOperPassword);
  return "OPERS {\n  name " + name + " {\n    passwd \"" + hash +
         "\";\n    hostname \"*\";\n"
         "    flag { canlocalroute; canglobalroute; canlocalkill; canglobalkill; canrehash; };\n"
         "    userflag { snotices; connects; squits; swallops; owallops; };\n  };\n};\n";
}

Network::Network(NetLayout layout) : layout_(std::move(layout)) {
  for (size_t i = 0; i < layout_.names.size(); i++) {
    // All ports are claimed before any server starts, because the configuration of one server
    // names the ports of its neighbours. A TLS port is set aside even when no link uses it.
    ports_.push_back(free_port());
    tls_ports_.push_back(free_port());
    servers_.push_back(std::make_unique<Server>());
    probes_.push_back(nullptr);
  }
  // Pads missing entries with empty text, so conf() can index extra for every server.
  layout_.extra.resize(layout_.names.size());
}

Network::~Network() {
  // The probes disconnect while their servers still run.
  for (auto &p : probes_) p.reset();
  // The dialling side first, so no server sees a whole cascade of splits.
  for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) (*it)->stop();
}

NetLayout Network::chain(int n) {
  NetLayout s;
  for (int i = 0; i < n; i++) s.names.push_back(std::string(1, static_cast<char>('a' + i)) + ".test");
  // For three servers the links are 0 to 1 and 1 to 2. On the first, a.test accepts b.test as a
  // hub because c.test lies behind it, while b.test gives a.test no hub mask. On the second it is
  // reversed: c.test accepts b.test as a hub, and c.test itself is a leaf.
  for (int i = 0; i + 1 < n; i++) {
    NetLink l;
    l.from = i;
    l.to = i + 1;
    // A server may introduce others only when it has neighbours behind it.
    l.from_hubs = i + 2 < n ? "*" : "";
    l.to_hubs = i > 0 ? "*" : "";
    s.links.push_back(l);
  }
  return s;
}

bool Network::uses_tls(int i) const {
  for (const NetLink &l : layout_.links)
    if (l.tls && (l.from == i || l.to == i)) return true;
  return false;
}

// Each link that touches server i gives one LINK block, written from that server's side: the hub
// mask and hostmask come from the from_ or to_ fields depending on whether it dials.
std::string Network::conf(int i) const {
  std::string links;
  for (const NetLink &l : layout_.links) {
    if (l.from != i && l.to != i) continue;
    bool dialler = l.from == i;
    int other = dialler ? l.to : l.from;
    const std::string &me = layout_.names[i], &peer = layout_.names[other];
    std::string opts;
    const std::string &hubs = dialler ? l.from_hubs : l.to_hubs;
    if (!hubs.empty()) opts += "  hub \"" + hubs + "\";\n";
    int mask = dialler ? l.from_hostmask : l.to_hostmask;
    if (mask) opts += "  hostmask " + std::to_string(mask) + ";\n";
    if (dialler && l.autoconnect) opts += "  flag autoconn;\n";
    if (l.tls && (dialler || l.to_tls)) opts += "  tls yes;\n";
    if (l.tls && dialler && !l.pin.empty()) opts += "  fingerprint \"" + l.pin + "\";\n";
    // The passwords swap places between the two sides: what one sends is what the other accepts.
    // The port is the peer's TLS port whenever the link is TLS, even if the peer's own block does
    // not say so.
    links += link_block(peer, l.tls ? tls_ports_[other] : ports_[other], link_password(me, peer),
                        link_password(peer, me), opts);
  }
  std::string tls;
  if (uses_tls(i)) {
    // Only a server that dials over TLS names a CA file, the same condition under which start()
    // writes ca.pem.
    bool dials = false;
    for (const NetLink &l : layout_.links) dials = dials || (l.tls && l.from == i);
    tls = "GLOBAL { tls_certificate \"cert.pem\"; tls_key \"key.pem\";" +
          std::string(dials ? " tls_ca \"ca.pem\";" : "") + " };\n" +
          "LISTEN { address 127.0.0.1 { tlsport " + std::to_string(tls_ports_[i]) + "; }; };\n";
  }
  return basic_conf(ports_[i],
                    link_class() + many_users() + oper_block() + tls + links + layout_.extra[i],
                    layout_.names[i]);
}

bool Network::start(bool wait, int timeout_ms) {
  const int n = size();
  // TLS servers: a certificate each for its own name (unless the test made
  // one); a server's CA file holds the certificates of those it dials.
  for (int i = 0; i < n; i++)
    if (uses_tls(i) && !servers_[i]->file_exists("cert.pem") &&
        !make_certificate(servers_[i]->dir(), name(i))) {
      ADD_FAILURE() << "no certificate for " << name(i);
      return false;
    }
  // This needs a second pass: a CA file is put together from the certificates of other servers,
  // which must all exist by now. A ca.pem the test has already written is kept.
  for (int i = 0; i < n; i++) {
    std::string ca;
    for (const NetLink &l : layout_.links)
      if (l.tls && l.from == i) ca += servers_[l.to]->read_file("cert.pem");
    if (!ca.empty() && !servers_[i]->file_exists("ca.pem")) servers_[i]->write_file("ca.pem", ca);
  }
  std::vector<bool> started(n, false);
  // A server starts once every server it dials by itself is listening.
  for (int round = 0; round < n; round++) {
    // With a chain of three, the first round starts only c.test, the second b.test and the third
    // a.test. Each round starts at least one server unless a cycle blocks the rest, so n rounds
    // are enough for any order.
    for (int i = 0; i < n; i++) {
      if (started[i]) continue;
      bool ready = true;
      for (const NetLink &l : layout_.links)
        if (l.autoconnect && l.from == i && !started[l.to]) ready = false;
      if (!ready) continue;
      if (!servers_[i]->start(conf(i), ports_[i])) {
        ADD_FAILURE() << name(i) << " did not start: " << servers_[i]->stderr_text();
        return false;
      }
      started[i] = true;
    }
  }
  for (int i = 0; i < n; i++)
    if (!started[i]) {
      ADD_FAILURE() << "the links that dial by themselves form a cycle";
      return false;
    }
  // The probes register even when the caller does not wait, so each server has its extra user from
  // here on.
  for (int i = 0; i < n; i++) probe(i);
  return wait ? wait_linked(timeout_ms) : true;
}

// Created on first use and then kept, even if registration failed or the connection has since
// ended; later calls return that same client without reconnecting.
Client &Network::probe(int i) {
  if (!probes_[i]) {
    probes_[i] = std::make_unique<Client>();
    bool ok = probes_[i]->connect(ports_[i]) && probes_[i]->register_user("probe" + std::to_string(i));
    EXPECT_TRUE(ok) << "probe of " << name(i) << " did not register";
  }
  return *probes_[i];
}

std::vector<std::string> Network::lusers(int i) { return probe(i).upto_pong("LUSERS"); }

namespace {

// The server count of a LUSERS reply (its 251 line), -1 when it has none.
int servers_of(const std::vector<std::string> &lusers) {
  for (const std::string &l : lusers) {
    if (l.find(" 251 ") == std::string::npos) continue;
    // Searching from the end finds the last " on ", so earlier words in the text do not matter.
    // From "2 invisible on 3 servers" the offset of 4 lands on the digit, and atoi stops at the
    // space after it, giving 3.
    size_t on = l.rfind(" on ");
    return on == std::string::npos ? -1 : atoi(l.c_str() + on + 4);
  }
  return -1;
}

} // namespace

int Network::server_count(int i) { return servers_of(lusers(i)); }

bool Network::wait_servers(int i, int servers, int timeout_ms) {
  std::vector<std::string> last;
  if (poll_until(timeout_ms, 150, [&] {
        last = lusers(i);
        bool bursting = std::any_of(last.begin(), last.end(), [](const std::string &l) {
          return l.find("still bursting") != std::string::npos;
        });
        // Both conditions are read from the same reply. The count alone is not enough, since a
        // server can already be counted while its burst is still running.
        return servers_of(last) == servers && !bursting;
      }))
    return true;
  std::string text;
  for (const std::string &l : last) text += "\n  " + l;
  ADD_FAILURE() << name(i) << " did not come to " << servers << " servers; its LUSERS:" << text;
  return false;
}

std::vector<std::string> Network::links(int i) {
  std::vector<std::string> names;
  for (const std::string &l : probe(i).upto_pong("LINKS")) {
    size_t at = l.find(" 364 ");
    if (at == std::string::npos) continue;
    // In ":a.test 364 probe0 b.test a.test :1 text" the offset of 5 skips the numeric and its
    // spaces; the next word is the probe's nick and the one after it, b.test, is the server
    // listed.
    std::istringstream in(l.substr(at + 5));
    std::string nick, server;
    if (in >> nick >> server) names.push_back(server);
  }
  return names;
}

bool Network::wait_linked(int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  for (int i = 0; i < size(); i++) {
    // All servers share one deadline: if the first takes 8 of 30 seconds, the second has 22 left.
    // Once time is up, a server still gets 1 ms, which is enough for one check because poll_until
    // asks at least once.
    int left = static_cast<int>(end - now_ms());
    if (!wait_servers(i, size(), left > 0 ? left : 1)) return false;
  }
  // Every server lists every other by name (masked names aside).
  for (const NetLink &l : layout_.links)
    if (l.from_hostmask || l.to_hostmask) return true;
  // LINKS is read once per server without polling, as the counts have already settled. The inner
  // loop includes the server itself, so it must list its own name too.
  for (int i = 0; i < size(); i++) {
    std::vector<std::string> listed = links(i);
    for (int j = 0; j < size(); j++)
      if (std::find(listed.begin(), listed.end(), name(j)) == listed.end()) {
        ADD_FAILURE() << name(i) << " does not list " << name(j) << " in LINKS";
        return false;
      }
  }
  return true;
}

std::unique_ptr<Client> Network::user(int i, const std::string &nick) {
  auto c = std::make_unique<Client>();
  // A failed check marks the test but does not stop it, so the caller gets a client object either
  // way.
  EXPECT_TRUE(c->connect(ports_[i]) && c->register_user(nick))
      << nick << " could not register on " << name(i);
  return c;
}

std::unique_ptr<Client> Network::oper(int i, const std::string &nick) {
  auto c = user(i, nick);
  // The name must match the default of oper_block(), which conf() writes into every server.
  c->send(std::string("OPER boss ") + kOperPassword);
  EXPECT_TRUE(c->expect(" 381 " + nick)) << nick << " did not become operator on " << name(i);
  return c;
}

// ---------------------------------------------------------------- Peer

namespace {

// The opening of a handshake as server `name`, then `ack` (the answer to
// the End-of-Burst PING, when not empty) and the `after` lines.
std::string handshake(const std::string &name, const std::string &pass, const std::string &capab,
                      const std::string &ack, const std::vector<std::string> &after) {
  // Empty arguments drop their lines, which lets a test leave out PASS or CAPAB. The
  // acknowledgement goes ahead of the extra lines, so the server meets it before them.
  std::string out;
  if (!pass.empty()) out += "PASS " + pass + " :TS\r\n";
  if (!capab.empty()) out += "CAPAB :" + capab + "\r\n";
  out += "SERVER " + name + " 1 :scripted peer\r\n";
  out += "SVINFO 5 5 0 :" + std::to_string(time(nullptr)) + "\r\n";
  if (!ack.empty()) out += ack + "\r\n";
  for (const std::string &l : after) out += l + "\r\n";
  return out;
}

} // namespace

void Peer::send_hello(const std::string &name, const std::string &pass,
                      const std::string &server_name, const std::vector<std::string> &after,
                      const std::string &capab) {
  // Stored because read_burst() recognises the closing PING by this name. For peer p.test and
  // server a.test the acknowledgement is ":p.test PONG p.test :a.test".
  name_ = name;
  std::string ack = server_name.empty() ? "" : ":" + name + " PONG " + name + " :" + server_name;
  send_raw(handshake(name, pass, capab, ack, after));
}

bool Peer::hello(int port, const std::string &name, const std::string &pass, bool ack,
                 const std::vector<std::string> &after, const std::string &capab) {
  if (!connect(port)) return false;
  // The server's name is not known here: the acknowledgement names no
  // destination, which every server takes as itself.
  name_ = name;
  return send_raw(handshake(name, pass, capab, ack ? ":" + name + " PONG " + name : "", after));
}

std::vector<std::string> Peer::read_burst(int timeout_ms) {
  std::vector<std::string> lines;
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    auto l = next_line(static_cast<int>(end - now_ms()));
    if (!l) break;
    lines.push_back(*l);
    // For p.test, the line ":a.test PING a.test :p.test" matches on its last seven characters.
    // Including the colon rejects longer names that merely end the same way, and the size check
    // keeps the unsigned subtraction from wrapping on short lines.
    if (l->find(" PING ") != std::string::npos && l->size() > name_.size() &&
        l->compare(l->size() - name_.size() - 1, std::string::npos, ":" + name_) == 0)
      return lines;
  }
  ADD_FAILURE() << "no End-of-Burst PING for " << name_ << " after " << lines.size() << " lines";
  // The lines read so far are dropped, so an empty result means the burst never ended.
  return {};
}

PeerListener::PeerListener() {
  port_ = free_port();
  fd_ = listen_loopback(port_);
  if (fd_ < 0)
    ADD_FAILURE() << "peer listener could not listen on " << port_;
}

PeerListener::~PeerListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool PeerListener::accept(Peer &peer, int timeout_ms) {
  // After a failed listen fd_ is -1, which poll() ignores, so this waits out the timeout and
  // returns false.
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // The peer now owns the descriptor. Nothing has been sent yet: the test continues with
  // send_hello() or its own lines.
  peer.adopt(fd);
  return true;
}

} // namespace kt
