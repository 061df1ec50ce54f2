// REHASH, RESTART, DIE, CLOSE, QUEUE and SET against fake local clients.
// RESTART and DIE end (or replace) the process, so they run in death tests.
#include <fcntl.h>

#include "commands/commands.h"
#include "commands/control.h"
#include "commands/set.h"
#include "conf/motd.h"
#include "ircd.h"
#include "world/world.h"
#include "vars.h"

namespace {

using namespace fixture;


// Runs each test in a temporary directory and resets the global state the commands leave behind:
// the pending rehash, its requester and the loaded MOTD. Without that a queued rehash would leak
// into the next test.
class Control : public fixture::World {
protected:
  void SetUp() override {
    World::SetUp();
    in_temp_dir();
  }
  void TearDown() override {
    ircd_clear_rehashwho();
    DoRehash = 0;
    motd_unload(&Motd);
    World::TearDown();
  }
};

// Each command's refusals: unregistered, not an operator, and an operator
// without the command's privilege.
TEST_F(Control, RefusalsByStatusAndPrivilege) {
  // One row per command. RESTART differs from the others in answering an unregistered client with
  // 481 instead of 451, and CLOSE and QUEUE have no privilege of their own, hence the null.
  struct Case {
    Handler h;
    const char *args;
    const char *unregistered; // reply to an unregistered client
    const char *no_privilege; // reply to an operator without the privilege, or null
  } cases[] = {
      {m_rehash, "", " 451 * :You have not registered", "You are not allowed to REHASH"},
      {m_restart, "irc.test", " 481 * :Permission Denied", "You are not allowed to RESTART"},
      {m_die, "irc.test", " 451 * :You have not registered", "You are not allowed to DIE"},
      {m_close, "", " 451 * :You have not registered", nullptr},
      {m_queue, "", " 451 * :You have not registered", nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.unregistered);
    Client *unreg = local("");
    Client *ann = user("ann");
    // Holding all other bits shows that the refusal depends on the command's own privilege and
    // that no other flag stands in for it.
    uint32_t all_but_theirs = ~(OPFLAG_CANREHASH | OPFLAG_CANRESTART | OPFLAG_CANDIE);
    Client *op = oper("op", all_but_theirs);
    // A refused command still costs the sender the normal penalty.
    EXPECT_EQ(run(k.h, unreg, k.args), CONTROL_PENALTY);
    EXPECT_EQ(run(k.h, ann, k.args), CONTROL_PENALTY);
    if (k.no_privilege) {
      EXPECT_EQ(run(k.h, op, k.args), CONTROL_PENALTY);
    }
    auto v = sent(unreg);
    ASSERT_EQ(v.size(), 1u) << joined(v);
    EXPECT_NE(v[0].find(k.unregistered), std::string::npos) << v[0];
    v = sent(ann);
    ASSERT_EQ(v.size(), 1u) << joined(v);
    EXPECT_NE(v[0].find(" 481 ann :Permission Denied- You're not an IRC operator"),
              std::string::npos)
        << v[0];
    v = sent(op);
    if (k.no_privilege) {
      ASSERT_EQ(v.size(), 1u) << joined(v);
      EXPECT_EQ(v[0], std::string(":irc.test NOTICE op :") + k.no_privilege);
    }
    // A refused REHASH must not leave one queued.
    EXPECT_EQ(DoRehash, 0);
    drop(op);
  }
  // Lines from a server link are ignored.
  Client *hub = link("hub.test");
  Client *op = oper("boss", ~0u);
  // Here the line arrives over the link hub with op as its source. It returns 0 and does nothing,
  // although op holds every privilege.
  EXPECT_EQ(run(m_rehash, hub, op, ""), 0);
  EXPECT_EQ(DoRehash, 0);
}

TEST_F(Control, RehashCounterMotdAndQueuedRehash) {
  Client *ann = oper("ann", OPFLAG_CANREHASH);
  Client *bob = oper("bob", OPFLAG_CANREHASH);
  // Nonzero starting values, so that the reset can be seen.
  Globalinfo->connections_total = 41;
  Globalinfo->counting_since = 5;
  run(m_rehash, ann, "CoUnTeR");
  EXPECT_EQ(Globalinfo->connections_total, 0);
  EXPECT_EQ(Globalinfo->counting_since, static_cast<int32_t>(Now));
  EXPECT_EQ(sent(ann), std::vector<std::string>{":irc.test NOTICE ann :Counter has been reset."});

  // MOTD: without a file name, then a missing file, then a good one.
  ASSERT_EQ(vars_value_set_byname(nullptr, "MOTD_FILE", 0, nullptr), -22);
  // The setter has just refused a null value, so the test empties the slot by hand. The old string
  // is freed first because the table owns it, and the pointer is nulled so it cannot be freed
  // again.
  support_free(Vars_Table[V_MOTD_FILE].var_str);
  Vars_Table[V_MOTD_FILE].var_str = nullptr;
  run(m_rehash, ann, "motd");
  EXPECT_EQ(sent(ann),
            std::vector<std::string>{":irc.test NOTICE ann :No MOTD_FILE specified in /set"});
  ASSERT_EQ(vars_value_set_byname(nullptr, "MOTD_FILE", 0, "today.motd"), 0);
  // The leading colon is the IRC mark for a last parameter and is not part of the word.
  run(m_rehash, ann, ":MOTD");
  EXPECT_EQ(sent(ann), std::vector<std::string>{
                            ":irc.test NOTICE ann :Couldn't load today.motd: No such file or "
                            "directory"});
  // The same relative name that failed above now exists, so only the file's presence has changed
  // between the two attempts.
  FILE *f = fopen("today.motd", "w");
  ASSERT_TRUE(f);
  fputs("line one\nline two\n", f);
  fclose(f);
  run(m_rehash, ann, "motd");
  EXPECT_EQ(sent(ann), std::vector<std::string>{":irc.test NOTICE ann :Motd has been reloaded."});
  ASSERT_TRUE(Motd);
  EXPECT_STREQ(Motd->mf_lines[1], "line two");
  // COUNTER and MOTD act at once and leave the configuration alone.
  EXPECT_EQ(DoRehash, 0);

  // Anything else queues a rehash; the first requester is kept.
  run(m_rehash, ann, "");
  // "now please" is no known keyword, so it counts as a plain rehash. bob gets the same reply as
  // ann, but her name stays recorded.
  run(m_rehash, bob, "now please");
  EXPECT_EQ(DoRehash, 1);
  ASSERT_TRUE(RehashWho);
  EXPECT_STREQ(RehashWho, "ann[u@h.example]");
  EXPECT_EQ(sent(ann), std::vector<std::string>{":irc.test NOTICE ann :Rehash has been queued."});
  EXPECT_EQ(sent(bob), std::vector<std::string>{":irc.test NOTICE bob :Rehash has been queued."});
}

TEST_F(Control, RestartAndDieWantThisServersName) {
  for (Handler h : {m_restart, m_die}) {
    const char *cmd = h == m_die ? "DIE" : "RESTART";
    SCOPED_TRACE(cmd);
    // With both privileges held, the name check is the only thing left to refuse the command. A
    // command that got past it would end the test process, so this test sends only arguments that
    // must be refused.
    Client *op = oper("op", OPFLAG_CANRESTART | OPFLAG_CANDIE);
    run(h, op, "");
    auto v = sent(op);
    // A missing name draws two lines: a notice in plain words and then numeric 461.
    ASSERT_EQ(v.size(), 2u) << joined(v);
    EXPECT_EQ(v[0], std::string(":irc.test NOTICE op :You must specify this server's name in "
                                "order to ") +
                        cmd);
    EXPECT_NE(v[1].find(std::string(" 461 op ") + cmd + " :Not enough parameters"),
              std::string::npos);
    run(h, op, "irc.other");
    EXPECT_EQ(sent(op), std::vector<std::string>{
                             ":irc.test NOTICE op :Argument doesn't match this server's name"});
    drop(op);
  }
}

using ControlDeathTest = Control;

TEST_F(ControlDeathTest, DieEndsTheProcessWithStatusZero) {
  // In this style gtest starts the test program afresh for the child and runs the test up to the
  // death statement there, instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Client *op = oper("op", OPFLAG_CANDIE);
  // The name is given in different case from irc.test and must still be accepted. DIE runs in the
  // child process only.
  EXPECT_EXIT(run(m_die, op, "IRC.Test"), ::testing::ExitedWithCode(0), "");
}

// RESTART executes Kelvox_argv[0] with Kelvox_argv, after dropping every
// local client and closing the listeners; the new image inherits no
// descriptor beyond standard input, output and error. The stand-in program
// exits 7 when all is well, 3 when it finds the test's descriptor open.
TEST_F(ControlDeathTest, RestartExecutesTheArgumentVectorWithoutOldDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Client *op = oper("op", OPFLAG_CANRESTART);
  // Gives RESTART a client other than the requester to drop.
  user("ann");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0); // deliberately not close-on-exec
  // The child runs this whole body again, so it builds the script with the number of its own pipe
  // end. Exit 3 means the descriptor leaked, 4 means $0 was not passed on, and 7 means both checks
  // held.
  std::string script = "test -e /proc/self/fd/" + std::to_string(fds[1]) +
                       " && exit 3; test \"$0\" = restarted || exit 4; exit 7";
  char a0[] = "sh", a1[] = "-c", a3[] = "restarted";
  std::vector<char> a2(script.begin(), script.end());
  // An argument vector needs writable strings that end in a null byte, which the vector copied
  // from the script lacks.
  a2.push_back('\0');
  // After -c, sh takes the first argument as the script and the next as $0, so "restarted" shows
  // that the whole vector arrived in order.
  char *argv[] = {a0, a1, a2.data(), a3, nullptr};
  Kelvox_argv = argv;
  EXPECT_EXIT(run(m_restart, op, "irc.test"), ::testing::ExitedWithCode(7), "");
  // argv lives on this stack frame, so the global pointer must not outlast it.
  Kelvox_argv = nullptr;
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Control, MarkingDescriptorsCloseOnExec) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // pipe() leaves the flag clear; checking that first shows that the change below comes from
  // restart_mark_cloexec().
  ASSERT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(restart_mark_cloexec(), 0);
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(2, F_GETFD) & FD_CLOEXEC, 0); // standard error stays
  close(fds[0]);
  close(fds[1]);
}

