// TLS ports: clients over TLS are served as on a plain port, are shown as
// secure, keep their sessions across library reloads, and a bad
// certificate at a rehash keeps the one in force. Garbage and silence on a
// TLS port harm nobody.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "harness.h"

namespace {

class Tls : public ::testing::Test {
protected:
  static std::string hash_;
  kt::Server server;
  int port = 0, tls_port = 0;

  static void SetUpTestSuite() { hash_ = kt::mkpasswd("Opensesame9"); }

  std::string conf(const std::string &cert = "cert.pem", const std::string &key = "key.pem") {
    return kt::basic_conf(port, "GLOBAL { tls_certificate \"" + cert + "\"; tls_key \"" + key +
                                    "\"; };\n"
                                    "LISTEN { address 127.0.0.1 { tlsport " +
                                    std::to_string(tls_port) +
                                    "; }; };\n"
                                    "CLASS users { pingfreq 60; maxclients 100; maxsendq 400000; "
                                    "floodnum 0; };\n"
                                    "OPERS { name boss { passwd \"" +
                                    hash_ +
                                    "\"; hostname \"*\"; flag { canrehash; }; "
                                    "userflag { snotices; }; }; };\n"
                                    "SET { USERS_LOG on; IPADDR_CLIENT_RATE_NUM 0; };\n");
  }

  void SetUp() override {
    port = kt::free_port();
    tls_port = kt::free_port();
    ASSERT_TRUE(kt::make_certificate(server.dir(), "irc.test")) << "openssl req failed";
  }

  void start(const std::vector<std::string> &args = {}, const std::string &library = "") {
    server.write_file("logs/.keep", "");
    ASSERT_TRUE(server.start(conf(), port, args, library)) << server.stderr_text();
    // The plain port opens first, while the file is still being read; the
    // pid file is written once every listener is open.
    ASSERT_TRUE(server.wait_file_contains("kelvox.pid", "\n")) << server.stderr_text();
  }

  // A TLS client on the TLS port, its certificate checked, registered.
  void tls_user(kt::Client &c, const std::string &nick) {
    ASSERT_TRUE(c.connect(tls_port));
    ASSERT_TRUE(c.start_tls(server.dir() + "/cert.pem")) << "TLS handshake failed";
    ASSERT_TRUE(c.register_user(nick));
  }

  bool sees(kt::Client &c, const std::string &line, const std::string &text) {
    std::vector<std::string> got = c.upto_pong(line);
    for (auto &l : got)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};
std::string Tls::hash_;

TEST_F(Tls, ClientsOverTlsTalkWithPlainClientsAndShowAsSecure) {
  start();
  kt::Client secure, plain;
  tls_user(secure, "alice");
  ASSERT_TRUE(plain.connect(port));
  ASSERT_TRUE(plain.register_user("bob"));

  secure.send("JOIN #mixed");
  ASSERT_TRUE(secure.expect(" 366 alice #mixed ").has_value());
  plain.send("JOIN #mixed");
  ASSERT_TRUE(secure.expect(" JOIN :#mixed").has_value());
  plain.send("PRIVMSG #mixed :hello over plain text");
  EXPECT_TRUE(secure.expect(":bob!~user@127.0.0.1 PRIVMSG #mixed :hello over plain text"));
  secure.send("PRIVMSG #mixed :hello over TLS");
  EXPECT_TRUE(plain.expect(":alice!~user@127.0.0.1 PRIVMSG #mixed :hello over TLS"));

  // A burst far larger than one TLS record and than the socket buffers,
  // read late: it arrives whole and in order. (Sent in steps the server
  // reads one by one: more than 8192 bytes waiting from a user is a flood.)
  for (int i = 0; i < 400; i++) {
    plain.send("PRIVMSG alice :line " + std::to_string(i) + " " + std::string(300, 'x'));
    if (i % 16 == 15) {
      ASSERT_TRUE(plain.wait_read_by_server()) << i;
    }
  }
  for (int i = 0; i < 400; i++) {
    auto l = secure.expect("PRIVMSG alice :line ");
    ASSERT_TRUE(l.has_value()) << "line " << i;
    EXPECT_NE(l->find(":line " + std::to_string(i) + " "), std::string::npos) << *l;
  }

  EXPECT_TRUE(sees(plain, "WHOIS alice", " 671 bob alice :is using a secure connection"));
  EXPECT_FALSE(sees(secure, "WHOIS bob", " 671 "));

  secure.send("QUIT :done");
  ASSERT_TRUE(secure.wait_closed());
  EXPECT_TRUE(server.wait_file_contains("logs/users.log", "alice!~user@127.0.0.1"));
  std::string log = server.read_file("logs/users.log");
  EXPECT_NE(log.find("[127.0.0.1] [TLS]\n"), std::string::npos) << log;
}

TEST_F(Tls, GarbageAndSilenceOnATlsPortHarmNobody) {
  server.use_test_clock(1800000000);
  start();
  kt::Client plain;
  ASSERT_TRUE(plain.connect(port));
  ASSERT_TRUE(plain.register_user("steady"));

  // Plain IRC to a TLS port: refused, nothing of it is taken as a command.
  kt::Client garbage;
  ASSERT_TRUE(garbage.connect(tls_port));
  garbage.send_raw("NICK intruder\r\nUSER a 0 * :b\r\nJOIN #x\r\n");
  EXPECT_TRUE(garbage.wait_closed());
  EXPECT_FALSE(sees(plain, "ISON intruder", "intruder"));
  // Random bytes, and a half handshake that stops.
  kt::Client noise;
  ASSERT_TRUE(noise.connect(tls_port));
  noise.send_raw(std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10));
  kt::Client silent;
  ASSERT_TRUE(silent.connect(tls_port));
  ASSERT_TRUE(silent.wait_read_by_server());

