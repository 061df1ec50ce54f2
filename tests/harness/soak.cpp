// The convergence soak (see soak.h).
#include "soak.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>

namespace kt::soak {

namespace {

constexpr const char *kPassword = "soak";

// Splits an IRC line the way the protocol does: spaces separate words, and a later word that
// starts with ':' takes the rest of the line, spaces included. ":a PRIVMSG #c :hi there" gives
// ":a", "PRIVMSG", "#c", "hi there". An empty or blank line gives an empty vector, which callers
// must check before they read w[0].
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i >= line.size()) break;
    // The first word keeps its colon, because that one is the source prefix; view() tells a
    // prefixed line from an unprefixed one by it.
    if (line[i] == ':' && !w.empty()) {
      w.push_back(line.substr(i + 1));
      break;
    }
    size_t e = line.find(' ', i);
    if (e == std::string::npos) e = line.size();
    w.push_back(line.substr(i, e - i));
    i = e;
  }
  return w;
}

// ":b3!soak@host" gives "b3". A prefix without '!' comes from a server and is returned whole, so
// it does not match a bot's nick.
std::string nick_of(const std::string &prefix) {
  std::string p = prefix[0] == ':' ? prefix.substr(1) : prefix;
  size_t bang = p.find('!');
  return bang == std::string::npos ? p : p.substr(0, bang);
}

// rfind with position 0 can match only at the start, which makes this a prefix test. The soak
// servers' own names begin with "s", so they are not caught by it.
bool is_observer(const std::string &name) { return name.rfind("obs", 0) == 0; }

std::string observer_name(int i) { return "obs" + std::to_string(i) + ".soak"; }

} // namespace

// ---- comparing views ----

std::vector<std::string> compare(const std::string &an, const View &a, const std::string &bn,
                                 const View &b) {
  std::vector<std::string> d;
  auto say = [&](const std::string &what) { d.push_back(an + " vs " + bn + ": " + what); };
  // A view that failed is not compared further: its half-filled maps would yield a long list of
  // false differences. If both failed, the first one's error is the one told.
  if (!a.ok || !b.ok) {
    say("no view: " + (a.ok ? b.error : a.error));
    return d;
  }
  if (a.servers != b.servers) say("server lists differ");
  // This pass finds users missing from b and users whose info differs; the pass over b then looks
  // only for missing ones, so that no difference is told twice. Channels and their members are
  // handled the same way.
  for (auto &[nick, info] : a.users) {
    auto it = b.users.find(nick);
    if (it == b.users.end())
      say("user " + nick + " only on the first");
    else if (it->second != info)
      say("user " + nick + ": '" + info + "' / '" + it->second + "'");
  }
  for (auto &[nick, info] : b.users)
    if (!a.users.count(nick)) say("user " + nick + " only on the second");
  for (auto &[name, ca] : a.channels) {
    auto it = b.channels.find(name);
    if (it == b.channels.end()) {
      say("channel " + name + " only on the first");
      continue;
    }
    const ChannelView &cb = it->second;
    if (ca.ts != cb.ts) say(name + " ts " + ca.ts + " / " + cb.ts);
    // Modes are compared as the text the servers sent, so the order of the letters counts too.
    if (ca.modes != cb.modes || ca.limit != cb.limit || ca.key != cb.key)
      say(name + " modes '" + ca.modes + " " + ca.limit + " " + ca.key + "' / '" + cb.modes +
          " " + cb.limit + " " + cb.key + "'");
    if (ca.topic != cb.topic || ca.topic_key != cb.topic_key)
      say(name + " topic '" + ca.topic + "' (" + ca.topic_key + ") / '" + cb.topic + "' (" +
          cb.topic_key + ")");
    if (ca.bans != cb.bans) say(name + " bans differ");
    for (auto &[nick, fl] : ca.members) {
      auto m = cb.members.find(nick);
      if (m == cb.members.end())
        say(name + " member " + nick + " only on the first");
      else if (m->second != fl)
        say(name + " member " + nick + " flags '" + fl + "' / '" + m->second + "'");
    }
    for (auto &[nick, fl] : cb.members)
      if (!ca.members.count(nick)) say(name + " member " + nick + " only on the second");
  }
  for (auto &[name, cb] : b.channels)
    if (!a.channels.count(name)) say("channel " + name + " only on the second");
  return d;
}

// ---- link proxy ----

Proxy::Proxy() : port_(free_port()) {
  // The listening socket must be open before the thread starts, since loop() reads listen_fd_ from
  // its first round on.
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { loop(); });
}

Proxy::~Proxy() {
  // The thread must have ended before the descriptor and the trace file are closed, as loop() uses
  // both. It sees the flag at the top of its next round.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (trace_) fclose(trace_);
}

// May be called while loop() is already running, so trace_ is set last, once the file is line
// buffered. If the file cannot be opened the proxy works on without a trace.
void Proxy::trace_to(const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return;
  setvbuf(f, nullptr, _IOLBF, 0);
  trace_ = f;
}

// Only raises a flag. The sockets belong to the loop thread, which closes them at the start of its
// next round; the listening socket stays open, so the link can be dialled again on the same port.
void Proxy::cut() { cut_ = true; }

