// OPER, FLAGS, WALLOPS / OPERWALL and LOCOPS against fake local clients.
#include "commands/commands.h"
#include "commands/oper.h"
#include "world/world.h"
#include "vars.h"

namespace {

using namespace fixture;


// The operator commands log to files: each test runs in a directory of its own.
class InTempDir : public fixture::World {
protected:
  void SetUp() override {
    // World::SetUp runs first; the change of directory follows it and comes before a test body can
    // write a log.
    World::SetUp();
    in_temp_dir();
  }
};

class Oper : public InTempDir {};

// OPER with the right password: the status letter, the counters, the
// notice flags and the modes they bring, the notices and the mode lines.
TEST_F(Oper, RightPasswordGrantsStatusFlagsAndModes) {
  // Row one: no flags in the entry, so three defaults are added, and they bring s, w and k besides
  // o. The user sees "+oksw" but links hear just "+ow", because s and k are not passed on. Row two
  // has OPFLAG_LOCAL: the mode is O, no counter rises and links hear "+w" without the O. Row three
  // names its own flags, so no default is added and o is the one mode gained.
  struct Case {
    uint32_t privileges, userflags;
    uint32_t mode;        // o or O
    int counted;          // operator counters raised
    uint32_t want_flags;  // c_userflags afterwards
    uint32_t want_modes;  // c_umodes afterwards
    const char *announce; // "(O)" or "(o)"
    const char *to_links; // MODE change sent to server links
    const char *to_user;  // full MODE change to the user
  } cases[] = {
      {OPFLAG_CANREHASH, 0, UMODE_o, 1, UFLAG_SWALLOPS | UFLAG_OKILLS | UFLAG_SNOTICES,
       UMODE_o | UMODE_s | UMODE_w | UMODE_k, "(O)", "+ow", "+oksw"},
      {OPFLAG_LOCAL | OPFLAG_CANREHASH, 0, UMODE_O, 0,
       UFLAG_SWALLOPS | UFLAG_OKILLS | UFLAG_SNOTICES, UMODE_O | UMODE_s | UMODE_w | UMODE_k,
       "(o)", "+w", "+Oksw"},
      {0, UFLAG_KLINES | UFLAG_GLINES, UMODE_o, 1, UFLAG_KLINES | UFLAG_GLINES, UMODE_o, "(O)",
       "+o", "+o"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.announce + std::string(" ") + k.to_user);
    Client *link = World::link("hub.test");
    Client *watcher = oper("watcher", 0);
    Client *ann = user("ann");
    ann->c_userflags = UFLAG_THROTTLES; // replaced when the entry names flags
    entry("boss", "*.example", nullptr, "s3cret", k.privileges, "", k.userflags);
    // Read after the watcher exists, so whatever it adds is already in the numbers and the
    // difference below is due to ann alone.
    int32_t opers = Globalinfo->opers, local_opers = Globalinfo->local_opers;

    EXPECT_EQ(run(m_oper, ann, "boss s3cret"), OPER_PENALTY);
    EXPECT_EQ(ann->c_operflags, k.privileges);
    // With no flags in the entry, ann keeps THROTTLES beside the three defaults. With flags in the
    // entry, as in row three, they replace what she had and THROTTLES is gone.
    uint32_t want = k.want_flags | (k.userflags ? 0u : uint32_t{UFLAG_THROTTLES});
    EXPECT_EQ(ann->c_userflags, want);
    EXPECT_EQ(ann->c_umodes, k.want_modes);
    EXPECT_EQ(Globalinfo->opers, opers + k.counted);
    EXPECT_EQ(Globalinfo->local_opers, local_opers + k.counted);
    // c_oslist points at the head of the list the client is on, so this shows that ann was put on
    // the operator list.
    EXPECT_EQ(ann->c_oslist, Opers);

    // Kept in a variable because sent() returns what arrived since it was last called; a second
    // call would miss these lines.
    auto mine = sent(ann);
    EXPECT_TRUE(has(mine, " 381 ann :You are now an IRC Operator")) << joined(mine);
    EXPECT_TRUE(has(mine, std::string(":ann MODE ann ") + k.to_user)) << joined(mine);
    EXPECT_TRUE(has(mine, "NOTICE ann :Current flags: ")) << joined(mine);
    EXPECT_TRUE(has(sent(watcher),
                    std::string("*** Notice -- ann (u@h.example) is now operator ") +
                        k.announce));
    auto links = sent(link);
    // Exactly one line may go to the link: the mode gained and the modes brought by the flags are
    // sent as a single change.
    ASSERT_EQ(links.size(), 1u) << joined(links);
    EXPECT_EQ(links[0], std::string(":ann MODE ann ") + k.to_links);

    // The next row adds another entry called boss and another client called ann, so this row's
    // entry and clients have to go first.
    oline_clear(&_ircd_conf.conf_opers);
    drop(link);
    drop(ann);
    drop(watcher);
  }
}

// Refusals: the user stays as it was; only the wrong password is told to
// the operators.
TEST_F(Oper, RefusalsLeaveTheUserAsItWas) {
  entry("boss", "*.example", "u", "s3cret");
  entry("remote", "*.elsewhere", nullptr, "s3cret");
  // A wrong password needs a matching entry and gives 464; an unknown name and a host that does
  // not match both give 491. "boss :" has an empty trailing argument, which counts as a missing
  // password. The registration check comes before the rest, so even the right password gets 451.
  struct Case {
    const char *args;
    bool registered;
    const char *numeric;
    bool told_opers;
  } cases[] = {
      {"boss wrong", true, " 464 ann :Password Incorrect", true},
      {"nobody s3cret", true, " 491 ann :No O-lines for your host", false},
      {"remote s3cret", true, " 491 ann :No O-lines for your host", false},
      {"boss", true, " 461 ann OPER :Not enough parameters", false},
      {"boss :", true, " 461 ann OPER :Not enough parameters", false},
      {"boss s3cret", false, " 451 ann :You have not registered", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.args);
    Client *watcher = oper("watcher", 0);
    // local() gives a connection with a name that has not registered, which is what the 451 row
    // needs.
    Client *ann = k.registered ? user("ann") : local("ann");
    EXPECT_EQ(run(m_oper, ann, k.args), OPER_PENALTY);
    EXPECT_EQ(ann->c_umodes & UMODE_OPER, 0u);
    EXPECT_EQ(ann->c_userflags, 0u);
    EXPECT_EQ(ann->c_operflags, 0u);
    EXPECT_NE(ann->c_oslist, Opers);
    auto mine = sent(ann);
    ASSERT_EQ(mine.size(), 1u) << joined(mine);
    EXPECT_NE(mine[0].find(k.numeric), std::string::npos) << mine[0];
    auto seen = sent(watcher);
    // Compared with told_opers instead of just expecting true, so a notice sent for one of the
    // other refusals fails as well.
    EXPECT_EQ(has(seen, "Failed OPER attempt: ann (u@h.example) [boss]"), k.told_opers)
        << joined(seen);
    drop(ann);
    drop(watcher);
  }
  // The user mask of an entry counts too.
  Client *bob = user("bob", "other");
  // The name, the host and the password are right; user name "other" against mask "u" is enough to
  // get 491.
  run(m_oper, bob, "boss s3cret");
  EXPECT_TRUE(has(sent(bob), " 491 bob :"));
}

// A stored text crypt(3) cannot use (its answer then starts with '*') is
// never a match, whatever is given; nor is a password stored in the clear.
TEST_F(Oper, UnusableStoredPasswordsNeverMatch) {
  std::string good = fixture::make_hash("s3cret");
  EXPECT_EQ(oper_password_ok("s3cret", good.c_str()), 1);
  // A change of case in one letter is a different password.
  EXPECT_EQ(oper_password_ok("S3cret", good.c_str()), 0);
  // In the first rows the given text equals the stored one, which a plain comparison with the
  // answer of crypt(3) could take for a match. The others cover an empty stored text, an
  // incomplete hash setting, a password stored in the clear and a null stored text.
  struct Case {
    const char *given, *stored;
  } cases[] = {
      {"*0", "*0"}, {"*1", "*1"}, {"*", "*"}, {"x", "*0"}, {"x", "*1"},
      {"x", ""},    {"", ""},     {"$9$q", "$9$q"}, {"secret", "secret"},
      {"s3cret", nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.given) + " / " + (k.stored ? k.stored : "null"));
    EXPECT_EQ(oper_password_ok(k.given, k.stored), 0);
  }
  raw_entry("star", "*0");
  Client *ann = user("ann");
  // The same rule through the command itself. The reply is 464 and not 491, so the entry was found
  // and its password refused.
  run(m_oper, ann, "star *0");
  EXPECT_TRUE(has(sent(ann), " 464 ann :Password Incorrect"));
  EXPECT_EQ(ann->c_umodes & UMODE_OPER, 0u);
}

