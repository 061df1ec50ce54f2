/*
 * Puts a running chat server under steady channel traffic, signals it to reload, and measures what
 * the clients notice. run_chat_load takes the connections through fixed phases: register, add the
 * idle crowd, join, send on a schedule, drain, then work out the figures. Everything runs in one
 * thread around Run::turn, which polls the sockets and passes complete lines to on_line; that
 * updates the peer flags the phases wait for and the raw samples the report is computed from.
 * format_load_report turns the result into text.
 */
#include "chat_load.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace kt {

namespace {

// Microseconds on a clock that never jumps. Sender and receivers share this process, so a time
// written into a message can be subtracted directly on arrival.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One client connection. in holds a line not yet complete, out the bytes the socket has not taken
// yet; closed marks it as finished while the descriptor stays open.
struct Peer {
  int fd = -1;
  std::string in, out;
  bool registered = false, joined = false, closed = false, ponged = false;
  int64_t next_send = 0;
  long seq = 0;              // messages sent so far
  std::vector<long> last;    // per sender: last sequence number seen, -1 none
};

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back small lines and the delay would show up as
  // server latency.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set after connecting, so the connect itself simply blocks; from here on, reads and writes stop
  // at EAGAIN instead.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// State of one run. It holds references to the options and the report, so both must outlive it.
struct Run {
  const LoadOptions &opt;
  LoadReport &rep;
  std::vector<Peer> peers; // the talkers, the probe, then the operator (if any)
  std::vector<Peer> idlers; // polled only while they register and at the end
  int oper = -1;
  int probe = -1;              // sends the next PING as soon as the last is answered
  int64_t probe_sent = 0;      // 0: no PING in flight
  bool probing = false;
  std::vector<std::pair<int64_t, int64_t>> rtts; // (sent at, round trip)
  // Shared by all receivers: a gap is a stretch in which no talker got any message. 0 until the
  // first delivery.
  int64_t last_delivery = 0;
  struct Gap {
    int64_t from, to;
  };
  std::vector<Gap> gaps; // delivery gaps longer than 2 ms
  std::vector<int64_t> latencies_us;
  std::vector<std::pair<int64_t, int64_t>> sent_late; // (sent at, latency) above 2 ms
  bool counting = false;

  Run(const LoadOptions &o, LoadReport &r) : opt(o), rep(r) {}

  void queue(Peer &p, const std::string &line) {
    p.out += line;
    p.out += "\r\n";
  }

  // Sends as much as the socket takes. What is left stays in out, and turn asks for POLLOUT until
  // it is gone. MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE
  // that would end the process.
  void flush(Peer &p) {
    while (!p.out.empty() && !p.closed) {
      ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        p.out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        p.closed = true;
      }
    }
  }

  void on_message(int to, const std::string &text) {
    // "<sender> <seq> <sent at, us>"
    long from = -1, seq = -1;
    long long at = 0;
    // The bounds on from matter because it indexes the last vector below, which has one element
    // per talking client.
    if (sscanf(text.c_str(), "%ld %ld %lld", &from, &seq, &at) != 3 || from < 0 ||
        from >= opt.clients)
      return;
    int64_t t = now_us();
    if (last_delivery && t - last_delivery > 2000) gaps.push_back({last_delivery, t});
    last_delivery = t;
    latencies_us.push_back(t - at);
    if (t - at > 2000) sent_late.push_back({at, t - at});
    // Counts duplicates too, which is why the drain loop subtracts them.
    rep.delivered++;
    long &last = peers[to].last[from];
    if (seq <= last) {
      rep.duplicated++;
      return;
    }
    // If last is 4 and 7 arrives, 5 and 6 are counted as lost. With last at -1, a first message
    // numbered 0 adds nothing.
    rep.lost += seq - last - 1;
    last = seq;
  }

