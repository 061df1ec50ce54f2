// A tiny DNS responder for tests: a UDP socket on a loopback address with
// an OS-picked port, answering A and PTR queries from a table.  Each rule
// can set the response code, stay silent, or forge the reply (wrong source,
// wrong question) to exercise the resolver's checks.  Serve it from its own
// thread (start/stop) or one query at a time from the test (serve_one).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

enum : uint16_t { DNS_A = 1, DNS_CNAME = 5, DNS_PTR = 12, DNS_AAAA = 28 };

struct DnsRecord {
  uint16_t type = DNS_A;
  std::string data;  // A: dotted quad; CNAME and PTR: the target name
  std::string owner; // empty: the question's name
  uint16_t cls = 1;
  uint32_t ttl = 300;
};

struct DnsRule {
  int rcode = 0;
  std::vector<DnsRecord> answers;
  bool silent = false;
  // Reply from a fresh socket bound to this address (port picked by the
  // OS), so the reply comes from somewhere the query was not sent to.
  std::string reply_from;
  // Echo a different question than the one asked.
  std::string question_name; // empty: the asked name
  int question_type = -1;    // -1: the asked type
};

struct DnsQuery {
  std::string name; // as asked, without the final dot
  uint16_t type = 0;
  uint16_t id = 0;
};

class DnsResponder {
public:
  // Bind to addr with a port picked by the OS.  Unknown names get rcode 3.
  explicit DnsResponder(const std::string &addr = "127.0.0.1");
  ~DnsResponder();
  DnsResponder(const DnsResponder &) = delete;
  DnsResponder &operator=(const DnsResponder &) = delete;

  const std::string &addr() const { return addr_; }
  int port() const { return port_; }
  bool ok() const { return fd_ >= 0; }

  // Table entries; names are matched ignoring case and a final dot.
  void set_rule(const std::string &name, uint16_t type, const DnsRule &rule);
  // name -> addresses (A).
  void add_a(const std::string &name, const std::vector<std::string> &addrs);
  // dotted address -> name (PTR of d.c.b.a.in-addr.arpa).
  void add_ptr(const std::string &ip, const std::string &name);
  // Rule for everything not in the table.
  void set_default(const DnsRule &rule);

  // Serve in a background thread until stop() (or destruction).
  void start();
  void stop();
  // Handle at most one query in the calling thread; true when one came.
  bool serve_one(int timeout_ms);

  // Queries received and replies sent so far.
  int queries() const { return queries_.load(); }
  int replies() const { return replies_.load(); }
  std::vector<DnsQuery> query_log() const;

  static std::string ptr_name(const std::string &ip);

private:
  void handle(const unsigned char *buf, size_t len, const void *from, unsigned fromlen);

  std::string addr_;
  int port_ = 0;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::map<std::string, DnsRule> rules_; // key: lower-case name + "/" + type
  DnsRule default_;
  std::vector<DnsQuery> log_;
  std::atomic<int> queries_{0};
  std::atomic<int> replies_{0};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

} // namespace kt