// Accepts connections, opens one to the target for each, and copies bytes both ways until either
// side ends. All the pairs live in this function and are touched by this thread alone, so they
// need no lock.
void Proxy::loop() {
  struct Pair {
    int a, b; // accepted side, target side
  };
  std::vector<Pair> pairs;
  std::map<int, std::string> partial; // traced bytes short of a line, by socket
  auto close_all = [&] {
    for (auto &p : pairs) {
      ::close(p.a);
      ::close(p.b);
    }
    pairs.clear();
  };
  while (!stop_) {
    // exchange reads and clears the flag in one step, so a cut() that comes in between is kept for
    // the next round.
    if (cut_.exchange(false)) close_all();
    // Rebuilt each round in a fixed layout: the listener first, then two entries for each pair,
    // accepted side before target side. The reading loop below relies on this order.
    std::vector<pollfd> pfds;
    if (listen_fd_ >= 0) pfds.push_back({listen_fd_, POLLIN, 0});
    for (auto &p : pairs) {
      pfds.push_back({p.a, POLLIN, 0});
      pfds.push_back({p.b, POLLIN, 0});
    }
    // The 20 ms limit is what lets stop_ and cut_ be noticed while the link is idle.
    if (poll(pfds.data(), pfds.size(), 20) <= 0) continue;
    size_t k = 0;
    // k steps past the listener's entry whether or not it is readable, so afterwards it points at
    // the first pair.
    if (listen_fd_ >= 0 && (pfds[k++].revents & POLLIN)) {
      int a = accept(listen_fd_, nullptr, nullptr);
      if (a >= 0) {
        int b = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(target_.load()));
        // If the target does not answer, the accepted side is closed as well, so the dialling
        // server sees its link fail rather than hang.
        if (::connect(b, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
          pairs.push_back({a, b});
        } else {
          ::close(a);
          ::close(b);
        }
        // Nothing is lost by skipping the other sockets here: poll reports unread data again in
        // the next round.
        continue; // pfds no longer lines up with pairs
      }
    }
    std::vector<size_t> dead;
    for (size_t i = 0; i < pairs.size(); i++, k += 2) {
      for (int side = 0; side < 2; side++) {
        // Hang-ups and errors go through recv as well; it then returns 0 or less, and that marks
        // the pair as dead.
        if (!(pfds[k + static_cast<size_t>(side)].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = side ? pairs[i].b : pairs[i].a, to = side ? pairs[i].a : pairs[i].b;
        char buf[65536];
        ssize_t n = recv(from, buf, sizeof buf, 0);
        bool ok = n > 0;
        if (FILE *tf = trace_; ok && tf) {
          std::string &part = partial[from];
          part.append(buf, static_cast<size_t>(n));
          size_t nl;
          // A line may arrive in several pieces, so bytes are held until their newline comes. The
          // time printed is milliseconds modulo 100000, so it starts again every 100 seconds.
          while ((nl = part.find('\n')) != std::string::npos) {
            fprintf(tf, "%lld %s %s\n", static_cast<long long>(now_ms() % 100000),
                    side ? "<" : ">", part.substr(0, nl).c_str());
            part.erase(0, nl + 1);
          }
        }
        // Loopback peers read fast; a blocking write keeps the bytes whole.
        for (ssize_t off = 0; ok && off < n;) {
          // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
          // closed peer into an error; without it SIGPIPE would end the whole test process.
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) ok = false;
          else off += w;
        }
        if (!ok) {
          // Leaving the side loop keeps a pair from being listed twice, which would close its
          // descriptors twice and erase a neighbour.
          dead.push_back(i);
          break;
        }
      }
    }
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      ::close(pairs[*it].a);
      ::close(pairs[*it].b);
      // Going from the back keeps the remaining indexes valid: with 1 and 3 dead, erasing 3 first
      // leaves 1 where it was.
      pairs.erase(pairs.begin() + static_cast<long>(*it));
    }
  }
  close_all();
}

// ---- the network ----

namespace {

std::string soak_name(int i) { return "s" + std::to_string(i) + ".soak"; }

std::vector<std::unique_ptr<Proxy>> make_proxies(size_t n) {
  std::vector<std::unique_ptr<Proxy>> v;
  for (size_t i = 0; i < n; i++) v.push_back(std::make_unique<Proxy>());
  return v;
}

// The servers and their link blocks: the dialling side of a link dials
// its proxy; the other side never dials, so its block's port is a formality.
NetLayout soak_layout(int n, const std::vector<std::pair<int, int>> &links,
                  const std::vector<std::unique_ptr<Proxy>> &proxies) {
  NetLayout layout;
  for (int i = 0; i < n; i++) layout.names.push_back(soak_name(i));
  layout.extra.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    std::string &x = layout.extra[static_cast<size_t>(i)];
    for (size_t l = 0; l < links.size(); l++) {
      auto [from, to] = links[l];
      // The other end of link l as seen from server i, or -1 if i is not on it. For link {0, 2},
      // server 0 gets 2, server 2 gets 0 and server 1 skips it.
      int peer = from == i ? to : to == i ? from : -1;
      if (peer < 0) continue;
      // The second password call has its names swapped, so the blocks at the two ends of a link
      // mirror each other: what one sends is what the other expects.
      x += link_block(soak_name(peer), proxies[l]->port(), link_password(soak_name(i), soak_name(peer)),
                      link_password(soak_name(peer), soak_name(i)), "  hub \"*\";\n");
    }
    // Lets view() link to this server as a peer. Name and password must match what view() sends in
    // PASS and SERVER.
    x += link_block(observer_name(i), 6667, kPassword, kPassword);
    x += "SET {\n  MAX_TARGETS 20;\n};\n";
  }
  return layout;
}

} // namespace

// Each initialiser uses the member before it, and C++ runs them in the order of declaration, not
// of this list. links_ must therefore be declared before proxies_, and proxies_ before base_. The
// proxies come before the layout because the link blocks carry their ports; their targets are
// filled in afterwards.
Network::Network(int nservers, std::vector<std::pair<int, int>> links)
    : links_(std::move(links)), proxies_(make_proxies(links_.size())),
      base_(soak_layout(nservers, links_, proxies_)) {
  const char *trace = getenv("KT_SOAK_TRACE");
  for (size_t l = 0; l < links_.size(); l++) {
    proxies_[l]->set_target(port(links_[l].second));
    // KT_SOAK_TRACE names a directory, which must exist; each link gets its own file there, such
    // as link0-1.txt. Unset or empty means no trace.
    if (trace && *trace)
      proxies_[l]->trace_to(std::string(trace) + "/link" + std::to_string(links_[l].first) + "-" +
                            std::to_string(links_[l].second) + ".txt");
  }
}

Network::~Network() {
  for (auto &o : opers_) o->close();
}

// The order matters: join() dials through the operator on the link's first server, so there has to
// be an operator on every server before the first link is made. On failure why_ holds the reason.
bool Network::start(int timeout_ms) {
  if (!base_.start(false)) {
    why_ = "the servers did not start";
    return false;
  }
  for (int i = 0; i < size(); i++) {
    opers_.push_back(base_.oper(i, "op" + std::to_string(i)));
    if (!opers_.back()->connected()) {
      why_ = "no operator on " + name(i);
      return false;
    }
    opers_.back()->upto_pong("MODE op" + std::to_string(i) + " -i");
  }
  for (size_t l = 0; l < links_.size(); l++) join(static_cast<int>(l));
  if (!wait_formed(timeout_ms)) {
    why_ = "the network did not form";
    return false;
  }
  return true;
}

