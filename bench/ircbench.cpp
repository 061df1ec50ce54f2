// ircbench: a load generator for IRC servers.
//
// Many clients per process on one epoll loop, optionally spread over
// several forked processes that share counters and histograms through an
// anonymous shared mapping and are driven by the parent over pipes.
//
//   ircbench [options] SCENARIO... ; ircbench table FILE...
//
// Scenarios (several may follow each other on one command line):
//   register N      N clients register (NICK, USER, wait for 001)
//   fanout M K R    M members of one channel, K of them send at an
//                   aggregate R lines/s ("max" or 0: as fast as the
//                   per-sender window of undelivered lines allows)
//   privmsg P R     P pairs of clients messaging each other
//   mixed P R N     privmsg P R while N more registered clients stay
//                   connected and say nothing (what a real server carries)
//   idle N          N registered idle clients, server RSS per client
//
// Every scenario prints one "RESULT key=value ..." line and a short human
// summary. With -s PID the server's CPU time (all its threads) and its
// resident memory are read from /proc. With -E every client speaks TLS
// (OpenSSL, no certificate check: the figures are about the server's work,
// and every client pays the full handshake, without session resumption).

#include "hist.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs each scenario in a freshly forked set of worker processes that share one zero-filled
// mapping with the parent. Control travels as single bytes over pipes: the parent sends G, and
// each worker sets up its clients and answers R. For message scenarios the parent then writes the
// start and end times into the mapping and sends a second G, and workers answer S when sending
// stops. D makes them drain and close, and F says their figures are final. Inside a worker, turn()
// feeds socket events through on_event and on_line, while pump() queues new lines, paced by
// receipt counts that all workers add to. The parent samples the server at phase boundaries,
// merges the workers' slots and prints the result.
int report_main(int argc, char **argv);  // report.cpp

namespace {

using bench::Hist;

// Sizes the per-worker slots in Shared, so it is also the upper limit accepted for -j.
constexpr int kMaxProcs = 16;
// Sizes the per-sender arrays in Shared. In privmsg both ends of a pair send, so main allows only
// half as many pairs: 10000 pairs use all 20000 slots.
constexpr int kMaxSenders = 20000;
constexpr size_t kReadSize = 65536;
// An unfinished line longer than this fails the client. The limit also keeps rbuf large enough,
// because the kept part is copied in front of the next read of up to kReadSize bytes.
constexpr size_t kMaxPartial = 4096;
constexpr int64_t kSecond = 1000000000;

// The monotonic clock is common to all processes of the machine, so a send time stamped by one
// worker can be subtracted in another, and t_go set by the parent means the same moment
// everywhere.
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

int64_t cpu_self_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// In a worker the exit closes its pipe ends, which the parent's wait_all notices as an early end
// and reports in turn.
[[noreturn]] void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "ircbench: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  exit(2);
}

// ---- options and scenarios ----

enum class Kind { Register, Fanout, Privmsg, Idle };

struct Scenario {
  // Has no default; main sets it in the branch for each scenario word before the entry is stored.
  Kind kind;
  int n = 0;       // register/idle: clients; fanout: members; privmsg: pairs
  int k = 0;       // fanout: senders
  double rate = 0; // aggregate lines per second, 0 = as fast as possible
  int idle = 0;    // privmsg: idle clients connected beside the pairs (mixed)
  char tag = 'a';  // keeps nick names apart between scenarios of one run
};

struct Options {
  const char *host = "127.0.0.1";
  int port = 6667;
  int procs = 1;
  pid_t server = 0;
  double duration = 5.0;     // seconds of sending in fanout and privmsg
  int window = 32;           // undelivered lines allowed per sender
  int inflight = 200;        // register: registrations in flight (all processes)
  int setup_inflight = 10;   // other scenarios' setup: registrations in flight
  double reg_timeout = 30;   // register: a client without 001 by then failed
  double retry_after = 10;   // setup: a client without 001 by then reconnects
  double settle = 2.0;       // idle: seconds before reading the RSS
  double setup_timeout = 90; // registration/join phase limit
  const char *label = "server";
  bool spin = false;         // message phases poll without sleeping
  bool tls = false;          // clients connect with TLS
  char tag = 'a';            // first scenario's nick tag
  std::vector<int> cpus;     // generator processes are pinned round-robin
};

Options Opt;

// ---- shared state between the parent and the workers ----

struct WorkerOut {
  // Each worker writes only its own WorkerOut and the parent reads it after F, so these fields
  // need no atomics. They start at zero because the mapping is zero-filled.
  Hist lat;          // delivery latency, ns
  Hist reg;          // connect to 001, ns
  uint64_t received;         // message lines received
  uint64_t received_window;  // ... of them arriving before the end of sending
  uint64_t sent;             // message lines sent
  uint64_t reg_ok, reg_fail, dropped, retries;
  int64_t first_start, last_ok;  // registration window (monotonic ns)
  // Both hold the start reading while a phase runs and are replaced by the difference at its end.
  // wall_ns stays 0 in register and idle runs, which keeps those workers out of the generator CPU
  // figure.
  int64_t cpu_ns, wall_ns;       // worker's own CPU over the measured phase
  char err[160];
  char tls[96];                  // protocol and cipher of the first TLS session
};

struct Shared {
  // Written by the parent before the second G and read by workers only after receiving it.
  int64_t t_go, t_end;
  // The one array that several processes update at once, hence the atomics. One fanout line adds a
  // receipt for each member that gets it, so pump() divides by the receivers per line.
  std::atomic<uint64_t> delivered[kMaxSenders];  // receipts per sender
  // Each slot is filled by the worker owning that sender before it sends S. The parent sends D
  // only after every S, so totals taken while draining are final.
  uint64_t sent[kMaxSenders];                    // final line count per sender
  WorkerOut w[kMaxProcs];
};

// ---- /proc readers ----

// CPU time of every thread of a process, in ns; -1 when unreadable. With
// wait: the time its threads spent ready but waiting for a core instead
// (other work on the server's core: on a shared machine, noise).
int64_t proc_cpu_ns(pid_t pid, int64_t *wait = nullptr) {
  if (pid <= 0) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR *d = opendir(path);
  if (!d) return -1;
  int64_t total = 0, waited = 0;
  bool any = false;
  while (dirent *e = readdir(d)) {
    // Skips the "." and ".." entries; the others are thread ids.
    if (e->d_name[0] == '.') continue;
    char p2[320];
    snprintf(p2, sizeof p2, "/proc/%d/task/%s/schedstat", static_cast<int>(pid), e->d_name);
    FILE *f = fopen(p2, "r");
    // A thread may end between the directory read and this open; it is left out and the rest still
    // count.
    if (!f) continue;
    long long run = 0, queued = 0;
    // The first two schedstat fields are the time spent running and the time spent runnable but
    // waiting, both in nanoseconds.
    int got = fscanf(f, "%lld %lld", &run, &queued);
    if (got >= 1) {
      total += run;
      any = true;
    }
    if (got == 2) waited += queued;
    fclose(f);
  }
  closedir(d);
  if (wait) *wait = any ? waited : -1;
  return any ? total : -1;
}

// Resident set size in kB; -1 when unreadable.
long proc_rss_kb(pid_t pid) {
  if (pid <= 0) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) {
      kb = strtol(line + 6, nullptr, 10);
      break;
    }
  fclose(f);
  return kb;
}

// ---- worker ----

enum State { kIdle, kConnecting, kRegistering, kJoining, kReady, kFailed, kClosed };

// One client connection. Its position in conns is its epoll identity, so the vector must not be
// reordered or have elements inserted or removed once connecting has begun.
struct Conn {
  int fd = -1;
  SSL *ssl = nullptr;     // -E: the connection's TLS session
  bool hs_done = false;   // TLS handshake complete
  bool rd_wants_out = false;  // SSL_read waits for the socket to take output
  bool wr_wants_in = false;   // SSL_write waits for input
  int id = 0;
  State state = kIdle;
  // True while EPOLLOUT is watched for this client's own output. send_text then only appends,
  // since an output event will flush the buffer in order.
  bool out_armed = false;
  // Equals the client id for senders, so it is unique across workers and indexes the shared arrays
  // directly.
  int sender = -1;        // sender slot, or -1
  int partner = -1;       // privmsg: the other end of the pair
  uint64_t seq = 0;       // lines sent
  uint64_t received = 0;  // message lines received
  // Lines this client should have received by the end, computed after all senders have published
  // their final counts.
  uint64_t expected = 0;  // drain target
  // Rate mode: the time at which this sender's next line is due.
  int64_t next_due = 0;
  int64_t t_start = 0;
  int retries = 0;
  std::string out;
  // Bytes at the front of out that are already written; goes back to 0 when out is cleared.
  size_t out_off = 0;
  std::string part;       // unfinished input line
  char nick[16] = {};
  char target[16] = {};
};

