// A whole server inside a fuzz target: the real first start from a
// configuration written to a temporary working directory, then loop turns
// that never wait, and clients that talk to it over loopback TCP.
#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "sandbox.h"

#include "conf/conf.h"
#include "conf/rehash.h"
#include "ircd.h"
#include "ircd/internal.h"
#include "misc/io.h"
#include "misc/parse.h"
#include "struct.h"
#include "vars.h"

namespace world {

// Temporary working directory of the server; the fuzz process stays in it.
inline std::string &dir() {
  static std::string d;
  return d;
}

// The configuration the server started with.
inline std::string &conf_text() {
  static std::string t;
  return t;
}

inline void write_file(const std::string &name, const void *data, size_t n) {
  FILE *f = fopen(name.c_str(), "wb");
  if (!f) {
    perror(name.c_str());
    abort();
  }
  if (n) fwrite(data, 1, n, f);
  fclose(f);
}

// Start the server with conf as its ircd.conf (written in a new temporary
// directory, which becomes the working directory).
inline void start(const std::string &conf) {
  char tmpl[] = "/tmp/kelvox-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("mkdtemp");
    abort();
  }
  dir() = tmpl;
  if (chdir(tmpl) != 0) abort();
  // The directory goes when the fuzzer ends (a crash leaves it for a look).
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir(), ec);
  });
  conf_text() = conf;
  write_file("ircd.conf", conf.data(), conf.size());
  entry_common_init();
  ircd_first_start(nullptr);
}

// The port of the first listener (the kernel chose it).
inline int listener_port() {
  Listener *l = _ircd_conf.conf_listeners;
  if (!l || !l->l_connptr) return -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(l->l_connptr->fdlistinfo.fd, reinterpret_cast<sockaddr *>(&a), &len) < 0)
    return -1;
  return ntohs(a.sin_port);
}

// One turn of the main loop without waiting: a queued rehash, every poll
// list, held server input.
inline void turn() {
  ircd_update_now();
  if (DoRehash) {
    DoRehash = 0;
    ircdconf_rehash();
  }
  poll_fdlist(Fdlist_main, 0);
  int lists = vars_int(V_PRIORITY_FDLISTS);
  for (int i = 0; i < lists && i < Fdlist_num; i++) poll_fdlist(&Fdlist_prio[i], 0);
  parse_deferred();
}

// Number of local connections (clients, links, unknowns).
inline int locals() {
  int n = 0;
  for (Client *c = Locals; c; c = c->c_lnext) n++;
  return n;
}

// A loopback TCP connection to the server, the test's end of it.
struct Peer {
  int fd = -1;
  std::string got; // everything read so far

  bool open(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (r < 0 && errno != EINPROGRESS) {
      close();
      return false;
    }
    return true;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Read what arrived; false once the server closed the connection.
  bool pump() {
    if (fd < 0) return false;
    char buf[8192];
    for (int i = 0; i < 64; i++) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        // Only the tail is kept: the harness looks for recent replies.
        got.append(buf, static_cast<size_t>(n));
        if (got.size() > 65536) got.erase(0, got.size() - 16384);
        continue;
      }
      if (n == 0) return false;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
  }
  // Send all of data, turning the server's loop while the socket is full.
  bool send(const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    for (int tries = 0; n && tries < 1000; tries++) {
      ssize_t w = write(fd, p, n);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      turn();
      if (!pump()) return false;
    }
    return n == 0;
  }
  bool send(const std::string &s) { return send(s.data(), s.size()); }
  // Turn the loop until text was received (at most turns times).
  bool wait_for(const char *text, int turns = 400) {
    for (int i = 0; i < turns; i++) {
      turn();
      bool open = pump();
      if (got.find(text) != std::string::npos) return true;
      if (!open) return false;
      if (i > 20) usleep(100); // give ident's refused connection time to come back
    }
    return false;
  }
};

