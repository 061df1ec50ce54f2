#include "harness.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kt {

namespace {

// Ports the kernel hands out by itself (to connect() and to bind() on port
// 0), from /proc; the usual range when that cannot be read.
void ephemeral_range(int *low, int *high) {
  *low = 32768;
  *high = 60999;
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int l = 0, h = 0;
  if (f >> l >> h && l > 0 && h >= l) {
    *low = l;
    *high = h;
  }
}

// True when a listener could bind 127.0.0.1:port now (with SO_REUSEADDR,
// as the server's listeners do).
bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without SO_REUSEADDR: a port whose old connections are still in
  // TIME_WAIT is passed over, so a test may bind it plainly.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

} // namespace

int listen_loopback(int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, backlog) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ports are picked outside the kernel's own range: a port taken from that
// range is free at the moment, but before the server binds it any outgoing
// connection on the machine (a test client, the server's ident lookups, a
// load generator) may be given it as its local port, and the server then
// has no listener ("No ports on which to listen"). Among the test programs
// a port is also claimed with a lock file that this process keeps until it
// exits: no two test processes (of any build) use one port at the same
// time, nor one process twice.
int free_port() {
  static const char kDir[] = "/tmp/kelvox-ports";
  mkdir(kDir, 0700);
  int low, high;
  ephemeral_range(&low, &high);
  int first = 10000, last = low - 1;
  if (last - first < 2000) {
    first = high + 1;
    last = 65535;
  }
  if (last - first < 2000) { // no room outside: fall back to the kernel's range
    first = low;
    last = high;
  }
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(first, last);
  for (int tries = 0; tries < 1000; tries++) {
    int port = pick(gen);
    std::string path = std::string(kDir) + "/" + std::to_string(port);
    int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock); // another test process has it
      continue;
    }
    if (bindable(port)) return port; // the claim is held until exit
    if (lock >= 0) ::close(lock);
  }
  ADD_FAILURE() << "no free port found";
  return 0;
}

std::string basic_conf(int port, const std::string &extra, const std::string &name) {
  std::ostringstream o;
  o << "GLOBAL {\n  name \"" << name << "\";\n  info \"kelvox test server\";\n};\n"
    << "LISTEN {\n  address 127.0.0.1 {\n    port " << port << ";\n  };\n};\n"
    << "CLASS users {\n  pingfreq 120;\n  maxclients 1000;\n  maxsendq 100000;\n};\n"
    << "ALLOW {\n  hostname \"*\";\n  class users;\n};\n"
    << extra;
  return o.str();
}