// Counts registered and unregistered connections alike, so a test can show that CLOSE really
// removed clients and did not merely report it.
int count_locals() {
  int n = 0;
  for (Client *c = Locals; c; c = c->c_lnext) n++;
  return n;
}

TEST_F(Control, CloseWithoutMaskDropsUnregisteredConnections) {
  // No flags at all: CLOSE asks for operator status and nothing more.
  Client *op = oper("op", 0);
  user("ann");
  // Three connections draw the plural reply and one the singular.
  for (int n : {3, 1}) {
    SCOPED_TRACE(n);
    for (int i = 0; i < n; i++) gone(local(""));
    run(m_close, op, "");
    EXPECT_EQ(sent(op), std::vector<std::string>{":irc.test NOTICE op :" + std::to_string(n) +
                                                  (n == 1 ? " connection closed"
                                                          : " connections closed")});
    EXPECT_EQ(count_locals(), 2); // op and ann
  }
}

TEST_F(Control, CloseByMask) {
  Client *op = oper("op", 0);
  // Moves the operator out of reach of *.example, where the fixture's clients live by default.
  support_strncpy(op->c_hostname, "oper.host", sizeof op->c_hostname);
  gone(user("a", "alice"));
  user("b", "bob");
  Client *c = user("c", "alice");
  // This client matches ali* but not the host part, while bob matches the host but not the user.
  // Only the first alice matches both.
  support_strncpy(c->c_hostname, "c.elsewhere", sizeof c->c_hostname);
  // Different spellings of a mask that matches everybody are refused alike, and the reply always
  // names *@*.
  for (const char *wide : {"*@*", "*", "?*@**", "*@"}) {
    run(m_close, op, wide);
    EXPECT_EQ(sent(op), std::vector<std::string>{":irc.test NOTICE op :Can't close *@*"})
        << wide;
  }
  // The operator and all three users are still there, so a refused mask closes nothing.
  EXPECT_EQ(count_locals(), 4);
  run(m_close, op, "ali*@*.example");
  EXPECT_EQ(sent(op), std::vector<std::string>{":irc.test NOTICE op :1 connection closed"});
  EXPECT_EQ(count_locals(), 3);
}