// ---- a session: the listener, a resident user, the runtime variables ----

inline int Port;
inline Peer Resident; // a user who stays, in #fuzz, for others to meet
inline int Serial;

// The runtime variables as the configuration left them: an operator's SET
// is undone after each input (as a SET back would do it), so that inputs
// do not pile up limits that no later input can work under.
struct Saved {
  int32_t ival;
  std::string sval;
  bool has_str;
};
inline Saved Vars[V_COUNT];

inline void save_vars() {
  for (int i = 0; i < V_COUNT; i++) {
    const VarEntry &v = Vars_Table[i];
    Vars[i] = {v.var_int, v.var_str ? v.var_str : "", v.var_str != nullptr};
  }
}

inline void restore_vars() {
  for (int i = 0; i < V_COUNT; i++) {
    const VarEntry &v = Vars_Table[i];
    bool same = v.var_int == Vars[i].ival && (v.var_str != nullptr) == Vars[i].has_str &&
                (!v.var_str || Vars[i].sval == v.var_str);
    if (!same)
      vars_value_set_bynum(nullptr, i, Vars[i].ival, Vars[i].has_str ? Vars[i].sval.c_str() : nullptr);
  }
}

// A new connection, accepted by the server.
inline bool connect_peer(Peer &p) {
  int before = locals();
  if (!p.open(Port)) return false;
  for (int i = 0; i < 200 && locals() == before; i++) turn();
  return locals() > before;
}

inline bool register_peer(Peer &p, const std::string &nick) {
  return p.send("NICK " + nick + "\r\nUSER f 0 * :fuzzing\r\n") && p.wait_for(" 001 ");
}

inline bool make_resident() {
  return connect_peer(Resident) && register_peer(Resident, "resident") &&
         Resident.send("JOIN #fuzz\r\nTOPIC #fuzz :resident topic\r\n"
                       "MODE #fuzz +nt\r\nMODE #fuzz +b *!*@banned.example\r\n") &&
         Resident.wait_for(" 366 ");
}

// The resident answers, or is made again. An operator's input may have
// banned everybody or lowered the limits: the configuration file is then
// read again, as an operator would, and the server must take users again.
inline void resident_check() {
  if (Resident.fd >= 0) {
    std::string tag = "alive" + std::to_string(Serial);
    if (Resident.send("PING :" + tag + "\r\n") && Resident.wait_for(tag.c_str())) return;
    Resident.close(); // killed, or over its limits
    for (int i = 0; i < 50; i++) turn();
  }
  Resident.got.clear();
  if (make_resident()) return;
  Resident.close();
  ircdconf_rehash();
  for (int i = 0; i < 50; i++) turn();
  Resident.got.clear();
  if (!make_resident()) {
    fprintf(stderr, "fuzz: the server no longer takes a user: %s\n", Resident.got.c_str());
    abort();
  }
}


// Start a session: the server from conf, the variables saved, the
// listener's port allowed for connections, the resident in #fuzz.
inline void open_session(const std::string &conf) {
  start(conf);
  save_vars();
  Port = listener_port();
  if (Port <= 0) {
    fprintf(stderr, "fuzz: no listener\n");
    abort();
  }
  sandbox::allow_port(Port);
  resident_check();
}

// Turns until the server has dealt with what p sent (or closed it).
inline void settle(Peer &p) {
  for (int i = 0; i < 30; i++) {
    turn();
    if (!p.pump()) break;
    Resident.pump();
  }
}

// After an input: its connection closed and gone, the variables back, the
// resident answering.
inline void end_input(Peer &p) {
  p.close();
  for (int i = 0; i < 30; i++) {
    turn();
    Resident.pump();
  }
  restore_vars();
  // What an input's KLINE appended to the file goes (the bans in memory
  // stay until a rehash, as they would).
  write_file("ircd.conf", conf_text().data(), conf_text().size());
  resident_check();
}

} // namespace world