// The state and event loop of one generator process. It runs on a single thread, and run() ends
// the process instead of returning.
struct Worker {
  const Scenario &sc;
  Shared *sh;
  int me;
  int ctl_in, ctl_out;
  int ep = -1;
  WorkerOut &st;
  std::vector<Conn> conns;
  std::vector<int> senders;      // indexes into conns
  // Collects receipts during one loop turn so that a batch of messages costs one atomic add per
  // sender instead of one per line.
  std::vector<uint64_t> pend;    // receipts per sender not yet published
  // Sender slots with a nonzero pend entry, so publishing need not walk all kMaxSenders slots.
  std::vector<int> touched;
  size_t next_connect = 0;
  int inflight_cap = 1;
  // Clients started but neither ready nor failed. start_connect adds one; became_ready, fail and a
  // retry each take one off, and start_more relies on the balance.
  int inflight = 0;
  // Setup ends when this reaches the number of clients. A client that was ready and is dropped
  // later is not counted a second time.
  int settled = 0;               // clients ready or failed
  int64_t t_end = 0;
  bool sending = false;
  bool spinning = false;         // sending or draining: -S spins
  int64_t idle_ns = 0;           // spinning: time in polls that found nothing
  double interval_ns = 0;        // rate mode: per-sender line interval
  int receivers_per_line = 1;
  std::vector<char> rbuf;
  sockaddr_in addr{};
  SSL_CTX *tls_ctx = nullptr;

  Worker(const Scenario &s, Shared *shared, int idx, int in, int out)
      : sc(s), sh(shared), me(idx), ctl_in(in), ctl_out(out), st(shared->w[idx]) {}

  int total_clients() const {
    // Ids 0 to 2n-1 are the pairs and higher ids the silent clients: 100 pairs with 50 idle make
    // 250 clients, of which 200 to 249 never send a channel or private message.
    return sc.kind == Kind::Privmsg ? 2 * sc.n + sc.idle : sc.n;
  }

  void fail(Conn &c, const char *why) {
    // Makes a second failure of the same client harmless, so each one is counted once.
    if (c.state == kFailed || c.state == kClosed) return;
    bool before_ready = c.state != kReady;
    if (before_ready) {
      st.reg_fail++;
      // A client in kIdle was never added to inflight, so there is nothing to take off.
      if (c.state != kIdle) inflight--;
      settled++;
      c.state = kFailed;
    } else {
      st.dropped++;
      c.state = kClosed;
    }
    // Keeps only the worker's first error; later ones are often consequences of it.
    if (!st.err[0]) snprintf(st.err, sizeof st.err, "%s: %s", c.nick, why);
    if (c.fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      // Leaves c.fd at -1. Callers test that after any call that may fail the client, because its
      // socket and TLS session are gone by then.
      drop_socket(c, false);
    }
  }