  // i: index in peers, -1 for an idle client.
  void on_line(Peer &p, int i, const std::string &l) {
    // The answer is only queued here; the next turn sees out filled and sends it.
    if (l.rfind("PING ", 0) == 0) {
      queue(p, "PONG " + l.substr(5));
      return;
    }
    if (l.rfind("ERROR ", 0) == 0) {
      p.closed = true;
      return;
    }
    size_t sp = l.find(' ');
    if (sp == std::string::npos) return;
    // Drops the sender prefix, so ":srv 001 l0 :hi" becomes "001 l0 :hi" and the command can be
    // tested at the start.
    std::string rest = l.substr(sp + 1);
    if (rest.rfind("001 ", 0) == 0) p.registered = true;
    if (rest.rfind("366 ", 0) == 0) p.joined = true;
    // 381 confirms OPER. It sets joined as well, so one wait covers the operator and the clients
    // that joined a channel.
    if (rest.rfind("381 ", 0) == 0) p.joined = true;
    if (rest.rfind("PONG ", 0) == 0 && rest.find(":load-end") != std::string::npos) p.ponged = true;
    if (i == probe && rest.rfind("PONG ", 0) == 0 && rest.find(":probe") != std::string::npos &&
        probe_sent) {
      rtts.push_back({probe_sent, now_us() - probe_sent});
      // Zero tells the traffic loop that it may send the next probe.
      probe_sent = 0;
    }
    if (i >= 0 && i == oper && rest.find("the kelvox library has been reloaded") != std::string::npos)
      rep.reload_notices++;
    if (i >= 0 && rest.rfind("PRIVMSG #", 0) == 0) {
      // The prefix is already gone, so the first " :" is where the message text begins.
      size_t colon = rest.find(" :");
      if (colon != std::string::npos) on_message(i, rest.substr(colon + 2));
    }
  }

  // Reads until the socket is empty or closed, then handles the complete lines, so lines that came
  // just before a close still count.
  void read_from(Peer &p, int i) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        p.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      p.closed = true;
      break;
    }
    size_t start = 0, nl;
    while ((nl = p.in.find('\n', start)) != std::string::npos) {
      // The nl > start test keeps an empty line from looking at the character before it.
      size_t end = nl > start && p.in[nl - 1] == '\r' ? nl - 1 : nl;
      on_line(p, i, p.in.substr(start, end - start));
      start = nl + 1;
    }
    // Keeps the unfinished rest for the next read.
    p.in.erase(0, start);
  }

  // One poll over every socket of v (peers or idlers), at most wait_ms.
  void turn(std::vector<Peer> &v, int wait_ms) {
    std::vector<pollfd> pfds(v.size());
    for (size_t i = 0; i < v.size(); i++) {
      // poll skips negative descriptors, so closed and not yet connected peers keep their position
      // and pfds[i] still matches v[i].
      pfds[i].fd = v[i].closed ? -1 : v[i].fd;
      // POLLOUT is asked for only with data waiting; an idle socket is nearly always writable and
      // would make poll return at once.
      pfds[i].events = static_cast<short>(POLLIN | (v[i].out.empty() ? 0 : POLLOUT));
    }
    int n = poll(pfds.data(), pfds.size(), wait_ms);
    if (n <= 0) return;
    // Idle clients get index -1, which keeps them out of the message, probe and operator handling
    // in on_line.
    bool idle = &v == &idlers;
    for (size_t i = 0; i < v.size(); i++) {
      if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))
        read_from(v[i], idle ? -1 : static_cast<int>(i));
      if (pfds[i].revents & POLLOUT) flush(v[i]);
    }
  }
  void turn(int wait_ms) { turn(peers, wait_ms); }

  // Turns until every peer of v satisfies done, or the time is up.
  template <typename F> bool until(std::vector<Peer> &v, F done, int timeout_ms) {
    int64_t end = now_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
      bool all = true;
      // A closed peer counts as done, otherwise a single lost connection would use up the whole
      // timeout. The caller finds it later through its closed flag.
      for (size_t i = 0; i < v.size() && all; i++) all = v[i].closed || done(v[i]);
      if (all) return true;
      if (now_us() > end) return false;
      // Waits in short steps so that the deadline is checked even when nothing arrives.
      turn(v, 50);
    }
  }
  template <typename F> bool until(F done, int timeout_ms) { return until(peers, done, timeout_ms); }
};

double pct(std::vector<int64_t> &v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

} // namespace

