// Server links over TLS between real kelvox processes: verified against the
// CA file or a pinned fingerprint, refused when the certificate or the
// LINK blocks do not fit, and kept across library reloads.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "harness.h"
#include "network.h"

namespace {

kt::NetLayout tls_pair() {
  kt::NetLayout layout;
  layout.names = {"a.test", "b.test"};
  kt::NetLink l;
  l.tls = true;
  layout.links = {l};
  return layout;
}

TEST(TlsLinks, VerifiedLinkCarriesTheNetworkAndSurvivesReloads) {
  kt::Network net(tls_pair());
  ASSERT_TRUE(net.start());
  auto ann = net.user(0, "ann");
  auto bob = net.user(1, "bob");
  ann->send("JOIN #over");
  ASSERT_TRUE(ann->expect(" 366 ").has_value());
  bob->send("JOIN #over");
  ASSERT_TRUE(ann->expect(":bob!~user@127.0.0.1 JOIN :#over").has_value());
  bob->send("PRIVMSG #over :across a TLS link");
  EXPECT_TRUE(ann->expect("PRIVMSG #over :across a TLS link").has_value());

  // Both ends reload their library twice: the link and its session stay.
  auto op = net.oper(0, "boss");
  auto op2 = net.oper(1, "boss2");
  for (int i = 0; i < 2; i++) {
    net.server(0).kill_signal(SIGUSR1);
    ASSERT_TRUE(op->expect("the kelvox library has been reloaded").has_value());
    net.server(1).kill_signal(SIGUSR1);
    ASSERT_TRUE(op2->expect("the kelvox library has been reloaded").has_value());
    std::string text = "after reload " + std::to_string(i);
    ann->send("PRIVMSG #over :" + text);
    EXPECT_TRUE(bob->expect("PRIVMSG #over :" + text).has_value()) << text;
    bob->send("PRIVMSG ann :" + text + " back");
    EXPECT_TRUE(ann->expect("PRIVMSG ann :" + text + " back").has_value()) << text;
  }
  EXPECT_EQ(net.server_count(0), 2);
  EXPECT_EQ(net.server_count(1), 2);
}

TEST(TlsLinks, PinnedFingerprintLinks) {
  kt::Network net(tls_pair());
  ASSERT_TRUE(kt::make_certificate(net.server(1).dir(), "b.test"));
  net.link(0).pin = kt::Client::cert_fingerprint(net.server(1).dir() + "/cert.pem");
  ASSERT_EQ(net.link(0).pin.size(), 64u);
  // A's CA file trusts some other certificate: the pin alone vouches for b.
  std::string elsewhere = net.server(0).dir() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_TRUE(kt::make_certificate(elsewhere, "b.test"));
  net.server(0).write_file("ca.pem", net.server(0).read_file("elsewhere/cert.pem"));
  ASSERT_TRUE(net.start());
  auto ann = net.user(0, "ann");
  auto bob = net.user(1, "bob");
  bob->send("PRIVMSG ann :pinned");
  EXPECT_TRUE(ann->expect("PRIVMSG ann :pinned").has_value());
}

// Each case: a link that must not come up, and the reason a's operators
// are given when a dials b by CONNECT.
TEST(TlsLinks, CertificatesAndBlocksThatDoNotFitAreRefused) {
  struct Case {
    const char *what;
    std::string pin;        // for a's block
    bool other_ca = false;  // a trusts a certificate that is not b's
    bool to_tls = true;     // b's block allows TLS
    const char *reason;     // told to a's operators
  } cases[] = {
      {"wrong pin", std::string(64, '0'), false, true, "TLS certificate fingerprint mismatch"},
      {"unknown issuer", "", true, true, "TLS certificate not verified"},
      {"block without tls", "", false, false, "TLS not allowed for this link"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kt::Network net(tls_pair());
    net.link(0).autoconnect = false;
    net.link(0).pin = c.pin;
    net.link(0).to_tls = c.to_tls;
    if (c.other_ca) {
      std::string elsewhere = net.server(0).dir() + "/elsewhere";
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
      ASSERT_TRUE(kt::make_certificate(elsewhere, "b.test"));
      net.server(0).write_file("ca.pem", net.server(0).read_file("elsewhere/cert.pem"));
    }
    ASSERT_TRUE(net.start(false));
    auto op = net.oper(0, "boss");
    op->send("CONNECT b.test");
    EXPECT_TRUE(op->expect(c.reason, 8000).has_value());
    EXPECT_EQ(net.server_count(0), 1);
    EXPECT_EQ(net.server_count(1), 1);
  }
}

} // namespace
