// Admission by resolved host names over real sockets: ALLOW and DENY rules
// on names, `checkhostname`, and hidden hosts that still meet the DENY
// written for their real name. A DNS responder gives 127.0.9x.y names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dns_responder.h"
#include "harness.h"

namespace {

TEST(AdmissionNames, RulesOnResolvedNames) {
  kt::DnsResponder ns;  // unknown names: "no such name"
  ASSERT_TRUE(ns.ok());
  struct Name {
    const char *ip, *name;
  } names[] = {
      {"127.0.90.1", "a.good.test"},    {"127.0.90.2", "x.bad.test"},
      {"127.0.90.3", "h.hidden.test"},  {"127.0.90.4", "unlisted.test"},
      {"127.0.90.6", "bad1.hidden.test"}, {"127.0.90.7", "b.good.test"},
      {"127.0.91.1", "z.special.test"}, {"127.0.92.1", "y.special.test"},
  };
  for (const Name &n : names) {
    ns.add_ptr(n.ip, n.name);
    ns.add_a(n.name, {n.ip});
  }
  ns.start();

  const int port = kt::free_port();
  const std::string conf =
      "GLOBAL {\n  name \"irc.test\";\n  info \"kelvox test server\";\n"
      "  nameserver " + ns.addr() + ":" + std::to_string(ns.port()) + ";\n};\n"
      "LISTEN {\n  address 127.0.0.1 {\n    port " + std::to_string(port) + ";\n  };\n};\n"
      "CLASS users { maxclients 100; };\n"
      "CLASS good { maxclients 1; };\n"
      "CLASS hidden { maxclients 10; hostname 7; };\n"
      "CLASS special { maxclients 0; };\n"
      "ALLOW { hostname \"*.test\"; class users; };\n"
      "ALLOW { hostname \"*.good.test\"; class good; };\n"
      "ALLOW { hostname \"*.hidden.test\"; class hidden; };\n"
      "ALLOW { hostname \"*.special.test\"; class special; };\n"
      "ALLOW { ipaddr 127.0.91.0/24; class users; flag checkhostname; };\n"
      "ALLOW { ipaddr 127.0.92.0/24; class users; };\n"
      "DENY { hostname \"x.bad.test\"; reason \"bad name\"; };\n"
      "DENY { hostname \"bad?.hidden.test\"; reason \"hidden but banned\"; };\n"
      "SET { IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; };\n";
  kt::Server server;
  ASSERT_TRUE(server.start(conf, port)) << server.stderr_text();

  struct Case {
    const char *source, *nick, *outcome, *host;
  } cases[] = {
      {"127.0.90.1", "good1", " 001 ", "a.good.test"},
      {"127.0.90.7", "good2", "(Class is full)", nullptr},  // it is in good, not users
      {"127.0.90.2", "bad", "(Banned: bad name)", nullptr},
      {"127.0.90.3", "hidden", " 001 ", "user7.on.irc.test"},
      {"127.0.90.6", "hidbad", "(Banned: hidden but banned)", nullptr},
      {"127.0.90.4", "other", " 001 ", "unlisted.test"},
      {"127.0.90.5", "noname", "(No authorization: -2)", nullptr},  // no name, no rule
      // The address rule asks for the name, and the name's rule wins ...
      {"127.0.91.1", "special", "(Class is full)", nullptr},
      // ... unless the address rule does not ask.
      {"127.0.92.1", "plain", " 001 ", "y.special.test"},
  };
  std::vector<std::unique_ptr<kt::Client>> clients;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nick);
    clients.push_back(std::make_unique<kt::Client>());
    kt::Client &k = *clients.back();
    ASSERT_TRUE(k.connect(port, c.source));
    k.send(std::string("NICK ") + c.nick);
    k.send("USER u 0 * :Real Name");
    std::string got = k.expect_re("( 001 |^ERROR )", 8000).value_or("nothing");
    EXPECT_NE(got.find(c.outcome), std::string::npos) << got;
    if (!c.host) continue;
    k.send(std::string("WHOIS ") + c.nick);
    auto l = k.expect(" 311 ");
    ASSERT_TRUE(l);
    EXPECT_NE(l->find(std::string(" ~u ") + c.host + " * :"), std::string::npos) << *l;
  }
  ns.stop();
}

} // namespace