// The names that server i lists as being on the network. Reply 364 carries the server's name as
// its fourth word; observers are left out because formed() compares the count with size().
std::set<std::string> Network::linked(int i) {
  std::set<std::string> names;
  Client &o = oper(i);
  o.clear_seen();
  for (auto &l : o.upto_pong("LINKS")) {
    auto w = words(l);
    if (w.size() >= 4 && w[1] == "364" && !is_observer(w[3])) names.insert(w[3]);
  }
  return names;
}

// True only if every server sees as many servers as there are and none reports a burst under way.
// It asks each server in turn and gives up at the first that falls short, so it takes several
// round trips.
bool Network::formed() {
  for (int i = 0; i < size(); i++) {
    if (static_cast<int>(linked(i).size()) != size()) return false;
    // A link still in its burst has its input read only now and then.
    for (auto &l : oper(i).upto_pong("LUSERS"))
      if (l.find("still bursting") != std::string::npos) return false;
  }
  return true;
}

// The deadline is looked at between tries, so a slow formed() can run past it, and a timeout of
// zero returns false without asking at all.
bool Network::wait_formed(int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (formed()) return true;
    usleep(100 * 1000);
  }
  return false;
}

// Takes a link down in one of two ways. Cutting the proxy drops the connection without a word to
// either server, while SQUIT has the first server close the link in order. Either way join()
// brings it back.
void Network::split(int link, bool kill_socket) {
  auto [from, to] = links_[static_cast<size_t>(link)];
  if (kill_socket) {
    proxies_[static_cast<size_t>(link)]->cut();
    return;
  }
  // The command is sent by the loop's header, so it goes out whether or not verbose is set; the
  // body only prints the replies.
  for (auto &l : oper(from).upto_pong("SQUIT " + name(to) + " :soak split"))
    if (verbose) fprintf(stderr, "%lld op%d %s\n", static_cast<long long>(now_ms() % 100000), from, l.c_str());
}

// Dials the proxy's port rather than the server's own, so the link's traffic can be traced and
// cut. It does not wait for the link to come up: callers use formed() or wait_formed() for that.
void Network::join(int link) {
  auto [from, to] = links_[static_cast<size_t>(link)];
  for (auto &l : oper(from).upto_pong("CONNECT " + name(to) + " " +
                                       std::to_string(proxies_[static_cast<size_t>(link)]->port())))
    if (verbose) fprintf(stderr, "%lld op%d %s\n", static_cast<long long>(now_ms() % 100000), from, l.c_str());
}

// Gets a server's state by linking to it as if it were another server and reading the burst it
// sends, then adds topics and member counts from LIST. Each early return fills in error and leaves
// before ok is set.
View Network::view(int i) {
  View v;
  Client obs;
  if (!obs.connect(port(i))) {
    v.error = "observer could not connect to " + name(i);
    return v;
  }
  std::string me = observer_name(i);
  obs.send(std::string("PASS ") + kPassword + " :TS");
  obs.send("CAPAB :QS CHW ENCAP TOPICTS");
  obs.send("SERVER " + me + " 1 :soak observer");
  obs.send("SVINFO 5 5 0 :" + std::to_string(time(nullptr)));
  bool done = false;
  for (int n = 0; n < 200000 && !done; n++) {
    auto l = obs.next_line(10000);
    if (!l) {
      v.error = "burst from " + name(i) + " ended early";
      return v;
    }
    auto w = words(*l);
    if (w.empty()) continue;
    // Index of the command: 1 after a source prefix, 0 without one. The parameters below are all
    // counted from it.
    size_t c = w[0][0] == ':' ? 1 : 0;
    if (w.size() <= c) continue;
    const std::string &cmd = w[c];
    if (cmd == "ERROR") {
      v.error = name(i) + " refused the observer: " + *l;
      return v;
    } else if (cmd == "SERVER" && w.size() > c + 1) {
      if (!is_observer(w[c + 1])) v.servers.insert(w[c + 1]);
    } else if (cmd == "NICK" && c == 0 && w.size() >= 9) {
      // NICK nick hop ts modes user host server :info
      v.users[w[1]] = w[4] + " " + w[5] + " " + w[6] + " " + w[7];
    } else if (cmd == "SJOIN" && w.size() >= c + 5) {
      // The layout is SJOIN ts channel modes [limit] [key] :members. A channel may come in several
      // of these lines, and each adds its members to the same entry.
      ChannelView &ch = v.channels[w[c + 2]];
      const std::string &modes = w[c + 3];
      size_t p = c + 4;
      // A mode field of "0" carries members only, so the timestamp and modes from an earlier line
      // are kept.
      if (modes != "0") {
        ch.ts = w[c + 1];
        ch.modes = modes;
        // The limit comes before the key, and each is there only if its letter is set. With "+lk
        // 10 key :@b1" p moves over "10" and then "key". The test p + 1 < w.size() keeps the last
        // word, the member list, from being taken as a parameter.
        if (modes.find('l') != std::string::npos && p + 1 < w.size()) ch.limit = w[p++];
        if (modes.find('k') != std::string::npos && p + 1 < w.size()) ch.key = w[p++];
      }
      std::istringstream members(w.back());
      std::string m;
      while (members >> m) {
        // The status signs stand in front of the nick: "@+b1" is stored as b1 with flags "@+", and
        // a plain member has empty flags.
        std::string flags;
        size_t k = 0;
        while (k < m.size() && (m[k] == '@' || m[k] == '+')) flags += m[k++];
        ch.members[m.substr(k)] = flags;
      }
    } else if (cmd == "TOPICTS" && w.size() >= c + 4) {
      // TOPICTS channel time setter :text, after the channel's SJOIN.
      auto it = v.channels.find(w[c + 1]);
      if (it != v.channels.end()) it->second.topic_key = w[c + 2] + " " + w[c + 3];
    } else if (cmd == "MODE" && w.size() >= c + 3 && w[c + 1][0] == '#') {
      ChannelView &ch = v.channels[w[c + 1]];
      // In the burst every word after the mode letters is taken as a ban mask. A set is used, so
      // the order in which servers send them does not matter to compare().
      for (size_t k = c + 3; k < w.size(); k++) ch.bans.insert(w[k]);
    } else if (cmd == "PING") {
      done = true; // the End-of-Burst request follows the burst
    }
  }
  // The PING is left unanswered; the observer takes itself off the network at once. Its name can
  // still turn up on other servers for a moment, which is why is_observer() filters it.
  obs.send("SQUIT " + me + " :seen");
  obs.close();
  // Servers introduced by the burst include the one we asked.
  v.servers.insert(name(i));
  // Topics and member counts from LIST.
  Client &o = oper(i);
  // This is asked after the burst was read, so during traffic the two can disagree; run() takes
  // new views until they match.
  for (auto &l : o.upto_pong("LIST")) {
    auto w = words(l);
    if (w.size() >= 6 && w[1] == "322") {
      auto it = v.channels.find(w[3]);
      if (it == v.channels.end()) {
        // A channel that is in LIST but was not in the burst gets an entry with a count and no
        // members, so it shows up as a difference instead of being lost.
        v.channels[w[3]].listed_members = atoi(w[4].c_str());
        continue;
      }
      it->second.listed_members = atoi(w[4].c_str());
      // The server's placeholder is stored as an empty topic, the same as a channel for which no
      // topic was read.
      it->second.topic = w[5] == "[No topic set]" ? "" : w[5];
    }
  }
  v.ok = true;
  return v;
}

