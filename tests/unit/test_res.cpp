// The resolver against the test responder: decoding, response codes, the
// checks on where a reply comes from and what it answers, resending and the
// give-up, all on a clock the test sets itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <functional>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns_responder.h"
#include "res.h"
#include "struct.h"
#include "support.h"

namespace {

// Runs resolver calls against responder threads on loopback and records what reaches the callback.
// A lookup is started into a slot and put on Reqlist; pump then polls the resolver's descriptor
// and passes each reply to ircdres_get_answer, whose callback copies the result and takes the
// lookup off the list. Two clocks are at work: Now moves when a test sets or advances it and
// decides when queries are resent, while real time just bounds the waits on sockets and threads.
// Nameservers have to be set before a query can go out, and tear-down cancels what is still
// outstanding.
constexpr int64_t kStart = 1000000;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Copies of what the callback was given, readable after the host entry has been freed. The count
// exposes a callback that came twice, and -1 in addrtype and length means no entry was decoded.
struct Outcome {
  int calls = 0;
  bool answered = false;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> addrs;
  int addrtype = -1;
  int length = -1;
  uint16_t type = 0;
  uint32_t ttl = 0;
};

// A lookup kept the way admission keeps it: a DnsLookup whose first field
// is the resolver's slot, on Reqlist while outstanding.
struct Lookup {
  DnsLookup dl{};
  Outcome out;
};

// Ends a lookup for both outcomes. A null ans means failure: calls goes up but answered stays
// false. The slot and Reqlist are cleaned up before the null check, so a failed lookup does not
// stay listed.
void on_answer(ResState *, ResAnswer *ans, void *arg) {
  auto *lk = static_cast<Lookup *>(arg);
  lk->dl.dns_request = nullptr;
  ircdres_reqlist_del(&lk->dl);
  lk->out.calls++;
  if (!ans) return;
  lk->out.answered = true;
  hostent *he = ans->ans_host;
  lk->out.type = ans->ans_type;
  lk->out.ttl = ans->ans_ttl;
  lk->out.name = he->h_name ? he->h_name : "";
  lk->out.addrtype = he->h_addrtype;
  lk->out.length = he->h_length;
  for (char **a = he->h_aliases; *a; a++) lk->out.aliases.push_back(*a);
  for (char **a = he->h_addr_list; *a; a++) {
    char buf[16];
    inet_ntop(AF_INET, *a, buf, sizeof buf);
    lk->out.addrs.push_back(buf);
  }
  support_free(he); // the host entry is ours now
}

sockaddr_in ns_of(const kt::DnsResponder &r) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(r.port()));
  inet_pton(AF_INET, r.addr().c_str(), &sin.sin_addr);
  return sin;
}

uint32_t addr_of(const char *ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return a.s_addr;
}

