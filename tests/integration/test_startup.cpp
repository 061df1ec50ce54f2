// First start of a real server process: what it refuses and what it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Starts real server processes with broken and working configurations and checks exit status,
// stderr text and the files left behind. Those tests go through kt::Server: spawn followed by
// wait_exit where the process is expected to end, start where it must go on to serve clients. The
// Entry tests instead load the library into the test process and call its main loop function
// directly, with a fork around the call that ends the process.
struct FatalCase {
  const char *what;
  std::string conf;
  const char *text;
  int status;
};

TEST(Startup, FatalConfigurationsExitWithTheirText) {
  int port = kt::free_port();
  std::string deep = kt::basic_conf(port);
  std::string deep_complaint =
      ":" + std::to_string(std::count(deep.begin(), deep.end(), '\n') + 101) +
      ": Sections nested more than 100 deep";
  for (int i = 0; i < 500000; i++) deep += "a {\n";
  for (int i = 0; i < 500000; i++) deep += "};";
  const FatalCase cases[] = {
      {"no listener", "GLOBAL { name \"irc.test\"; };\n", "No ports on which to listen\n", 255},
      {"no server name",
       "LISTEN { address 127.0.0.1 { port " + std::to_string(port) + "; }; };\n",
       "No server name given in ircd.conf\n", 255},
      {"empty file", "", "Couldn't read config file", 254},
      // Refused with a complaint at the line of the 101st level, no crash.
      {"sections nested half a million deep", deep, deep_complaint.c_str(), 254},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kt::Server s;
    ASSERT_TRUE(s.spawn(c.conf));
    int st = s.wait_exit(10000);
    ASSERT_NE(st, -1) << "server did not exit";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    EXPECT_NE(s.stderr_text().find(c.text), std::string::npos) << s.stderr_text();
    EXPECT_FALSE(s.file_exists("kelvox.pid"));
    EXPECT_FALSE(s.file_exists("logs"));
  }
}

TEST(Startup, ListensAndWritesPidFile) {
  int port = kt::free_port();
  kt::Server s;
  ASSERT_TRUE(s.start(kt::basic_conf(port), port)) << s.stderr_text();
  // Waiting for the newline keeps stoi from reading an empty or half-written number.
  ASSERT_TRUE(s.wait_file_contains("kelvox.pid", "\n"));
  EXPECT_EQ(std::stoi(s.read_file("kelvox.pid")), s.pid());
  kt::Client c;
  ASSERT_TRUE(c.connect(port));
  // Sent without NICK or USER, so the answer also shows that PING works before registration.
  ASSERT_TRUE(c.send("PING :x"));
  EXPECT_TRUE(c.expect(" PONG irc.test :x").has_value());
}

// A port already taken is skipped with a complaint; the others still open.
TEST(Startup, PortInUseIsSaidAndSkipped) {
  int port = kt::free_port(), taken = kt::free_port();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // As the server's listeners do: a port that was served a moment ago
  // may still have connections in TIME_WAIT (a listener still shuts the
  // server out).
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(taken));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  // With SO_REUSEADDR on both sockets, Linux would let the server bind beside a socket that is
  // merely bound; listening is what makes the port taken. The descriptor stays open until the end
  // of the test for the same reason.
  ASSERT_EQ(listen(fd, 1), 0);
  std::string conf = "GLOBAL {\n  name \"irc.test\";\n  info \"test\";\n};\n"
                     "LISTEN {\n  address 127.0.0.1 {\n    port " + std::to_string(port) +
                     ";\n    port " + std::to_string(taken) + ";\n  };\n};\n";
  kt::Server s;
  ASSERT_TRUE(s.start(conf, port)) << s.stderr_text();
  EXPECT_NE(s.stderr_text().find(":6: cannot listen on port " + std::to_string(taken) +
                                 ": Address already in use"),
            std::string::npos)
      << s.stderr_text();
  kt::Client c;
  EXPECT_TRUE(c.connect(port));
  close(fd);
}

TEST(Startup, MissingLibraryIsReported) {
  kt::Server s;
  ASSERT_TRUE(s.spawn(kt::basic_conf(kt::free_port()), {}, "/nonexistent/libkelvox.so"));
  int st = s.wait_exit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_NE(s.stderr_text().find("cannot load /nonexistent/libkelvox.so"), std::string::npos);
}

// The entry itself, loaded into this process.
using EntryFn = int (*)(int, int, int *, void **, int *);

class Entry : public ::testing::Test {
protected:
  void SetUp() override {
    handle_ = dlopen(KELVOX_BUILD_DIR "/libkelvox.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    entry_ = reinterpret_cast<EntryFn>(dlsym(handle_, "_ircd_main_loop"));
    ASSERT_NE(entry_, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here.
    if (handle_) dlclose(handle_);
  }
  void *handle_ = nullptr;
  EntryFn entry_ = nullptr;
};

TEST_F(Entry, RefusesBadArgumentsAndStates) {
  int version = 4, size = 0;
  void *state = nullptr;
  EXPECT_EQ(entry_(1, 1, &version, &state, nullptr), -22);
  EXPECT_EQ(entry_(1, 0, &version, &state, &size), -22);
  EXPECT_EQ(entry_(0, 1, nullptr, &state, &size), -22);
  version = 5;
  EXPECT_EQ(entry_(0, 1, &version, &state, &size), -22);
  // Back to the accepted version, since version 5 would give -22 again and hide the check of the
  // state.
  version = 4;
  EXPECT_EQ(entry_(0, 1, &version, &state, &size), -14); // null state
  char junk[100] = {};
  state = junk;
  // The pointer is now non-null and the size matches the buffer, so this refusal can't come from
  // the null check above.
  size = 100;
  EXPECT_EQ(entry_(0, 1, &version, &state, &size), -14);
}

TEST_F(Entry, FirstStartWithWrongVersionExits) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // With 1 as first argument a wrong version ends the process instead of returning -22, so the
  // call needs a child of its own.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    int version = 5, size = 0;
    void *state = nullptr;
    entry_(1, 1, &version, &state, &size);
    // Reached only if the entry returns; status 0 then fails the check for 255, and _exit keeps
    // the child from running the test program's exit handlers.
    _exit(0);
  }
  // While the parent held this write end open, the read loop below would never see end of file.
  close(pipefd[1]);
  std::string err;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st;
  // Reaped only after the pipe is read to its end, so a child with much to say can't block on a
  // full pipe while the parent waits.
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 255);
  EXPECT_EQ(err, "kelvoxso data format version 5 not understood\n");
}

} // namespace