  // Closes the connection's socket (abortive: nothing lingers in
  // TIME_WAIT) and frees its TLS session.
  void drop_socket(Conn &c, bool abortive) {
    if (c.ssl) {
      // Freeing without SSL_shutdown sends no close_notify; the server just sees the TCP
      // connection end.
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    c.hs_done = c.rd_wants_out = c.wr_wants_in = false;
    if (c.fd < 0) return;
    if (abortive) {
      linger lg{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(c.fd);
    c.fd = -1;
  }

  // Why an OpenSSL call on c returned r; clears the thread's error queue.
  std::string tls_error(Conn &c, int r, int e) {
    char buf[256];
    unsigned long code = ERR_get_error();
    if (code) {
      ERR_error_string_n(code, buf, sizeof buf);
    } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && r == 0)) {
      snprintf(buf, sizeof buf, "connection closed by server%s", c.hs_done ? "" : " during the TLS handshake");
    } else if (e == SSL_ERROR_SYSCALL) {
      snprintf(buf, sizeof buf, "%s", strerror(errno));
    } else {
      snprintf(buf, sizeof buf, "TLS error %d", e);
    }
    // SSL_get_error also looks at this queue, which all connections of the thread share. An entry
    // left behind could make a later call on another connection look failed.
    ERR_clear_error();
    return buf;
  }

  // Moves c's TLS handshake on; true once it is complete. Until then the
  // socket is watched for what OpenSSL waits for.
  bool handshake(Conn &c) {
    int r = SSL_connect(c.ssl);
    if (r == 1) {
      c.hs_done = true;
      if (!st.tls[0])
        snprintf(st.tls, sizeof st.tls, "%s/%s", SSL_get_version(c.ssl), SSL_get_cipher_name(c.ssl));
      return true;
    }
    int e = SSL_get_error(c.ssl, r);
    // Input is watched at all times, so waiting for it only means no longer watching for output,
    // which would otherwise wake the loop again and again.
    if (e == SSL_ERROR_WANT_READ) arm(c, false);
    else if (e == SSL_ERROR_WANT_WRITE) arm(c, true);
    else fail(c, tls_error(c, r, e).c_str());
    return false;
  }

  void arm(Conn &c, bool out) {
    // Avoids a system call when the watched events would not change.
    if (c.out_armed == out || c.fd < 0) return;
    c.out_armed = out;
    watch(c);
  }

  // Sets the socket's events: output is watched for pending output and
  // for a TLS read that waits to write.
  void watch(Conn &c) {
    if (c.fd < 0) return;
    epoll_event ev{};
    bool out = c.out_armed || c.rd_wants_out;
    ev.events = EPOLLIN | (out ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    // Stores the index in conns, the same value used when the socket was added; on_event maps it
    // back to the client.
    ev.data.u64 = static_cast<uint64_t>(&c - conns.data());
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void flush(Conn &c) {
    if (c.ssl) {
      tls_flush(c);
      return;
    }
    // Writes until everything is out or the socket is full. In the second case out_off keeps the
    // position and the next output event continues from there.
    while (c.out_off < c.out.size()) {
      ssize_t n = write(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(c, true);
        return;
      }
      fail(c, n < 0 ? strerror(errno) : "write returned 0");
      return;
    }
    c.out.clear();
    c.out_off = 0;
    arm(c, false);
  }

  // flush over TLS: the handshake first, then one SSL_write per turn of
  // pending output (a record per call, partial writes kept in c.out).
  void tls_flush(Conn &c) {
    // Text queued before the handshake is complete, such as NICK and USER, stays in c.out until a
    // later call gets past this point.
    if (!c.hs_done && !handshake(c)) return;
    c.wr_wants_in = false;
    while (c.out_off < c.out.size()) {
      size_t left = c.out.size() - c.out_off;
      // SSL_write takes an int length, so one call is capped at 2^30 bytes and the loop sends the
      // rest.
      int n = SSL_write(c.ssl, c.out.data() + c.out_off, static_cast<int>(left < (1u << 30) ? left : (1u << 30)));
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(c.ssl, n);
      if (e == SSL_ERROR_WANT_WRITE) {
        arm(c, true);
        return;
      }
      if (e == SSL_ERROR_WANT_READ) {
        // The write cannot go on until input arrives, so tls_readable repeats it. Watching for
        // output meanwhile would keep waking the loop for a socket that is already writable.
        c.wr_wants_in = true;
        arm(c, false);
        return;
      }
      fail(c, tls_error(c, n, e).c_str());
      return;
    }
    c.out.clear();
    c.out_off = 0;
    arm(c, false);
  }

  void send_text(Conn &c, const char *text, size_t len) {
    if (c.fd < 0) return;
    c.out.append(text, len);
    // With output armed, older text is still waiting, so the new text is only appended and goes
    // out behind it.
    if (!c.out_armed) flush(c);
  }

  void start_connect(Conn &c) {
    // Restarts with every retry, so the registration time covers the attempt that succeeded and
    // not the ones given up.
    c.t_start = now_ns();
    if (st.first_start == 0 || c.t_start < st.first_start) st.first_start = c.t_start;
    // Counted before anything can go wrong, because fail() takes one off for every client past
    // kIdle.
    inflight++;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // fail() leaves inflight alone for kIdle, so the state has to move on first to undo the
      // increment above.
      c.state = kConnecting;
      fail(c, strerror(errno));
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.fd = fd;
    c.state = kConnecting;
    if (tls_ctx) {
      c.ssl = SSL_new(tls_ctx);
      if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1) {
        fail(c, "SSL_new failed");
        return;
      }
      SSL_set_connect_state(c.ssl);
    }
    int r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    epoll_event ev{};
    ev.data.u64 = static_cast<uint64_t>(&c - conns.data());
    if (r == 0) {
      ev.events = EPOLLIN;
      // The socket must be in the epoll set before connected() runs, since a blocked write there
      // changes its events with EPOLL_CTL_MOD.
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      connected(c);
      return;
    }
    if (errno != EINPROGRESS) {
      fail(c, strerror(errno));
      return;
    }
    ev.events = EPOLLIN | EPOLLOUT;
    // Matches the EPOLLOUT registered here, which signals the end of the connect.
    c.out_armed = true;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  void connected(Conn &c) {
    c.state = kRegistering;
    char buf[96];
    int n = snprintf(buf, sizeof buf, "NICK %s\r\nUSER b 0 * :ircbench\r\n", c.nick);
    send_text(c, buf, static_cast<size_t>(n));
  }

  void became_ready(Conn &c) {
    c.state = kReady;
    inflight--;
    settled++;
  }

  void registered(Conn &c, int64_t now) {
    // Drops a 001 in any other state, so one connection cannot be counted as registered twice.
    if (c.state != kRegistering) return;
    st.reg_ok++;
    bench::hist_add(st.reg, static_cast<uint64_t>(now - c.t_start));
    if (now > st.last_ok) st.last_ok = now;
    if (sc.kind == Kind::Fanout) {
      // A fanout member is ready only when its own JOIN comes back. Until then it still occupies
      // an in-flight place, so joins are throttled together with registrations.
      c.state = kJoining;
      send_text(c, "JOIN #bench\r\n", 13);
      return;
    }
    became_ready(c);
  }

  // Message payload: "<sender> <seq> <send time ns> <padding>".
  void on_message(Conn &c, const char *p, const char *end, int64_t now) {
    uint64_t s = 0, ts = 0;
    while (p < end && *p >= '0' && *p <= '9') s = s * 10 + static_cast<uint64_t>(*p++ - '0');
    if (p < end && *p == ' ') p++;
    while (p < end && *p >= '0' && *p <= '9') p++;  // sequence number
    if (p < end && *p == ' ') p++;
    while (p < end && *p >= '0' && *p <= '9') ts = ts * 10 + static_cast<uint64_t>(*p++ - '0');
    // Keeps a foreign or damaged number from indexing past pend and the shared arrays.
    if (s >= kMaxSenders) return;
    c.received++;
    st.received++;
    // t_end is 0 until the sending phase, so nothing received earlier counts towards the window.
    if (now <= t_end) st.received_window++;
    if (ts > 0 && now >= static_cast<int64_t>(ts))
      bench::hist_add(st.lat, static_cast<uint64_t>(now - static_cast<int64_t>(ts)));
    // Only the first receipt of a turn records the slot, so touched holds each sender once.
    if (pend[s]++ == 0) touched.push_back(static_cast<int>(s));
  }

  // First space at or after p, or end.
  static const char *to_space(const char *p, const char *end) {
    const char *sp = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
    return sp ? sp : end;
  }

  // Handles one line without its line ending: an optional prefix, then the command. It may fail
  // the client, so the caller must check c.fd before going on.
  void on_line(Conn &c, char *line, size_t len, int64_t now) {
    const char *p = line, *end = line + len;
    const char *pfx = nullptr;
    size_t pfx_len = 0;
    if (p < end && *p == ':') {
      pfx = ++p;
      p = to_space(p, end);
      pfx_len = static_cast<size_t>(p - pfx);
      while (p < end && *p == ' ') p++;
    }
    const char *cmd = p;
    while (p < end && *p != ' ') p++;
    size_t cmd_len = static_cast<size_t>(p - cmd);
    while (p < end && *p == ' ') p++;
    if (cmd_len == 7 && memcmp(cmd, "PRIVMSG", 7) == 0) {
      p = to_space(p, end);  // target
      while (p < end && *p == ' ') p++;
      if (p < end && *p == ':') p++;
      on_message(c, p, end, now);
      return;
    }
    if (cmd_len == 4 && memcmp(cmd, "PING", 4) == 0) {
      std::string pong = "PONG ";
      // Returns the server's parameters unchanged, including a leading colon, so the token
      // matches.
      pong.append(p, end);
      pong += "\r\n";
      send_text(c, pong.data(), pong.size());
      return;
    }
    if (cmd_len == 3 && cmd[0] >= '0' && cmd[0] <= '9') {
      int num = (cmd[0] - '0') * 100 + (cmd[1] - '0') * 10 + (cmd[2] - '0');
      if (num == 1) {
        registered(c, now);
      } else if (num >= 400 && c.state == kRegistering &&
                 (num == 431 || num == 432 || num == 433 || num == 436 || num == 437 ||
                  num == 461 || num == 462 || num == 463 || num == 464 || num == 465)) {
        // Only the listed numerics end a registration. Others from 400 up, such as 422 for a
        // missing message of the day, are normal during login and are ignored.
        std::string why(cmd, end);
        fail(c, why.c_str());
      } else if (num >= 400 && c.state == kJoining &&
                 (num == 403 || num == 405 || num == 471 || num == 473 || num == 474 ||
                  num == 475 || num == 477 || num == 479)) {
        std::string why(cmd, end);
        fail(c, why.c_str());
      }
      return;
    }
    if (cmd_len == 4 && memcmp(cmd, "JOIN", 4) == 0 && c.state == kJoining && pfx) {
      size_t nl = strlen(c.nick);
      // Other members' JOINs arrive here too. The nick must be followed by the end of the prefix,
      // '!' or '@', so client fa1 does not take the JOIN of fa12 for its own.
      if (pfx_len >= nl && strncasecmp(pfx, c.nick, nl) == 0 &&
          (pfx_len == nl || pfx[nl] == '!' || pfx[nl] == '@'))
        became_ready(c);
      return;
    }
    if (cmd_len == 5 && memcmp(cmd, "ERROR", 5) == 0) {
      std::string why(cmd, end);
      fail(c, why.c_str());
    }
  }

  void on_readable(Conn &c, int64_t now) {
    if (c.ssl) {
      tls_readable(c, now);
      return;
    }
    char *buf = rbuf.data();
    size_t have = c.part.size();
    // Puts the unfinished line in front of the new bytes, so take_input sees one continuous piece.
    if (have) memcpy(buf, c.part.data(), have);
    // One read per event is enough: epoll is level-triggered here, so remaining input brings
    // another event.
    ssize_t n = read(c.fd, buf + have, kReadSize);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      fail(c, strerror(errno));
      return;
    }
    if (n == 0) {
      fail(c, "connection closed by server");
      return;
    }
    take_input(c, have + static_cast<size_t>(n), now);
  }

  // Input over TLS: the handshake until it is done (then the lines queued
  // meanwhile go out), then records until OpenSSL has nothing buffered.
  // OpenSSL may hold decrypted bytes the socket no longer signals, so the
  // loop goes on while SSL_pending is not empty; what is still in the socket
  // brings another event.
  void tls_readable(Conn &c, int64_t now) {
    if (!c.hs_done) {
      if (!handshake(c)) return;
      // Sends the NICK and USER that were queued while the handshake was still running.
      tls_flush(c);
      if (c.fd < 0) return;
    }
    if (c.wr_wants_in) {
      tls_flush(c);
      if (c.fd < 0) return;
    }
    if (c.rd_wants_out) {
      // Cleared before trying again; SSL_read sets it once more if it still needs to write.
      c.rd_wants_out = false;
      watch(c);
    }
    for (;;) {
      char *buf = rbuf.data();
      size_t have = c.part.size();
      if (have) memcpy(buf, c.part.data(), have);
      size_t got = 0;
      std::string closed;
      while (got < kReadSize) {
        int n = SSL_read(c.ssl, buf + have + got, static_cast<int>(kReadSize - got));
        if (n > 0) {
          got += static_cast<size_t>(n);
          continue;
        }
        int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_WANT_WRITE) {
          c.rd_wants_out = true;
          watch(c);
          break;
        }
        // The reason is kept until the lines decoded so far are handled, so an ERROR line sent
        // just before the close is seen first and becomes the recorded error.
        closed = tls_error(c, n, e);
        break;
      }
      if (got) {
        take_input(c, have + got, now);
        // A line may have failed the client and freed c.ssl, which must not be touched after that.
        if (c.fd < 0) return;
      }
      if (!closed.empty()) {
        fail(c, closed.c_str());
        return;
      }
      if (got < kReadSize || SSL_pending(c.ssl) == 0) return;
    }
  }

  // Splits the input in rbuf (the partial line kept from before and what
  // was just read, total bytes) into lines and keeps the unfinished rest.
  void take_input(Conn &c, size_t total, int64_t now) {
    char *buf = rbuf.data();
    size_t have = c.part.size();
    size_t start = 0;
    // The search starts behind the kept part, which is known to hold no newline; start stays at 0
    // so that the first line includes it.
    for (size_t i = have; i < total;) {
      const char *nl = static_cast<const char *>(memchr(buf + i, '\n', total - i));
      if (!nl) break;
      size_t e = static_cast<size_t>(nl - buf);
      i = e + 1;
      // Drops the CR of a CRLF ending; a bare LF is accepted as well.
      if (e > start && buf[e - 1] == '\r') e--;
      on_line(c, buf + start, e - start, now);
      if (c.fd < 0) return;
      start = i;
    }
    if (start < total) {
      if (total - start > kMaxPartial) {
        fail(c, "line too long");
        return;
      }
      c.part.assign(buf + start, total - start);
    } else {
      c.part.clear();
    }
  }

  void on_event(uint64_t idx, uint32_t events, int64_t now) {
    Conn &c = conns[idx];
    // The client may have been closed by an earlier event of the same batch. New sockets are
    // opened only between turns, so an event never refers to an older socket of the same client.
    if (c.fd < 0) return;
    if (c.state == kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      // A nonblocking connect reports its result here; 0 means it succeeded.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        fail(c, strerror(err));
        return;
      }
      if (!(events & (EPOLLOUT | EPOLLIN))) {
        fail(c, "connect failed");
        return;
      }
      c.out_armed = true;  // registered with EPOLLOUT
      // As out_armed is set, this only queues NICK and USER. They are written by the flush at the
      // end of this method or at the next output event.
      connected(c);
      if (c.fd < 0) return;
      if (c.out.empty()) arm(c, false);
      if (!(events & EPOLLIN)) return;
    }
    if (events & EPOLLIN) on_readable(c, now);
    else if (events & (EPOLLERR | EPOLLHUP)) fail(c, "connection error");
    // A TLS read that was waiting to write can go on now that the socket takes output.
    if (c.fd >= 0 && (events & EPOLLOUT) && c.rd_wants_out) on_readable(c, now);
    // Tests out_armed again because reading may already have flushed the buffer and turned it off.
    if (c.fd >= 0 && (events & EPOLLOUT) && c.out_armed) flush(c);
  }