  // The silent ones go with the unregistered-connection timeout.
  for (int s = 30; s <= 300; s += 30) {
    server.set_clock(1800000000 + s);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    plain.upto_pong();
  }
  EXPECT_TRUE(silent.wait_closed(3000));
  EXPECT_TRUE(noise.wait_closed(3000));
  // Meanwhile a real TLS client is served.
  kt::Client fine;
  tls_user(fine, "fine");
  EXPECT_TRUE(sees(fine, "ISON steady", " 303 fine :steady"));
}

TEST_F(Tls, RehashKeepsTheCertificateWhenTheNewOneIsBad) {
  start();
  kt::Client oper;
  ASSERT_TRUE(oper.connect(port));
  ASSERT_TRUE(oper.register_user("boss"));
  oper.send("OPER boss Opensesame9");
  ASSERT_TRUE(oper.expect(" 381 ").has_value());
  std::string first = kt::Client::cert_fingerprint(server.dir() + "/cert.pem");

  // A certificate file that does not hold one: the old stays, and says why.
  server.write_file("broken.pem", "-----BEGIN CERTIFICATE-----\nnot a certificate\n");
  server.write_file("ircd.conf", conf("broken.pem", "key.pem"));
  oper.send("REHASH");
  EXPECT_TRUE(oper.expect("TLS: cannot load certificate broken.pem").has_value());
  ASSERT_TRUE(oper.expect("has been rehashed").has_value());
  kt::Client after_bad;
  tls_user(after_bad, "carol");

  // A good new certificate and key: new sessions get it, old ones go on.
  std::string other = server.dir() + "/other";
  ASSERT_EQ(system(("mkdir -p '" + other + "'").c_str()), 0);
  ASSERT_TRUE(kt::make_certificate(other, "irc.test"));
  server.write_file("ircd.conf", conf("other/cert.pem", "other/key.pem"));
  oper.send("REHASH");
  ASSERT_TRUE(oper.expect("has been rehashed").has_value());
  kt::Client renewed;
  ASSERT_TRUE(renewed.connect(tls_port));
  EXPECT_FALSE(renewed.start_tls(server.dir() + "/cert.pem", 2000))
      << "the new certificate must be in use";
  kt::Client renewed2;
  ASSERT_TRUE(renewed2.connect(tls_port));
  ASSERT_TRUE(renewed2.start_tls(other + "/cert.pem"));
  ASSERT_TRUE(renewed2.register_user("dave"));
  EXPECT_NE(first, kt::Client::cert_fingerprint(other + "/cert.pem"));
  EXPECT_TRUE(sees(after_bad, "ISON dave", " 303 carol :dave"));
}

TEST_F(Tls, SessionsSurviveLibraryReloadsAndASwap) {
  std::string lib = server.dir() + "/libkelvox.so";
  auto install = [&](const char *from) {
    std::string cmd = std::string("cp '") + KELVOX_BUILD_DIR + "/" + from + "' '" + lib +
                      ".new' && mv '" + lib + ".new' '" + lib + "'";
    return system(cmd.c_str()) == 0;
  };
  ASSERT_TRUE(install("libkelvox.so"));
  start({}, lib);
  kt::Client a, b, plain;
  tls_user(a, "anna");
  tls_user(b, "bert");
  ASSERT_TRUE(plain.connect(port));
  ASSERT_TRUE(plain.register_user("plain"));
  plain.send("OPER boss Opensesame9");
  ASSERT_TRUE(plain.expect(" 381 ").has_value());
  auto reload = [&] {
    server.kill_signal(SIGUSR1);
    return plain.expect("the kelvox library has been reloaded").has_value();
  };
  for (auto *c : {&a, &b, &plain}) {
    c->send("JOIN #keep");
    ASSERT_TRUE(c->expect(" 366 ").has_value());
  }
  auto round = [&](const std::string &tag) {
    a.send("PRIVMSG #keep :" + tag);
    EXPECT_TRUE(b.expect("PRIVMSG #keep :" + tag).has_value()) << tag;
    EXPECT_TRUE(plain.expect("PRIVMSG #keep :" + tag).has_value()) << tag;
    b.send("PRIVMSG anna :" + tag + " back");
    EXPECT_TRUE(a.expect("PRIVMSG anna :" + tag + " back").has_value()) << tag;
  };
  round("before");
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(reload());
    round("after reload " + std::to_string(i));
  }
  ASSERT_TRUE(install("libkelvox_alt.so"));
  ASSERT_TRUE(reload());
  EXPECT_TRUE(sees(plain, "VERSION", "kelvox-1.14.alt"));
  round("after swap");
  EXPECT_TRUE(sees(a, "WHOIS bert", " 671 anna bert :is using a secure connection"));
  // New TLS clients are still accepted by the swapped build.
  kt::Client late;
  tls_user(late, "late");
}

} // namespace