// A mask that takes in the operator removes it after the others, and no
// count is sent to it.
TEST_F(Control, CloseByMaskThatTakesTheOperatorToo) {
  Client *op = oper("op", 0);
  Client *ann = user("ann");
  Client *bob = user("bob");
  support_strncpy(bob->c_hostname, "x.other", sizeof bob->c_hostname);
  gone(op);
  gone(ann);
  // -1 tells the caller that the client it was serving no longer exists; op must not be used after
  // this.
  EXPECT_EQ(run(m_close, op, "*@*.example"), -1);
  EXPECT_EQ(Locals, bob);
  EXPECT_EQ(bob->c_lnext, nullptr);
}

TEST_F(Control, QueueStatisticsAndFlush) {
  Client *op = oper("op", 0);
  Queue q;
  queue_init(&q, 2048, 0);
  queue_data_add(&q, "x", 1);
  // Deleting the queue keeps its block for reuse, which gives the free list something to report
  // and FLUSH something to release.
  queue_delete(&q); // one block on the free list
  run(m_queue, op, "");
  auto v = sent(op);
  ASSERT_EQ(v.size(), 2u) << joined(v);
  EXPECT_NE(v[0].find("NOTICE op :Queue space in use: "), std::string::npos);
  // The reply must not contain "freelist: 0", because the block from above is still held.
  EXPECT_EQ(v[1].find("NOTICE op :Queue space in freelist: 0"), std::string::npos) << v[1];
  run(m_queue, op, "FLUSH");
  // Starting at -1 shows that the call stored the 0. Figures that are not wanted are passed as
  // null.
  long freelist = -1;
  queue_get_stats(nullptr, &freelist, nullptr);
  EXPECT_EQ(freelist, 0);
  EXPECT_EQ(sent(op), std::vector<std::string>{":irc.test NOTICE op :Queues flushed."});
  run(m_queue, op, "drain");
  EXPECT_EQ(sent(op), std::vector<std::string>{":irc.test NOTICE op :Unknown queue command."});
}