// ---- the swarm ----

namespace {

// One client connection. An fd of -1 marks a free slot, which fill() connects again under a new
// id.
struct Bot {
  int fd = -1;
  int server = 0;
  std::string nick;
  bool registered = false;
  // Received bytes that do not yet make a whole line, and bytes queued by send() that pump() has
  // still to write.
  std::string in, out;
  std::set<std::string> channels;
  std::map<std::string, int> got; // message id -> times received
  int id = 0; // for the stories of verbose runs
};

// Drives all the bots from the caller's thread. operate() queues commands, pump() moves the bytes,
// and handle() records what the servers answer; a bot's nick and channels change on those answers,
// not when a command is sent. duplicates() and check_churn() judge the records at the end.
class Swarm {
public:
  Swarm(Network &net, const Options &opt, Report &rep)
      : net_(net), opt_(opt), rep_(rep), rng_(opt.seed) {}
  ~Swarm() {
    for (auto &b : bots_)
      if (b.fd >= 0) ::close(b.fd);
  }

  void fill() {
    // bots_ grows only here, so the pointers given out by random_bot() hold until the next fill().
    for (int i = static_cast<int>(bots_.size()); i < opt_.clients; i++) bots_.emplace_back();
    for (auto &b : bots_)
      if (b.fd < 0) connect_bot(b);
  }

  void connect_bot(Bot &b) {
    // The slot starts afresh with a new id, so stays and received messages, which are kept by id,
    // do not mix with those of the slot's last user. On failure below fd stays -1 and the next
    // fill() tries again.
    b = Bot{};
    b.id = next_id_++;
    b.server = static_cast<int>(rng_() % static_cast<unsigned>(net_.size()));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_in la{};
    la.sin_family = AF_INET;
    unsigned n = next_addr_++;
    la.sin_addr.s_addr = htonl((127u << 24) | (20u << 16) | ((n / 200) % 250 << 8) | (n % 200 + 1));
    bind(fd, reinterpret_cast<sockaddr *>(&la), sizeof la);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(net_.port(b.server)));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
      ::close(fd);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before the first send(), which ignores bots without a descriptor.
    b.fd = fd;
    b.nick = fresh_nick();
    send(b, "NICK " + b.nick);
    send(b, "USER soak 0 * :soak bot");
  }

  // One counter serves new connections, nick changes and collisions, so a nick is not handed out
  // twice; only a collision uses the same one for two bots on purpose.
  std::string fresh_nick() { return "b" + std::to_string(nick_counter_++); }

  void send(Bot &b, const std::string &line) {
    if (b.fd < 0) return;
    b.out += line + "\r\n";
    note(b, "> " + line);
  }

  void note(Bot &b, const std::string &what) {
    if (!opt_.verbose) return;
    history_[b.id].push_back(std::to_string(now_ms() % 100000) + " [" + net_.name(b.server) +
                             "] " + what);
    // Ban changes are also printed at once, so they can be read in time order next to the other
    // live output.
    if (what.find(" +b ") != std::string::npos || what.find(" -b ") != std::string::npos)
      fprintf(stderr, "%s\n", history_[b.id].back().c_str());
    owner_[b.nick] = b.id;
  }

  // What each bot connection sent and saw of itself, and which one had a
  // nick last (verbose runs).
  std::map<int, std::vector<std::string>> history_;
  std::map<std::string, int> owner_;
  int next_id_ = 1;

  // Read and write whatever is ready, for up to ms milliseconds.
  void pump(int ms) {
    int64_t end = now_ms() + ms;
    do {
      std::vector<pollfd> pfds;
      // Maps entries of pfds back to bots_, because closed bots have no entry and the positions
      // differ.
      std::vector<size_t> idx;
      for (size_t i = 0; i < bots_.size(); i++) {
        if (bots_[i].fd < 0) continue;
        // POLLOUT is asked for only when something is queued. An idle socket is nearly always
        // writable, so asking each time would make poll return at once and the loop spin.
        pfds.push_back({bots_[i].fd, static_cast<short>(POLLIN | (bots_[i].out.empty() ? 0 : POLLOUT)), 0});
        idx.push_back(i);
      }
      int left = static_cast<int>(std::max<int64_t>(0, end - now_ms()));
      if (pfds.empty()) {
        // With no bot connected the time is still spent, so the caller's pace holds.
        usleep(static_cast<useconds_t>(left) * 1000);
        return;
      }
      int r = poll(pfds.data(), pfds.size(), std::min(left, 20));
      // In a do-while loop, continue goes to the condition, so the time limit is still checked.
      if (r <= 0) continue;
      for (size_t k = 0; k < pfds.size(); k++) {
        Bot &b = bots_[idx[k]];
        if (pfds[k].revents & POLLOUT) {
          ssize_t n = ::send(b.fd, b.out.data(), b.out.size(), MSG_NOSIGNAL);
          // Only what was written leaves the queue; the rest waits for the next round.
          if (n > 0) b.out.erase(0, static_cast<size_t>(n));
        }
        if (pfds[k].revents & (POLLIN | POLLHUP | POLLERR)) read_bot(b);
      }
    } while (now_ms() < end);
  }