TEST_F(Oper, OperatorAlreadyOnlyHearsTheReplyAgain) {
  // The entry's privilege and flag differ from those ann holds, so if any of them were taken over
  // the checks below would show it.
  entry("boss", "*", nullptr, "s3cret", OPFLAG_CANDIE, "", UFLAG_GLINES);
  Client *ann = oper("ann", OPFLAG_CANSET);
  ann->c_userflags = UFLAG_KLINES;
  int32_t opers = Globalinfo->opers;
  run(m_oper, ann, "boss s3cret");
  auto mine = sent(ann);
  // One line in all: the 381 reply comes without a MODE line or a notice of flags.
  ASSERT_EQ(mine.size(), 1u) << joined(mine);
  EXPECT_NE(mine[0].find(" 381 ann :You are now an IRC Operator"), std::string::npos);
  EXPECT_EQ(ann->c_operflags, OPFLAG_CANSET);
  EXPECT_EQ(ann->c_userflags, UFLAG_KLINES);
  EXPECT_EQ(Globalinfo->opers, opers);
}

// The good and the bad operator logs: time, nick!user@host and the entry's
// name; the password given never appears anywhere.
TEST_F(Oper, LogsCarryTheAttemptButNeverThePassword) {
  // Both log settings are switched on before the attempts, and a failure to set them ends the
  // test, since the files read below depend on them.
  ASSERT_EQ(vars_value_set_byname(nullptr, "GOODOPER_LOG", 1, nullptr), 0);
  ASSERT_EQ(vars_value_set_byname(nullptr, "BADOPER_LOG", 1, nullptr), 0);
  entry("boss", "*.example", nullptr, "Right-Pass1");
  Client *watcher = oper("watcher", 0);
  Client *ann = user("ann");
  Client *bob = user("bob");
  run(m_oper, bob, "boss Wrong-Pass2");
  run(m_oper, ann, "boss Right-Pass1");
  // Flushed before reading, because lines may still be waiting in a buffer and the files would
  // then look empty.
  logs_flush();
  std::string good = file("logs/good-opers.log"), bad = file("logs/bad-opers.log");
  EXPECT_NE(good.find(" ann!u@h.example [boss] opered\n"), std::string::npos) << good;
  EXPECT_NE(bad.find(" bob!u@h.example [boss]"), std::string::npos) << bad;
  // The successful attempt must stay out of the log of bad ones.
  EXPECT_EQ(bad.find("ann"), std::string::npos) << bad;
  // The time comes first: the year of Now is in the line.
  EXPECT_NE(good.find("2023"), std::string::npos) << good;
  // Gathers both logs and all that the three clients were sent. The two passwords end differently,
  // so the failing check tells which one leaked.
  std::string all = good + bad + joined(sent(watcher)) + joined(sent(ann)) + joined(sent(bob));
  EXPECT_EQ(all.find("Pass1"), std::string::npos) << all;
  EXPECT_EQ(all.find("Pass2"), std::string::npos) << all;
}

