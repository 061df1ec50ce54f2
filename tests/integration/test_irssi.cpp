// A real terminal client against the server: irssi runs in a private tmux
// server, is driven with send-keys and read with capture-pane, joins a
// channel and talks with a line client that sits in the same channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

bool have_program(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Output of a shell command (bounded).
std::string run_capture(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while (out.size() < (1u << 20) && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A tmux server of our own (its own socket), with one session.
class Tmux {
public:
  explicit Tmux(const std::string &dir) : socket_(dir + "/tmux.sock") {}
  ~Tmux() {
    if (started_) run("kill-server");
  }
  bool start(const std::string &command) {
    started_ = run("new-session -d -s irc -x 160 -y 40 " + quote(command)) == 0;
    return started_;
  }
  int run(const std::string &args) const {
    std::string cmd = "tmux -S " + quote(socket_) + " " + args + " >/dev/null 2>&1";
    return system(cmd.c_str());
  }
  void type(const std::string &text) const {
    run("send-keys -t irc -l " + quote(text));
    run("send-keys -t irc Enter");
  }
  std::string screen() const {
    return run_capture("tmux -S " + quote(socket_) + " capture-pane -p -t irc 2>/dev/null");
  }
  // Wait until the screen shows text.
  bool wait_screen(const std::string &text, int timeout_ms = 10000) const {
    int64_t end = kt::now_ms() + timeout_ms;
    while (kt::now_ms() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

private:
  std::string socket_;
  bool started_ = false;
};

// irssi joins, talks both ways and quits; over TLS when tls_port is set
// (the server's certificate is the test's own, so irssi does not verify it).
void irssi_session(kt::Server &server, int port, int tls_port) {

  kt::Client watcher;
  ASSERT_TRUE(watcher.connect(port));
  ASSERT_TRUE(watcher.register_user("watcher"));
  watcher.send("JOIN #term");
  ASSERT_TRUE(watcher.expect(" 366 ").has_value());

  // A fresh irssi home with nothing to load, connecting straight away.
  std::string home = server.dir() + "/irssi";
  mkdir(home.c_str(), 0700);
  std::string config = "settings = { core = { real_name = \"Terminal User\"; "
                       "user_name = \"term\"; nick = \"termuser\"; }; };\n";
  if (tls_port)
    config += "chatnets = { local = { type = \"IRC\"; }; };\n"
              "servers = ( { address = \"127.0.0.1\"; chatnet = \"local\"; port = \"" +
              std::to_string(tls_port) +
              "\"; use_tls = \"yes\"; tls_verify = \"no\"; autoconnect = \"yes\"; } );\n";
  server.write_file("irssi/config", config);
  Tmux tmux(server.dir());
  std::string command = "TERM=xterm HOME=" + quote(home) + " irssi --home=" + quote(home);
  if (!tls_port) command += " -c 127.0.0.1 -p " + std::to_string(port) + " -n termuser";
  ASSERT_TRUE(tmux.start(command));

  // Registered once the server answers ISON with the nick.
  bool registered = false;
  for (int i = 0; i < 100 && !registered; i++) {
    watcher.send("ISON termuser");
    auto l = watcher.expect(" 303 ", 2000);
    registered = l && l->find("termuser") != std::string::npos;
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(registered) << tmux.screen();
  // The server has welcomed it, but irssi may not have read the welcome yet
  // (it is still waiting for its CAP answer): a command typed before that
  // is refused with "Not connected to server". Its own screen tells.
  ASSERT_TRUE(tmux.wait_screen("Welcome to the Internet Relay Network termuser"))
      << tmux.screen();

  tmux.type("/join #term");
  ASSERT_TRUE(watcher.expect_re("^:termuser![^ ]+ JOIN :#term$").has_value()) << tmux.screen();
  // irssi shows the channel it joined, with both members.
  EXPECT_TRUE(tmux.wait_screen("watcher")) << tmux.screen();
  tmux.type("hello from a terminal");
  auto said = watcher.expect("PRIVMSG #term :hello from a terminal");
  ASSERT_TRUE(said.has_value()) << tmux.screen();
  EXPECT_EQ(said->rfind(":termuser!", 0), 0u) << *said;

  // And the other way round: the line client's message shows on screen.
  watcher.send("PRIVMSG #term :greetings, terminal");
  EXPECT_TRUE(tmux.wait_screen("greetings, terminal")) << tmux.screen();
  watcher.send("PRIVMSG termuser :a private word");
  ASSERT_TRUE(watcher.send("PING :flushed"));
  EXPECT_TRUE(watcher.expect("flushed").has_value());
  tmux.type("/query watcher"); // the window the private message opened
  EXPECT_TRUE(tmux.wait_screen("a private word")) << tmux.screen();

  if (tls_port) {
    watcher.send("WHOIS termuser");
    EXPECT_TRUE(watcher.expect(" 671 watcher termuser :is using a secure connection"));
  }
  tmux.type("/quit bye now");
  EXPECT_TRUE(watcher.expect("QUIT :").has_value());
}

TEST(Irssi, JoinsAndTalksWithALineClient) {
  if (!have_program("irssi") || !have_program("tmux")) GTEST_SKIP() << "irssi or tmux not installed";
  int port = kt::free_port();
  kt::Server server;
  ASSERT_TRUE(server.start(kt::basic_conf(port), port)) << server.stderr_text();
  irssi_session(server, port, 0);
}

TEST(Irssi, OverTls) {
  if (!have_program("irssi") || !have_program("tmux")) GTEST_SKIP() << "irssi or tmux not installed";
  int port = kt::free_port(), tls_port = kt::free_port();
  kt::Server server;
  ASSERT_TRUE(kt::make_certificate(server.dir(), "irc.test"));
  std::string extra = "GLOBAL { tls_certificate \"cert.pem\"; tls_key \"key.pem\"; };\n"
                      "LISTEN { address 127.0.0.1 { tlsport " + std::to_string(tls_port) +
                      "; }; };\n";
  ASSERT_TRUE(server.start(kt::basic_conf(port, extra), port)) << server.stderr_text();
  // The TLS port is opened after the plain one; the pid file comes once
  // every listener is open.
  ASSERT_TRUE(server.wait_file_contains("kelvox.pid", "\n")) << server.stderr_text();
  irssi_session(server, port, tls_port);
}

} // namespace
