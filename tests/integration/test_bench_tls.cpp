// The load generator's TLS clients (ircbench -E) against a server of this
// build: they register and get every channel line through TLS sessions,
// count as failed (not hung, not registered) on a port that does not speak
// TLS, and the report keeps TLS runs in rows of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "harness.h"

namespace {

// key=value fields of the first RESULT line of the output.
std::map<std::string, std::string> result_of(const std::string &out) {
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RESULT ", 0) != 0) continue;
    std::istringstream words(line.substr(7));
    std::string w;
    while (words >> w) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
    }
    break;
  }
  return kv;
}

class BenchTls : public ::testing::Test {
protected:
  kt::Server server;
  int port = 0, tls_port = 0;

  void SetUp() override {
    port = kt::free_port();
    tls_port = kt::free_port();
    ASSERT_TRUE(kt::make_certificate(server.dir(), "bench.test")) << "openssl req failed";
    std::string conf =
        "GLOBAL { name \"bench.test\"; info \"generator test\"; tls_certificate \"cert.pem\";"
        " tls_key \"key.pem\"; };\n"
        "LISTEN { address 127.0.0.1 { port " + std::to_string(port) + "; tlsport " +
        std::to_string(tls_port) + "; }; };\n"
        "CLASS bench { pingfreq 600; maxclients 1000; maxsendq 4000000; floodnum 0;"
        " flag bypasslimits; };\n"
        "ALLOW { hostname \"*\"; class bench; };\n"
        "SET { IPADDR_ACCEPT_RATE_NUM 0; IPADDR_CLIENT_RATE_NUM 0; REJECT_HOLD 0; };\n";
    ASSERT_TRUE(server.start(conf, port)) << server.stderr_text();
    // The plain port opens first; the pid file is written once every
    // listener is open.
    ASSERT_TRUE(server.wait_file_contains("kelvox.pid", "\n")) << server.stderr_text();
  }

  // Runs build/ircbench with args; its standard output.
  std::string bench(const std::string &args) {
    std::string cmd = KELVOX_BUILD_DIR "/ircbench " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  std::string at(int p) { return "-p " + std::to_string(p) + " -s " + std::to_string(server.pid()); }
};

TEST_F(BenchTls, ClientsRegisterOverTlsFromSeveralProcesses) {
  std::string out = bench(at(tls_port) + " -E -j 2 -f 10 -T 30 -l kelvox register 40");
  auto r = result_of(out);
  EXPECT_EQ(r["tls"], "1") << out;
  EXPECT_EQ(r["ok"], "40") << out;
  EXPECT_EQ(r["failed"], "0") << out;
  EXPECT_EQ(r["tls_session"].rfind("TLSv1.", 0), 0u) << out;
}

TEST_F(BenchTls, EveryChannelLineArrivesThroughTlsSessions) {
  std::string out = bench(at(tls_port) + " -E -j 2 -F 10 -T 30 -d 1 -l kelvox fanout 20 3 300");
  auto r = result_of(out);
  ASSERT_EQ(r["tls"], "1") << out;
  EXPECT_EQ(r["dropped_clients"], "0") << out;
  EXPECT_EQ(r["lost"], "0") << out;
  long sent = strtol(r["sent"].c_str(), nullptr, 10);
  EXPECT_GT(sent, 100) << out;
  EXPECT_EQ(strtol(r["deliveries"].c_str(), nullptr, 10), sent * 19) << out;
}

// The plain port waits for a line that never comes, the client for a
// ServerHello: the registration timeout ends it.
TEST_F(BenchTls, TlsClientsOnAPlainPortCountAsFailed) {
  std::string out = bench(at(port) + " -E -T 2 -l kelvox register 3");
  auto r = result_of(out);
  EXPECT_EQ(r["ok"], "0") << out;
  EXPECT_EQ(r["failed"], "3") << out;
  EXPECT_FALSE(r["first_error"].empty()) << out;
  EXPECT_EQ(r.count("tls_session"), 0u) << out;
}

TEST_F(BenchTls, TheTableKeepsTlsAndPlainRunsApart) {
  std::string plain = bench(at(port) + " -f 5 -l kelvox register 5");
  std::string tls = bench(at(tls_port) + " -E -f 5 -l kelvox register 5");
  ASSERT_EQ(result_of(plain)["ok"], "5") << plain;
  ASSERT_EQ(result_of(tls)["ok"], "5") << tls;
  server.write_file("results.txt", plain + tls);
  std::string table = bench("table " + server.dir() + "/results.txt");
  EXPECT_NE(table.find("\nregister 5 5 TLS "), std::string::npos) << table;
  EXPECT_NE(table.find("\nregister 5 5  "), std::string::npos) << table;
}

}  // namespace