  void publish_receipts() {
    for (int s : touched) {
      // Relaxed order is enough: senders use the count only for pacing and read no other data
      // through it.
      sh->delivered[s].fetch_add(pend[static_cast<size_t>(s)], std::memory_order_relaxed);
      pend[static_cast<size_t>(s)] = 0;
    }
    touched.clear();
  }

  // Decimal digits of v at p; returns the end.
  static char *put_uint(char *p, uint64_t v) {
    // The largest 64-bit value has 20 digits. The digits are built from the end backwards, and the
    // loop runs at least once, so 0 gives "0".
    char tmp[24];
    char *t = tmp + sizeof tmp;
    do {
      *--t = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    size_t n = static_cast<size_t>(tmp + sizeof tmp - t);
    memcpy(p, t, n);
    return p + n;
  }

  void send_line(Conn &c, int64_t now) {
    static const char kTail[] = " the quick brown fox jumps over the lazy dog\r\n";
    // The longest line needs 133 bytes: 8 for the command, 15 for the target, 46 for the tail,
    // three numbers of up to 20 digits and 4 separators.
    char buf[160];
    char *p = buf;
    memcpy(p, "PRIVMSG ", 8);
    p += 8;
    size_t tl = strlen(c.target);
    memcpy(p, c.target, tl);
    p += tl;
    *p++ = ' ';
    *p++ = ':';
    p = put_uint(p, static_cast<uint64_t>(c.sender));
    *p++ = ' ';
    p = put_uint(p, c.seq);
    *p++ = ' ';
    // All lines queued in one pump() call carry the same time, so the measured latency includes
    // the wait in this process's own output buffer.
    p = put_uint(p, static_cast<uint64_t>(now));
    memcpy(p, kTail, sizeof kTail - 1);
    p += sizeof kTail - 1;
    // Only queues the line; pump() flushes once after all lines of a sender, so that they can
    // share a write.
    c.out.append(buf, static_cast<size_t>(p - buf));
    c.seq++;
  }

  // Queue whatever each sender may send now; returns the time of the next
  // scheduled line in rate mode (0 when nothing is scheduled).
  int64_t pump(int64_t now, bool *blocked) {
    int64_t next = 0;
    *blocked = false;
    if (!sending) return 0;
    // Runs once when time is up: publishes the final counts, turns the start readings into
    // durations and reports S. The counts must be in the mapping before that byte goes out.
    if (now >= t_end) {
      sending = false;
      for (int i : senders) sh->sent[conns[static_cast<size_t>(i)].sender] = conns[static_cast<size_t>(i)].seq;
      for (int i : senders) st.sent += conns[static_cast<size_t>(i)].seq;
      // Time spent in spinning polls that found nothing is taken off, so the figure shows the work
      // done and not the spinning.
      st.cpu_ns = cpu_self_ns() - st.cpu_ns - idle_ns;
      st.wall_ns = now - st.wall_ns;
      char b = 'S';
      if (write(ctl_out, &b, 1) != 1) die("worker %d: control pipe", me);
      return 0;
    }
    uint64_t rpl = static_cast<uint64_t>(receivers_per_line);
    uint64_t window = static_cast<uint64_t>(Opt.window);
    for (int i : senders) {
      Conn &c = conns[static_cast<size_t>(i)];
      if (c.state != kReady || c.fd < 0) continue;
      // Whole lines delivered, rounded down: with 99 receivers per line, 250 receipts make 2
      // lines.
      uint64_t done = sh->delivered[c.sender].load(std::memory_order_relaxed) / rpl;
      bool queued = false;
      if (sc.rate <= 0) {
        // With a window of 32, 40 lines sent and 10 delivered, 30 are outstanding and two more may
        // go.
        while (c.seq - done < window) {
          send_line(c, now);
          queued = true;
        }
        // Receipts counted by other workers do not wake this one's epoll, so the caller is told to
        // look again soon.
        if (!queued) *blocked = true;
      } else {
        // A generous cap keeps a stalled server from growing our buffers.
        while (c.next_due <= now && c.seq - done < window * 64) {
          send_line(c, now);
          // Advances from the due time and not from now, so a late sender catches up and the
          // average rate holds.
          c.next_due += static_cast<int64_t>(interval_ns);
          queued = true;
        }
        if (c.next_due <= now) *blocked = true;
        if (next == 0 || c.next_due < next) next = c.next_due;
      }
      if (queued && !c.out_armed) flush(c);
    }
    return next;
  }

  bool read_ctl(char *cmd) {
    ssize_t n = read(ctl_in, cmd, 1);
    if (n == 1) return true;
    // End of file on the control pipe means the parent is gone; exiting keeps workers from running
    // on alone.
    if (n == 0) exit(3);  // parent went away
    return false;
  }

  // One turn of the event loop, waiting at most timeout_ns.
  // Returns a control byte from the parent, or 0.
  char turn(int64_t timeout_ns) {
    epoll_event evs[512];
    // Spinning: never sleep, so the server's writes never have to wake us
    // (a wake-up across cores is work the server pays for on loopback
    // only, and it grows with the number of generator processes).
    bool spin = Opt.spin && spinning;
    timespec ts{timeout_ns / kSecond, timeout_ns % kSecond};
    if (spin) ts = timespec{0, 0};
    int64_t t0 = spin ? now_ns() : 0;
    // Takes a nanosecond timeout, which the 100 microsecond waits of a blocked sender need;
    // epoll_wait counts in milliseconds.
    int n = epoll_pwait2(ep, evs, 512, &ts, nullptr);
    if (spin && n == 0) {
      idle_ns += now_ns() - t0;
      return 0;
    }
    if (n < 0) {
      if (errno == EINTR) return 0;
      die("epoll_pwait2: %s", strerror(errno));
    }
    // One reading serves the whole batch, so all lines handled in this turn share a receive time.
    int64_t now = now_ns();
    char cmd = 0;
    for (int i = 0; i < n; i++) {
      // Marks the control pipe; clients use their index in conns, which cannot reach this value.
      if (evs[i].data.u64 == UINT64_MAX) {
        if (!read_ctl(&cmd)) cmd = 0;
        continue;
      }
      on_event(evs[i].data.u64, evs[i].events, now);
    }
    publish_receipts();
    return cmd;
  }

  void start_more() {
    // Starts clients in order while there is room. Retries do not pass through here: check_stuck
    // restarts them itself.
    while (inflight < inflight_cap && next_connect < conns.size()) {
      Conn &c = conns[next_connect++];
      start_connect(c);
    }
  }

  // Clients still not ready after their time limit: in the register
  // scenario they have failed; in a setup phase they start over (a listen
  // queue that overflowed can leave a connection that never completes).
  void check_stuck(int64_t now) {
    int64_t limit = static_cast<int64_t>((sc.kind == Kind::Register ? Opt.reg_timeout : Opt.retry_after) * kSecond);
    for (Conn &c : conns) {
      if (c.state != kConnecting && c.state != kRegistering && c.state != kJoining) continue;
      // Measured from the connect, so in fanout the time until the JOIN comes back counts too.
      if (now - c.t_start < limit) continue;
      if (sc.kind == Kind::Register || c.retries >= 5) {
        fail(c, "no 001 in time");
        continue;
      }
      c.retries++;
      st.retries++;
      // This client was counted at its 001 and will be counted again when the new connection gets
      // one.
      if (c.state == kJoining) st.reg_ok--;
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      drop_socket(c, true);
      c.out.clear();
      c.out_off = 0;
      c.part.clear();
      c.out_armed = false;
      // start_connect adds the client again, so the total stays as it was.
      inflight--;
      start_connect(c);
    }
  }

  char wait_cmd() {
    for (;;) {
      // Goes on handling socket events while waiting, so PINGs are answered and idle clients are
      // not timed out by the server.
      char cmd = turn(100 * 1000000LL);
      if (cmd) return cmd;
    }
  }

  void run() {
    // Makes a write to a closed connection return an error, which fails that one client, instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (!Opt.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(Opt.cpus[static_cast<size_t>(me) % Opt.cpus.size()], &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    // Room for the longest kept part plus a full read behind it, so neither read path has to check
    // for overflow.
    rbuf.resize(kReadSize + kMaxPartial + 16);
    pend.assign(kMaxSenders, 0);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Opt.port));
    // Accepts a numeric IPv4 address only; host names are not resolved.
    if (inet_pton(AF_INET, Opt.host, &addr.sin_addr) != 1) die("bad host %s", Opt.host);
    if (Opt.tls) {
      tls_ctx = SSL_CTX_new(TLS_client_method());
      if (!tls_ctx) die("worker %d: SSL_CTX_new failed", me);
      SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_NONE, nullptr);
      // c.out may move between a write that must be retried and its retry.
      SSL_CTX_set_mode(tls_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_CTX_set_session_cache_mode(tls_ctx, SSL_SESS_CACHE_OFF);
    }
    ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event cev{};
    cev.events = EPOLLIN;
    cev.data.u64 = UINT64_MAX;
    epoll_ctl(ep, EPOLL_CTL_ADD, ctl_in, &cev);