// The entry's class takes the operator in with its limits; a class that
// does not exist leaves it where it was.
TEST_F(Oper, OperatorMovesIntoTheEntrysClass) {
  ConnClass *users = add_class("users");
  ConnClass *opers = add_class("opers");
  opers->cl_maxsendq = 5000;
  opers->cl_pingfreq = 90;
  opers->cl_floodnum = 7;
  opers->cl_floodtime = 3;
  entry("boss", "*", nullptr, "s3cret", 0, "opers");
  entry("lost", "*", nullptr, "s3cret", 0, "nosuchclass");
  Client *ann = user("ann");
  Client *bob = user("bob");
  // Both start in the same class with a send limit that the opers class does not have, so a
  // changed limit can be told from a kept one.
  for (Client *c : {ann, bob}) {
    class_join(c, users);
    c->c_maxsendq = 100000;
  }
  run(m_oper, ann, "boss s3cret");
  EXPECT_EQ(ann->c_class, opers);
  EXPECT_EQ(opers->cl_nclients, 1);
  EXPECT_EQ(opers->cl_clients, ann);
  // ann has to leave the old class completely: the count drops from two to one and bob alone heads
  // its list.
  EXPECT_EQ(users->cl_nclients, 1);
  EXPECT_EQ(users->cl_clients, bob);
  EXPECT_EQ(ann->c_maxsendq, 5000);
  EXPECT_EQ(ann->c_pingfreq, 90);
  // The limit is three times cl_floodnum: 7 gives 21. The period is taken over as it is.
  EXPECT_EQ(ann->c_floodmax, 21);
  EXPECT_EQ(ann->c_floodperiod, 3);

  run(m_oper, bob, "lost s3cret");
  // A missing class does not stop the grant: bob becomes an operator and keeps his old class and
  // limits.
  EXPECT_TRUE(bob->c_umodes & UMODE_o);
  EXPECT_EQ(bob->c_class, users);
  EXPECT_EQ(users->cl_nclients, 1);
  EXPECT_EQ(bob->c_maxsendq, 100000);
}

