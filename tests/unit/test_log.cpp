// Log files: lazy open, retry once a minute, replacement on a name change,
// the switch, and lines reaching the file at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "conf/conf.h"
#include "conf/read.h"
#include "log.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Logs : public ::testing::Test {
protected:
  std::string dir;
  char olddir[4096];
  void SetUp() override {
    char tmpl[] = "/tmp/kelvox-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_NE(getcwd(olddir, sizeof olddir), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    vars_free();
    ASSERT_EQ(vars_init(), 0);
    ASSERT_EQ(ircdconf_init(&_ircd_conf), 0);
    Now = 100000;
  }
  void TearDown() override {
    logs_close();
    vars_free();
    support_free(_ircd_conf.conf_allow.acl_cells);
    support_free(_ircd_conf.conf_deny.acl_cells);
    ASSERT_EQ(chdir(olddir), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
};

TEST_F(Logs, MissingDirectoryIsRetriedOnceAMinute) {
  ASSERT_EQ(vars_value_set_bynum(nullptr, V_GOODOPER_LOG, 1, nullptr), 0);
  Log *log = _ircd_conf.conf_logs[LOG_GOODOPER];
  ASSERT_NE(log, nullptr);
  EXPECT_STREQ(log->log_name, "logs/good-opers.log");
  EXPECT_EQ(log->log_stream, nullptr); // not opened before the first line

  EXPECT_EQ(logs_printf(LOG_GOODOPER, "first %d\n", 1), 0);
  EXPECT_EQ(log->log_lastopen, 100000);
  ASSERT_EQ(mkdir("logs", 0700), 0);
  Now += LOG_RETRY - 1;
  EXPECT_EQ(log_write(log, "second\n", 7), 0); // too soon to try again
  EXPECT_EQ(log->log_lastopen, 100000);
  Now += 1;
  EXPECT_EQ(log_write(log, "third\n", 6), 6);
  // The line is in the file at once, without a flush.
  EXPECT_EQ(slurp("logs/good-opers.log"), "third\n");
  EXPECT_EQ(log_printf(log, "%s\n", "fourth"), 0);
  EXPECT_EQ(slurp("logs/good-opers.log"), "third\nfourth\n");
}

TEST_F(Logs, NameChangeAndSwitch) {
  ASSERT_EQ(mkdir("logs", 0700), 0);
  ASSERT_EQ(vars_value_set_bynum(nullptr, V_USERS_LOG, 1, nullptr), 0);
  EXPECT_EQ(logs_printf(LOG_USERS, "a\n"), 0);
  Log *old = _ircd_conf.conf_logs[LOG_USERS];
  ASSERT_NE(old, nullptr);
  // Re-running with the same name keeps the same log.
  logs_init();
  EXPECT_EQ(_ircd_conf.conf_logs[LOG_USERS], old);

  ASSERT_EQ(vars_value_set_bynum(nullptr, V_USERS_LOGFILE, 0, "logs/other.log"), 0);
  Log *now = _ircd_conf.conf_logs[LOG_USERS];
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(log_samename(now, "logs/other.log"));
  EXPECT_FALSE(log_samename(now, "logs/users.log"));
  EXPECT_EQ(logs_printf(LOG_USERS, "b\n"), 0);
  EXPECT_EQ(slurp("logs/users.log"), "a\n");
  EXPECT_EQ(slurp("logs/other.log"), "b\n");

  // Switched off: the log stays, nothing more is written.
  ASSERT_EQ(vars_value_set_bynum(nullptr, V_USERS_LOG, 0, nullptr), 0);
  EXPECT_EQ(_ircd_conf.conf_logs[LOG_USERS], now);
  EXPECT_NE(now->log_stream, nullptr);
  EXPECT_EQ(logs_printf(LOG_USERS, "c\n"), 0);
  EXPECT_EQ(slurp("logs/other.log"), "b\n");

  // A log whose switch was never on does not exist.
  EXPECT_EQ(_ircd_conf.conf_logs[LOG_CLONES], nullptr);
  EXPECT_EQ(logs_printf(LOG_CLONES, "x\n"), 0);
  EXPECT_EQ(logs_printf(LOG_NOSLOT, "x\n"), -1);
}

TEST_F(Logs, LineLimitAndArguments) {
  EXPECT_EQ(log_printf(nullptr, "x"), -1);
  EXPECT_EQ(log_write(nullptr, "x", 1), -1);
  EXPECT_EQ(log_open(nullptr), nullptr);
  log_close(nullptr);
  EXPECT_EQ(log_flush(nullptr), 0);

  Log *log = log_open("long.log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log_flush(log), 0);
  std::string big(5000, 'x');
  EXPECT_EQ(log_printf(log, "%s", big.c_str()), 0);
  EXPECT_EQ(slurp("long.log"), std::string(2047, 'x'));
  log_close(log);

  // A full disk: the write fails, the file is closed until the next retry.
  log = log_open("/dev/full");
  EXPECT_EQ(log_write(log, "lost\n", 5), 0);
  EXPECT_EQ(log->log_stream, nullptr);
  EXPECT_EQ(log_write(log, "lost\n", 5), 0);
  EXPECT_EQ(log->log_stream, nullptr);
  log_close(log);

  // A file that cannot be opened loses its lines quietly.
  log = log_open("no/such/dir/x.log");
  EXPECT_EQ(log_printf(log, "lost\n"), 0);
  EXPECT_EQ(log_write(log, "lost\n", 5), 0);
  log_close(log);
}

// A FIFO as a log never blocks: without a reader the open fails at once (and
// is retried a minute later), with one the lines reach it, and once the
// reader stops reading a write fails instead of waiting.
TEST_F(Logs, FifoNeverBlocks) {
  ASSERT_EQ(mkfifo("fifo.log", 0600), 0);
  Log *log = log_open("fifo.log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log_write(log, "lost\n", 5), 0);
  EXPECT_EQ(log->log_stream, nullptr);
  int reader = open("fifo.log", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Now += LOG_RETRY;
  EXPECT_EQ(log_write(log, "seen\n", 5), 5);
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "seen\n");
  // Nobody reads any more: the pipe fills up and the log gives up on it.
  const std::string line(2000, 'x');
  int writes = 0;
  while (log->log_stream && writes < 100) {
    log_write(log, line.data(), static_cast<int>(line.size()));
    writes++;
  }
  EXPECT_EQ(log->log_stream, nullptr);
  EXPECT_GT(writes, 1);
  log_close(log);
  close(reader);
}

} // namespace