    int total = total_clients();
    char kc = sc.kind == Kind::Register ? 'r'
              : sc.kind == Kind::Fanout ? 'f'
              : sc.kind == Kind::Privmsg ? 'p' : 'i';
    // Deals ids out in turn: with 3 workers and 10 clients, worker 1 gets 1, 4 and 7. With two or
    // more workers the ends of a pair always sit in different processes.
    for (int id = me; id < total; id += Opt.procs) {
      Conn c;
      c.id = id;
      snprintf(c.nick, sizeof c.nick, "%c%c%d", kc, sc.tag, id);
      conns.push_back(std::move(c));
    }
    for (size_t i = 0; i < conns.size(); i++) {
      Conn &c = conns[i];
      if (sc.kind == Kind::Fanout && c.id < sc.k) {
        c.sender = c.id;
        snprintf(c.target, sizeof c.target, "#bench");
        senders.push_back(static_cast<int>(i));
      } else if (sc.kind == Kind::Privmsg && c.id < 2 * sc.n) {
        c.sender = c.id;
        // Flipping the lowest bit pairs 0 with 1, 6 with 7 and so on, and gives the same pair from
        // both sides.
        c.partner = c.id ^ 1;
        snprintf(c.target, sizeof c.target, "%c%c%d", kc, sc.tag, c.partner);
        senders.push_back(static_cast<int>(i));
      }
    }
    // A channel line goes to every member except its sender.
    receivers_per_line = sc.kind == Kind::Fanout ? sc.n - 1 : 1;
    if (receivers_per_line < 1) receivers_per_line = 1;
    int cap = sc.kind == Kind::Register ? Opt.inflight : Opt.setup_inflight;
    // Splits the limit with the remainder going to the first workers: 10 over 3 workers gives 4, 3
    // and 3. Each gets at least 1, so with more workers than the limit the total is higher than
    // asked.
    int share = cap / Opt.procs + (me < cap % Opt.procs ? 1 : 0);
    inflight_cap = share < 1 ? 1 : share;