class Flags : public InTempDir {};

TEST_F(Flags, ChangesAndTheirResult) {
  // Words match flag names by prefix in any case: "sno" finds SNOTICES, while "s" fits several
  // names and is unknown. An unknown word undoes the changes made before it, so "+sno +s" ends
  // with the flags it began with. A flag reserved for operators is merely skipped for a user:
  // "+klines okills" still sets OKILLS. "+all" gives a user four flags and an operator all
  // seventeen bits, 0x1ffff.
  struct Case {
    bool is_oper;
    uint32_t before;
    const char *args;
    uint32_t after;
    const char *notice; // expected extra notice, or null
  } cases[] = {
      {true, 0, "+sno", UFLAG_SNOTICES, nullptr},
      {true, UFLAG_KLINES, "+sno +s", UFLAG_KLINES, "Unknown flag: s"},
      {true, UFLAG_KLINES | UFLAG_GLINES, "-all +snotices", UFLAG_SNOTICES, nullptr},
      {false, 0, "+klines", 0, "Need to be Oper to set KLINES"},
      {false, 0, "+klines okills", UFLAG_OKILLS, "Need to be Oper to set KLINES"},
      {true, UFLAG_OKILLS | UFLAG_GLINES | UFLAG_SQUITS, "-okills glines", UFLAG_SQUITS,
       nullptr}, // the sign carries over
      {true, 0, ":+KLINES Unk", UFLAG_KLINES | UFLAG_UNKLINES, nullptr},
      {true, 0, "+klines nosuch", 0, "Unknown flag: nosuch"},
      {false, 0, "+all", UFLAG_SWALLOPS | UFLAG_OKILLS | UFLAG_SKILLS | UFLAG_SNOTICES,
       nullptr},
      {true, 0, "+ALL -glines", 0x1ffff & ~UFLAG_GLINES, nullptr},
      {true, UFLAG_SQUITS, "", UFLAG_SQUITS, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.args);
    Client *ann = k.is_oper ? oper("ann", 0) : user("ann");
    ann->c_userflags = k.before;
    // The penalty is the same whether the line changed something, was refused or was empty.
    EXPECT_EQ(run(m_flags, ann, k.args), OPER_PENALTY);
    EXPECT_EQ(ann->c_userflags, k.after);
    auto mine = sent(ann);
    if (k.notice) {
      EXPECT_TRUE(has(mine, std::string("NOTICE ann :") + k.notice)) << joined(mine);
    }
    // A refusal that starts with "Need to be Oper" still ends with the lists being shown; an
    // unknown word does not.
    bool unknown = k.notice && strncmp(k.notice, "Unknown", 7) == 0;
    // An unknown word undoes the line and shows nothing.
    EXPECT_EQ(has(mine, "Current "), !unknown) << joined(mine);
    drop(ann);
  }
}