std::string mkpasswd(const std::string &password) {
  std::string cmd = "printf '%s\\n' '" + password + "' | " KELVOX_BUILD_DIR "/kelvoxd --mkpasswd";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[512] = {0};
  if (!fgets(buf, sizeof buf, p)) buf[0] = '\0';
  pclose(p);
  std::string h = buf;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

std::string proc_file(int pid, const char *what) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int open_fds(int pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// ---------------------------------------------------------------- Server

Server::Server() {
  char tmpl[] = "/tmp/kelvox-test-XXXXXX";
  char *d = mkdtemp(tmpl);
  dir_ = d ? d : "/tmp";
}

Server::~Server() {
  stop();
  // A server that ended by itself (DIE, a refused start ...) under the
  // sanitizer build has had its leak check: its report fails the test.
  std::string err = stderr_text();
  size_t leak = err.find("ERROR: LeakSanitizer");
  if (leak != std::string::npos) ADD_FAILURE() << "server leaked:\n" << err.substr(leak);
  if (dir_.rfind("/tmp/kelvox-test-", 0) == 0 && !getenv("KELVOX_KEEP_TESTDIR")) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
}

void Server::write_file(const std::string &rel, const std::string &content) const {
  std::string path = dir_ + "/" + rel;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string d = path.substr(0, slash);
    std::string cmd = "mkdir -p '" + d + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string Server::read_file(const std::string &rel) const {
  std::ifstream f(dir_ + "/" + rel, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

bool Server::file_exists(const std::string &rel) const {
  struct stat st;
  return stat((dir_ + "/" + rel).c_str(), &st) == 0;
}

bool Server::spawn(const std::string &conf, const std::vector<std::string> &extra_args,
                   const std::string &library) {
  write_file("ircd.conf", conf);
  std::string lib = library;
  if (lib.empty() && launcher_.empty()) lib = std::string(KELVOX_BUILD_DIR) + "/libkelvox.so";
  std::string bin = launcher_.empty() ? std::string(KELVOX_BUILD_DIR) + "/kelvoxd" : launcher_;
  std::vector<std::string> args = {bin, "-f", dir_ + "/ircd.conf"};
  if (!lib.empty()) {
    args.push_back("-l");
    args.push_back(lib);
  }
  for (auto &a : extra_args) args.push_back(a);
  status_ = -1;
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test program that crashes takes its servers with it instead of
    // leaving them running on their ports.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (chdir(dir_.c_str()) != 0) _exit(127);
    int err = open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) {
      dup2(err, 2);
      ::close(err);
    }
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
      ::close(nul);
    }
    for (auto &e : env_) setenv(e.first.c_str(), e.second.c_str(), 1);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return pid_ > 0;
}

void Server::set_env(const std::string &name, const std::string &value) {
  env_.emplace_back(name, value);
}

void Server::use_test_clock(int64_t t) {
  set_clock(t);
  set_env("KELVOX_CLOCK_FILE", dir_ + "/clock.txt");
  set_env("LD_PRELOAD", KELVOX_FIXED_CLOCK);
  // A sanitizer build wants its runtime first; the clock has none.
  const char *asan = getenv("ASAN_OPTIONS");
  set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                              "verify_asan_link_order=0");
}

void Server::set_clock(int64_t t) const {
  // Written aside and renamed, so the server never reads half a number.
  write_file("clock.tmp", std::to_string(t) + "\n");
  std::string from = dir_ + "/clock.tmp", to = dir_ + "/clock.txt";
  if (rename(from.c_str(), to.c_str()) != 0) {
  }
}

bool Server::start(const std::string &conf, int port, const std::vector<std::string> &extra_args,
                   const std::string &library) {
  port_ = port;
  if (!spawn(conf, extra_args, library)) return false;
  if (port <= 0) return running();
  bool open = false;
  poll_until(10000, 20, [&] {
    if (!running()) return true;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    open = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return open;
  });
  return open;
}

bool Server::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

int Server::wait_exit(int timeout_ms) {
  poll_until(timeout_ms, 10, [&] { return !running(); });
  return running() ? -1 : status_;
}

void Server::kill_signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Server::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(3000) == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_exit(3000);
  }
}

std::string Server::stderr_text() const { return read_file("stderr.txt"); }

bool Server::wait_stderr(const std::string &text, int timeout_ms) const {
  return wait_file_contains("stderr.txt", text, timeout_ms);
}

bool Server::wait_file_contains(const std::string &rel, const std::string &text,
                                int timeout_ms) const {
  return poll_until(timeout_ms, 20,
                    [&] { return read_file(rel).find(text) != std::string::npos; });
}

// ---------------------------------------------------------------- Client

Client::~Client() { close(); }

bool Client::connect(int port, const std::string &source) {
  close();
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  if (!source.empty()) {
    sockaddr_in la{};
    la.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &la.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&la), sizeof la) < 0) {
      close();
      return false;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    close();
    return false;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  eof_ = false;
  buf_.clear();
  return true;
}

void Client::adopt(int fd) {
  close();
  fd_ = fd;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  eof_ = false;
  buf_.clear();
}