    // Phase 1: connect and register (and join) every client.
    if (wait_cmd() != 'G') die("worker %d: expected go", me);
    st.cpu_ns = cpu_self_ns();
    int64_t setup_deadline = now_ns() + static_cast<int64_t>(Opt.setup_timeout * kSecond);
    int64_t last_check = now_ns();
    while (settled < static_cast<int>(conns.size())) {
      start_more();
      int64_t now = now_ns();
      if (now - last_check > 100 * 1000000LL) {
        check_stuck(now);
        last_check = now;
      }
      if (now > setup_deadline) {
        int by_state[7] = {};
        for (Conn &c : conns) by_state[c.state]++;
        fprintf(stderr, "ircbench: worker %d: setup timed out: %d not started, %d connecting, "
                "%d registering, %d joining, %d ready, %d failed\n", me, by_state[kIdle],
                by_state[kConnecting], by_state[kRegistering], by_state[kJoining], by_state[kReady],
                by_state[kFailed]);
        int shown = 0;
        for (Conn &c : conns)
          if (c.state != kReady && c.state != kFailed && c.fd >= 0 && shown++ < 3) {
            char peek[256];
            // Shows whether input lies unread in the socket, without consuming it.
            ssize_t pk = recv(c.fd, peek, sizeof peek - 1, MSG_PEEK | MSG_DONTWAIT);
            tcp_info ti{};
            socklen_t tl = sizeof ti;
            getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &ti, &tl);
            fprintf(stderr, "  %s fd %d state %d out %zu/%zu armed %d part %zu peek %zd tcp %d unacked %u\n",
                    c.nick, c.fd, c.state, c.out_off, c.out.size(), c.out_armed, c.part.size(), pk,
                    ti.tcpi_state, ti.tcpi_unacked);
          }
        for (Conn &c : conns)
          if (c.state != kReady && c.state != kFailed) {
            if (c.state == kIdle) {
              // fail() takes one off inflight for a client past kIdle, so one that was never
              // started is counted in first.
              inflight++;
              c.state = kConnecting;
            }
            fail(c, "timed out before ready");
          }
        break;
      }
      // A short wait, so that the deadline and the stuck check are looked at even when no events
      // arrive.
      turn(10 * 1000000LL);
    }
    st.cpu_ns = cpu_self_ns() - st.cpu_ns;
    char b = 'R';
    // Sent even when some clients failed; the parent learns that from the counters.
    if (write(ctl_out, &b, 1) != 1) die("worker %d: control pipe", me);

    // Phase 2: wait for the parent; fanout and privmsg then send.
    char cmd = wait_cmd();
    if (cmd == 'G') {
      int64_t t_go = sh->t_go;
      t_end = sh->t_end;
      int nsend = sc.kind == Kind::Fanout ? sc.k : 2 * sc.n;
      // Each sender carries an equal share of the total rate: 10 senders at 1000 lines/s send one
      // line every 10 ms each.
      if (sc.rate > 0) interval_ns = static_cast<double>(kSecond) * nsend / sc.rate;
      for (int i : senders) {
        Conn &c = conns[static_cast<size_t>(i)];
        // Spreads the first lines out so that senders do not all fire together: at 1000 lines/s
        // sender 3 starts 3 ms after t_go. In max mode the value is not used.
        c.next_due = t_go + static_cast<int64_t>(static_cast<double>(kSecond) * c.sender / (sc.rate > 0 ? sc.rate : 1));
      }
      while (now_ns() < t_go) turn(t_go - now_ns());
      sending = true;
      spinning = true;
      idle_ns = 0;
      st.cpu_ns = cpu_self_ns();
      st.wall_ns = now_ns();
      for (;;) {
        bool blocked = false;
        int64_t now = now_ns();
        int64_t next = pump(now, &blocked);
        if (!sending) break;
        int64_t wait = 100 * 1000000LL;
        // Receipts from other workers bring no event here, so a blocked sender looks at the
        // counters again after at most 100 microseconds.
        if (blocked) wait = 100 * 1000;
        if (next) wait = next - now < wait ? next - now : wait;
        if (t_end - now < wait) wait = t_end - now;
        if (wait < 0) wait = 0;
        char c2 = turn(wait);
        if (c2) die("worker %d: unexpected command %c while sending", me, c2);
      }
      cmd = wait_cmd();
      if (cmd != 'D') die("worker %d: expected drain", me);
      std::atomic_thread_fence(std::memory_order_acquire);
      uint64_t all = 0;
      int nsl = sc.kind == Kind::Fanout ? sc.k : 2 * sc.n;
      for (int s = 0; s < nsl; s++) all += sh->sent[s];
      for (Conn &c : conns) {
        // A member expects everyone's lines but its own: if two senders sent 100 and 50, the first
        // expects 50, the second 100 and a silent member 150.
        if (sc.kind == Kind::Fanout) c.expected = all - (c.sender >= 0 ? sh->sent[c.sender] : 0);
        else c.expected = c.partner >= 0 ? sh->sent[c.partner] : 0;
      }
      // Draining ends when every ready client has its lines, after 3 seconds without a new one, or
      // after 15 seconds in all. Lines still missing show up as lost in the parent's sums.
      int64_t hard = now_ns() + 15 * kSecond;
      int64_t last_progress = now_ns();
      uint64_t last_rx = st.received;
      for (;;) {
        bool done = true;
        for (Conn &c : conns)
          if (c.state == kReady && c.received < c.expected) {
            done = false;
            break;
          }
        int64_t now = now_ns();
        if (done || now > hard) break;
        if (st.received != last_rx) {
          last_rx = st.received;
          last_progress = now;
        } else if (now - last_progress > 3 * kSecond) {
          break;
        }
        turn(20 * 1000000LL);
      }
    } else if (cmd != 'D') {
      die("worker %d: unexpected command %c", me, cmd);
    }
    // Abortive close: nothing lingers in TIME_WAIT between scenarios.
    for (Conn &c : conns) drop_socket(c, true);
    if (tls_ctx) SSL_CTX_free(tls_ctx);
    std::atomic_thread_fence(std::memory_order_release);
    b = 'F';
    // After this byte the parent reads the worker's figures, so nothing in the mapping may change
    // any more.
    if (write(ctl_out, &b, 1) != 1) die("worker %d: control pipe", me);
    exit(0);
  }
};

// ---- parent ----

struct Child {
  pid_t pid;
  int to, from;
};

void send_all(std::vector<Child> &kids, char cmd) {
  for (Child &k : kids)
    if (write(k.to, &cmd, 1) != 1) die("control pipe to worker: %s", strerror(errno));
}

