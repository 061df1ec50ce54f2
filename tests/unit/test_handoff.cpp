// Both sides of a reload in one process: the record the outgoing build
// writes, what it drops on the way, and what the incoming build refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "conf/conf.h"
#include "conf/isupport.h"
#include "gline.h"
#include "hash.h"
#include "iphash.h"
#include "ircd.h"
#include "ircd/internal.h"
#include "ircd/reload.h"
#include "misc/parse.h"
#include "numeric.h"
#include "queue.h"
#include "struct.h"
#include "support.h"
#include "conf/variables.h"
#include "vars.h"
#include "whowas.h"

// The system log is watched by standing in for its two calls: its identity
// text lives in the library image, so no connection may outlive a build.
static bool Log_open = false;
extern "C" void openlog(const char *, int, int) { Log_open = true; }
extern "C" void closelog() { Log_open = false; }

namespace {

bool ignored(int sig) {
  struct sigaction sa;
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_IGN;
}

void reset_signals() {
  signal(SIGHUP, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
}

TEST(Takeover, RefusesAMissingOrMisSizedRecordBeforeTouchingAnything) {
  ReloadState good{};
  struct Case {
    const char *what;
    int version;
    void *state;
    int size;
    int result;
  } cases[] = {
      {"size 100", 4, &good, 100, -14},
      {"one byte short", 4, &good, static_cast<int>(sizeof(ReloadState)) - 1, -14},
      {"the old 32-bit size", 4, &good, 324, -14},
      {"no record", 4, nullptr, static_cast<int>(sizeof(ReloadState)), -14},
      {"another data format", 3, &good, static_cast<int>(sizeof(ReloadState)), -22},
  };
  for (const Case &c : cases) {
    int version = c.version, size = c.size;
    void *state = c.state;
    char **argv_before = Kelvox_argv;
    Client *me_before = meptr;
    Log_open = false;
    EXPECT_EQ(_ircd_main_loop(0, 1, &version, &state, &size), c.result) << c.what;
    EXPECT_FALSE(Log_open) << c.what << ": system log left open";
    EXPECT_EQ(state, c.state) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
    EXPECT_EQ(Kelvox_argv, argv_before) << c.what;
    EXPECT_EQ(meptr, me_before) << c.what;
    EXPECT_EQ(command_tree_find("PRIVMSG"), nullptr) << c.what << ": trie left behind";
    reset_signals();
  }
}

TEST(Takeover, RecordSizeFollowsTheLayout) {
  // Pointer-sized slots: 47 of them, the configuration copy, 8 reserved bytes.
  EXPECT_EQ(sizeof(ReloadState), 47 * sizeof(void *) + sizeof(IrcdConf) + 8);
  EXPECT_EQ(offsetof(ReloadState, rs_glines) + sizeof(uintptr_t), sizeof(ReloadState));
}

class Handoff : public ::testing::Test {
protected:
  int version = IRCD_DATA_VERSION;
  void *state = nullptr;
  int size = 0;
  char *argv_[2] = {const_cast<char *>("kelvoxd"), nullptr};

  void SetUp() override {
    ircd_pagesize = 2048;
    Now = 1700000000;
    vars_free();
    ASSERT_EQ(vars_init(), 0);
    numeric_init();
    whowas_init();
    iphash_init();
    ASSERT_EQ(hash_init(), 0);
    ASSERT_EQ(command_tree_init(), 0);
    meptr = support_new<Client>();
    support_strncpy(meptr->c_name, "irc.test", sizeof meptr->c_name);
    Kelvox_argv = argv_;
    Conffile = support_strdup("ircd.conf");
    // The launcher's startup record, which the first hand-off frees.
    state = support_malloc(16);
    size = 16;
    Ircd_version_word = &version;
    Ircd_state_word = &state;
    Ircd_size_word = &size;
  }
  void TearDown() override {
    reset_signals();
    support_free(state);
  }
};

TEST_F(Handoff, WritesTheRecordAndDropsWhatCannotCross) {
  // A rehash asked for by an operator and not yet done.
  DoRehash = 1;
  RehashWho = support_strdup("boss");
  DoReload = 1;
  ASSERT_EQ(vars_value_set_byname(nullptr, "MAXCHANNELS", 33, nullptr), 0);
  // Queue blocks on the free list, from a queue that came and went.
  Queue q;
  ASSERT_EQ(queue_init(&q, 2048, 0), 0);
  ASSERT_EQ(queue_data_add(&q, "x", 1), 0);
  ASSERT_EQ(queue_delete(&q), 0);
  long inuse = 0, freelist = 0, allocated = 0;
  queue_get_stats(&inuse, &freelist, &allocated);
  ASSERT_GT(freelist, 0);
  // A G-line vote record in progress.
  Gline *vote = gline_new("x", "h.example");
  ASSERT_NE(vote, nullptr);

  Log_open = true;
  ASSERT_EQ(ircd_handoff(), 0);
  EXPECT_FALSE(Log_open) << "the system log must be closed before the launcher runs";
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(size, static_cast<int>(sizeof(ReloadState)));
  EXPECT_EQ(version, IRCD_DATA_VERSION);
  auto *st = static_cast<ReloadState *>(state);
  EXPECT_EQ(st->rs_argv, reinterpret_cast<uintptr_t>(argv_));
  EXPECT_EQ(st->rs_meptr, reinterpret_cast<uintptr_t>(meptr));
  EXPECT_EQ(st->rs_reqlist_res, 0u);
  EXPECT_EQ(st->rs_nreplies, 505u);
  EXPECT_EQ(st->rs_client_hash_size, 65536u);
  EXPECT_EQ(st->rs_channel_hash_size, 24576u);
  EXPECT_EQ(st->rs_iphash_size, 1024u);
  EXPECT_EQ(st->rs_tls, 0u) << "no TLS was configured";
  EXPECT_EQ(st->rs_glines, reinterpret_cast<uintptr_t>(vote));
  // Dropped: the pending rehash, the trie, the signal handlers, and the
  // free list, whose blocks are released rather than left behind.
  EXPECT_EQ(DoRehash, 0);
  EXPECT_EQ(RehashWho, nullptr);
  EXPECT_EQ(DoReload, 0);
  EXPECT_EQ(command_tree_find("PRIVMSG"), nullptr);
  EXPECT_TRUE(ignored(SIGHUP));
  EXPECT_TRUE(ignored(SIGUSR1));
  long inuse2 = 0, freelist2 = 0, allocated2 = 0;
  queue_get_stats(&inuse2, &freelist2, &allocated2);
  EXPECT_EQ(freelist2, 0);
  EXPECT_EQ(allocated2, allocated - freelist);
  EXPECT_EQ(static_cast<long>(st->rs_queue_allocated), allocated2);
  EXPECT_EQ(static_cast<long>(st->rs_queue_inuse), inuse2);

  // The incoming side, as a fresh build sees it.
  Kelvox_argv = nullptr;
  meptr = nullptr;
  Glines = nullptr;
  ASSERT_EQ(command_tree_init(), 0);
  ASSERT_EQ(hash_init(), 0);
  ASSERT_EQ(ircd_takeover(state, size), 0);
  EXPECT_EQ(Kelvox_argv, argv_);
  EXPECT_STREQ(meptr->c_name, "irc.test");
  EXPECT_EQ(vars_int(V_MAXCHANNELS), 33);
  EXPECT_EQ(Glines, vote);
  EXPECT_EQ(DoRehash, 0);
  EXPECT_EQ(RehashWho, nullptr);

  // A second hand-off frees the first one's record.
  ASSERT_EQ(ircd_handoff(), 0);
  EXPECT_EQ(size, static_cast<int>(sizeof(ReloadState)));
  ASSERT_EQ(ircd_takeover(state, size), 0);
  EXPECT_EQ(Kelvox_argv, argv_);
  gline_free_all();
  command_tree_free();
}

} // namespace