void Client::close() {
  if (tls_) {
    SSL_free(static_cast<SSL *>(tls_));
    tls_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::start_tls(const std::string &ca_file, int timeout_ms) {
  if (fd_ < 0 || tls_) return false;
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  if (!ca_file.empty()) {
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL *ssl = SSL_new(ctx);
  SSL_CTX_free(ctx); // the session keeps its reference
  if (!ssl) return false;
  SSL_set_fd(ssl, fd_);
  int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int64_t end = now_ms() + timeout_ms;
  bool ok = false;
  while (now_ms() < end) {
    int r = SSL_connect(ssl);
    if (r == 1) {
      ok = true;
      break;
    }
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 50);
  }
  if (!ok) {
    fcntl(fd_, F_SETFL, flags);
    SSL_free(ssl);
    ERR_clear_error();
    return false;
  }
  // The socket stays non-blocking: every wait below is a bounded poll, so a
  // session that needs a record the server never sends fails a test
  // instead of hanging it.
  tls_ = ssl;
  return true;
}

// Through the session: -1 with EAGAIN when a record is not complete yet
// (or only a record without data came, such as a session ticket).
ssize_t Client::read_some(char *buf, size_t size) {
  if (!tls_) return ::recv(fd_, buf, size, 0);
  auto *ssl = static_cast<SSL *>(tls_);
  int r = SSL_read(ssl, buf, static_cast<int>(size));
  if (r > 0) return r;
  int e = SSL_get_error(ssl, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

ssize_t Client::write_some(const char *buf, size_t size) {
  if (!tls_) return ::send(fd_, buf, size, MSG_NOSIGNAL);
  auto *ssl = static_cast<SSL *>(tls_);
  int r = SSL_write(ssl, buf, static_cast<int>(size));
  if (r > 0) return r;
  int e = SSL_get_error(ssl, r);
  ERR_clear_error();
  errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
  return -1;
}

std::string Client::cert_fingerprint(const std::string &pem_file) {
  FILE *f = fopen(pem_file.c_str(), "r");
  if (!f) return "";
  X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

bool make_certificate(const std::string &dir, const std::string &server_name) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" +
                    server_name + "' -addext 'subjectAltName=DNS:" + server_name +
                    "' -keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

bool Client::send_raw(const std::string &bytes) {
  if (fd_ < 0) return false;
  size_t off = 0;
  int64_t end = now_ms() + kWaitMs;
  while (off < bytes.size() && now_ms() < end) {
    ssize_t n = write_some(bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 50);
    } else {
      return false;
    }
  }
  return off == bytes.size();
}

bool Client::send(const std::string &line) { return send_raw(line + "\r\n"); }

bool Client::fill(int timeout_ms) {
  if (fd_ < 0 || eof_) return false;
  // A session may hold decrypted bytes that no poll shows.
  bool held = tls_ && SSL_pending(static_cast<SSL *>(tls_)) > 0;
  pollfd p{fd_, POLLIN, 0};
  if (!held && poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[65536];
  ssize_t n = read_some(tmp, sizeof tmp);
  if (n < 0 && errno == EAGAIN) return true; // a record without data; wait on
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Client::next_line(int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      seen_.push_back(line);
      return line;
    }
    int64_t left = end - now_ms();
    if (left <= 0 || eof_) return std::nullopt;
    fill(static_cast<int>(left));
  }
}

namespace {

// The first line c reads within timeout_ms that match accepts.
template <typename F>
std::optional<std::string> first_line(Client &c, int timeout_ms, F match) {
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int64_t left = end - now_ms();
    if (left <= 0) return std::nullopt;
    auto l = c.next_line(static_cast<int>(left));
    if (!l || match(*l)) return l;
  }
}

} // namespace

std::optional<std::string> Client::expect(const std::string &text, int timeout_ms) {
  return first_line(*this, timeout_ms,
                    [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

std::optional<std::string> Client::expect_re(const std::string &re, int timeout_ms) {
  std::regex rx(re);
  return first_line(*this, timeout_ms,
                    [&](const std::string &l) { return std::regex_search(l, rx); });
}

std::vector<std::string> Client::drain(int quiet_ms) {
  std::vector<std::string> out;
  int64_t hard_end = now_ms() + 10000;
  while (now_ms() < hard_end) {
    auto l = next_line(quiet_ms);
    if (!l) break;
    out.push_back(*l);
  }
  return out;
}

bool Client::wait_closed(int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (eof_) return true;
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r > 0) {
      char tmp[65536];
      ssize_t n = read_some(tmp, sizeof tmp);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        eof_ = true;
        return true;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      // Keep complete lines visible to later expect() calls.
    }
  }
  return eof_;
}

namespace {

// Unread bytes of the TCP socket bound to local and connected to remote
// ("%08X:%04X" as /proc/net/tcp writes addresses), or -1 when none is listed.
long proc_rx_queue(const std::string &local, const std::string &remote) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line); // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, loc, rem, state, queues;
    if (!(in >> slot >> loc >> rem >> state >> queues)) continue;
    if (loc != local || rem != remote) continue;
    size_t colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

std::string proc_address(const sockaddr_in &sa) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08X:%04X", sa.sin_addr.s_addr, ntohs(sa.sin_port));
  return buf;
}

// The two ends of a connected socket (peer: the server's) and how
// /proc/net/tcp writes them; the server's end of this connection is listed
// with the addresses swapped.
struct SocketEnds {
  sockaddr_in me{}, peer{};
  std::string server_end, client_end;
};
std::optional<SocketEnds> socket_ends(int fd) {
  SocketEnds e;
  socklen_t len = sizeof e.me;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&e.me), &len) < 0)
    return std::nullopt;
  len = sizeof e.peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&e.peer), &len) < 0) return std::nullopt;
  e.server_end = proc_address(e.peer);
  e.client_end = proc_address(e.me);
  return e;
}

} // namespace