  void read_bot(Bot &b) {
    char buf[16384];
    ssize_t n = recv(b.fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      drop(b);
      return;
    }
    b.in.append(buf, static_cast<size_t>(n));
    size_t nl;
    // fd is checked again for each line because handle() may drop the bot, and lines after that no
    // longer count.
    while (b.fd >= 0 && (nl = b.in.find('\n')) != std::string::npos) {
      std::string line = b.in.substr(0, nl);
      b.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handle(b, line);
    }
  }

  void drop(Bot &b) {
    // Ends the bot's open memberships now, so check_churn() does not expect messages to reach it
    // later. Its id and its received counts stay until the slot is used again.
    for (auto it = open_stays_.begin(); it != open_stays_.end();) {
      if (it->first.first == b.id) {
        stays_[it->second].to = now_ms();
        it = open_stays_.erase(it);
      } else {
        ++it;
      }
    }
    if (b.fd >= 0) ::close(b.fd);
    b.fd = -1;
    b.registered = false;
    b.channels.clear();
  }

  void handle(Bot &b, const std::string &line) {
    auto w = words(line);
    if (w.empty()) return;
    if (w[0] == "PING") {
      send(b, "PONG :" + (w.size() > 1 ? w[1] : ""));
      return;
    }
    if (w[0] == "ERROR") {
      note(b, "< " + line);
      drop(b);
      return;
    }
    if (w.size() < 2) return;
    const std::string &cmd = w[1];
    if (cmd == "001") {
      b.registered = true;
      // The server's welcome names the nick it registered, and that is the one to go by.
      b.nick = w[2];
      send(b, "MODE " + b.nick + " -i");
    } else if (cmd == "KILL" || cmd == "436" || cmd == "433") {
      note(b, "< " + line);
      // Before registration a bot needs another nick to get in at all. Later a refused NICK needs
      // no answer, since b.nick still holds the old one.
      if (cmd == "433" && !b.registered) {
        b.nick = fresh_nick();
        send(b, "NICK " + b.nick);
      }
    } else if (cmd == "433" && !b.registered) {
      b.nick = fresh_nick();
      send(b, "NICK " + b.nick);
    } else if (cmd == "NICK" && nick_of(w[0]) == b.nick && w.size() > 2) {
      b.nick = w[2];
      note(b, "< " + line);
    } else if (cmd == "JOIN" && nick_of(w[0]) == b.nick && w.size() > 2) {
      b.channels.insert(w[2]);
      if (!open_stays_.count({b.id, w[2]})) {
        // Holds an index into stays_ rather than a pointer, since stays_ may move its elements as
        // it grows. An end of INT64_MAX means the bot is still in the channel.
        open_stays_[{b.id, w[2]}] = stays_.size();
        stays_.push_back({b.id, w[2], now_ms(), INT64_MAX});
      }
    } else if (cmd == "PART" && nick_of(w[0]) == b.nick && w.size() > 2) {
      b.channels.erase(w[2]);
      leave(b, w[2]);
    } else if (cmd == "KICK" && w.size() > 3 && w[3] == b.nick) {
      b.channels.erase(w[2]);
      leave(b, w[2]);
    } else if (cmd == "PRIVMSG" && w.size() > 3 && w[2][0] == '#') {
      b.got[w[3]]++;
      // Kept by bot id apart from b.got, so it outlives the bot's connection and slot.
      received_[w[3]][b.id]++;
    } else if (cmd == "MODE" && w.size() > 3 && w[2][0] == '#' &&
               w[3].find_first_of("mvo") != std::string::npos) {
      // Who may speak in a moderated channel is decided on every server
      // the line crosses; changes of it make a message's reach uncertain.
      speech_changes_[{b.id, w[2]}].push_back(now_ms());
      // The sign holds until the next one: "+n-m" records m as off, "+mo" records it as on.
      bool plus = true;
      for (char c : w[3]) {
        if (c == '+' || c == '-') plus = c == '+';
        else if (c == 'm') moderated_[{b.id, w[2]}] = plus;
      }
    }
  }

  Bot *random_bot() {
    std::vector<Bot *> live;
    for (auto &b : bots_)
      if (b.fd >= 0 && b.registered) live.push_back(&b);
    if (live.empty()) return nullptr;
    return live[rng_() % live.size()];
  }

  std::string random_channel() { return "#c" + std::to_string(rng_() % 8); }

  // The set must not be empty, or the modulo divides by zero. operate() sees to that by sending
  // bots without channels to its JOIN branch.
  std::string pick(const std::set<std::string> &s) {
    auto it = s.begin();
    std::advance(it, static_cast<long>(rng_() % s.size()));
    return *it;
  }

