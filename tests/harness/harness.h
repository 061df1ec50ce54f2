// Test harness: runs real kelvoxd processes in temporary directories on
// loopback ports, and talks to them with a small line-based IRC client.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

// A TCP port on 127.0.0.1 that is free, outside the range the kernel hands
// out by itself, and claimed for this process until it exits (no other test
// process is given it meanwhile).
int free_port();
// A listening TCP socket on 127.0.0.1:port (SO_REUSEADDR, close-on-exec,
// the given backlog); -1 when it cannot be made.
int listen_loopback(int port, int backlog = 8);
// Default wait for expected lines.
constexpr int kWaitMs = 5000;

// A minimal configuration: server name, one listener on the given port,
// a class and ALLOW for everyone, no nameserver. `extra` is appended.
std::string basic_conf(int port, const std::string &extra = "",
                       const std::string &name = "irc.test");

// The hash `kelvoxd --mkpasswd` prints for a password; "" when it prints none.
std::string mkpasswd(const std::string &password);
// The contents of /proc/<pid>/<what>.
std::string proc_file(int pid, const char *what);
// How many descriptors a process has open; -1 when that cannot be read.
int open_fds(int pid);

class Server {
public:
  Server();
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Temporary working directory of this server.
  const std::string &dir() const { return dir_; }
  int port() const { return port_; }
  int pid() const { return pid_; }

  // Write a file (relative to dir()).
  void write_file(const std::string &rel, const std::string &content) const;
  std::string read_file(const std::string &rel) const;
  bool file_exists(const std::string &rel) const;

  // Start kelvoxd with `conf` written to dir()/ircd.conf. When port > 0,
  // waits until the port accepts connections. Returns false when the
  // process died or the port never opened.
  bool start(const std::string &conf, int port, const std::vector<std::string> &extra_args = {},
             const std::string &library = "");
  // Start without waiting for a port.
  bool spawn(const std::string &conf, const std::vector<std::string> &extra_args = {},
             const std::string &library = "");
  // Wait for the process to end; its wait status, or -1 on timeout.
  int wait_exit(int timeout_ms = kWaitMs);
  bool running();
  void kill_signal(int sig) const;
  // SIGTERM, then SIGKILL if needed.
  void stop();
  // Run the server on a clock the test sets (see tests/clock): call before
  // start(); the server's time stands at `t` seconds until set_clock().
  void use_test_clock(int64_t t);
  void set_clock(int64_t t) const;
  // An environment variable for the server process; call before start().
  void set_env(const std::string &name, const std::string &value);
  // Run this launcher instead of the build's; it then finds its library by
  // itself unless start() names one. Call before start().
  void set_launcher(const std::string &path) { launcher_ = path; }

  // What the process wrote to standard error so far.
  std::string stderr_text() const;
  // Wait until stderr contains text.
  bool wait_stderr(const std::string &text, int timeout_ms = kWaitMs) const;
  // Wait until a file in dir() contains text.
  bool wait_file_contains(const std::string &rel, const std::string &text,
                          int timeout_ms = kWaitMs) const;

private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
  int status_ = -1;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string launcher_;
};

class Client {
public:
  Client() = default;
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Connect to 127.0.0.1:port, optionally from a given source address.
  bool connect(int port, const std::string &source = "");
  // Take over a connected socket (closing any earlier one).
  void adopt(int fd);
  void close();
  bool connected() const { return fd_ >= 0; }
  // After connect(): a TLS handshake on the socket, verifying the server's
  // certificate against ca_file when given. From then on every line goes
  // through the session. False when the handshake failed.
  bool start_tls(const std::string &ca_file = "", int timeout_ms = kWaitMs);
  bool secure() const { return tls_ != nullptr; }
  // SHA-256 fingerprint of a PEM certificate file (64 hex digits), "" on error.
  static std::string cert_fingerprint(const std::string &pem_file);
  int fd() const { return fd_; }
  // Send one line; CR LF is added.
  bool send(const std::string &line);
  // Send bytes exactly as given.
  bool send_raw(const std::string &bytes);
  // Wait for a line containing `text` (or matching `re`); lines read on
  // the way are kept in seen(). nullopt on timeout or close.
  std::optional<std::string> expect(const std::string &text, int timeout_ms = kWaitMs);
  std::optional<std::string> expect_re(const std::string &re, int timeout_ms = kWaitMs);
  // Next line, whatever it is.
  std::optional<std::string> next_line(int timeout_ms = kWaitMs);
  // Collect every line that arrives within quiet_ms of silence.
  std::vector<std::string> drain(int quiet_ms = 200);
  // True when the server closes the connection within the time.
  bool wait_closed(int timeout_ms = kWaitMs);
  // True once the server has read everything sent so far: nothing waits in
  // this socket's send queue nor unread in the server's receive queue
  // (loopback only; looked up in /proc/net/tcp).
  bool wait_read_by_server(int timeout_ms = kWaitMs);
  // True once the server has accepted this connection: its end of it is
  // listed and the listener it came to holds no connection waiting to be
  // accepted (loopback only; looked up in /proc/net/tcp). A connect()
  // returns as soon as the kernel has queued the connection, before the
  // server saw it.
  bool wait_accepted(int timeout_ms = kWaitMs);
  // Send a line (when given), then a PING; every line that came back before
  // the PING's answer. A missing answer is a test failure.
  std::vector<std::string> upto_pong(const std::string &line = "");
  // NICK + USER, then wait for 001 (and the end of the welcome: 376/422).
  bool register_user(const std::string &nick, const std::string &user = "user",
                     const std::string &real = "Real Name");
  const std::vector<std::string> &seen() const { return seen_; }
  void clear_seen() { seen_.clear(); }

private:
  bool fill(int timeout_ms);
  int fd_ = -1;
  std::string buf_;
  std::vector<std::string> seen_;
  bool eof_ = false;
  void *tls_ = nullptr; // the OpenSSL session, when start_tls succeeded
  // recv/send through the session when there is one.
  ssize_t read_some(char *buf, size_t size);
  ssize_t write_some(const char *buf, size_t size);
};

// n clients on 127.0.0.1:port that register all at once (nicks
// <prefix>0 .. <prefix>(n-1), user "u", real name "crowd") and then, when
// channel is not empty, join it. Empty when one of them failed to connect,
// register or join.
std::vector<std::unique_ptr<Client>> crowd(int port, int n, const std::string &prefix,
                                           const std::string &channel = "");

// A self-signed certificate and key for server_name, made with the openssl
// command into dir (cert.pem, key.pem); false when that failed.
bool make_certificate(const std::string &dir, const std::string &server_name);

// Elapsed-time helper for bounded loops.
inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Asks cond every interval_ms until it holds (true) or timeout_ms have
// passed (false); cond is asked at least once.
template <typename F> bool poll_until(int timeout_ms, int interval_ms, F cond) {
  int64_t end = now_ms() + timeout_ms;
  do {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  } while (now_ms() < end);
  return false;
}

} // namespace kt
