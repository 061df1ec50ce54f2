// The IPHASH and REJECTHOLD commands: who may use them and what they show.
#include "misc/parse.h"
#include "world/world.h"

#include <arpa/inet.h>

#include "commands/commands.h"
#include "iphash.h"
#include "rejecthold.h"

namespace {

using namespace fixture;

// Each test drives the two command handlers against iphash counts and a reject list that live
// outside the fixture, and compares the complete reply text. SetUp prepares the iphash tables
// before any client exists and makes one local operator. Tests then feed state in through
// counted(), iphash_handle_accept() or the Rejectholds list, move Now by hand where ages matter,
// and read replies through run(). TearDown has to empty that outside state again, or one test's
// counts could show up in the next.
class ThrottleCommands : public fixture::World {
protected:
  Client *oper = nullptr;
  void SetUp() override {
    World::SetUp();
    ASSERT_EQ(iphash_init(), 0);
    // The qualifier is needed because the member oper hides the fixture's function of the same
    // name.
    oper = World::oper(user("op"));
  }
  void TearDown() override {
    // Clients leave before the clock jumps, so the cleanup passes meet entries that have no users
    // and have long been idle.
    everyone_leaves();
    while (Rejectholds) rejecthold_del(Rejectholds);
    Now += 100000;
    for (int i = 0; i < 6; i++) iphash_cleanup();
    World::TearDown();
  }
  // The replies to one command line (arguments after the command name).
  std::string run(int32_t (*handler)(Client *, Client *, const char *, char *), Client *from,
                  const char *args, Client *link = nullptr) {
    std::string buf = args;
    // Handlers take a writable char pointer, so the arguments are copied into a buffer of their
    // own and terminated by hand.
    std::vector<char> text(buf.begin(), buf.end());
    text.push_back('\0');
    EXPECT_GE(command_run_handler(handler, link ? link : from, from, nullptr, text.data()), 0);
    std::string out;
    // Reading the sent lines also empties them, so a test can call run() repeatedly and see just
    // the latest reply. Without a link the sender counts as its own connection, which is right for
    // local clients.
    for (const std::string &l : sent(from)) out += l + "\n";
    return out;
  }
  std::string iphash(const char *args, Client *from = nullptr) {
    return run(iphash_command, from ? from : oper, args);
  }
  Client *counted(const char *nick, const char *addr) {
    Client *c = user(nick);
    // The address must be set before iphash_handle_client(), which counts the client under it.
    c->c_ipaddr = ip(addr);
    support_strncpy(c->c_hostname, "host.example", sizeof c->c_hostname);
    EXPECT_EQ(iphash_handle_client(c, nullptr), 0);
    return c;
  }
};

TEST_F(ThrottleCommands, OnlyLocalOperators) {
  Client *plain = user("joe");
  Client *unreg = local("");
  for (auto h : {iphash_command, m_rejecthold}) {
    EXPECT_EQ(run(h, plain, "throttles"),
              ":irc.test 481 joe :Permission Denied- You're not an IRC operator\n");
    EXPECT_EQ(run(h, unreg, "throttles"), ":irc.test 451 * :You have not registered\n");
  }
  Client *link = World::link("hub.test");
  Client *remote_oper = World::oper(remote("rop", link));
  // Called directly because run() reads what was sent to the client itself, while replies to a
  // remote operator would go out on the link.
  EXPECT_EQ(iphash_command(link, remote_oper, nullptr, nullptr), 0);
  EXPECT_EQ(sent(link).size(), 0u);
}

TEST_F(ThrottleCommands, IphashUsageAndLookupErrors) {
  struct Case {
    const char *args, *reply;
  } cases[] = {
      {"", "Usage: IPHASH lookup|throttles|clones"},
      {"frobnicate", "Unknown IPHASH command."},
      {"lookup", "Usage: IPHASH lookup ip-address"},
      {"SHOW 255.255.255.255", "Invalid IP address specified"},
      {"lookup 10.1.2", "Invalid IP address specified"},
      {"lookup 10.9.9.9", "No information for \"10.9.9.9\" found"},
      {"throttles", "Nothing is being throttled."},
      {"clones", "No clients found for num >= 5."},
  };
  // Nothing has been counted yet, so well-formed requests also end in a "nothing found" reply.
  for (const Case &c : cases)
    EXPECT_EQ(iphash(c.args), std::string(":irc.test NOTICE op :") + c.reply + "\n") << c.args;
}

TEST_F(ThrottleCommands, IphashLookupShowsNetworkAndAddress) {
  Now = 1700000000;
  counted("ann", "10.2.0.1");
  counted("bob", "10.2.0.1");
  Now += 3;
  counted("cy", "10.2.0.77");
  iphash_handle_accept(ip("10.2.0.1"));
  std::string when = support_ctime(static_cast<time_t>(Now));
  std::string out = iphash("lookup 10.2.0.1");
  std::string n = ":irc.test NOTICE op :";
  // The network block covers all three clients, newest first, while the address block leaves out
  // cy on .77. Its last connection is therefore bob's, 3 seconds before Now.
  EXPECT_EQ(out, n + "Information for \"10.2.0.0\":\n" +
                     n + " Current local connections: 3  Last at: " + when + "\n" +
                     n + "  .77 -- cy!u@host.example on irc.test\n" +
                     n + "  .1 -- bob!u@host.example on irc.test\n" +
                     n + "  .1 -- ann!u@host.example on irc.test\n" +
                     n + "Current remote connections: 0  Last at: Never\n" +
                     n + "Accept rate info: 1 attempt in last 3s.\n" +
                     n + "Client rate info: 3 attempts in last 3s.\n" +
                     n + "Information for \"10.2.0.1\":\n" +
                     n + " Current local connections: 2  Last at: " +
                     support_ctime(static_cast<time_t>(Now - 3)) + "\n" +
                     n + "  bob!u@host.example on irc.test\n" +
                     n + "  ann!u@host.example on irc.test\n" +
                     n + "Current remote connections: 0  Last at: Never\n");
  // An address of a known network without users of its own.
  out = iphash("lookup 10.2.0.200");
  EXPECT_NE(out.find("Client rate info"), std::string::npos);
  EXPECT_EQ(out.find("Information for \"10.2.0.200\""), std::string::npos);
}

TEST_F(ThrottleCommands, IphashThrottlesAndClones) {
  for (int i = 0; i < 41; i++) iphash_handle_accept(ip("10.5.5.5"));
  Now += 11;
  iphash_handle_accept(ip("10.5.5.5")); // closes the window: 41 over 11 s
  // 41 accepts over 11 seconds is 3.7, shown as 3. The accept that closed that window is the first
  // of the new one, hence 1 attempt in 0s.
  EXPECT_EQ(iphash("throttles"), ":irc.test NOTICE op :Accepts throttled for 10.5.5.0: 1 attempt "
                                 "in last 0s.  3 per second average\n");
  counted("a", "10.6.0.1");
  counted("b", "10.6.0.2");
  // Two clients on different addresses are not listed even with a minimum of 1. Once c shares .2
  // with b, the network is shown with all three, including a, alone on .1.
  EXPECT_EQ(iphash("clones 1"), ":irc.test NOTICE op :No clients found for num >= 1.\n");
  counted("c", "10.6.0.2");
  EXPECT_EQ(iphash("clones 3"), ":irc.test NOTICE op :10.6.0.0 -- 3 local and 0 remote connections\n"
                                ":irc.test NOTICE op :  .2 -- c!u@host.example on irc.test\n"
                                ":irc.test NOTICE op :  .2 -- b!u@host.example on irc.test\n"
                                ":irc.test NOTICE op :  .1 -- a!u@host.example on irc.test\n");
  EXPECT_EQ(iphash("clones"), ":irc.test NOTICE op :No clients found for num >= 5.\n");
}

TEST_F(ThrottleCommands, RejectholdListing) {
  auto hold = [](uint32_t addr, int64_t since) {
    auto *rh = support_new<RejectHold>();
    rh->rh_addr = addr;
    rh->rh_since = since;
    add_rejecthold_to_rhlist(&Rejectholds, rh);
  };
  EXPECT_EQ(run(m_rejecthold, oper, ""),
            ":irc.test NOTICE op :There are currently no IPs on REJECT_HOLD\n");
  ASSERT_EQ(vars_value_set_byname(nullptr, "REJECT_HOLD", 60, nullptr), 0);
  hold(ip("10.1.1.1"), Now - 59);
  hold(ip("10.1.1.2"), Now - 1);
  hold(ip("10.1.1.3"), Now - 70);
  // Entries come out in reverse order of adding, not by age. With a hold of 60, ages 70, 1 and 59
  // give expired, 59 seconds left and 1 second left, the last in the singular.
  EXPECT_EQ(run(m_rejecthold, oper, ""),
            ":irc.test NOTICE op :10.1.1.3 put on hold 70 seconds ago.  Entry expired.\n"
            ":irc.test NOTICE op :10.1.1.2 put on hold 1 second ago.  Expires in 59 seconds.\n"
            ":irc.test NOTICE op :10.1.1.1 put on hold 59 seconds ago.  Expires in 1 second.\n");
  ASSERT_EQ(vars_value_set_byname(nullptr, "REJECT_HOLD", 0, nullptr), 0);
  EXPECT_EQ(run(m_rejecthold, oper, "").find("Expires"), std::string::npos);
}

} // namespace
