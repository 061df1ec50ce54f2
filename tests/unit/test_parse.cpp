// The parser: line framing, prefixes, numerics, dispatch through the trie,
// flood holds and their release, held server input, argument splitting and
// the rate limiter. Clients are local records whose socket is one end of a
// socketpair; what the server sends is read from the other end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "world/world.h"
#include "conf/conf.h"
#include "misc/parse.h"
#include "numeric.h"
#include "queue.h"
#include "send.h"
#include "struct.h"
#include "support.h"

namespace {

using namespace fixture;

// ---- recording handlers ----

struct Call {
  // The name from the handler's own record, so it is upper case however the line was typed.
  std::string cmd;
  // The connection the line came in on; it differs from source when a server passes on a line for
  // one of its users.
  Client *link;
  Client *source;
  std::string prefix;
  // Copied into a string, because the argument text belongs to the parser and may be overwritten
  // by the next line.
  std::string args;
};
// Global because handlers are plain functions with no place for a test's own data. The client
// pointers in it are good for comparing, but a recorded client may have been removed since.
std::vector<Call> Calls;
int Quit_result; // what QUIT returns

// The penalty passed in becomes the handler's result, which the parser adds to c_floodlines of the
// connection.
int32_t record(const char *cmd, Client *cptr, Client *sptr, const char *prefix, char *args,
               int32_t penalty) {
  Calls.push_back({cmd, cptr, sptr, prefix, args});
  return penalty;
}

int32_t h_privmsg(Client *c, Client *s, const char *p, char *a) {
  return record("PRIVMSG", c, s, p, a, 3);
}
int32_t h_ping(Client *c, Client *s, const char *p, char *a) { return record("PING", c, s, p, a, 1); }
int32_t h_nick(Client *c, Client *s, const char *p, char *a) { return record("NICK", c, s, p, a, 0); }
int32_t h_quit(Client *c, Client *s, const char *p, char *a) {
  return record("QUIT", c, s, p, a, Quit_result);
}


// KILL name: removes another client, as KILL or SQUIT would.
int32_t h_kill(Client *c, Client *s, const char *p, char *a) {
  // Recorded before the removal, while the clients and the argument text are sure to be there.
  record("KILL", c, s, p, a, 0);
  if (Client *victim = hash_find_client(a)) client_del(meptr, victim, "Killed");
  return 0;
}

// NOTBUILT has a row but no handler, and PING appears twice with different handlers to show which
// row wins. The row of nulls ends the table.
const Command Test_table[] = {
    {"PRIVMSG", h_privmsg}, {"PING", h_ping}, {"NICK", h_nick}, {"QUIT", h_quit},
    {"KILL", h_kill},       {"NOTBUILT", nullptr}, {"PING", h_nick}, {nullptr, nullptr},
};

class ParseTest : public fixture::World {
protected:
  void SetUp() override {
    World::SetUp();
    // Both globals outlive a test, so they are reset here; otherwise calls and a QUIT result from
    // an earlier test would carry over.
    Calls.clear();
    Quit_result = 0;
    numeric_init();
    // Most tests run on the small table above, so a command missing from it is unknown to the
    // parser even if the server has it.
    ASSERT_EQ(command_tree_build(Test_table), 0);
  }
  void TearDown() override {
    command_tree_free();
    World::TearDown();
  }
};

// ---- trie ----

TEST_F(ParseTest, TrieFindsCommandsIgnoringCaseAndStopsAtForeignCharacters) {
  // A prefix of a command and a command with a letter too many are both misses. '{', '1' and '@'
  // are not letters and must end the search without a match.
  struct {
    const char *name;
    const char *found; // handler's command, or null
  } cases[] = {
      {"PRIVMSG", "PRIVMSG"}, {"privmsg", "PRIVMSG"}, {"PrivMsg", "PRIVMSG"},
      {"PRIV{MSG", nullptr},  {"PRIV", nullptr},      {"PRIVMSGX", nullptr},
      {"", nullptr},          {"P1NG", nullptr},      {"NOTBUILT", nullptr},
      {"ping@", nullptr},     {"QUIT", "QUIT"},
  };
  for (auto &tc : cases) {
    const Command *cmd = command_tree_find(tc.name);
    if (!tc.found) {
      EXPECT_EQ(cmd, nullptr) << tc.name;
      continue;
    }
    ASSERT_NE(cmd, nullptr) << tc.name;
    EXPECT_STREQ(cmd->name, tc.found) << tc.name;
  }
  EXPECT_EQ(command_tree_find(nullptr), nullptr);
  // Of two equal names the first one wins.
  EXPECT_EQ(command_tree_find("PING")->handler, &h_ping);
  command_tree_free();
  // The search has to cope with an empty trie. TearDown then frees it once more, so a second free
  // must do no harm.
  EXPECT_EQ(command_tree_find("PING"), nullptr);
}

TEST_F(ParseTest, ServerTableHasEveryCommandInOrder) {
  const char *names[] = {
      "SET",     "PRIVMSG", "WHO",      "WHOIS",  "WHOWAS",  "USER",     "NICK",   "SERVER",
      "LIST",    "TOPIC",   "INVITE",   "VERSION", "QUIT",   "SQUIT",    "KILL",   "INFO",
      "LINKS",   "STATS",   "HELP",     "ERROR",  "AWAY",    "CONNECT",  "PING",   "PONG",
      "OPER",    "PASS",    "WALLOPS",  "TIME",   "NAMES",   "ADMIN",    "TRACE",  "NOTICE",
      "JOIN",    "PART",    "LUSERS",   "MOTD",   "MODE",    "KICK",     "USERHOST", "ISON",
      "NOTE",    "REHASH",  "RESTART",  "CLOSE",  "SVINFO",  "SJOIN",    "DIE",    "DNS",
      "GLINE",   "ENCAP",   "OPERWALL", "KLINE",  "QUEUE",   "FLAGS",    "IPHASH", "CAPAB",
      "REJECTHOLD", "LOCOPS", "UNKLINE", "TOPICTS",
  };
  int n = 0;
  while (command_table[n].name) n++;
  // An assertion, because the loop below reads names[] with the same index and a longer table
  // would run past its end.
  ASSERT_EQ(n, 60);
  for (int i = 0; i < n; i++) EXPECT_STREQ(command_table[i].name, names[i]) << i;
  // Every built handler is reachable through the server's own trie.
  ASSERT_EQ(command_tree_init(), 0);
  for (int i = 0; i < n; i++) {
    // Compares addresses of rows, not names, so a search that led to another row would fail. A row
    // without a handler must not be found at all.
    const Command *cmd = command_tree_find(names[i]);
    if (command_table[i].handler)
      EXPECT_EQ(cmd, &command_table[i]) << names[i];
    else
      EXPECT_EQ(cmd, nullptr) << names[i];
  }
}

// ---- arguments ----

std::vector<std::string> all_args(const char *text, int mode = 0) {
  // The splitter writes into the text it is given, so the constant is copied first. Each word is
  // copied out again before buf is used for the next call.
  static char buf[256];
  support_strncpy(buf, text, sizeof buf);
  char *cursor = buf;
  std::vector<std::string> out;
  // Twenty rounds are more than any case needs; the bound keeps a splitter that never ends from
  // hanging the test.
  for (int i = 0; i < 20; i++) {
    char *a = ircd_nextarg(&cursor, mode);
    if (!a) break;
    out.push_back(a);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(NextArg, WordsTrailingAndRest) {
  // A word starting with ':' takes the rest of the line without the colon, spaces included. In
  // "lead :x  :y " the second colon is therefore plain text. Spaces at the end of "word   " add no
  // argument, but "a :" does give an empty one.
  EXPECT_EQ(all_args("a  b :c d"), (V{"a", "b", "c d"}));
  EXPECT_EQ(all_args("x y", NEXTARG_REST), (V{"x y"}));
  EXPECT_EQ(all_args("a :"), (V{"a", ""}));
  EXPECT_EQ(all_args("word   "), (V{"word"}));
  EXPECT_EQ(all_args("   lead :x  :y "), (V{"lead", "x  :y "}));
  EXPECT_EQ(all_args(""), V{});
  EXPECT_EQ(all_args("    "), V{});

  // Rest mode after a word keeps inner spaces and a leading ':' is still cut.
  char buf[] = "one two  three";
  char *cur = buf;
  EXPECT_STREQ(ircd_nextarg(&cur, 0), "one");
  EXPECT_STREQ(ircd_nextarg(&cur, NEXTARG_REST), "two  three");
  // Taking the rest uses up the text and leaves the cursor null, and a null cursor gives null from
  // then on.
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(ircd_nextarg(&cur, 0), nullptr);
  EXPECT_EQ(ircd_nextarg(nullptr, 0), nullptr);
}

std::vector<std::string> all_subargs(const char *text, bool comma) {
  static char buf[256];
  support_strncpy(buf, text, sizeof buf);
  char *cursor = buf;
  std::vector<std::string> out;
  for (int i = 0; i < 20; i++) {
    char *a = comma ? ircd_next_subarg_comma(&cursor) : ircd_next_subarg_space(&cursor);
    if (!a) break;
    out.push_back(a);
  }
  // Asking again after the end must still give null.
  EXPECT_EQ(comma ? ircd_next_subarg_comma(&cursor) : ircd_next_subarg_space(&cursor), nullptr);
  return out;
}

TEST(NextArg, SubargumentsSkipEmptyElements) {
  // Empty elements are skipped at the start, in the middle and at the end. With commas as
  // separator a space is part of the element, so "a b" stays whole.
  EXPECT_EQ(all_subargs("#a,,#b,", true), (V{"#a", "#b"}));
  EXPECT_EQ(all_subargs(",,x", true), (V{"x"}));
  EXPECT_EQ(all_subargs(",,,", true), V{});
  EXPECT_EQ(all_subargs("a b", true), (V{"a b"}));
  EXPECT_EQ(all_subargs("  a   b  ", false), (V{"a", "b"}));
  EXPECT_EQ(all_subargs("", false), V{});
  EXPECT_EQ(ircd_next_subarg_comma(nullptr), nullptr);
}

// ---- rate limiter ----

TEST_F(ParseTest, RateLimiterRefusesOverTheWindowAndStartsAgainLater) {
  Client *u = user("alice");
  // The count and the start of the window belong to the caller; the limiter keeps its state in
  // them between calls.
  int32_t count = 0;
  int64_t start = 0;
  // Three calls are allowed in 6 seconds, and these use them up. Two seconds later the fourth is
  // refused and the window starts anew from there.
  for (int i = 0; i < 3; i++) EXPECT_EQ(ircd_ratelimit(u, &count, &start, 3, 6), 0) << i;
  Now += 2;
  EXPECT_EQ(ircd_ratelimit(u, &count, &start, 3, 6), 1);
  EXPECT_EQ(start, Now); // the fourth moved the window
  Now += 5;
  EXPECT_EQ(ircd_ratelimit(u, &count, &start, 3, 6), 1); // still within 6 s
  for (int i = 0; i < 1000; i++) ircd_ratelimit(u, &count, &start, 3, 6);
  EXPECT_EQ(start, Now - 5); // later refusals leave the window alone
  // Now 7 seconds have passed since the window moved, more than the 6 allowed, so the call is
  // taken as the first of a new window.
  Now += 2;
  EXPECT_EQ(ircd_ratelimit(u, &count, &start, 3, 6), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(start, Now);

  // Disabled limits and non-users are always allowed.
  Client *unk = local("");
  // A limit or a period of zero switches the check off. An unregistered connection and the server
  // itself pass with a limit of 1, ten times over.
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(ircd_ratelimit(u, &count, &start, 0, 6), 0);
    EXPECT_EQ(ircd_ratelimit(u, &count, &start, 3, 0), 0);
    EXPECT_EQ(ircd_ratelimit(unk, &count, &start, 1, 6), 0);
    EXPECT_EQ(ircd_ratelimit(meptr, &count, &start, 1, 6), 0);
  }
}

// ---- parsing ----

TEST_F(ParseTest, ManyLinesInOneQueueDispatchWithArguments) {
  Client *u = user("alice");
  // The ping mark and an old receive time are set so that the parse can be seen to clear one and
  // renew the other.
  u->c_flags |= FLAGS_PINGSENT;
  u->c_lastrecv = 5;
  // Covers the line ends: an empty line between two commands, leading spaces, a bare newline, and
  // a doubled carriage return. The last command has no line end yet, so four are dispatched and
  // the fifth stays queued.
  feed(u, "privmsg #a :hi there\r\n\r\n  PING   x y\nNICK\r\r\nQUIT :bye\r\nPRIVMSG partial");
  EXPECT_EQ(ircd_parse(u), 0);
  ASSERT_EQ(Calls.size(), 4u);
  EXPECT_EQ(Calls[0].cmd, "PRIVMSG");
  EXPECT_EQ(Calls[0].args, "#a :hi there");
  EXPECT_EQ(Calls[0].link, u);
  EXPECT_EQ(Calls[0].source, u);
  // A line without a prefix is given the client's own name as prefix.
  EXPECT_EQ(Calls[0].prefix, "alice");
  EXPECT_EQ(Calls[1].cmd, "PING");
  EXPECT_EQ(Calls[1].args, "x y");
  EXPECT_EQ(Calls[2].cmd, "NICK");
  EXPECT_EQ(Calls[2].args, "");
  EXPECT_EQ(Calls[3].args, ":bye");
  EXPECT_EQ(u->c_recvmsgs, 4);
  // The sum of what the handlers returned: PRIVMSG 3, PING 1, NICK 0 and QUIT 0.
  EXPECT_EQ(u->c_floodlines, 3 + 1 + 0 + 0);
  EXPECT_FALSE(u->c_flags & FLAGS_PINGSENT);
  EXPECT_EQ(u->c_lastrecv, Now);
  EXPECT_EQ(bytes(u), "");

  // The partial line waits for its end.
  feed(u, " #b :x\r\n");
  EXPECT_EQ(ircd_parse(u), 0);
  ASSERT_EQ(Calls.size(), 5u);
  // The held "PRIVMSG partial" and the new " #b :x" are read as one line.
  EXPECT_EQ(Calls[4].args, "partial #b :x");
}

TEST_F(ParseTest, EmptyQueueChangesNothing) {
  Client *u = user("alice");
  u->c_flags |= FLAGS_PINGSENT;
  u->c_lastrecv = 5;
  // Without input there is no sign of life, so the ping mark and the receive time stay as they
  // were.
  EXPECT_EQ(ircd_parse(u), 0);
  EXPECT_TRUE(u->c_flags & FLAGS_PINGSENT);
  EXPECT_EQ(u->c_lastrecv, 5);
  EXPECT_EQ(ircd_parse(nullptr), -EINVAL);
}

TEST_F(ParseTest, UnknownCommandsAnswer421OnlyToUsers) {
  Client *u = user("alice");
  // Three ways to be unknown: a foreign character in the name, a row without a handler, and a
  // number without arguments. The reply repeats the word as it was typed.
  feed(u, "PRIV{MSG #a :hi\r\nnotbuilt x\r\n001\r\n");
  EXPECT_EQ(ircd_parse(u), 0);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(bytes(u),
            ":irc.test 421 alice PRIV{MSG :Unknown command\r\n"
            ":irc.test 421 alice notbuilt :Unknown command\r\n"
            ":irc.test 421 alice 001 :Unknown command\r\n");
  // An unknown command costs 1 each, for the unregistered client below too, although that one gets
  // no reply.
  EXPECT_EQ(u->c_floodlines, 3);

  Client *unk = local("");
  feed(unk, "FOO\r\n");
  EXPECT_EQ(ircd_parse(unk), 0);
  EXPECT_EQ(bytes(unk), "");
  EXPECT_EQ(unk->c_floodlines, 1);

  Client *srv = link("hub.test");
  feed(srv, "FOO bar\r\n:hub.test 001\r\n");
  EXPECT_EQ(ircd_parse(srv), 0);
  EXPECT_EQ(bytes(srv), "");
  // The lines from a server are counted although neither of them is answered.
  EXPECT_EQ(srv->c_recvmsgs, 2);
}

// The level of a row is checked once, by the parser, before the handler:
// for lines from local clients only, with the row's numeric for the
// unregistered, 481 for users and the privilege notice for operators. A
// refusal costs COMMAND_PENALTY unless the row gives its own penalty.
TEST_F(ParseTest, CommandLevelsAreCheckedBeforeTheHandler) {
  // After the handler a row gives the level, the privilege wanted, the numeric for the
  // unregistered and the penalty. STRICT replaces the usual 451 by 481, and CHEAP lowers the
  // penalty to 1.
  const Command levels[] = {
      {"OPEN", h_ping},
      {"REG", h_ping, CMD_REGISTERED},
      {"OPS", h_ping, CMD_OPER},
      {"STRICT", h_ping, CMD_OPER, 0, 481},
      {"PRIV", h_ping, CMD_OPER_PRIV, OPFLAG_CANDIE},
      {"CHEAP", h_ping, CMD_REGISTERED, 0, 451, 1},
      {nullptr, nullptr},
  };
  command_tree_free();
  ASSERT_EQ(command_tree_build(levels), 0);
  Client *unk = local("");
  // The variables user and oper hide the helpers of the same names, so the helpers have to be
  // called through World.
  Client *user = World::user("ann");
  Client *oper = World::user("op");
  World::oper(oper);
  Client *boss = World::user("boss");
  World::oper(boss, OPFLAG_CANDIE, UMODE_O);
  Client *hub = link("hub.test");
  remote("far", hub);
  const std::string r451 = ":irc.test 451 * :You have not registered\r\n";
  const std::string r481 = ":irc.test 481 * :Permission Denied- You're not an IRC operator\r\n";
  // Puts a nickname where the text has " * ". For "ann" the reply then reads "481 ann :Permission
  // Denied" and so on, while the other texts stay as they are.
  auto named = [](const std::string &line, const char *nick) {
    std::string l = line;
    return l.replace(l.find(" * "), 3, std::string(" ") + nick + " ");
  };
  struct Case {
    Client *c;
    const char *line;
    std::string reply; // empty: the handler runs
    int penalty = COMMAND_PENALTY; // of a refusal
  } cases[] = {
      {unk, "OPEN", ""},
      {unk, "REG", r451},
      {unk, "OPS", r451},
      {unk, "STRICT", r481},
      {unk, "PRIV", r451},
      {unk, "CHEAP", r451, 1},
      {user, "REG", ""},
      {user, "OPS", named(r481, "ann")},
      {user, "PRIV", named(r481, "ann")},
      {oper, "OPS", ""},
      {oper, "PRIV", ":irc.test NOTICE op :You are not allowed to PRIV\r\n"},
      {boss, "PRIV", ""},
      // Over a server link the handler decides, whoever the source is.
      {hub, ":far PRIV", ""},
      {hub, "STRICT", ""},
  };
  for (const Case &k : cases) {
    Calls.clear();
    // Reset for each line, so that the value checked below is the penalty of this refusal alone.
    k.c->c_floodlines = 0;
    feed(k.c, std::string(k.line) + "\r\n");
    EXPECT_EQ(ircd_parse(k.c), 0) << k.line;
    // A refused line must not reach the handler, and an accepted one must reach it exactly once.
    EXPECT_EQ(Calls.size(), k.reply.empty() ? 1u : 0u) << k.c->c_name << " " << k.line;
    EXPECT_EQ(bytes(k.c), k.reply) << k.c->c_name << " " << k.line;
    if (!k.reply.empty()) {
      EXPECT_EQ(k.c->c_floodlines, k.penalty) << k.line;
    }
  }
}

TEST_F(ParseTest, PrefixesFromUsersAreIgnoredFromServersLookedUp) {
  Client *u = user("alice");
  feed(u, ":nosuch PRIVMSG #a :x\r\n:bob  NICK y\r\n:\r\n:lonely\r\n:x \r\n");
  EXPECT_EQ(ircd_parse(u), 0);
  // Of the five lines two hold a command. A lone colon, a prefix with nothing after it and a
  // prefix with just a space are dropped without a reply, yet they count as received.
  ASSERT_EQ(Calls.size(), 2u);
  for (auto &call : Calls) {
    EXPECT_EQ(call.source, u);
    EXPECT_EQ(call.prefix, "alice");
  }
  EXPECT_EQ(Calls[1].args, "y");
  EXPECT_EQ(u->c_recvmsgs, 5);

  Calls.clear();
  Client *hub = link("hub.test");
  Client *other = link("other.test");
  Client *bob = remote("bob", hub);
  remote("carol", other);
  feed(hub, ":nosuch PRIVMSG #a :x\r\n"  // unknown: dropped
            ":carol PRIVMSG #a :x\r\n"   // behind another link: dropped
            ":BOB PRIVMSG #a :from bob\r\n"
            ":hub.test PING hub.test\r\n"
            "PING plain\r\n");
  EXPECT_EQ(ircd_parse(hub), 0);
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_EQ(Calls[0].source, bob);
  EXPECT_EQ(Calls[0].link, hub);
  // The source is found whatever the case, but the handler is given the prefix as it was written.
  EXPECT_EQ(Calls[0].prefix, "BOB");
  EXPECT_EQ(Calls[0].args, "#a :from bob");
  EXPECT_EQ(Calls[1].source, hub);
  EXPECT_EQ(Calls[1].prefix, "hub.test");
  // The last two lines come from the hub itself, once by naming it in the prefix and once by
  // having no prefix.
  EXPECT_EQ(Calls[2].source, hub);
  EXPECT_EQ(Calls[2].prefix, "hub.test");
}

TEST_F(ParseTest, LongLinesAreCutOrDiscarded) {
  Client *u = user("alice");
  // Builds a PRIVMSG of exactly len characters without its line end; len must not be less than the
  // 12 characters of the opening text.
  auto line = [](size_t len) {
    std::string s = "PRIVMSG #a :";
    s.append(len - s.size(), 'x');
    return s;
  };
  // Lines of 600 and 1021 characters are cut to 512 and still run. With one character more, 1022,
  // the whole line is dropped, like the one of 3000. The PING shows that the parser finds the next
  // line again after that.
  feed(u, line(600) + "\r\n" + line(1021) + "\r\n" + line(1022) + "\r\n" + line(3000) +
              "\r\nPING after\r\n");
  EXPECT_EQ(ircd_parse(u), 0);
  ASSERT_EQ(Calls.size(), 3u);
  // The first 512 characters less "PRIVMSG ", which is 8, leave 504 for the handler.
  std::string cut = line(512).substr(std::string("PRIVMSG ").size());
  EXPECT_EQ(Calls[0].args, cut);
  EXPECT_EQ(Calls[1].args, cut);
  EXPECT_EQ(Calls[2].cmd, "PING");
  EXPECT_EQ(Calls[2].args, "after");
  // The two discarded lines are not counted as received.
  EXPECT_EQ(u->c_recvmsgs, 3);
}

TEST_F(ParseTest, HandlerThatRemovesTheLinkStopsTheParse) {
  Client *u = user("alice");
  // A negative result tells the parser that the client is gone, so it must not touch it or read
  // on. The handler here removes nothing, which is why the test may still look at u.
  Quit_result = -1;
  feed(u, "QUIT :bye\r\nPRIVMSG #a :never\r\n");
  EXPECT_EQ(ircd_parse(u), -1);
  ASSERT_EQ(Calls.size(), 1u);
  // The negative result is passed up and not added to the flood count.
  EXPECT_EQ(u->c_floodlines, 0);
}

TEST_F(ParseTest, NumericsFromServersEndTheBurstAndAreRelayed) {
  Client *hub = link("hub.test");
  Client *leaf = remote_server("leaf.test", hub);
  bursting(hub);
  bursting(leaf);
  Client *op = user("op");
  op->c_userflags = UFLAG_SNOTICES;
  // The first line ends the burst of leaf, named in its prefix; the last has no prefix and so ends
  // that of the hub.
  feed(hub, ":leaf.test 001 alice :Welcome\r\n"
            ":hub.test 000 alice :zero\r\n" // value 0: ignored, burst untouched
            "372 alice :- motd line\r\n");
  EXPECT_EQ(ircd_parse(hub), 0);
  EXPECT_TRUE(leaf->c_flags & FLAGS_EOB);
  EXPECT_TRUE(hub->c_flags & FLAGS_EOB);
  // The counter was raised for both servers, and each end of burst takes one off.
  EXPECT_EQ(Globalinfo->bursting, 0);
  // A numeric costs 2, and the ignored 000 costs nothing.
  EXPECT_EQ(hub->c_floodlines, 2 + 0 + 2);
  EXPECT_TRUE(Calls.empty());
  // Only the link's own end of burst is announced.
  std::string notices = bytes(op);
  EXPECT_NE(notices.find("End-of-Burst acknowledged from hub.test\r\n"), std::string::npos)
      << notices;
  EXPECT_EQ(notices.find("leaf.test"), std::string::npos) << notices;
  drop(op);

  // A second numeric from a finished server changes nothing more.
  feed(hub, "001 alice :again\r\n");
  EXPECT_EQ(ircd_parse(hub), 0);
  // Still zero, so a server that has already finished is not taken off the counter twice.
  EXPECT_EQ(Globalinfo->bursting, 0);

  // From a user a numeric is ignored without reply.
  Client *u = user("alice");
  // Unlike the lone "001" in the test of unknown commands, this one has arguments. It is taken as
  // a numeric and gets no 421.
  feed(u, "001 x :y\r\n");
  EXPECT_EQ(ircd_parse(u), 0);
  EXPECT_EQ(bytes(u), "");
  EXPECT_EQ(u->c_floodlines, 0);
}

// ---- flood limit ----

TEST_F(ParseTest, FloodBurstIsHeldAndReleasedWhenThePeriodEnds) {
  Client *u = user("alice");
  u->c_floodmax = 12; // 4 lines per period at penalty 3
  u->c_floodperiod = 2;
  std::string burst;
  for (int i = 0; i < 10; i++) burst += "PRIVMSG #a :" + std::to_string(i) + "\r\n";
  feed(u, burst);
  EXPECT_EQ(ircd_parse(u), 0);
  // Four lines at 3 each reach the limit of 12, and the other six stay in the queue.
  EXPECT_EQ(Calls.size(), 4u);
  // c_flist points at the head of the list the client is held on, and is null when it is not held.
  EXPECT_EQ(u->c_flist, Flooders);
  EXPECT_EQ(*Flooders, u);
  EXPECT_EQ(u->c_floodstrikes, 1);

  // More input while held parses nothing and is no new strike.
  feed(u, "PING x\r\n");
  EXPECT_EQ(ircd_parse(u), 0);
  EXPECT_EQ(Calls.size(), 4u);
  EXPECT_EQ(u->c_floodstrikes, 1);

  // Release before the period is over does nothing.
  EXPECT_EQ(parse_flood_release(), 0);
  EXPECT_EQ(Calls.size(), 4u);

  // Once it is over the next four are taken and the client is held again.
  Now += 3;
  EXPECT_EQ(parse_flood_release(), 1);
  // The count starts again for the new period, so four more lines fit before the limit is met. The
  // order of the queue is kept, so the eighth call has the text 7.
  EXPECT_EQ(Calls.size(), 8u);
  EXPECT_EQ(Calls[7].args, "#a :7");
  EXPECT_EQ(u->c_flist, Flooders);
  EXPECT_EQ(u->c_floodstrikes, 2);
  EXPECT_EQ(u->c_lastparse, Now);

  Now += 3;
  EXPECT_EQ(parse_flood_release(), 1);
  ASSERT_EQ(Calls.size(), 11u);
  EXPECT_EQ(Calls[10].cmd, "PING");
  EXPECT_EQ(u->c_flist, nullptr); // 3 + 3 + 1 stays below the limit
  EXPECT_EQ(*Flooders, nullptr);
}

TEST_F(ParseTest, FloodExemptionsAndStrikeReset) {
  Client *u = user("alice");
  Client *oper = World::user("op");
  Client *srv = link("hub.test");
  for (Client *c : {u, oper, srv}) {
    // With a limit of 3 a single PRIVMSG is enough to be held, unless the client is exempt.
    c->c_floodmax = 3;
    c->c_floodperiod = 10;
  }
  World::oper(oper, OPFLAG_CANFLOOD);
  std::string burst;
  for (int i = 0; i < 5; i++) burst += "PRIVMSG #a :x\r\n";
  // The operator is exempt by its privilege and the server by being a link; all five lines run at
  // once.
  for (Client *c : {oper, srv}) {
    Calls.clear();
    feed(c, burst);
    EXPECT_EQ(ircd_parse(c), 0);
    EXPECT_EQ(Calls.size(), 5u) << c->c_name;
    EXPECT_EQ(c->c_flist, nullptr);
  }

  // Strikes older than 300 seconds are forgotten.
  Calls.clear();
  u->c_floodstrikes = 4;
  // One second past the 300 that strikes are remembered. The cast is there because the field holds
  // 32 bits.
  u->c_floodlast = static_cast<int32_t>(Now - 301);
  feed(u, burst);
  EXPECT_EQ(ircd_parse(u), 0);
  EXPECT_EQ(Calls.size(), 1u);
  // The four old strikes were dropped first and the new one counted after that; without the reset
  // it would be 5.
  EXPECT_EQ(u->c_floodstrikes, 1);
  EXPECT_EQ(u->c_floodlast, Now);

  // A held client whose limit was lifted is let go by the next parse.
  u->c_floodmax = 0;
  Now += 20;
  Calls.clear();
  EXPECT_EQ(parse_flood_release(), 1);
  // The four lines left over run in one go, since a limit of zero means no limit.
  EXPECT_EQ(Calls.size(), 4u);
  EXPECT_EQ(u->c_flist, nullptr);
}

TEST_F(ParseTest, ReleaseWalkSurvivesClientsLeavingTheList) {
  // Three held clients (Flooders: c, b, a); c's input removes b.
  Client *a = user("a");
  Client *b = user("b");
  Client *c = user("c");
  for (Client *x : {a, b, c}) {
    x->c_floodmax = 3;
    x->c_floodperiod = 2;
    // The first line costs 3 and reaches the limit, so the second stays queued until the release.
    // That second line is where c removes b.
    feed(x, std::string("PRIVMSG #a :1\r\n") + (x == c ? "KILL b\r\n" : "PING x\r\n"));
    EXPECT_EQ(ircd_parse(x), 0);
    EXPECT_EQ(x->c_flist, Flooders);
  }
  // A newly held client goes to the head of the list, so the release starts with c.
  EXPECT_EQ(*Flooders, c);
  Calls.clear();
  Now += 3;
  // Only c and a are counted. The walk must not hold on to b as its next client, since b is
  // removed while c is being parsed.
  EXPECT_EQ(parse_flood_release(), 2);
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].cmd, "KILL");
  EXPECT_EQ(Calls[1].link, a);
  EXPECT_EQ(*Flooders, nullptr);
}

TEST_F(ParseTest, FloodingClientIsRemovedAfterItsStrikes) {
  Client *u = user("alice");
  // Taken now, because the client no longer exists when its last message is read.
  int peer = peer_of(u);
  u->c_floodmax = 3;
  u->c_floodperiod = 2;
  // The second strike removes the client. The first comes from the parse below, the second from
  // the release 3 seconds later.
  u->c_floodkill = 2;
  feed(u, "PRIVMSG #a :1\r\nPRIVMSG #a :2\r\nPRIVMSG #a :3\r\n");
  EXPECT_EQ(ircd_parse(u), 0);
  EXPECT_EQ(u->c_floodstrikes, 1);
  Now += 3;
  EXPECT_EQ(parse_flood_release(), 1);
  // One line ran in each period; the third was still waiting when the client was removed, so it is
  // never run.
  EXPECT_EQ(Calls.size(), 2u);
  EXPECT_EQ(*Flooders, nullptr);
  EXPECT_NE(read_peer(peer).find("Too much flooding"), std::string::npos);
}

// ---- held server input ----

TEST_F(ParseTest, BurstInputHeldBackIsParsedLaterWithoutNewTraffic) {
  Client *hub = link("hub.test");
  bursting(hub);
  // Parsed one second ago. A link in its burst has to wait until its last parse is 5 seconds back.
  hub->c_lastparse = static_cast<int32_t>(Now - 1);
  feed(hub, "PING a\r\nPING b\r\n");
  hub->c_lastrecv = static_cast<int32_t>(Now);
  parse_defer(hub); // what the read path does for a link parsed 1 s ago

  EXPECT_FALSE(parse_have_deferred());
  EXPECT_EQ(parse_deferred(), 0);
  EXPECT_TRUE(Calls.empty());
  Now += 3; // last parse 4 s ago: still waits
  EXPECT_EQ(parse_deferred(), 0);
  Now += 1;
  // The wait is now 1 + 3 + 1 = 5 seconds, and the held input is due without anything new being
  // received.
  EXPECT_TRUE(parse_have_deferred());
  EXPECT_EQ(parse_deferred(), 1);
  EXPECT_EQ(Calls.size(), 2u);
  EXPECT_EQ(hub->c_lastparse, Now);
  // Parsing also takes the link off hold, so it has to be deferred again before it can be parsed
  // here again.
  EXPECT_FALSE(parse_have_deferred());
  // Nothing held: no more parses, so a silent link is not kept looking alive.
  Now += 10;
  EXPECT_EQ(parse_deferred(), 0);
}

TEST_F(ParseTest, HeldLinkRemovedByAnotherLinksInputIsNotTouched) {
  Client *a = link("a.test");
  Client *b = link("b.test"); // walked first
  // Both are held in the same second, so they fall due together and are handled in one walk.
  for (Client *s : {a, b}) {
    bursting(s);
    s->c_lastparse = static_cast<int32_t>(Now);
    parse_defer(s);
  }
  feed(a, "PING a\r\n");
  feed(b, "KILL a.test\r\n");
  Now += 5;
  // Just b is parsed. Its KILL removes a, which was still to come, so the PING queued for a is
  // never run.
  EXPECT_EQ(parse_deferred(), 1);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].cmd, "KILL");
  // The list of linked servers is left with b alone, so a was taken out of it properly.
  EXPECT_EQ(meptr->c_servers, b);
  EXPECT_EQ(b->c_unext, nullptr);

  // A link whose burst ended is parsed at once, without waiting.
  b->c_flags |= FLAGS_EOB;
  // No time passes after this, so it is the end of the burst that makes the link due.
  feed(b, "PING b\r\n");
  parse_defer(b);
  EXPECT_TRUE(parse_have_deferred());
  EXPECT_EQ(parse_deferred(), 1);
}

} // namespace