  // One random operation.
  void operate() {
    Bot *b = random_bot();
    if (!b) return;
    // The shares in percent: 20 joins, 6 parts, 6 nick changes, 3 collisions, 20 modes, 5 topics,
    // 3 kicks, 2 kills, 2 quits and 33 messages. A bot in no channel joins one whatever the
    // number.
    unsigned r = rng_() % 100;
    rep_.operations++;
    if (r < 20 || b->channels.empty()) {
      send(*b, "JOIN " + random_channel() + (rng_() % 4 == 0 ? " key" : ""));
      rep_.joins++;
    } else if (r < 26) {
      send(*b, "PART " + pick(b->channels));
    } else if (r < 32) {
      send(*b, "NICK " + fresh_nick());
    } else if (r < 35) {
      // Two users on different servers take the same new nick at once.
      Bot *o = opt_.collisions ? random_bot() : nullptr;
      if (o && o != b && o->server != b->server) {
        std::string n = fresh_nick();
        send(*b, "NICK " + n);
        send(*o, "NICK " + n);
        rep_.nick_collisions++;
      }
    } else if (r < 55) {
      std::string ch = pick(b->channels);
      // Neither bot is checked for operator status, nor the other for being in the channel;
      // commands that the server refuses are part of the load.
      Bot *o = random_bot();
      std::string other = o ? o->nick : b->nick;
      static const char *const simple[] = {"+m", "-m", "+n", "-n", "+t", "-t", "+i", "-i"};
      switch (rng_() % 8) {
      case 0: send(*b, "MODE " + ch + " +o " + other); break;
      case 1: send(*b, "MODE " + ch + " -o " + other); break;
      case 2: send(*b, "MODE " + ch + " +v " + other); break;
      case 3: send(*b, "MODE " + ch + " " + simple[rng_() % 8]); break;
      case 4: send(*b, "MODE " + ch + (rng_() % 2 ? " +k key" : " -k key")); break;
      case 5: send(*b, "MODE " + ch + (rng_() % 2 ? " +l " + std::to_string(5 + rng_() % 50) : " -l")); break;
      // Only twelve masks are used, so additions and removals often meet on the same one.
      case 6: send(*b, "MODE " + ch + " +b *!*@ban" + std::to_string(rng_() % 12) + ".example"); break;
      default: send(*b, "MODE " + ch + " -b *!*@ban" + std::to_string(rng_() % 12) + ".example"); break;
      }
    } else if (r < 60) {
      // Some of them cross on the links, some are made during a split.
      send(*b, "TOPIC " + pick(b->channels) + " :topic " + std::to_string(rng_() % 1000));
    } else if (r < 63) {
      Bot *o = random_bot();
      if (o) send(*b, "KICK " + pick(b->channels) + " " + o->nick + " :soak");
    } else if (r < 65) {
      Bot *o = random_bot();
      if (o) {
        int s = static_cast<int>(rng_() % static_cast<unsigned>(net_.size()));
        // The operator's server is picked at random, so a kill often has to cross links to reach
        // its victim.
        net_.oper(s).send("KILL " + o->nick + " :soak kill");
        note(*o, "KILL by op" + std::to_string(s));
        rep_.kills++;
      }
    } else if (r < 67) {
      send(*b, "QUIT :soak quit");
      rep_.quits++;
    } else {
      // The id is the whole text of the message, and handle() counts what arrives by it.
      std::string id = "m" + std::to_string(msg_counter_++);
      std::string ch = pick(b->channels);
      send(*b, "PRIVMSG " + ch + " " + id);
      churn_.push_back({id, ch, b->id, now_ms(), whole_ && !moderated_[{b->id, ch}]});
      rep_.messages_sent++;
    }
  }

  // Operator clients are read too, so their queues never fill.
  void drain_opers() {
    for (int i = 0; i < net_.size(); i++) {
      for (auto &l : net_.oper(i).drain(0))
        if (opt_.verbose && l.find(" NOTICE ") != std::string::npos)
          fprintf(stderr, "%lld op%d %s\n", static_cast<long long>(now_ms() % 100000), i,
                  l.c_str());
      net_.oper(i).clear_seen();
    }
  }

  // Counts pairs of bot and message, not copies: a message that one bot got three times adds one.
  int duplicates() const {
    int d = 0;
    for (auto &b : bots_)
      for (auto &[id, n] : b.got)
        if (n > 1) d++;
    return d;
  }

  std::vector<Bot> &bots() { return bots_; }
  // Whether no split is in progress: false from a split until the network
  // has every link up again and no burst left.
  void set_whole(bool on) {
    if (!on) split_starts_.push_back(now_ms());
    whole_ = on;
  }
  bool whole() const { return whole_; }

  void leave(Bot &b, const std::string &ch) {
    auto it = open_stays_.find({b.id, ch});
    if (it == open_stays_.end()) return;
    stays_[it->second].to = now_ms();
    open_stays_.erase(it);
  }

  // Churn messages sent while no split was in progress, by a member of an
  // unmoderated channel, that the sender's server let out (someone got
  // them): every bot that was a member from half a second before to half a
  // second after must have got each (repeats count as duplicates). The
  // half second keeps out members whose JOIN or PART crossed the message,
  // and messages near a change of who may speak or near the start of a
  // split.
  void check_churn(Report &rep) {
    // For a message sent at 10000 a receiver must have been in the channel from 9500 or earlier
    // until 10500 or later, and a split at 10400 rules the message out.
    constexpr int64_t margin = 500;
    auto near_split = [&](int64_t at) {
      for (int64_t t : split_starts_)
        if (t >= at - margin && t <= at + margin) return true;
      return false;
    };
    auto near_change = [&](int bot, const std::string &ch, int64_t at) {
      auto it = speech_changes_.find({bot, ch});
      if (it == speech_changes_.end()) return false;
      for (int64_t t : it->second)
        if (t >= at - margin && t <= at + margin) return true;
      return false;
    };
    auto member = [&](int bot, const std::string &ch, int64_t at) {
      for (auto &st : stays_)
        if (st.bot == bot && st.channel == ch && st.from <= at - margin && st.to >= at + margin)
          return true;
      return false;
    };
    // Pointers into stays_ are good here, because nothing is added to it during the check.
    std::map<std::string, std::vector<const Stay *>> by_channel;
    for (auto &st : stays_) by_channel[st.channel].push_back(&st);
    for (auto &m : churn_) {
      if (!m.counted || near_split(m.at) || near_change(m.sender, m.channel, m.at) ||
          !member(m.sender, m.channel, m.at))
        continue;
      auto got = received_.find(m.id);
      if (got == received_.end()) continue;
      rep.churn_checked++;
      for (const Stay *st : by_channel[m.channel]) {
        // The sender is passed over because a server does not send a channel message back to its
        // author.
        if (st->bot == m.sender || st->from > m.at - margin || st->to < m.at + margin) continue;
        rep.churn_deliveries++;
        auto n = got->second.find(st->bot);
        if (n == got->second.end()) {
          rep.churn_lost++;
          if (opt_.verbose)
            fprintf(stderr, "%lld churn message %s to %s missed bot %d\n",
                    static_cast<long long>(m.at % 100000), m.id.c_str(), m.channel.c_str(),
                    st->bot);
        }
      }
    }
  }
  void tell(const std::string &nick) {
    auto it = owner_.find(nick);
    if (it == owner_.end()) {
      fprintf(stderr, "  no story for %s\n", nick.c_str());
      return;
    }
    for (auto &l : history_[it->second]) fprintf(stderr, "    %s\n", l.c_str());
  }

private:
  Network &net_;
  const Options &opt_;
  Report &rep_;
  // The same seed gives the same draws, but which bots are connected at each draw depends on
  // timing, so two runs need not be alike.
  std::mt19937 rng_;
  std::vector<Bot> bots_;
  unsigned next_addr_ = 0;
  bool whole_ = true;
  struct Stay {
    int bot;
    std::string channel;
    int64_t from, to; // a bot's membership, by the JOIN and PART it saw
  };
  std::vector<Stay> stays_;
  // The index in stays_ of each membership that has not ended, by bot id and channel.
  std::map<std::pair<int, std::string>, size_t> open_stays_;
  struct ChurnMessage {
    std::string id, channel;
    int sender;
    int64_t at;
    bool counted; // no split in progress, channel not moderated as far as the sender saw
  };
  std::vector<ChurnMessage> churn_;
  std::map<std::string, std::map<int, int>> received_; // message id -> bot -> times
  // Times of the mode changes that each bot saw, by bot id and channel; check_churn() looks up the
  // sender's.
  std::map<std::pair<int, std::string>, std::vector<int64_t>> speech_changes_;
  std::map<std::pair<int, std::string>, bool> moderated_;
  std::vector<int64_t> split_starts_;
  int nick_counter_ = 0;
  int msg_counter_ = 0;
};

