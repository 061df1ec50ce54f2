// The ipslice tool run as a program: output streams and exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the built ipslice in a child process and compares both output streams and the exit status
// exactly. run_ipslice connects the child to two pipes, reads them until both end, then reaps the
// child and hands everything back in a RunResult.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, -1 when it did not exit normally
};

// Run build/ipslice with args, collecting both streams (bounded wait).
RunResult run_ipslice(const std::vector<std::string> &args) {
  RunResult r;
  int outp[2], errp[2];
  if (pipe(outp) != 0 || pipe(errp) != 0) return r;
  const std::string path = KELVOX_BUILD_DIR "/ipslice";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    close(outp[0]);
    close(outp[1]);
    close(errp[0]);
    close(errp[1]);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    // The pointers borrow from args and path, which live until execv replaces the process; the
    // list must end with a null pointer.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. 127 differs
    // from the statuses expected below, 0 and 255.
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and the loop would end only
  // by timeout.
  close(outp[1]);
  close(errp[1]);
  // Both pipes are watched together, since draining one first could leave the child blocked on the
  // other once it is full.
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  std::string *dst[2] = {&r.out, &r.err};
  int open_fds = 2;
  for (int turns = 0; open_fds > 0 && turns < 1000; turns++) {
    if (poll(fds, 2, 5000) <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[512];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        dst[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

TEST(Ipslice, PrintsHowTextsAreRead) {
  struct Case {
    const char *arg;
    const char *out;
  };
  const Case cases[] = {
      {"*", "1 0 0\n0.0.0.0\n0.0.0.0\n"},
      {"10.1.2.3", "1 167838211 4294967295\n10.1.2.3\n255.255.255.255\n"},
      {"10.1.2.3/8", "1 167772160 4278190080\n10.0.0.0\n255.0.0.0\n"},
      {"10.1.0.0/16", "1 167837696 4294901760\n10.1.0.0\n255.255.0.0\n"},
      {"10.1", "1 167837696 4294967295\n10.1.0.0\n255.255.255.255\n"},
      {"10.20.*", "1 169082880 4294901760\n10.20.0.0\n255.255.0.0\n"},
      {"192.168.1.77/255.255.255.0",
       "1 3232235776 4294967040\n192.168.1.0\n255.255.255.0\n"},
      {"255.255.255.255/31", "1 4294967294 4294967294\n255.255.255.254\n255.255.255.254\n"},
      {"10/33", "Invalid IP given\n"},
      {"abc", "Invalid IP given\n"},
      {"1.*.3", "Invalid IP given\n"},
      {"1.2.3.300", "Invalid IP given\n"},
      {"", "Invalid IP given\n"},
  };
  for (const auto &c : cases) {
    RunResult r = run_ipslice({c.arg});
    EXPECT_EQ(r.out, c.out) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
    // Unreadable addresses also exit with 0 and report on standard output.
    EXPECT_EQ(r.status, 0) << c.arg;
  }
}

TEST(Ipslice, ExtraArgumentsAreIgnored) {
  // "abc" alone would give the invalid message, so its absence shows that only the first argument
  // is read.
  RunResult r = run_ipslice({"10/8", "abc", "1.2.3.4"});
  EXPECT_EQ(r.out, "1 167772160 4278190080\n10.0.0.0\n255.0.0.0\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Ipslice, UsageWithoutArgument) {
  RunResult r = run_ipslice({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage: ipslice <ip>\n");
  EXPECT_EQ(r.status, 255);
}

} // namespace