LoadReport run_chat_load(int port, int server_pid, const LoadOptions &opt) {
  LoadReport rep;
  Run run(opt, rep);
  int64_t t_start = now_us();
  // With 100 clients and an operator this is 102: talkers at 0 to 99, the probe at 100, the
  // operator at 101.
  int total = opt.clients + 1 + (opt.oper_name.empty() ? 0 : 1);
  run.peers.resize(static_cast<size_t>(total));
  for (int i = 0; i < total; i++) {
    Peer &p = run.peers[static_cast<size_t>(i)];
    p.fd = connect_to(port);
    if (p.fd < 0) {
      rep.error = "connect failed for client " + std::to_string(i);
      p.closed = true;
      continue;
    }
    rep.connected++;
    p.last.assign(static_cast<size_t>(opt.clients), -1);
    std::string nick = i < opt.clients ? "l" + std::to_string(i)
                       : i == opt.clients ? "lping" : "lop";
    run.queue(p, "NICK " + nick);
    run.queue(p, "USER u 0 * :load");
    run.flush(p);
    // Keep the accept queue short: read what came back so far.
    if (i % 50 == 49) run.turn(0);
  }
  run.probe = opt.clients;
  if (!opt.oper_name.empty()) run.oper = opt.clients + 1;
  if (!run.until([](Peer &p) { return p.registered; }, 60000) && rep.error.empty())
    rep.error = "not every client registered";
  // The idle crowd, registered in batches that keep the accept queue short.
  run.idlers.resize(static_cast<size_t>(std::max(0, opt.idle)));
  for (int i = 0; i < opt.idle && rep.error.empty(); i++) {
    Peer &p = run.idlers[static_cast<size_t>(i)];
    p.fd = connect_to(port);
    if (p.fd < 0) {
      rep.error = "connect failed for idle client " + std::to_string(i);
      p.closed = true;
      break;
    }
    rep.connected++;
    run.queue(p, "NICK i" + std::to_string(i));
    run.queue(p, "USER u 0 * :idle");
    run.flush(p);
    // Slots not reached yet have no descriptor and are passed over, so this waits for the clients
    // connected so far.
    if (i % 200 == 199)
      run.until(run.idlers, [](Peer &q) { return q.fd < 0 || q.registered; }, 60000);
  }
  if (!run.until(run.idlers, [](Peer &p) { return p.registered; }, 120000) && rep.error.empty())
    rep.error = "not every idle client registered";
  for (int i = 0; i < total; i++) {
    Peer &p = run.peers[static_cast<size_t>(i)];
    // The probe gets a channel of its own: it receives the 366 the wait below needs, but none of
    // the load traffic.
    if (i < opt.clients)
      run.queue(p, "JOIN #load" + std::to_string(i % opt.channels));
    else if (i == run.probe)
      run.queue(p, "JOIN #probe");
    else
      run.queue(p, "OPER " + opt.oper_name + " " + opt.oper_password);
    run.flush(p);
  }
  if (!run.until([](Peer &p) { return p.joined; }, 60000) && rep.error.empty())
    rep.error = "not every client joined";
  for (auto &p : run.peers)
    if (p.closed) rep.dropped++;
  for (auto &p : run.idlers)
    if (p.closed) rep.idle_dropped++;
  rep.dropped += rep.idle_dropped;
  // Traffic starts only with everyone present, because the owed deliveries are worked out from
  // full channels. Past this point both drop counts are 0, so adding idle_dropped again at the end
  // counts nobody twice.
  if (!rep.error.empty() || rep.dropped) return rep;

  // Steady traffic, with the reloads in the middle of it.
  int64_t interval = static_cast<int64_t>(1e6 / opt.rate);
  // Spreads the first sends over one interval. At 2 messages a second and 100 clients the interval
  // is 500000 us and client i starts 5000 * i us after t0. The rate must be above 0.
  int64_t t0 = now_us();
  for (int i = 0; i < opt.clients; i++)
    run.peers[static_cast<size_t>(i)].next_send = t0 + interval * i / opt.clients;
  std::vector<int64_t> reload_at;
  for (int k = 0; k < opt.reloads; k++)
    reload_at.push_back(t0 + (opt.settle_ms + int64_t{k} * opt.reload_every_ms) * 1000);
  // With the defaults the reloads fall at 700 and 1700 ms and the traffic stops at 2400 ms, 700 ms
  // after the last one.
  int64_t t_end = t0 + (opt.settle_ms * 2 +
                        int64_t{std::max(0, opt.reloads - 1)} * opt.reload_every_ms) * 1000;
  std::vector<int64_t> signalled;
  int next_reload = 0;
  for (;;) {
    int64_t t = now_us();
    if (t >= t_end) break;
    if (next_reload < opt.reloads && t >= reload_at[static_cast<size_t>(next_reload)]) {
      if (opt.before_reload) opt.before_reload(next_reload);
      // Taken after the hook, so its running time is not part of the reload window, and before the
      // signal, so the window cannot start too late.
      signalled.push_back(now_us());
      kill(server_pid, SIGUSR1);
      next_reload++;
    }
    for (int i = 0; i < opt.clients; i++) {
      Peer &p = run.peers[static_cast<size_t>(i)];
      // At most one message per client and pass.
      if (p.closed || t < p.next_send) continue;
      char line[128];
      snprintf(line, sizeof line, "PRIVMSG #load%d :%d %ld %lld", i % opt.channels, i, p.seq,
               static_cast<long long>(now_us()));
      run.queue(p, line);
      p.seq++;
      // Counted from the planned time, not from now: a client that fell behind catches up over the
      // next passes and the average rate holds.
      p.next_send += interval;
      run.flush(p);
    }
    Peer &pr = run.peers[static_cast<size_t>(run.probe)];
    // Keeps a single PING in flight, so a stalled server shows as one long round trip.
    if (!run.probe_sent && !pr.closed) {
      run.probe_sent = now_us();
      run.queue(pr, "PING :probe");
      run.flush(pr);
    }
    // The short wait means due sends and reloads are looked at about once a millisecond.
    run.turn(1);
  }
  // A probe answer that arrives after this is ignored by on_line, so the drain adds no round
  // trips.
  run.probe_sent = 0;

  // Owed deliveries: every message to every other member of its channel.
  std::vector<int> members(static_cast<size_t>(opt.channels), 0);
  // 10 clients in 3 channels give 4, 3 and 3 members; a message in the first is owed 3 deliveries,
  // as the sender gets none.
  for (int i = 0; i < opt.clients; i++) members[static_cast<size_t>(i % opt.channels)]++;
  for (int i = 0; i < opt.clients; i++) {
    long s = run.peers[static_cast<size_t>(i)].seq;
    rep.sent += s;
    rep.expected += s * (members[static_cast<size_t>(i % opt.channels)] - 1);
  }
  // Let the tail arrive, then a PING answered by everyone ends the run.
  int64_t drain_end = now_us() + 10000000;
  while (rep.delivered - rep.duplicated < rep.expected && now_us() < drain_end) run.turn(20);
  // A peer already closed is left alone by flush and counted as dropped below.
  for (auto &p : run.peers) {
    run.queue(p, "PING :load-end");
    run.flush(p);
  }
  run.until([](Peer &p) { return p.ponged; }, 10000);
  for (auto &p : run.peers)
    if (p.closed || !p.ponged) rep.dropped++;
  // The idle crowd was not read meanwhile: what waits is read now, and
  // each must still answer.
  for (auto &p : run.idlers) {
    run.queue(p, "PING :load-end");
    run.flush(p);
  }
  run.until(run.idlers, [](Peer &p) { return p.ponged; }, 30000);
  for (auto &p : run.idlers)
    if (p.closed || !p.ponged) rep.idle_dropped++;
  rep.dropped += rep.idle_dropped;

  // Lines never seen by the end count as lost too.
  for (int to = 0; to < opt.clients; to++)
    for (int from = 0; from < opt.clients; from++) {
      if (to == from || to % opt.channels != from % opt.channels) continue;
      long last = run.peers[static_cast<size_t>(to)].last[static_cast<size_t>(from)];
      // on_message sees a hole only when a later message arrives, so a missing tail is added here.
      // With 10 sent and 7 the last number seen, 8 and 9 are lost; with nothing seen, last is -1
      // and all 10 are.
      rep.lost += run.peers[static_cast<size_t>(from)].seq - 1 - last;
    }

  // The pause: the longest gap without deliveries that overlaps the second
  // after a signal; elsewhere, the quiet gap for comparison.
  for (int64_t s : signalled) {
    // Stays 0 when no recorded gap touches the window, which means no gap above 2 ms, not that
    // there was none.
    double worst = 0;
    for (auto &g : run.gaps)
      if (g.to >= s && g.from <= s + 1000000)
        worst = std::max(worst, static_cast<double>(g.to - g.from) / 1000.0);
    rep.pause_ms.push_back(worst);
  }
  // The worst wait of a message sent just before or during a reload.
  for (int64_t s : signalled) {
    // The window goes by send time and opens 100 ms before the signal, since a message sent
    // earlier may still be on its way when the reload begins.
    double worst = 0;
    for (auto &[at, lat] : run.sent_late)
      if (at >= s - 100000 && at <= s + 1000000)
        worst = std::max(worst, static_cast<double>(lat) / 1000.0);
    rep.reload_latency_ms.push_back(worst);
  }
  for (auto &[at, lat] : run.sent_late) {
    bool near = false;
    // A message near any of the signals is left out, not just one near the closest.
    for (int64_t s : signalled) near |= at >= s - 100000 && at <= s + 1000000;
    if (!near) rep.quiet_latency_ms = std::max(rep.quiet_latency_ms, static_cast<double>(lat) / 1000.0);
  }
  for (int64_t s : signalled) {
    // A probe counts if its flight overlaps the window: one sent 50 ms before the signal and
    // answered after 80 ms does.
    double worst = 0;
    for (auto &[at, rtt] : run.rtts)
      if (at + rtt >= s && at <= s + 1000000) worst = std::max(worst, static_cast<double>(rtt) / 1000.0);
    rep.reload_rtt_ms.push_back(worst);
  }
  // Round trips are all recorded, without the 2 ms limit of gaps and late messages, so a median of
  // the quiet ones has a meaning.
  std::vector<int64_t> quiet_rtts;
  for (auto &[at, rtt] : run.rtts) {
    bool near = false;
    for (int64_t s : signalled) near |= at + rtt >= s && at <= s + 1000000;
    if (!near) quiet_rtts.push_back(rtt);
  }
  rep.quiet_rtt_p50_ms = pct(quiet_rtts, 0.5);
  rep.quiet_rtt_max_ms = pct(quiet_rtts, 1.0);
  rep.probes = static_cast<long>(run.rtts.size());
  for (auto &g : run.gaps) {
    bool near = false;
    for (int64_t s : signalled) near |= g.to >= s && g.from <= s + 1000000;
    if (!near) rep.quiet_gap_ms = std::max(rep.quiet_gap_ms, static_cast<double>(g.to - g.from) / 1000.0);
  }
  // These samples cover every parsed delivery, duplicates and those around reloads included.
  rep.latency_p50_ms = pct(run.latencies_us, 0.5);
  rep.latency_p99_ms = pct(run.latencies_us, 0.99);
  rep.latency_max_ms = pct(run.latencies_us, 1.0);
  // Tests the descriptor and not closed, because a peer marked closed still has its socket open.
  for (auto &p : run.peers)
    if (p.fd >= 0) ::close(p.fd);
  for (auto &p : run.idlers)
    if (p.fd >= 0) ::close(p.fd);
  // Covers the whole run, with connecting and draining, not just the traffic.
  rep.elapsed_s = static_cast<double>(now_us() - t_start) / 1e6;
  return rep;
}