std::vector<std::string> all_differences(Network &net, std::vector<View> &views) {
  views.clear();
  for (int i = 0; i < net.size(); i++) views.push_back(net.view(i));
  std::vector<std::string> d;
  // Comparing every server with the first is enough: if all equal it, they equal each other.
  for (int i = 1; i < net.size(); i++) {
    auto more = compare(net.name(0), views[0], net.name(i), views[static_cast<size_t>(i)]);
    d.insert(d.end(), more.begin(), more.end());
  }
  // Checks the first server against itself: the members it counts in LIST must be those it sent in
  // its burst.
  for (auto &[name, ch] : views[0].channels)
    if (views[0].ok && ch.listed_members != static_cast<int>(ch.members.size()))
      d.push_back(net.name(0) + ": " + name + " LIST counts " + std::to_string(ch.listed_members) +
                  " members, the burst has " + std::to_string(ch.members.size()));
  return d;
}

} // namespace

bool Report::ok() const {
  // A negative converge_ms means the servers did not come to agree in time.
  return relinked && converge_ms >= 0 && differences.empty() && duplicates == 0 &&
         churn_lost == 0 && lost == 0 && extra == 0 &&
         crashed.empty() && fd_leaks.empty();
}

std::string Report::text() const {
  std::ostringstream o;
  o << "operations " << operations << " (joins " << joins << ", nick collisions "
    << nick_collisions << ", kills " << kills << ", quits " << quits << ", messages "
    << messages_sent << "), splits " << splits << "\n";
  o << "links up again: " << (relinked ? "yes" : "no") << "\n";
  o << "converged: " << (converge_ms >= 0 ? std::to_string(converge_ms) + " ms" : "no") << "\n";
  o << "churn messages received twice: " << duplicates << "\n";
  o << "churn messages sent with no split in progress: " << churn_checked << " checked, "
    << churn_deliveries << " deliveries expected, " << churn_lost << " missing\n";
  o << "quiet messages: " << checked_messages << " checked, " << lost << " deliveries missing, "
    << extra << " repeated\n";
  o << "crashed: " << crashed.size() << ", descriptor leaks: " << fd_leaks.size() << "\n";
  o << "differences: " << differences.size() << "\n";
  // At most 40 differences are listed; the count above is the full one.
  for (size_t i = 0; i < differences.size() && i < 40; i++) o << "  " << differences[i] << "\n";
  for (auto &c : crashed) o << "  crashed: " << c << "\n";
  for (auto &f : fd_leaks) o << "  " << f << "\n";
  return o.str();
}