// Wait until every worker has sent `want`; false on timeout.
bool wait_all(std::vector<Child> &kids, char want, double timeout_s) {
  int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * kSecond);
  std::vector<bool> got(kids.size(), false);
  size_t left = kids.size();
  while (left) {
    // Rebuilt each round from the workers that have not answered, so a worker's next byte is not
    // read too early.
    std::vector<pollfd> pf;
    std::vector<size_t> which;
    for (size_t i = 0; i < kids.size(); i++)
      if (!got[i]) {
        pf.push_back({kids[i].from, POLLIN, 0});
        which.push_back(i);
      }
    int64_t ms = (deadline - now_ns()) / 1000000;
    if (ms <= 0) return false;
    int n = poll(pf.data(), pf.size(), static_cast<int>(ms));
    if (n < 0 && errno != EINTR) die("poll: %s", strerror(errno));
    for (size_t j = 0; j < pf.size(); j++) {
      // After an interrupted poll revents is still 0, so nothing is read and the loop polls again.
      if (!(pf[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char c = 0;
      ssize_t r = read(pf[j].fd, &c, 1);
      // End of file here means the worker exited before reaching this step.
      if (r != 1) die("worker %zu ended early (waiting for %c)", which[j], want);
      if (c != want) die("worker %zu sent %c, expected %c", which[j], c, want);
      got[which[j]] = true;
      left--;
    }
  }
  return true;
}

void sleep_until(int64_t t) {
  // nanosleep may return early on a signal, so the remaining time is worked out anew until it is
  // used up.
  for (;;) {
    int64_t d = t - now_ns();
    if (d <= 0) return;
    timespec ts{d / kSecond, d % kSecond};
    nanosleep(&ts, nullptr);
  }
}

const char *rate_text(double r, char *buf, size_t n) {
  if (r <= 0) snprintf(buf, n, "max");
  else snprintf(buf, n, "%g", r);
  return buf;
}

void print_num(std::string &out, const char *key, double v, int prec) {
  char b[96];
  // Negative values stand for readings that could not be taken, for example without -s, and print
  // as NA.
  if (v < 0) snprintf(b, sizeof b, " %s=NA", key);
  else snprintf(b, sizeof b, " %s=%.*f", key, prec, v);
  out += b;
}

void run_scenario(const Scenario &sc) {
  // Must be mapped before the forks so that all workers share the same pages; a new mapping per
  // scenario starts every counter at zero.
  void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) die("mmap: %s", strerror(errno));
  Shared *sh = static_cast<Shared *>(mem);  // zero-filled

  std::vector<Child> kids;
  for (int i = 0; i < Opt.procs; i++) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) < 0 || pipe2(up, O_CLOEXEC) < 0) die("pipe: %s", strerror(errno));
    pid_t pid = fork();
    if (pid < 0) die("fork: %s", strerror(errno));
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      for (Child &k : kids) {
        // Ends inherited from workers forked earlier. A copy kept here would hold their control
        // pipe open, and they would not see end of file when the parent goes away.
        close(k.to);
        close(k.from);
      }
      Worker w(sc, sh, i, down[0], up[1]);
      w.run();
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    kids.push_back({pid, down[1], up[0]});
  }

  pid_t srv = Opt.server;
  long rss0 = proc_rss_kb(srv);
  int64_t cpu0 = proc_cpu_ns(srv);
  int64_t t0 = now_ns();
  send_all(kids, 'G');
  // The extra 30 seconds let workers reach their own setup deadline first, print their diagnostics
  // and still report R.
  if (!wait_all(kids, 'R', Opt.setup_timeout + 30)) die("workers did not finish registering");
  int64_t t1 = now_ns();
  int64_t cpu1 = proc_cpu_ns(srv);
  long rss1 = -1;
  int64_t cpu_a = -1, cpu_b = -1, wait_a = -1, wait_b = -1;
  double send_s = 0;
  if (sc.kind == Kind::Idle) {
    sleep_until(now_ns() + static_cast<int64_t>(Opt.settle * kSecond));
    rss1 = proc_rss_kb(srv);
    send_all(kids, 'D');
  } else if (sc.kind == Kind::Register) {
    send_all(kids, 'D');
  } else {
    // Starting 200 ms ahead gives every worker time to read the command and begin at the same
    // moment.
    sh->t_go = now_ns() + 200 * 1000000LL;
    sh->t_end = sh->t_go + static_cast<int64_t>(Opt.duration * kSecond);
    std::atomic_thread_fence(std::memory_order_release);
    send_all(kids, 'G');
    // The server's CPU is read at the start and end of sending, so setup and draining stay out of
    // the per-delivery figures.
    sleep_until(sh->t_go);
    cpu_a = proc_cpu_ns(srv, &wait_a);
    sleep_until(sh->t_end);
    cpu_b = proc_cpu_ns(srv, &wait_b);
    send_s = static_cast<double>(sh->t_end - sh->t_go) / kSecond;
    if (!wait_all(kids, 'S', 30)) die("workers did not stop sending");
    send_all(kids, 'D');
  }
  if (!wait_all(kids, 'F', 60)) die("workers did not finish");
  for (Child &k : kids) {
    int status = 0;
    waitpid(k.pid, &status, 0);
    close(k.to);
    close(k.from);
  }

  // Merge the workers' figures.
  WorkerOut tot{};
  double gen_cpu_max = 0;
  for (int i = 0; i < Opt.procs; i++) {
    const WorkerOut &w = sh->w[i];
    bench::hist_merge(tot.lat, w.lat);
    bench::hist_merge(tot.reg, w.reg);
    tot.received += w.received;
    tot.received_window += w.received_window;
    tot.sent += w.sent;
    tot.reg_ok += w.reg_ok;
    tot.reg_fail += w.reg_fail;
    tot.dropped += w.dropped;
    tot.retries += w.retries;
    // 0 means the worker started no client and must not win the minimum.
    if (w.first_start && (tot.first_start == 0 || w.first_start < tot.first_start)) tot.first_start = w.first_start;
    if (w.last_ok > tot.last_ok) tot.last_ok = w.last_ok;
    if (!tot.err[0] && w.err[0]) memcpy(tot.err, w.err, sizeof tot.err);
    if (!tot.tls[0] && w.tls[0]) memcpy(tot.tls, w.tls, sizeof tot.tls);
    if (w.wall_ns > 0) {
      double busy = 100.0 * static_cast<double>(w.cpu_ns) / static_cast<double>(w.wall_ns);
      // Keeps the busiest worker, not the average: a single saturated generator can already limit
      // the result. 4 s of CPU in a 5 s phase is 80%.
      if (busy > gen_cpu_max) gen_cpu_max = busy;
    }
  }

  char rb[32];
  std::string line = "RESULT server=";
  line += Opt.label;
  char head[160], params[64];
  const char *kname = sc.kind == Kind::Register ? "register"
                      : sc.kind == Kind::Fanout ? "fanout"
                      : sc.kind == Kind::Privmsg ? (sc.idle ? "mixed" : "privmsg") : "idle";
  if (sc.kind == Kind::Fanout)
    snprintf(params, sizeof params, "%d/%d/%s", sc.n, sc.k, rate_text(sc.rate, rb, sizeof rb));
  else if (sc.kind == Kind::Privmsg && sc.idle)
    snprintf(params, sizeof params, "%d/%s/%d", sc.n, rate_text(sc.rate, rb, sizeof rb), sc.idle);
  else if (sc.kind == Kind::Privmsg)
    snprintf(params, sizeof params, "%d/%s", sc.n, rate_text(sc.rate, rb, sizeof rb));
  else if (sc.kind == Kind::Register)
    snprintf(params, sizeof params, "%d/%d", sc.n, Opt.inflight);
  else
    snprintf(params, sizeof params, "%d", sc.n);
  snprintf(head, sizeof head, " scenario=%s params=%s", kname, params);
  line += head;
  snprintf(head, sizeof head, " procs=%d spin=%d tls=%d", Opt.procs, Opt.spin ? 1 : 0, Opt.tls ? 1 : 0);
  line += head;
  if (tot.tls[0]) {
    line += " tls_session=";
    line += tot.tls;
  }
  print_num(line, "setup_s", static_cast<double>(t1 - t0) / kSecond, 2);

  // From the first connect to the last 001 over all workers, so it leaves out the fanout joins and
  // process start that setup_s includes.
  double reg_s = tot.last_ok > tot.first_start ? static_cast<double>(tot.last_ok - tot.first_start) / kSecond : 0;
  double srv_reg_cpu = (cpu0 >= 0 && cpu1 >= 0 && tot.reg_ok) ? static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(tot.reg_ok) : -1;
  std::string human;
  char hb[512];
  if (sc.kind == Kind::Register || sc.kind == Kind::Idle) {
    print_num(line, "ok", static_cast<double>(tot.reg_ok), 0);
    print_num(line, "failed", static_cast<double>(tot.reg_fail + tot.dropped), 0);
    print_num(line, "retries", static_cast<double>(tot.retries), 0);
    print_num(line, "regs_per_s", reg_s > 0 ? static_cast<double>(tot.reg_ok) / reg_s : 0, 0);
    print_num(line, "t001_p50_us", static_cast<double>(bench::hist_quantile(tot.reg, 0.50)) / 1000.0, 0);
    print_num(line, "t001_p99_us", static_cast<double>(bench::hist_quantile(tot.reg, 0.99)) / 1000.0, 0);
    print_num(line, "srv_cpu_us_per_reg", srv_reg_cpu, 1);
    if (sc.kind == Kind::Idle) {
      // Growth of the resident size shared among the registered clients: from 50000 to 150000 kB
      // with 10000 clients is 10240 bytes each.
      double per = (rss0 >= 0 && rss1 >= 0 && tot.reg_ok) ? static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(tot.reg_ok) : -1;
      print_num(line, "rss_before_kb", static_cast<double>(rss0), 0);
      print_num(line, "rss_after_kb", static_cast<double>(rss1), 0);
      print_num(line, "rss_per_client_b", per, 0);
      snprintf(hb, sizeof hb, "  %-9s idle %d: %" PRIu64 " registered, %" PRIu64 " failed; server RSS %ld -> %ld kB, %.0f bytes per client\n",
               Opt.label, sc.n, tot.reg_ok, tot.reg_fail + tot.dropped, rss0, rss1, per);
    } else {
      snprintf(hb, sizeof hb, "  %-9s register %d (%d in flight)%s: %" PRIu64 " ok, %" PRIu64 " failed, %.0f/s, 001 after p50 %.0f us p99 %.0f us, server %.1f us CPU per registration\n",
               Opt.label, sc.n, Opt.inflight, Opt.tls ? " over TLS" : "", tot.reg_ok, tot.reg_fail + tot.dropped,
               reg_s > 0 ? static_cast<double>(tot.reg_ok) / reg_s : 0,
               static_cast<double>(bench::hist_quantile(tot.reg, 0.50)) / 1000.0,
               static_cast<double>(bench::hist_quantile(tot.reg, 0.99)) / 1000.0, srv_reg_cpu);
    }
    human += hb;
  } else {
    uint64_t expected = 0;
    int nsl = sc.kind == Kind::Fanout ? sc.k : 2 * sc.n;
    uint64_t rpl = sc.kind == Kind::Fanout ? static_cast<uint64_t>(sc.n - 1) : 1;
    // Each line should arrive once per receiver: 1000 lines in a channel of 100 members make 99000
    // deliveries.
    for (int s = 0; s < nsl; s++) expected += sh->sent[s] * rpl;
    double lost = expected > tot.received ? static_cast<double>(expected - tot.received) : 0;
    // Counts only what arrived before sending ended, so a backlog delivered while draining does
    // not raise the rate.
    double dps = send_s > 0 ? static_cast<double>(tot.received_window) / send_s : 0;
    double cpu_pd = (cpu_a >= 0 && cpu_b >= 0 && tot.received_window) ? static_cast<double>(cpu_b - cpu_a) / static_cast<double>(tot.received_window) : -1;
    // Relative to one core and summed over all threads, so a multithreaded server can exceed 100.
    double srv_pct = (cpu_a >= 0 && cpu_b >= 0 && send_s > 0) ? 100.0 * static_cast<double>(cpu_b - cpu_a) / (send_s * kSecond) : -1;
    print_num(line, "sent", static_cast<double>(tot.sent), 0);
    print_num(line, "deliveries", static_cast<double>(tot.received), 0);
    print_num(line, "lost", lost, 0);
    print_num(line, "dropped_clients", static_cast<double>(tot.dropped + tot.reg_fail), 0);
    print_num(line, "setup_retries", static_cast<double>(tot.retries), 0);
    print_num(line, "deliveries_per_s", dps, 0);
    print_num(line, "lat_p50_us", static_cast<double>(bench::hist_quantile(tot.lat, 0.50)) / 1000.0, 0);
    print_num(line, "lat_p99_us", static_cast<double>(bench::hist_quantile(tot.lat, 0.99)) / 1000.0, 0);
    print_num(line, "lat_max_us", static_cast<double>(tot.lat.max) / 1000.0, 0);
    print_num(line, "srv_cpu_ns_per_delivery", cpu_pd, 0);
    print_num(line, "srv_cpu_pct", srv_pct, 0);
    print_num(line, "gen_cpu_pct", gen_cpu_max, 0);
    double wait_pct = (wait_a >= 0 && wait_b >= 0 && send_s > 0) ? 100.0 * static_cast<double>(wait_b - wait_a) / (send_s * kSecond) : -1;
    print_num(line, "srv_wait_pct", wait_pct, 1);
    print_num(line, "srv_cpu_us_per_reg", srv_reg_cpu, 1);
    snprintf(hb, sizeof hb,
             "  %-9s %s %s%s: %.0f deliveries/s over %.1f s, latency p50 %.0f us p99 %.0f us max %.0f us, "
             "%.0f lost, server %.0f ns CPU per delivery (%.0f%% busy), generator busiest %.0f%%\n",
             Opt.label, kname, params, Opt.tls ? " over TLS" : "",
             dps, send_s, static_cast<double>(bench::hist_quantile(tot.lat, 0.50)) / 1000.0,
             static_cast<double>(bench::hist_quantile(tot.lat, 0.99)) / 1000.0,
             static_cast<double>(tot.lat.max) / 1000.0, lost, cpu_pd, srv_pct, gen_cpu_max);
    human += hb;
  }
  if (tot.err[0]) {
    std::string e = tot.err;
    for (char &ch : e)
      if (ch == ' ') ch = '_';
    line += " first_error=" + e;
    human += "            first error: ";
    human += tot.err;
    human += "\n";
  }
  printf("%s\n%s", line.c_str(), human.c_str());
  // Also needed before the next scenario forks: workers leave through exit(), which would print an
  // inherited unflushed buffer again.
  fflush(stdout);
  munmap(mem, sizeof(Shared));
}