// Idle figures and the error line appear only when there is something to tell. The per-reload
// lists print one value for each signal, in the order sent, and stay empty if the run stopped
// before the traffic.
std::string format_load_report(const LoadOptions &opt, const LoadReport &r) {
  std::ostringstream o;
  o.setf(std::ios::fixed);
  o.precision(2);
  o << opt.clients << " clients in " << opt.channels << " channels, " << opt.rate
    << " msg/s each, " << opt.reloads << " reloads every " << opt.reload_every_ms << " ms";
  if (opt.idle) o << ", " << opt.idle << " idle clients connected";
  o << "\n";
  if (!r.error.empty()) o << "error: " << r.error << "\n";
  o << "connected " << r.connected << ", dropped " << r.dropped;
  if (opt.idle) o << " (idle " << r.idle_dropped << ")";
  o << ", reload notices " << r.reload_notices << "\n";
  o << "sent " << r.sent << ", deliveries owed " << r.expected << ", delivered " << r.delivered
    << ", lost " << r.lost << ", duplicated " << r.duplicated << "\n";
  o << "pause per reload (ms):";
  for (double p : r.pause_ms) o << " " << p;
  o << "\nlongest gap away from reloads (ms): " << r.quiet_gap_ms << "\n";
  o << "worst latency of a message sent around each reload (ms):";
  for (double p : r.reload_latency_ms) o << " " << p;
  o << "\nworst latency away from reloads (ms): " << r.quiet_latency_ms << "\n";
  o << "PING round trip around each reload, worst (ms):";
  for (double p : r.reload_rtt_ms) o << " " << p;
  o << "\nPING round trip away from reloads (ms): p50 " << r.quiet_rtt_p50_ms << ", max "
    << r.quiet_rtt_max_ms << " (" << r.probes << " probes)\n";
  o << "latency ms: p50 " << r.latency_p50_ms << ", p99 " << r.latency_p99_ms << ", max "
    << r.latency_max_ms << "\n";
  o << "elapsed s: " << r.elapsed_s << "\n";
  return o.str();
}

} // namespace kt