// Bounded wait for something another thread does.
bool wait_for(const std::function<bool()> &cond, int ms = 5000) {
  int64_t end = wall_ms() + ms;
  while (!cond()) {
    if (wall_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Now and Reqlist are globals that outlive a test, so the fixture resets them around each one.
class ResTest : public ::testing::Test {
protected:
  void SetUp() override {
    Now = kStart;
    Reqlist = nullptr;
    ASSERT_EQ(ircdres_init(&res_), 0);
    ASSERT_GE(res_->res_fd, 0);
  }

  // The hand-off comes first because it fails whatever is outstanding through on_answer, such as
  // the 400 lookups left by the id test. After that the count and Reqlist can be expected empty.
  void TearDown() override {
    EXPECT_EQ(ircdres_deinit_reload(), nullptr);
    EXPECT_EQ(ircdres_requests_outstanding(), 0);
    EXPECT_EQ(Reqlist, nullptr);
    ircdres_deinit(res_);
    Reqlist = nullptr;
  }

  // Replaces the nameserver list, in the order given. A responder that was not started can be used
  // too: queries to it are sent and get no reply.
  void use(const std::vector<kt::DnsResponder *> &servers) {
    std::vector<sockaddr_in> ns;
    for (auto *s : servers) {
      ASSERT_TRUE(s->ok());
      ns.push_back(ns_of(*s));
    }
    ASSERT_EQ(ircdres_set_ns(res_, ns.data(), static_cast<int>(ns.size())), 0);
  }

  // Only -EINPROGRESS means that a callback will follow. With any other result the lookup stays
  // off Reqlist, since no callback would take it off again.
  Lookup *started(Lookup *lk, int ret) {
    EXPECT_EQ(ret, -EINPROGRESS);
    if (ret != -EINPROGRESS) return lk;
    EXPECT_NE(lk->dl.dns_request, nullptr);
    lk->dl.dns_started = lk->dl.dns_sent = static_cast<int32_t>(Now);
    ircdres_reqlist_add(&lk->dl);
    return lk;
  }

  Lookup *forward(const char *name) {
    Lookup *lk = &lookups_.emplace_back();
    return started(lk, ircdres_gethostbyname(res_, name, on_answer, lk, nullptr,
                                             &lk->dl.dns_request));
  }

  Lookup *reverse(const char *ip) {
    Lookup *lk = &lookups_.emplace_back();
    return started(lk, ircdres_gethostbyaddr(res_, addr_of(ip), on_answer, lk, nullptr,
                                             &lk->dl.dns_request));
  }

  // Hand every datagram arriving within ms to the resolver; stop early
  // once done() holds.  The results of ircdres_get_answer, in order.
  std::vector<int> pump(int ms, const std::function<bool()> &done = nullptr) {
    std::vector<int> rets;
    int64_t end = wall_ms() + ms;
    // An empty std::function tests false, so without done the loop uses all of ms. With one, it is
    // checked before each wait.
    while (!(done && done())) {
      int64_t left = end - wall_ms();
      // Leaving here also keeps a negative timeout away from poll, which would wait without limit.
      if (left <= 0) break;
      pollfd p{res_->res_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      rets.push_back(ircdres_get_answer(res_));
    }
    return rets;
  }

  // Wait for one callback of lk.
  bool answer_of(Lookup *lk, int ms = 5000) {
    pump(ms, [lk] { return lk->out.calls > 0; });
    return lk->out.calls > 0;
  }

  // Let the time pass in whole seconds, running the retry task every 2
  // seconds as the main loop does.
  void advance(int seconds) {
    for (int i = 0; i < seconds; i++) {
      Now++;
      // The parity is counted from kStart and not from the start of the call, so short and long
      // steps run the task at the same instants: advance(4) from kStart runs it at +2 and +4, and
      // four calls of advance(1) do the same.
      if ((Now - kStart) % 2 == 0) ircdres_timer();
    }
  }

  ResState *res_ = nullptr;
  // A deque, because emplace_back leaves existing elements where they are. The callback argument
  // and Reqlist point into a lookup, and a vector would move it while growing.
  std::deque<Lookup> lookups_;
};

// The alias record makes host.example.org the name of the result and turns the name asked for into
// an alias. The TTL expected is the lowest of 300, 300 and 77.
TEST_F(ResTest, ForwardAnswerIsDecoded) {
  kt::DnsResponder ns;
  kt::DnsRule rule;
  rule.answers = {{kt::DNS_CNAME, "host.example.org", "", 1, 300},
                  {kt::DNS_A, "10.1.2.3", "host.example.org", 1, 300},
                  {kt::DNS_A, "10.1.2.4", "host.example.org", 1, 77}};
  ns.set_rule("www.example.org", kt::DNS_A, rule);
  ns.start();
  use({&ns});

  Lookup *lk = forward("www.example.org");
  EXPECT_EQ(ircdres_requests_outstanding(), 1);
  ASSERT_TRUE(answer_of(lk));
  EXPECT_TRUE(lk->out.answered);
  EXPECT_EQ(lk->out.name, "host.example.org");
  EXPECT_EQ(lk->out.aliases, std::vector<std::string>{"www.example.org"});
  EXPECT_EQ(lk->out.addrs, (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
  EXPECT_EQ(lk->out.addrtype, AF_INET);
  EXPECT_EQ(lk->out.length, 4);
  EXPECT_EQ(lk->out.type, kt::DNS_A);
  EXPECT_EQ(lk->out.ttl, 77u);
  EXPECT_EQ(ircdres_requests_outstanding(), 0);
  EXPECT_EQ(Reqlist, nullptr);

  auto log = ns.query_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "www.example.org");
  EXPECT_EQ(log[0].type, kt::DNS_A);
}

TEST_F(ResTest, ReverseAnswerIsDecoded) {
  kt::DnsResponder ns;
  kt::DnsRule rule;
  rule.answers = {{kt::DNS_PTR, "five.example.org", "", 1, 300},
                  {kt::DNS_PTR, "alt.example.org", "", 1, 300}};
  ns.set_rule(kt::DnsResponder::ptr_name("127.0.0.5"), kt::DNS_PTR, rule);
  ns.start();
  use({&ns});

  Lookup *lk = reverse("127.0.0.5");
  ASSERT_TRUE(answer_of(lk));
  EXPECT_TRUE(lk->out.answered);
  EXPECT_EQ(lk->out.name, "five.example.org");
  EXPECT_EQ(lk->out.aliases, std::vector<std::string>{"alt.example.org"});
  EXPECT_TRUE(lk->out.addrs.empty());
  EXPECT_EQ(lk->out.type, kt::DNS_PTR);

  auto log = ns.query_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "5.0.0.127.in-addr.arpa");
  EXPECT_EQ(log[0].type, kt::DNS_PTR);
}

TEST_F(ResTest, ResponseCodesEndOrWait) {
  struct Case {
    int rcode;
    bool ends; // with a failure callback at once; otherwise ignored
  } cases[] = {{3, true}, {2, true}, {0, true}, {5, false}, {1, false}, {4, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE("rcode " + std::to_string(c.rcode));
    kt::DnsResponder ns;
    kt::DnsRule rule;
    rule.rcode = c.rcode; // code 0 here: no error but no answer records
    ns.set_rule("name.example.org", kt::DNS_A, rule);
    ns.start();
    use({&ns});
    Now = kStart;

    Lookup *lk = forward("name.example.org");
    ASSERT_TRUE(wait_for([&] { return ns.replies() == 1; }));
    // An ignored reply gives no callback, so those cases read for the full 200 ms and would also
    // notice a second datagram.
    std::vector<int> rets = pump(200, [lk] { return lk->out.calls > 0; });
    ASSERT_EQ(rets.size(), 1u);
    if (c.ends) {
      EXPECT_EQ(rets[0], 0);
      EXPECT_EQ(lk->out.calls, 1);
      EXPECT_FALSE(lk->out.answered);
      EXPECT_EQ(ircdres_requests_outstanding(), 0);
      continue;
    }
    EXPECT_LT(rets[0], 0);
    EXPECT_EQ(lk->out.calls, 0);
    EXPECT_EQ(ircdres_requests_outstanding(), 1);
    // The lookup waits for its resend, which now gets an answer.
    ns.add_a("name.example.org", {"10.9.9.9"});
    // The retry task runs at +2 and +4 seconds and the first resend is due at 4, so the responder
    // sees two queries in all.
    advance(4);
    ASSERT_TRUE(answer_of(lk));
    EXPECT_TRUE(lk->out.answered);
    EXPECT_EQ(lk->out.addrs, std::vector<std::string>{"10.9.9.9"});
    EXPECT_EQ(ns.queries(), 2);
  }
}

// Each refused case changes one property of the reply: source address, source port, question name
// or question type. A mismatch is dropped without ending the lookup, so the real answer can still
// arrive. Letter case in the name does not matter, as DNS names compare without it.
TEST_F(ResTest, ForgedRepliesAreIgnored) {
  struct Case {
    const char *what;
    std::string reply_from;
    std::string question_name;
    int question_type;
    bool accepted;
  } cases[] = {
      {"other address", "127.0.0.2", "", -1, false},
      {"nameserver address, other port", "127.0.0.1", "", -1, false},
      {"other question name", "", "evil.example.org", -1, false},
      {"other question type", "", "", kt::DNS_AAAA, false},
      {"question name in other case", "", "NAME.Example.ORG", -1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kt::DnsResponder ns;
    kt::DnsRule rule;
    rule.answers = {{kt::DNS_A, "10.6.6.6", "", 1, 300}};
    rule.reply_from = c.reply_from;
    rule.question_name = c.question_name;
    rule.question_type = c.question_type;
    ns.set_rule("name.example.org", kt::DNS_A, rule);
    ns.start();
    use({&ns});
    Now = kStart;

    Lookup *lk = forward("name.example.org");
    ASSERT_TRUE(wait_for([&] { return ns.replies() == 1; }));
    std::vector<int> rets = pump(200, [lk] { return lk->out.calls > 0; });
    ASSERT_EQ(rets.size(), 1u);
    if (c.accepted) {
      EXPECT_EQ(rets[0], 0);
      EXPECT_TRUE(lk->out.answered);
      continue;
    }
    EXPECT_LT(rets[0], 0);
    EXPECT_EQ(lk->out.calls, 0);
    EXPECT_EQ(ircdres_requests_outstanding(), 1);
    // An honest answer to the resend is taken.
    ns.add_a("name.example.org", {"10.7.7.7"});
    advance(4);
    ASSERT_TRUE(answer_of(lk));
    EXPECT_TRUE(lk->out.answered);
    EXPECT_EQ(lk->out.addrs, std::vector<std::string>{"10.7.7.7"});
  }
}

TEST_F(ResTest, AddressListIsCappedAt34) {
  kt::DnsResponder ns;
  std::vector<std::string> addrs;
  for (int i = 1; i <= 40; i++) addrs.push_back("10.0.0." + std::to_string(i));
  ns.add_a("many.example.org", addrs);
  ns.start();
  use({&ns});

  Lookup *lk = forward("many.example.org");
  ASSERT_TRUE(answer_of(lk));
  ASSERT_TRUE(lk->out.answered);
  ASSERT_EQ(lk->out.addrs.size(), 34u);
  EXPECT_EQ(lk->out.addrs.front(), "10.0.0.1");
  EXPECT_EQ(lk->out.addrs.back(), "10.0.0.34");
  EXPECT_EQ(lk->out.name, "many.example.org");
}

TEST_F(ResTest, UnusableAnswersFail) {
  kt::DnsResponder ns;
  kt::DnsRule dotless; // the only record's owner has no dot
  dotless.answers = {{kt::DNS_A, "10.1.1.1", "localhost", 1, 300}};
  ns.set_rule("a.example.org", kt::DNS_A, dotless);
  kt::DnsRule no_address; // only an alias: an address lookup needs an address
  no_address.answers = {{kt::DNS_CNAME, "c.example.org", "", 1, 300}};
  ns.set_rule("b.example.org", kt::DNS_A, no_address);
  ns.start();
  use({&ns});

  for (const char *name : {"a.example.org", "b.example.org"}) {
    SCOPED_TRACE(name);
    Lookup *lk = forward(name);
    ASSERT_TRUE(answer_of(lk));
    EXPECT_EQ(lk->out.calls, 1);
    EXPECT_FALSE(lk->out.answered);
  }
  EXPECT_EQ(ircdres_requests_outstanding(), 0);
}

// Queries go out at 0, 4 and 10 seconds and the lookup fails at 16. Each round reaches one more
// nameserver: a, then a and b, then all three, which makes 3, 2 and 1 queries.
TEST_F(ResTest, SilentNameserversAreAddedOneByOneThenGivenUp) {
  kt::DnsResponder a, b, c;
  kt::DnsRule silent;
  silent.silent = true;
  for (auto *s : {&a, &b, &c}) {
    s->set_default(silent);
    s->start();
  }
  use({&a, &b, &c});

  Lookup *lk = forward("quiet.example.org");
  // queries seen by a, b, c after each second since the start
  std::vector<std::vector<int>> seen;
  int64_t failed_at = -1;
  for (int t = 1; t <= 20 && failed_at < 0; t++) {
    advance(1);
    if (lk->out.calls) failed_at = Now - kStart;
    int want_a = t < 4 ? 1 : t < 10 ? 2 : 3;
    int want_b = t < 4 ? 0 : t < 10 ? 1 : 2;
    int want_c = t < 10 ? 0 : 1;
    // The responders count on their own threads, so the totals are waited for and not read
    // straight after the step.
    ASSERT_TRUE(wait_for([&] {
      return a.queries() == want_a && b.queries() == want_b && c.queries() == want_c;
    })) << "t=" << t << " a=" << a.queries() << " b=" << b.queries() << " c=" << c.queries();
  }
  EXPECT_EQ(failed_at, 16);
  EXPECT_EQ(lk->out.calls, 1);
  EXPECT_FALSE(lk->out.answered);
  EXPECT_EQ(lk->dl.dns_request, nullptr);
  EXPECT_EQ(ircdres_requests_outstanding(), 0);
  EXPECT_EQ(Reqlist, nullptr);
  // Every transmission carries the id of its own: the last one sent to a
  // is the one each of the others got last as well.
  auto la = a.query_log(), lb = b.query_log(), lc = c.query_log();
  // The totals of 3, 2 and 1 reached above make these indexes valid.
  EXPECT_EQ(la[1].id, lb[0].id);
  EXPECT_EQ(la[2].id, lb[1].id);
  EXPECT_EQ(la[2].id, lc[0].id);
}

// Both lookups fall due in the same run of the retry task and fail there, so callbacks take
// entries off Reqlist during that run. The task has to reach the second one all the same.
TEST_F(ResTest, FailedResendEndsTheLookup) {
  kt::DnsResponder ns;
  kt::DnsRule silent;
  silent.silent = true;
  ns.set_default(silent);
  ns.start();
  use({&ns});

  Lookup *lk = forward("gone.example.org");
  Lookup *other = forward("other.example.org");
  ASSERT_EQ(ircdres_set_ns(res_, nullptr, 0), 0); // nowhere left to send
  advance(4);
  EXPECT_EQ(lk->out.calls, 1);
  EXPECT_FALSE(lk->out.answered);
  EXPECT_EQ(other->out.calls, 1);
  EXPECT_EQ(ircdres_requests_outstanding(), 0);
  EXPECT_EQ(Reqlist, nullptr);
}

// Ids have 16 bits. Drawn evenly at random with no check against those in use, 400 of them form
// 79800 pairs and would give about 1.2 collisions among 65536 values, so a repeat would probably
// show.
TEST_F(ResTest, SimultaneousLookupsNeverShareAnId) {
  kt::DnsResponder ns;
  kt::DnsRule silent;
  silent.silent = true;
  ns.set_default(silent);
  use({&ns});

  std::set<uint16_t> ids;
  for (int i = 0; i < 400; i++) {
    Lookup *lk = forward(("n" + std::to_string(i) + ".example.org").c_str());
    ASSERT_NE(lk->dl.dns_request, nullptr);
    ids.insert(lk->dl.dns_request->req_id);
  }
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(ircdres_requests_outstanding(), 400);
}

// The lookup lives on the stack, so no call may leave a request behind: tear-down would run its
// callback after lk is gone.
TEST_F(ResTest, BadArgumentsAndUnsendableQueries) {
  Lookup lk;
  ResRequest **slot = &lk.dl.dns_request;
  EXPECT_EQ(ircdres_gethostbyname(nullptr, "x.org", on_answer, &lk, nullptr, slot), -EINVAL);
  EXPECT_EQ(ircdres_gethostbyname(res_, nullptr, on_answer, &lk, nullptr, slot), -EINVAL);
  EXPECT_EQ(ircdres_gethostbyname(res_, "x.org", nullptr, &lk, nullptr, slot), -EINVAL);
  EXPECT_EQ(ircdres_gethostbyname(res_, "x.org", on_answer, &lk, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(ircdres_gethostbyaddr(res_, 1, on_answer, &lk, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(ircdres_init(nullptr), -EINVAL);
  // No nameserver configured: nothing can be sent.
  EXPECT_EQ(ircdres_gethostbyname(res_, "x.org", on_answer, &lk, nullptr, slot), -EFAULT);
  kt::DnsResponder ns;
  use({&ns});
  // A name the query builder refuses.
  std::string huge(300, 'a');
  EXPECT_EQ(ircdres_gethostbyname(res_, huge.c_str(), on_answer, &lk, nullptr, slot), -ENOSPC);
  EXPECT_EQ(lk.dl.dns_request, nullptr);
  EXPECT_EQ(ircdres_requests_outstanding(), 0);
  // No poll comes before this call, so an empty socket has to give an error at once and not block.
  EXPECT_LT(ircdres_get_answer(res_), 0); // nothing to read
  EXPECT_EQ(lk.out.calls, 0);
}

// New entries go in at the head, so the list runs c, b, a. Linking b a second time would break the
// chain, and so could unlinking an entry that is not on it, so both must change nothing.
TEST_F(ResTest, ReqlistMembershipIsChecked) {
  DnsLookup a{}, b{}, c{}, stray{};
  ircdres_reqlist_add(&a);
  ircdres_reqlist_add(&b);
  ircdres_reqlist_add(&c);
  ircdres_reqlist_add(&b); // already listed: no second insertion
  EXPECT_EQ(Reqlist, &c);
  ircdres_reqlist_del(&stray); // never listed: nothing changes
  EXPECT_EQ(Reqlist, &c);
  ircdres_reqlist_del(&b);
  EXPECT_EQ(b.dns_prev, nullptr);
  EXPECT_EQ(b.dns_next, nullptr);
  EXPECT_FALSE(ircdres_on_reqlist(&b));
  ircdres_reqlist_del(&b);
  EXPECT_EQ(c.dns_next, &a);
  EXPECT_EQ(a.dns_prev, &c);
  ircdres_reqlist_del(&c);
  ircdres_reqlist_del(&a);
  EXPECT_EQ(Reqlist, nullptr);
  EXPECT_FALSE(ircdres_on_reqlist(&a));
}

// Each outstanding request, forward or reverse, gets one failure callback. Tear-down calls the
// hand-off again, so it also has to work with nothing outstanding.
TEST_F(ResTest, HandOffCancelsOutstandingRequests) {
  kt::DnsResponder ns;
  kt::DnsRule silent;
  silent.silent = true;
  ns.set_default(silent);
  use({&ns});
  Lookup *one = forward("one.example.org");
  Lookup *two = reverse("127.0.0.9");
  EXPECT_EQ(ircdres_deinit_reload(), nullptr);
  EXPECT_EQ(one->out.calls, 1);
  EXPECT_EQ(two->out.calls, 1);
  EXPECT_FALSE(one->out.answered || two->out.answered);
  EXPECT_EQ(ircdres_requests_outstanding(), 0);
  EXPECT_EQ(Reqlist, nullptr);
  EXPECT_EQ(ircdres_init_reload(nullptr), 0);
}

} // namespace