TEST_F(Flags, ShowsHeldAndMissingFlagsInTableOrder) {
  Client *ann = user("ann");
  // Given in another order than the expected output, so the list cannot simply follow the order
  // here. KLINES is listed because ann holds it, although she could not set it herself.
  ann->c_userflags = UFLAG_SNOTICES | UFLAG_SWALLOPS | UFLAG_KLINES;
  run(m_flags, ann, "");
  auto mine = sent(ann);
  ASSERT_EQ(mine.size(), 2u) << joined(mine);
  EXPECT_EQ(mine[0], ":irc.test NOTICE ann :Current flags: SWALLOPS SNOTICES KLINES");
  // The missing list for a user names just the flags a user may set; the ones for operators are
  // left out.
  EXPECT_EQ(mine[1], ":irc.test NOTICE ann :Current missing flags: OKILLS SKILLS");
  // Nothing held: only the missing list; everything held: only the first.
  Client *op = oper("op", 0);
  run(m_flags, op, "+all");
  mine = sent(op);
  ASSERT_EQ(mine.size(), 1u) << joined(mine);
  EXPECT_NE(mine[0].find("Current flags: OWALLOPS SWALLOPS STATSNOTICES"), std::string::npos);
  EXPECT_NE(mine[0].find("UNKLINES GLINES"), std::string::npos);
  Client *bob = user("bob");
  // Called directly to pass a null argument string, which has to act like an empty one.
  EXPECT_EQ(m_flags(bob, bob, "bob", nullptr), OPER_PENALTY);
  mine = sent(bob);
  ASSERT_EQ(mine.size(), 1u) << joined(mine);
  EXPECT_NE(mine[0].find("Current missing flags: SWALLOPS OKILLS SKILLS SNOTICES"),
            std::string::npos);
}

TEST_F(Flags, OnlyFromTheUsersOwnConnection) {
  Client *link = World::link("hub.test");
  Client *ann = user("ann");
  // The link is the connection and ann the source. A line relayed this way costs nothing, changes
  // nothing and gets no answer.
  EXPECT_EQ(run(m_flags, link, ann, "+okills"), 0);
  EXPECT_EQ(ann->c_userflags, 0u);
  EXPECT_TRUE(sent(ann).empty());
  // With no name yet, the client is addressed as "*" in the numeric.
  Client *unreg = local("");
  run(m_flags, unreg, "+okills");
  EXPECT_TRUE(has(sent(unreg), " 451 * :You have not registered"));
}

class Wallops : public InTempDir {};

// OWALLOPS decides who sees an operator's message. Clients get the full nick!user@host with
// WALLOPS, while server links get the bare nickname with OPERWALL.
TEST_F(Wallops, FromALocalOperatorToHoldersAndLinks) {
  Client *hub = link("hub.test");
  Client *leaf = link("leaf.test");
  Client *ann = oper("ann", 0);
  Client *holder = user("holder");
  holder->c_userflags = UFLAG_OWALLOPS;
  Client *other = user("other");
  other->c_userflags = UFLAG_SWALLOPS;
  EXPECT_EQ(run(m_wallops, ann, ":hello there"), OPER_PENALTY);
  auto got = sent(holder);
  ASSERT_EQ(got.size(), 1u) << joined(got);
  EXPECT_EQ(got[0], ":ann!u@h.example WALLOPS :hello there");
  EXPECT_TRUE(sent(other).empty());
  for (Client *s : {hub, leaf}) {
    auto v = sent(s);
    ASSERT_EQ(v.size(), 1u) << joined(v);
    EXPECT_EQ(v[0], ":ann OPERWALL :hello there");
  }
  // OPERWALL is the same command.
  run(m_operwall, ann, "again");
  EXPECT_EQ(sent(holder).size(), 1u);
  // Comparing the whole list shows that this one line is all the hub got since the last read. The
  // argument had no colon, and the line sent has one.
  EXPECT_EQ(sent(hub), std::vector<std::string>{":ann OPERWALL :again"});
}