void usage() {
  fprintf(stderr,
          "usage: ircbench [-h host] [-p port] [-j procs] [-s server-pid] [-l label]\n"
          "                [-d seconds] [-w window] [-f inflight] [-F setup-inflight]\n"
          "                [-c cpu,cpu-cpu] [-t idle-settle-seconds] [-T register-timeout]\n"
          "                [-g nick-tag-letter] [-S] [-E]\n"
          "                SCENARIO...\n"
          "  register N | fanout M K R|max | privmsg P R|max | mixed P R|max N | idle N\n"
          "  -S: generators poll without sleeping while messages flow (default: they\n"
          "      sleep in epoll between reads, as real clients do)\n"
          "  -E: clients connect with TLS (no certificate check, no session reuse)\n"
          "       ircbench table RESULTFILE...\n");
  exit(2);
}

// Expands a list such as 0,2-4 into 0, 2, 3, 4. A repeated number is kept and gets a
// correspondingly larger share of the workers.
std::vector<int> parse_cpus(const char *s) {
  std::vector<int> out;
  while (*s) {
    char *e;
    long a = strtol(s, &e, 10);
    if (e == s) die("bad cpu list");
    long b = a;
    if (*e == '-') {
      s = e + 1;
      b = strtol(s, &e, 10);
      if (e == s) die("bad cpu list");
    }
    for (long c = a; c <= b && out.size() < 1024; c++) out.push_back(static_cast<int>(c));
    s = e;
    if (*s == ',') s++;
    else if (*s) die("bad cpu list");
  }
  return out;
}

int int_arg(const char *s, int lo, int hi, const char *what) {
  char *e;
  long v = strtol(s, &e, 10);
  // Rejects trailing characters as well as values out of range, so 10x is an error and not 10.
  if (*e || v < lo || v > hi) die("bad %s: %s", what, s);
  return static_cast<int>(v);
}

double rate_arg(const char *s) {
  // "max" becomes 0, which pump() takes as sending as fast as the window allows.
  if (strcmp(s, "max") == 0) return 0;
  char *e;
  double v = strtod(s, &e);
  if (*e || v < 0 || v > 1e9) die("bad rate: %s", s);
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "table") == 0) return report_main(argc - 2, argv + 2);
  int opt;
  while ((opt = getopt(argc, argv, "h:p:j:s:l:d:w:f:F:c:t:T:g:SE")) != -1) {
    switch (opt) {
      case 'h': Opt.host = optarg; break;
      case 'p': Opt.port = int_arg(optarg, 1, 65535, "port"); break;
      case 'j': Opt.procs = int_arg(optarg, 1, kMaxProcs, "process count"); break;
      case 's': Opt.server = int_arg(optarg, 1, 1 << 30, "pid"); break;
      case 'l': Opt.label = optarg; break;
      case 'd': Opt.duration = strtod(optarg, nullptr); break;
      case 'w': Opt.window = int_arg(optarg, 1, 1 << 20, "window"); break;
      case 'f': Opt.inflight = int_arg(optarg, 1, 1 << 20, "in-flight limit"); break;
      case 'F': Opt.setup_inflight = int_arg(optarg, 1, 1 << 20, "setup in-flight limit"); break;
      case 'c': Opt.cpus = parse_cpus(optarg); break;
      case 't': Opt.settle = strtod(optarg, nullptr); break;
      case 'T': Opt.reg_timeout = strtod(optarg, nullptr); break;
      case 'S': Opt.spin = true; break;
      case 'E': Opt.tls = true; break;
      case 'g':
        if (optarg[0] < 'a' || optarg[0] > 'z' || optarg[1]) die("bad nick tag");
        Opt.tag = optarg[0];
        break;
      default: usage();
    }
  }
  if (Opt.duration <= 0 || Opt.duration > 600) die("bad duration");
  if (Opt.settle < 0 || Opt.settle > 600) die("bad settle time");
  if (Opt.reg_timeout <= 0 || Opt.reg_timeout > 600) die("bad registration timeout");
  // Setup must last at least as long as a single registration may take, or its deadline would cut
  // off clients still within their own limit.
  if (Opt.setup_timeout < Opt.reg_timeout) Opt.setup_timeout = Opt.reg_timeout;
  std::vector<Scenario> list;
  for (int i = optind; i < argc;) {
    Scenario sc;
    // Each scenario gets the next letter, so its nicks differ from those of the one before: with
    // -g y the tags run y, z, a. They repeat after 26 scenarios.
    sc.tag = static_cast<char>('a' + (Opt.tag - 'a' + list.size()) % 26);
    const char *w = argv[i++];
    auto need = [&](int n) {
      // i already points behind the scenario word, so this checks that n arguments follow it.
      if (i + n > argc) die("%s needs %d arguments", w, n);
    };
    if (strcmp(w, "register") == 0 || strcmp(w, "idle") == 0) {
      need(1);
      sc.kind = w[0] == 'r' ? Kind::Register : Kind::Idle;
      sc.n = int_arg(argv[i++], 1, 100000, "client count");
    } else if (strcmp(w, "fanout") == 0) {
      need(3);
      sc.kind = Kind::Fanout;
      sc.n = int_arg(argv[i++], 2, 100000, "member count");
      sc.k = int_arg(argv[i++], 1, kMaxSenders, "sender count");
      sc.rate = rate_arg(argv[i++]);
      if (sc.k > sc.n) die("more senders than members");
    } else if (strcmp(w, "privmsg") == 0 || strcmp(w, "mixed") == 0) {
      bool mixed = w[0] == 'm';
      need(mixed ? 3 : 2);
      sc.kind = Kind::Privmsg;
      sc.n = int_arg(argv[i++], 1, kMaxSenders / 2, "pair count");
      sc.rate = rate_arg(argv[i++]);
      if (mixed) sc.idle = int_arg(argv[i++], 1, 200000, "idle client count");
    } else {
      usage();
    }
    list.push_back(sc);
  }
  if (list.empty()) usage();

  // Thousands of sockets: lift the descriptor limit as far as allowed.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rlimit want = rl;
    // Raising the hard limit needs privileges; when that is refused, the soft limit is raised to
    // the existing hard limit instead.
    want.rlim_cur = want.rlim_max = 1 << 20;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
      want.rlim_cur = want.rlim_max = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &want);
    }
  }
  // Lets a write to a worker that has died return an error, which send_all reports, instead of
  // ending the parent silently.
  signal(SIGPIPE, SIG_IGN);
  for (const Scenario &sc : list) run_scenario(sc);
  return 0;
}