TEST_F(Control, SetForOperatorsOnly) {
  Client *ann = user("ann");
  Client *op = oper("op", 0);
  Client *setter = oper("setter", OPFLAG_CANSET);
  run(m_set, ann, "MAXCHANNELS 10");
  auto v = sent(ann);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find(" 481 ann :Permission Denied"), std::string::npos);

  run(m_set, op, "");
  v = sent(op);
  // One line for each variable, plus the closing line.
  ASSERT_EQ(v.size(), static_cast<size_t>(V_COUNT) + 1);
  EXPECT_EQ(v.back(), ":irc.test NOTICE op :*** End of vars");
  // Operator status is enough to look at a value; changing one also needs OPFLAG_CANSET, as the
  // next attempt shows.
  run(m_set, op, "maxchannels");
  EXPECT_EQ(sent(op), std::vector<std::string>{":irc.test NOTICE op :MAXCHANNELS set to 20"});
  run(m_set, op, "MAXCHANNELS 10");
  EXPECT_EQ(sent(op), std::vector<std::string>{":irc.test NOTICE op :You are not allowed to SET"});
  EXPECT_EQ(vars_int(V_MAXCHANNELS), 20);

  run(m_set, setter, "MAXCHANNELS 10");
  EXPECT_EQ(vars_int(V_MAXCHANNELS), 10);
  v = sent(setter);
  // A search instead of an exact comparison, since a successful change also sends operators a
  // notice. op, who cannot SET, receives that notice too.
  EXPECT_TRUE(has(v, ":irc.test NOTICE setter :MAXCHANNELS set to 10")) << joined(v);
  EXPECT_TRUE(has(sent(op), "*** Notice -- setter SET MAXCHANNELS to 10"));
  // The value is the rest of the line.
  run(m_set, setter, "ISOPERSTRING is a network admin");
  EXPECT_STREQ(vars_str(V_ISOPERSTRING), "is a network admin");
}

} // namespace
