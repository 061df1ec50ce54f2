/*
 * Serves ident requests on a loopback address from one background thread, so connections are
 * handled strictly one after another. The constructor binds and listens, start() launches the
 * accept loop, and stop() ends it and joins the thread. The test thread chooses the reply through
 * setters guarded by mu_, and the worker copies those settings only once a request has been read,
 * so a change reaches the next request to be answered, even on a connection already open.
 */
#include "ident_responder.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kt {

IdentResponder::IdentResponder(const std::string &addr, int port) : addr_(addr), port_(port) {
  if (!addr.empty()) {
    listen_on(addr);
    return;
  }
  // Octets from 1 to 254 stay clear of 0 and 255. A taken address just leads to another draw, up
  // to 64 times; if all fail, addr_ stays empty and fd_ stays -1.
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> byte(1, 254);
  for (int tries = 0; tries < 64 && fd_ < 0; tries++) {
    std::string a = "127." + std::to_string(byte(gen)) + "." + std::to_string(byte(gen)) + "." +
                    std::to_string(byte(gen));
    if (listen_on(a)) addr_ = a;
  }
}

// Every failure leaves fd_ at -1, which the constructor's retry loop, ok() and start() all test.
bool IdentResponder::listen_on(const std::string &addr) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(fd_, 16) < 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

IdentResponder::~IdentResponder() {
  // The worker polls and accepts on fd_, so it has to be joined before the descriptor is closed.
  stop();
  if (fd_ >= 0) close(fd_);
}

void IdentResponder::answer_user(const std::string &user) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = Mode::User;
  user_ = user;
}

void IdentResponder::answer_raw(const std::vector<std::string> &parts, int gap_ms) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = Mode::Raw;
  parts_ = parts;
  gap_ms_ = gap_ms;
}

void IdentResponder::set_mode(Mode mode) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = mode;
}

std::vector<std::string> IdentResponder::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void IdentResponder::start() {
  // The exchange turns a second start() into a no-op; assigning to a thread that is still joinable
  // would terminate the process.
  if (fd_ < 0 || running_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void IdentResponder::stop() {
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
  // Held connections are closed only after the join, when the worker can no longer add to them.
  std::lock_guard<std::mutex> g(mu_);
  for (int h : held_) close(h);
  held_.clear();
}

void IdentResponder::run() {
  while (running_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout lets the loop notice within about 50 ms that stop() cleared running_.
    if (poll(&p, 1, 50) <= 0) continue;
    int cfd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    connections_++;
    serve(cfd);
  }
}

// One connection: read the request line (bounded wait), then answer.
void IdentResponder::serve(int cfd) {
  std::string req;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Reading ends at a newline, 512 bytes, three seconds, stop() or the client's end of file.
  // Whatever arrived by then, even nothing, is recorded and answered.
  while (req.find('\n') == std::string::npos && req.size() < 512 &&
         std::chrono::steady_clock::now() < end && running_.load()) {
    pollfd p{cfd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = read(cfd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  while (!req.empty() && (req.back() == '\n' || req.back() == '\r')) req.pop_back();

  Mode mode;
  std::string user;
  std::vector<std::string> parts;
  int gap;
  {
    // Copying under the lock lets the writes and pauses below run without it, so setters and
    // requests() are not held up by a slow reply.
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(req);
    mode = mode_;
    user = user_;
    parts = parts_;
    gap = gap_ms_;
  }
  switch (mode) {
  case Mode::User: {
    std::string reply = req + " : USERID : UNIX : " + user + "\r\n";
    (void)!write(cfd, reply.data(), reply.size());
    break;
  }
  case Mode::Raw:
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      std::string part = parts[i];
      for (size_t at; (at = part.find("{req}")) != std::string::npos;) part.replace(at, 5, req);
      (void)!write(cfd, part.data(), part.size());
    }
    break;
  case Mode::Silent: {
    // Returning here skips the shutdown and close below: held_ now owns the descriptor.
    std::lock_guard<std::mutex> g(mu_);
    held_.push_back(cfd);
    return;
  }
  case Mode::Close:
    break;
  }
  // Let the reader see the answer before the end of file.
  shutdown(cfd, SHUT_WR);
  close(cfd);
}

} // namespace kt