TEST_F(Wallops, FromAServerToSwallopsHoldersNotBackToItsLink) {
  Client *hub = link("hub.test");
  Client *leaf = link("leaf.test");
  Client *holder = user("holder");
  holder->c_userflags = UFLAG_SWALLOPS;
  Client *ops = user("ops");
  ops->c_userflags = UFLAG_OWALLOPS;
  // A message from a server goes by SWALLOPS instead of OWALLOPS, so the holder of the operator
  // flag hears nothing. It is passed on to leaf as WALLOPS, not as OPERWALL, and not to hub, where
  // it came from.
  run(m_wallops, hub, hub, ":split soon");
  EXPECT_EQ(sent(holder), std::vector<std::string>{":hub.test WALLOPS :split soon"});
  EXPECT_TRUE(sent(ops).empty());
  EXPECT_TRUE(sent(hub).empty());
  EXPECT_EQ(sent(leaf), std::vector<std::string>{":hub.test WALLOPS :split soon"});
}

TEST_F(Wallops, RefusalsForLocalUsers) {
  Client *hub = link("hub.test");
  Client *holder = user("holder");
  // Both flags are set so that a message let through by either command would reach this client.
  holder->c_userflags = UFLAG_OWALLOPS | UFLAG_LWALLOPS;
  Client *ann = user("ann");
  Client *op = oper("op", 0);
  Client *unreg = local("");
  // An operator without text gets 461, and a lone ":" counts as no text. ann is refused with 481
  // although she gave a text.
  struct Case {
    Handler h;
    Client *who;
    const char *args;
    const char *numeric;
  } cases[] = {
      {m_wallops, ann, "hi", " 481 ann :Permission Denied"},
      {m_wallops, op, "", " 461 op WALLOPS :Not enough parameters"},
      {m_wallops, unreg, "hi", " 451 * :You have not registered"},
      {m_locops, ann, "hi", " 481 ann :Permission Denied"},
      {m_locops, op, ":", " 461 op LOCOPS :Not enough parameters"},
      {m_locops, unreg, "hi", " 451 * :You have not registered"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.numeric);
    run(k.h, k.who, k.args);
    auto v = sent(k.who);
    ASSERT_EQ(v.size(), 1u) << joined(v);
    EXPECT_NE(v[0].find(k.numeric), std::string::npos) << v[0];
  }
  // Read after all the rows, so one refused message that still went out would be found here.
  EXPECT_TRUE(sent(holder).empty());
  EXPECT_TRUE(sent(hub).empty());
}

TEST_F(Wallops, LocopsStaysOnThisServer) {
  Client *hub = link("hub.test");
  Client *op = oper("op", 0);
  // Mode O, the local operator's mode, is added as well before the command is tried.
  umode_set(op, UMODE_O);
  Client *holder = user("holder");
  holder->c_userflags = UFLAG_LWALLOPS;
  Client *wall = user("wall");
  wall->c_userflags = UFLAG_OWALLOPS;
  run(m_locops, op, ":disk is full");
  // Holders of LWALLOPS see it as a WALLOPS line with "LOCOPS - " put before the text, which tells
  // it from a real WALLOPS.
  EXPECT_EQ(sent(holder),
            std::vector<std::string>{":op!u@h.example WALLOPS :LOCOPS - disk is full"});
  EXPECT_TRUE(sent(wall).empty());
  EXPECT_TRUE(sent(hub).empty());
  // A LOCOPS arriving over a link is ignored.
  EXPECT_EQ(run(m_locops, hub, hub, "hi"), 0);
  EXPECT_TRUE(sent(holder).empty());
}

} // namespace
