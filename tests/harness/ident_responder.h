// A tiny ident service for tests: listens on a loopback address, port 113
// by default (tests run as root).  A test client that binds its own source
// address in 127.0.0.0/8 gets its answers from its own responder, so tests
// running at the same time do not meet.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

class IdentResponder {
public:
  enum class Mode {
    User,   // "<request> : USERID : UNIX : <user>\r\n"
    Raw,    // the given parts, one write each, gap_ms apart; "{req}" is
            // replaced by the request (without its line end)
    Silent, // read the request, never answer, keep the connection open
    Close,  // read the request, close without answering
  };

  // Listen on addr:port.  An empty addr picks a random loopback address
  // that is free on that port, so suites running at the same time (other
  // checkouts, other test processes) never collide.
  explicit IdentResponder(const std::string &addr = "", int port = 113);
  ~IdentResponder();
  IdentResponder(const IdentResponder &) = delete;
  IdentResponder &operator=(const IdentResponder &) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string &addr() const { return addr_; }
  int port() const { return port_; }

  void answer_user(const std::string &user);
  void answer_raw(const std::vector<std::string> &parts, int gap_ms = 50);
  void set_mode(Mode mode);

  void start();
  void stop();

  int connections() const { return connections_.load(); }
  // Request lines received, without their line ends.
  std::vector<std::string> requests() const;

private:
  bool listen_on(const std::string &addr);
  void run();
  void serve(int cfd);

  std::string addr_;
  int port_;
  int fd_ = -1;
  mutable std::mutex mu_;
  Mode mode_ = Mode::User;
  std::string user_ = "testuser";
  std::vector<std::string> parts_;
  int gap_ms_ = 50;
  std::vector<std::string> requests_;
  std::vector<int> held_; // silent connections, closed on stop
  std::atomic<int> connections_{0};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

} // namespace kt
