/*
 * Answers DNS queries on one UDP socket from a table of canned rules, so a test decides what a
 * resolver sees. A datagram enters through serve_one, called by the test or by the background
 * thread, and handle parses it, logs it, picks a rule and builds the reply. Rules and the log are
 * shared between the threads under mu_, while the counters and the running flag are atomics.
 */
#include "dns_responder.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kt {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative char values.
std::string canon(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (auto &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return name;
}

// "Example.COM." with type 1 gives "example.com/1", so table entries and queries meet whatever
// their spelling.
std::string key(const std::string &name, uint16_t type) {
  return canon(name) + "/" + std::to_string(type);
}

void put16(std::string &out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string &out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Uncompressed wire form of a dotted name.
std::string encode_name(const std::string &name) {
  std::string out;
  size_t pos = 0;
  std::string n = name;
  while (!n.empty() && n.back() == '.') n.pop_back();
  while (pos < n.size()) {
    // Each label is written as a length byte and its text: "ab.c" becomes 2 a b 1 c 0. An empty
    // name skips the loop and leaves just the zero byte.
    size_t dot = n.find('.', pos);
    if (dot == std::string::npos) dot = n.size();
    out.push_back(static_cast<char>(dot - pos));
    out.append(n, pos, dot - pos);
    pos = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// Read an uncompressed name (queries carry no pointers); false if malformed.
bool read_name(const unsigned char *buf, size_t len, size_t *pos, std::string *name) {
  name->clear();
  while (*pos < len) {
    unsigned l = buf[(*pos)++];
    if (l == 0) return true;
    // Rejects compression pointers too, as their first byte is at least 0xc0, and checks the
    // bounds before the label is read.
    if (l > 63 || *pos + l > len) return false;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char *>(buf + *pos), l);
    *pos += l;
  }
  // The bytes ran out before the terminating zero.
  return false;
}

} // namespace

DnsResponder::DnsResponder(const std::string &addr) : addr_(addr) {
  default_.rcode = 3;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // sin_port was zero for the bind, so the chosen port has to be read back.
  socklen_t sl = sizeof sin;
  getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &sl);
  port_ = ntohs(sin.sin_port);
}

DnsResponder::~DnsResponder() {
  // The thread polls fd_, so it must be joined before the socket is closed.
  stop();
  if (fd_ >= 0) close(fd_);
}

void DnsResponder::set_rule(const std::string &name, uint16_t type, const DnsRule &rule) {
  std::lock_guard<std::mutex> g(mu_);
  rules_[key(name, type)] = rule;
}

void DnsResponder::add_a(const std::string &name, const std::vector<std::string> &addrs) {
  DnsRule r;
  for (const auto &a : addrs) r.answers.push_back(DnsRecord{DNS_A, a, "", 1, 300});
  set_rule(name, DNS_A, r);
}

std::string DnsResponder::ptr_name(const std::string &ip) {
  unsigned b[4] = {0, 0, 0, 0};
  sscanf(ip.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]) + ".in-addr.arpa";
}

void DnsResponder::add_ptr(const std::string &ip, const std::string &name) {
  DnsRule r;
  r.answers.push_back(DnsRecord{DNS_PTR, name, "", 1, 300});
  set_rule(ptr_name(ip), DNS_PTR, r);
}

void DnsResponder::set_default(const DnsRule &rule) {
  std::lock_guard<std::mutex> g(mu_);
  default_ = rule;
}

std::vector<DnsQuery> DnsResponder::query_log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void DnsResponder::start() {
  // The exchange turns a second start into a no-op. The 50 ms wait bounds how long the loop takes
  // to notice stop().
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] {
    while (running_.load()) serve_one(50);
  });
}

void DnsResponder::stop() {
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
}

bool DnsResponder::serve_one(int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  unsigned char buf[1500];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  // Does not block if the datagram poll reported is gone by now.
  ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
  if (n <= 0) return false;
  handle(buf, static_cast<size_t>(n), &from, fl);
  return true;
}

void DnsResponder::handle(const unsigned char *buf, size_t len, const void *from,
                          unsigned fromlen) {
  if (len < 12) return;
  size_t pos = 12;
  DnsQuery q;
  q.id = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
  // Type and class, four bytes, must follow the name.
  if (!read_name(buf, len, &pos, &q.name) || pos + 4 > len) return;
  q.type = static_cast<uint16_t>((buf[pos] << 8) | buf[pos + 1]);
  DnsRule rule;
  {
    // The rule is copied out, so the reply is built and sent without the lock and set_rule may
    // replace the entry meanwhile.
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(q);
    auto it = rules_.find(key(q.name, q.type));
    rule = it != rules_.end() ? it->second : default_;
  }
  // Counted before the silent check, so a test can see that an unanswered query arrived.
  queries_++;
  if (rule.silent) return;

  std::string out;
  put16(out, q.id);
  // QR, opcode of the query, RD copied, RA; response code of the rule.
  uint16_t flags = static_cast<uint16_t>(0x8000 | (buf[2] & 0x79) << 8 | 0x0080 | (rule.rcode & 0xf));
  // A query with RD set and rcode 3 gives 0x8000 | 0x0100 | 0x0080 | 3 = 0x8183.
  put16(out, flags);
  put16(out, 1);
  // Must agree with the loop below, which writes answers for rcode 0 alone.
  put16(out, static_cast<uint16_t>(rule.rcode == 0 ? rule.answers.size() : 0));
  put16(out, 0);
  put16(out, 0);
  // Starts at offset 12, right after the header, which is where the pointer 0xc00c leads; a forged
  // question name therefore also becomes the owner of such answers.
  out += encode_name(rule.question_name.empty() ? q.name : rule.question_name);
  put16(out, rule.question_type < 0 ? q.type : static_cast<uint16_t>(rule.question_type));
  put16(out, 1);
  if (rule.rcode == 0) {
    for (const auto &rec : rule.answers) {
      if (rec.owner.empty())
        put16(out, 0xc00c); // pointer to the question's name
      else
        out += encode_name(rec.owner);
      put16(out, rec.type);
      put16(out, rec.cls);
      put32(out, rec.ttl);
      if (rec.type == DNS_A) {
        in_addr a{};
        inet_pton(AF_INET, rec.data.c_str(), &a);
        put16(out, 4);
        // inet_pton already stores network byte order, so the bytes go out as they are.
        out.append(reinterpret_cast<const char *>(&a), 4);
      } else {
        // Encoded first because its length precedes it on the wire.
        std::string data = encode_name(rec.data);
        put16(out, static_cast<uint16_t>(data.size()));
        out += data;
      }
    }
  }

  int sfd = fd_;
  int other = -1;
  if (!rule.reply_from.empty()) {
    other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, rule.reply_from.c_str(), &sin.sin_addr);
    if (other < 0 || bind(other, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
      if (other >= 0) close(other);
      return;
    }
    sfd = other;
  }
  sendto(sfd, out.data(), out.size(), 0, static_cast<const sockaddr *>(from),
         static_cast<socklen_t>(fromlen));
  if (other >= 0) close(other);
  replies_++;
}

} // namespace kt