bool Client::wait_read_by_server(int timeout_ms) {
  auto ends = socket_ends(fd_);
  return ends && poll_until(timeout_ms, 2, [&] {
           int unsent = 0;
           return ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
                  proc_rx_queue(ends->server_end, ends->client_end) == 0;
         });
}

bool Client::wait_accepted(int timeout_ms) {
  auto ends = socket_ends(fd_);
  if (!ends) return false;
  // A listener is listed with no remote address (and its own address, or
  // none when it listens on every one); its receive queue is the number of
  // connections waiting to be accepted.
  const std::string nobody = "00000000:0000";
  sockaddr_in any = ends->peer;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::string any_end = proc_address(any);
  return poll_until(timeout_ms, 2, [&] {
    long waiting = proc_rx_queue(ends->server_end, nobody);
    if (waiting < 0) waiting = proc_rx_queue(any_end, nobody);
    return proc_rx_queue(ends->server_end, ends->client_end) >= 0 && waiting == 0;
  });
}

std::vector<std::string> Client::upto_pong(const std::string &line) {
  std::vector<std::string> got;
  if (!line.empty()) {
    EXPECT_TRUE(send(line));
  }
  EXPECT_TRUE(send("PING :upto"));
  for (int i = 0; i < 500; i++) {
    auto l = next_line();
    if (!l) {
      ADD_FAILURE() << "no answer to PING after " << line;
      break;
    }
    if (l->find("PONG") != std::string::npos && l->find(":upto") != std::string::npos) break;
    got.push_back(*l);
  }
  return got;
}

bool Client::register_user(const std::string &nick, const std::string &user,
                           const std::string &real) {
  if (!send("NICK " + nick) || !send("USER " + user + " 0 * :" + real)) return false;
  if (!expect(" 001 ")) return false;
  return expect_re(" (376|422) ").has_value();
}

std::vector<std::unique_ptr<Client>> crowd(int port, int n, const std::string &prefix,
                                           const std::string &channel) {
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < n; i++) {
    all.push_back(std::make_unique<Client>());
    if (!all.back()->connect(port)) return {};
    all.back()->send("NICK " + prefix + std::to_string(i));
    all.back()->send("USER u 0 * :crowd");
  }
  for (auto &c : all) {
    if (!c->expect(" 001 ")) return {};
    if (!channel.empty()) c->send("JOIN " + channel);
  }
  if (!channel.empty())
    for (auto &c : all)
      if (!c->expect(" 366 ")) return {};
  return all;
}

} // namespace kt