// Runs in phases that build on each other: count descriptors, churn with splits, wait for the
// views to agree, judge the churn messages, send quiet messages, then look for crashes and
// descriptors still held. The network must already be started.
Report run(Network &net, const Options &opt) {
  Report rep;
  net.verbose = opt.verbose;
  std::vector<int> fds_before;
  // Taken before the first bot connects, so the links and operators are part of the baseline.
  for (int i = 0; i < net.size(); i++) fds_before.push_back(open_fds(net.server(i).pid()));

  Swarm swarm(net, opt, rep);
  swarm.fill();
  swarm.pump(1500);

  // Churn, with the splits spread over its part from split_from on: each
  // split lasts a quarter of its share of that part and is joined again
  // before the next.
  std::mt19937 rng(opt.seed ^ 0x5eedu);
  // Whole milliseconds: 300 operations a second give 3 ms. Above 1000 the gap is 0 and pump()
  // makes a single pass.
  int gap_ms = 1000 / std::max(1, opt.ops_per_second);
  std::vector<int> split_at;
  // The upper bound of 0.9 leaves at least about a tenth of the operations for the splits to fall
  // in.
  int first = static_cast<int>(opt.operations * std::clamp(opt.split_from, 0.0, 0.9));
  int span = opt.operations - first;
  for (int s = 0; s < opt.splits; s++)
    split_at.push_back(first + span * (2 * s + 1) / (2 * opt.splits + 1));
  // For 1000 operations, split_from 0 and 2 splits, the splits start at 200 and 600 and each lasts
  // 1000 / 10 = 100 operations, so the first is joined at 300, well before the second.
  int split_len = std::max(1, span / (4 * std::max(1, opt.splits) + 2));
  int split_link = -1, join_at = -1;
  size_t next_split = 0;
  for (int n = 0; n < opt.operations; n++) {
    if (next_split < split_at.size() && n == split_at[next_split] && split_link < 0 &&
        !net.links().empty()) {
      split_link = static_cast<int>(rng() % net.links().size());
      // Splits take turns: the first, third and so on by SQUIT, the others by cutting the
      // connection.
      net.split(split_link, rep.splits % 2 == 1);
      swarm.set_whole(false);
      if (opt.verbose)
        fprintf(stderr, "%lld split link %d (%s)\n", static_cast<long long>(now_ms() % 100000),
                split_link, rep.splits % 2 == 1 ? "cut" : "SQUIT");
      rep.splits++;
      join_at = n + split_len;
      next_split++;
    }
    if (split_link >= 0 && n >= join_at) {
      if (opt.verbose)
        fprintf(stderr, "%lld join link %d\n", static_cast<long long>(now_ms() % 100000),
                split_link);
      net.join(split_link);
      split_link = -1;
    }
    swarm.operate();
    if (n % 50 == 0) {
      swarm.fill();
      swarm.drain_opers();
      // join() only starts the link, so the network counts as whole again only once formed() says
      // so. That asks every server, hence the check on every fiftieth operation and last in the
      // condition.
      if (!swarm.whole() && split_link < 0 && net.formed()) swarm.set_whole(true);
    }
    swarm.pump(gap_ms);
  }
  // A split close to the end may not have reached its join in the loop.
  if (split_link >= 0) net.join(split_link);

  // Quiet: the links are all up again and the last lines have gone round.
  int64_t quiet_start = now_ms();
  swarm.pump(500);
  rep.relinked = net.wait_formed(opt.converge_timeout_ms);
  std::vector<View> views;
  // The clock started before the wait for the links, so both share one timeout. If the links used
  // it up, no view is taken and converge_ms is left as it was.
  while (now_ms() - quiet_start < opt.converge_timeout_ms) {
    swarm.pump(300);
    swarm.drain_opers();
    // Replaces the last round's result, so after a timeout the report holds the latest
    // differences.
    rep.differences = all_differences(net, views);
    if (rep.differences.empty()) {
      rep.converge_ms = now_ms() - quiet_start;
      break;
    }
  }
  if (opt.verbose && rep.converge_ms < 0) {
    // Users that are missing from at least one view; their bots' histories are the ones worth
    // printing.
    std::set<std::string> odd;
    for (auto &v : views)
      for (auto &[n, info] : v.users)
        for (auto &w : views)
          if (!w.users.count(n)) odd.insert(n);
    for (auto &n : odd) {
      fprintf(stderr, "story of %s:\n", n.c_str());
      swarm.tell(n);
    }
    for (size_t i = 0; i < views.size(); i++) {
      fprintf(stderr, "view of %s:\n", net.name(static_cast<int>(i)).c_str());
      for (auto &[n, info] : views[i].users) fprintf(stderr, "  user %s %s\n", n.c_str(), info.c_str());
      for (auto &[n, ch] : views[i].channels) {
        fprintf(stderr, "  chan %s ts %s %s %s %s topic '%s':", n.c_str(), ch.ts.c_str(),
                ch.modes.c_str(), ch.limit.c_str(), ch.key.c_str(), ch.topic.c_str());
        for (auto &[m, f] : ch.members) fprintf(stderr, " %s%s", f.c_str(), m.c_str());
        fprintf(stderr, " bans:");
        for (auto &b : ch.bans) fprintf(stderr, " %s", b.c_str());
        fprintf(stderr, "\n");
      }
    }
  }
  // Must come before the quiet messages, because that part clears the bots' received counts.
  rep.duplicates = swarm.duplicates();
  swarm.check_churn(rep);

  // Every bot still on a channel says one thing there; every member the
  // servers agree on must get it once.
  if (rep.converge_ms >= 0 && !views.empty()) {
    std::map<std::string, Bot *> by_nick;
    for (auto &b : swarm.bots())
      if (b.fd >= 0 && b.registered) {
        by_nick[b.nick] = &b;
        b.got.clear();
      }
    struct Sent {
      std::string id, channel, sender;
    };
    std::vector<Sent> sent;
    int k = 0;
    for (auto &[name, ch] : views[0].channels) {
      for (auto &[nick, fl] : ch.members) {
        auto it = by_nick.find(nick);
        // k counts the members that are live bots, over all channels together, and numbers 0, 3, 6
        // and so on speak. Operators' clients and bots that are gone do not advance it.
        if (it == by_nick.end() || k++ % 3) continue;
        // A moderated channel hears only its operators and voiced members.
        if (ch.modes.find('m') != std::string::npos && fl.empty()) continue;
        // The "q" keeps these apart from the churn ids, which start with "m", so a late churn
        // message is not counted here.
        std::string id = "q" + std::to_string(sent.size());
        swarm.send(*it->second, "PRIVMSG " + name + " " + id);
        sent.push_back({id, name, nick});
      }
    }
    swarm.pump(1500);
    for (auto &m : sent) {
      // The first server's member list stands for all of them, since this part runs only when the
      // views agreed.
      for (auto &[nick, fl] : views[0].channels[m.channel].members) {
        auto it = by_nick.find(nick);
        if (it == by_nick.end() || nick == m.sender) continue; // operators, bots gone
        auto got = it->second->got.find(m.id);
        int n = got == it->second->got.end() ? 0 : got->second;
        if (n > 1) rep.extra++;
        if (n == 0) rep.lost++;
      }
      rep.checked_messages++;
    }
  }

  for (int i = 0; i < net.size(); i++)
    if (!net.server(i).running()) rep.crashed.push_back(net.name(i));

  // Descriptors: with the swarm gone the servers hold what they held before.
  for (auto &b : swarm.bots()) swarm.send(b, "QUIT :done");
  swarm.pump(500);
  // Bots whose server has not closed the connection yet are closed from this side, so none still
  // holds a descriptor when the count is taken.
  for (auto &b : swarm.bots())
    if (b.fd >= 0) {
      ::close(b.fd);
      b.fd = -1;
    }
  for (int i = 0; i < net.size(); i++) {
    if (!net.server(i).running()) continue;
    int before = fds_before[static_cast<size_t>(i)], now = -1;
    // Servers may need a moment to close their ends, so the count is tried up to 50 times, 100 ms
    // apart, about five seconds for each server. Fewer descriptors than before is fine too.
    for (int t = 0; t < 50; t++) {
      now = open_fds(net.server(i).pid());
      if (now <= before) break;
      usleep(100 * 1000);
    }
    if (now > before)
      rep.fd_leaks.push_back(net.name(i) + " holds " + std::to_string(now) + " descriptors, " +
                             std::to_string(before) + " before the swarm");
  }
  return rep;
}

} // namespace kt::soak
