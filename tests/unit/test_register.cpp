// Registration: the name rules, PASS, USER, NICK (first nick, takeover of an
// unregistered holder, changes), the registration step with its checks and
// counters, and QUIT.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>

#include "access.h"
#include "commands/commands.h"
#include "commands/register.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/read.h"
#include "conf/reader.h"
#include "conf/stringdeny.h"
#include "conf/variables.h"
#include "conf/isupport.h"
#include "world/world.h"
#include "hash.h"
#include "iphash.h"
#include "misc/client.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "validity.h"
#include "whowas.h"

namespace {

using namespace fixture;


// Each row gives the input, the length nick_clean returns and the string left behind. A bad first
// character makes the result 0, while a bad later one ends the nick there: "abc$def" is cut at the
// '$' and returns 3. "abcdefghijkl" has 12 good characters and is cut to 9.
TEST(NameRules, NickClean) {
  struct Case {
    const char *in;
    int len;
    const char *out;
  } cases[] = {
      {"abc", 3, "abc"},          {"abc$def", 3, "abc"},       {"1abc", 0, nullptr},
      {"-x", 0, nullptr},         {"abcdefghijkl", 9, "abcdefghi"}, {"[a]-9`^_", 8, "[a]-9`^_"},
      {"{|}\\x", 5, "{|}\\x"},   {"a b", 1, "a"},             {"", 0, nullptr},
  };
  for (const Case &c : cases) {
    char buf[32];
    // nick_clean shortens the string in place, so it gets a writable copy and not the literal.
    support_strncpy(buf, c.in, sizeof buf);
    EXPECT_EQ(nick_clean(buf), c.len) << c.in;
    // A null out marks a rejected nick. Only the length 0 counts then, and what is left in the
    // buffer is not checked.
    if (c.out) {
      EXPECT_STREQ(buf, c.out) << c.in;
    }
  }
}

TEST(NameRules, UserAndHost) {
  // This test has no fixture, so it sets the clock and creates the variables itself.
  // username_check depends on USERNAMECHARS, so the variables must exist before the first check
  // and are freed after the last.
  Now = 1;
  vars_init();
  EXPECT_EQ(username_check("~joe"), 1);
  EXPECT_EQ(username_check("a$b[c]-_"), 1);
  EXPECT_EQ(username_check(""), 0);
  EXPECT_EQ(username_check("jo.e"), 0);
  EXPECT_EQ(username_check("jo@e"), 0);
  // The '.' that made "jo.e" fail above is now listed, and the next call accepts it without any
  // reload. The call returns 0 on success.
  ASSERT_EQ(vars_value_set_byname(nullptr, "USERNAMECHARS", 0, ".-_"), 0);
  EXPECT_EQ(username_check("jo.e"), 1);
  EXPECT_EQ(hostname_check("host.example"), 1);
  EXPECT_EQ(hostname_check("127.0.0.1"), 1);
  // Colons are fine inside a host name but not at its start, as the ":colon.example" row shows. A
  // dot is needed too: "localhost" fails although each of its letters is valid.
  EXPECT_EQ(hostname_check("fe80::1.x"), 1);
  EXPECT_EQ(hostname_check("localhost"), 0);
  EXPECT_EQ(hostname_check("bad_host.example"), 0);
  EXPECT_EQ(hostname_check(""), 0);
  EXPECT_EQ(hostname_check(":colon.example"), 0);
  EXPECT_EQ(hostname_check("a:b.example"), 1);
  vars_free();
}

class Register : public fixture::World {
protected:
  void SetUp() override {
    World::SetUp();
    // The isupport data is built on top of a ready world and TearDown frees it first, in reverse
    // order. The 005 line of the welcome that Admission checks belongs to this data.
    build_isupport();
  }
  void TearDown() override {
    isupport_free();
    World::TearDown();
  }

  // An unregistered connection with a nick in the hash.
  Client *named(const char *nick) {
    // The connection starts with an empty name. NICK alone does not register it, because USER is
    // still missing, so the result is a holder that others can push off its nick.
    Client *c = local("");
    EXPECT_EQ(run(m_nick, c, c, nick), 3);
    return c;
  }
};

TEST_F(Register, NickReplies) {
  // One connection goes through all the rows, so their order matters. The refused nicks come
  // first, while c_name is still empty, and each accepted nick then replaces the one before it.
  Client *c = local("");
  struct Case {
    const char *arg;
    const char *reply; // expected line, or null for none
    const char *nick;  // resulting c_name
  } cases[] = {
      {"", ":irc.test 431 * :No nickname given", ""},
      {"1abc", ":irc.test 432 * 1abc :Erroneus Nickname", ""},
      {"~abc", ":irc.test 432 * ~abc :Erroneus Nickname", ""},
      {"abc$def", nullptr, "abc"},
      {"abcdefghijkl", nullptr, "abcdefghi"},
      {"abc~def", nullptr, "abc"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(run(m_nick, c, c, k.arg), 3) << k.arg;
    // The tests count on sent() handing over only what was queued since the last call. Without
    // that, the reply to one row would show up again in the next.
    auto out = sent(c);
    if (k.reply)
      EXPECT_EQ(out, std::vector<std::string>{k.reply}) << k.arg;
    else
      EXPECT_TRUE(out.empty()) << k.arg << ": " << joined(out);
    EXPECT_STREQ(c->c_name, k.nick) << k.arg;
  }
  // Renaming before registration keeps the hash right.
  EXPECT_EQ(hash_find_client("abcdefghi"), nullptr);
  // The last row left the name "abc", and the lookup with "ABC" finds it because the hash ignores
  // case. The nick from the row before it must have left the hash, or two names would lead to one
  // client.
  EXPECT_EQ(hash_find_client("ABC"), c);
  EXPECT_EQ(run(m_nick, c, c, "other"), 3);
  EXPECT_EQ(hash_find_client("abc"), nullptr);
  EXPECT_EQ(hash_find_client("OTHER"), c);
}

TEST_F(Register, NickInUseAndTakeover) {
  // What decides a clash is whether the holder is registered, not who asks. A registered holder
  // keeps the nick and the asker gets 433; an unregistered holder is closed, even when the asker
  // is itself unregistered.
  Client *alice = user("alice");
  Client *c = local("");
  EXPECT_EQ(run(m_nick, c, c, "ALICE"), 3);
  EXPECT_EQ(sent(c),
            std::vector<std::string>{":irc.test 433 * ALICE :Nickname is already in use."});
  EXPECT_STREQ(c->c_name, "");

  // An unregistered holder loses the nick to the newcomer.
  Client *first = named("bob");
  Client *second = local("");
  EXPECT_EQ(run(m_nick, second, second, "Bob"), 3);
  // The takeover has already closed this client, so its last output is read with gone() and not
  // with sent(). The pointer must not be used as a client after this.
  auto out = gone(first);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("ERROR :Closing Link: "), std::string::npos);
  EXPECT_NE(out[0].find("(Overridden)"), std::string::npos) << out[0];
  EXPECT_STREQ(second->c_name, "Bob");
  EXPECT_EQ(hash_find_client("bob"), second);

  // A registered user changing to a nick a registered user holds: refused.
  user("dave");
  // The asker is registered this time, so the 433 reply addresses it as "alice" where the
  // unregistered connection above got "*".
  EXPECT_EQ(run(m_nick, alice, alice, "DAVE"), 3);
  EXPECT_EQ(sent(alice),
            std::vector<std::string>{":irc.test 433 alice DAVE :Nickname is already in use."});
  // ... and to one an unregistered connection holds: taken over.
  EXPECT_EQ(run(m_nick, alice, alice, "bob"), 3);
  out = gone(second);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("(Overridden)"), std::string::npos) << out[0];
  EXPECT_EQ(hash_find_client("bob"), alice);
  // A registered user's nick change leaves a history entry that still leads to the client. It is
  // detached here, before the fixture is torn down.
  whowas_off_history(alice);
}

TEST_F(Register, NickChangeOfRegisteredUser) {
  Client *alice = user("alice");
  support_strncpy(alice->c_hostname, "a.example", sizeof alice->c_hostname);
  Client *link = World::link("hub.test");

  // The same nick again: nothing.
  EXPECT_EQ(run(m_nick, alice, alice, "alice"), 3);
  EXPECT_TRUE(sent(alice).empty());
  EXPECT_TRUE(sent(link).empty());

  // The clock moves so that the new c_ts can be told from the one alice had before. If it stood
  // still, a change that forgot to update the time would pass unnoticed.
  Now += 5;
  EXPECT_EQ(run(m_nick, alice, alice, "Alice"), 3); // a case change is a change
  EXPECT_EQ(sent(alice), std::vector<std::string>{":alice!u@a.example NICK :Alice"});
  // The user sees the full nick!user@host prefix, while a server link gets the bare old nick and
  // the time of the change as a last argument. That time must equal the c_ts stored here.
  EXPECT_EQ(sent(link),
            std::vector<std::string>{":alice NICK Alice :" + std::to_string(Now)});
  EXPECT_EQ(alice->c_ts, Now);

  EXPECT_EQ(run(m_nick, alice, alice, "zed"), 3);
  // The prefix carries the nick held before the change, here "Alice" from the step above, so the
  // line has to be built before c_name is overwritten or from a saved copy.
  EXPECT_EQ(sent(alice), std::vector<std::string>{":Alice!u@a.example NICK :zed"});
  EXPECT_EQ(hash_find_client("alice"), nullptr);
  EXPECT_EQ(hash_find_client("zed"), alice);
  // The old nick leads to the user for a while.
  EXPECT_EQ(hash_find_chasing("Alice"), alice);
  whowas_off_history(alice);
}

TEST_F(Register, NickChangeNoticeToOperators) {
  Client *op = user("oper");
  // The operator keeps this flag through both nick changes. The silence after the second one
  // therefore comes from SHOW_NICKCHANGES alone.
  op->c_userflags = UFLAG_NICKCHANGES;
  oper(op);
  Client *alice = user("alice");
  vars_value_set_byname(nullptr, "SHOW_NICKCHANGES", 1, nullptr);
  EXPECT_EQ(run(m_nick, alice, alice, "bea"), 3);
  auto out = sent(op);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("*** Notice -- Nick change: From alice to bea [u@h.example]"),
            std::string::npos)
      << out[0];
  vars_value_set_byname(nullptr, "SHOW_NICKCHANGES", 0, nullptr);
  EXPECT_EQ(run(m_nick, alice, alice, "cid"), 3);
  EXPECT_TRUE(sent(op).empty());
  whowas_off_history(alice);
}

TEST_F(Register, PassRules) {
  Client *c = local("");
  // Before registration an empty PASS is passed over without a reply. The same command from the
  // registered user below earns a 461.
  EXPECT_EQ(run(m_pass, c, c, ""), 3);
  EXPECT_TRUE(sent(c).empty());
  EXPECT_EQ(run(m_pass, c, c, "first"), 3);
  // A later PASS replaces an earlier one, so "first" is gone after this line.
  EXPECT_EQ(run(m_pass, c, c, "secret"), 3);
  EXPECT_STREQ(c->c_passwd, "secret");
  EXPECT_FALSE(c->c_flags & FLAGS_TS);
  // A second argument of "T" does not set FLAGS_TS; the next call shows that "TS" does. The weaker
  // form runs first, because the flag would otherwise already be set and prove nothing.
  EXPECT_EQ(run(m_pass, c, c, "linkpw T"), 3);
  EXPECT_FALSE(c->c_flags & FLAGS_TS);
  EXPECT_EQ(run(m_pass, c, c, "linkpw :TS"), 3);
  EXPECT_TRUE(c->c_flags & FLAGS_TS);
  EXPECT_STREQ(c->c_passwd, "linkpw");
  EXPECT_TRUE(sent(c).empty());

  Client *u = user("alice");
  EXPECT_EQ(run(m_pass, u, u, ""), 3);
  EXPECT_EQ(run(m_pass, u, u, "again"), 3);
  EXPECT_EQ(sent(u), (std::vector<std::string>{
                          ":irc.test 461 alice PASS :Not enough parameters",
                          ":irc.test 462 alice :You may not reregister"}));
  // A refused PASS must not store anything: the registered user still has no password.
  EXPECT_EQ(u->c_passwd, nullptr);
}

TEST_F(Register, UserRules) {
  Client *c = local("");
  support_strncpy(c->c_hostname, "h.example", sizeof c->c_hostname); // looked up on arrival
  // USER needs four arguments. With three it gets 461, and FLAGS_GOTUSER stays clear, so the
  // client can still send a correct one.
  EXPECT_EQ(run(m_user, c, c, "joe host srv"), 3);
  EXPECT_EQ(sent(c),
            std::vector<std::string>{":irc.test 461 * USER :Not enough parameters"});
  EXPECT_FALSE(c->c_flags & FLAGS_GOTUSER);

  // USER before NICK: the fields are kept, nothing else happens yet.
  EXPECT_EQ(run(m_user, c, c, "joejoejoejoe elsewhere.example other.server :Joe Real"), 3);
  EXPECT_TRUE(c->c_flags & FLAGS_GOTUSER);
  // Without an ident answer the name gets a '~' in front. Of the 12 letters typed, 9 are kept
  // after it, which makes 10 characters in all.
  EXPECT_STREQ(c->c_username, "~joejoejoe");
  EXPECT_STREQ(c->c_hostname, "h.example"); // the host argument is ignored
  // The server argument is dropped just like the host argument: c_server holds this server's own
  // name and not "other.server".
  EXPECT_STREQ(c->c_server, "irc.test");
  EXPECT_STREQ(c->c_info, "Joe Real");
  EXPECT_TRUE(c->c_umodes & UMODE_i);
  EXPECT_FALSE(c->c_flags & FLAGS_REGISTERED);
  // A second USER is ignored.
  EXPECT_EQ(run(m_user, c, c, "other x y :Other"), 3);
  EXPECT_STREQ(c->c_username, "~joejoejoe");
  EXPECT_TRUE(sent(c).empty());

  // With an ident answer the user name stays.
  Client *d = local("");
  // This flag marks c_username as coming from ident. m_user then leaves it alone and adds no '~',
  // so "typed" is never stored.
  d->c_flags |= FLAGS_GOTIDENT;
  support_strncpy(d->c_username, "ident", sizeof d->c_username);
  EXPECT_EQ(run(m_user, d, d, "typed x y :Real"), 3);
  EXPECT_STREQ(d->c_username, "ident");

  // From a server link only an operator notice.
  Client *op = oper(user("oper"));
  Client *link = World::link("hub.test");
  EXPECT_EQ(run(m_user, link, link, "a b c :d"), 3);
  auto out = sent(op);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("Got USER from hub.test"), std::string::npos);
  EXPECT_FALSE(link->c_flags & FLAGS_GOTUSER);
}

TEST_F(Register, QuitReasons) {
  struct Case {
    const char *args;
    const char *reason;
  } cases[] = {
      {":Killed by someone", "alice"},
      {":Local Kill by x", "alice"},
      {"", "alice"},
      {":gone fishing", "gone fishing"},
  };
  for (const Case &k : cases) {
    // Each round can use "alice" again because the QUIT before it removed the client and freed the
    // nick. The result -1 tells the caller that the client no longer exists.
    Client *u = user("alice");
    EXPECT_EQ(run(m_quit, u, u, k.args), -1);
    auto out = gone(u);
    ASSERT_EQ(out.size(), 1u) << k.args;
    EXPECT_EQ(out[0], std::string("ERROR :Closing Link: alice[u@h.example] (") + k.reason + ")")
        << k.args;
  }
  // The limit cuts the reason and does not refuse it: of 100 characters the first 80 remain in the
  // ERROR line.
  vars_value_set_byname(nullptr, "MAX_QUIT_REASON_LENGTH", 80, nullptr);
  Client *u = user("alice");
  EXPECT_EQ(run(m_quit, u, u, ":" + std::string(100, 'q')), -1);
  auto out = gone(u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "ERROR :Closing Link: alice[u@h.example] (" + std::string(80, 'q') + ")");
}

// The registration step against a configuration read from a file.
class Admission : public Register {
protected:
  Client *link = nullptr;
  Client *watcher = nullptr; // a user with every notice flag

  void SetUp() override {
    Register::SetUp();
    // conf() writes its file into the directory made here, so this has to come before any test
    // calls it.
    in_temp_dir();
    ASSERT_EQ(ircdconf_init(&_ircd_conf), 0);
    ASSERT_EQ(iphash_init(), 0);
    vars_value_set_byname(nullptr, "IPADDR_CLIENT_RATE_NUM", 0, nullptr);
    link = World::link("hub.test");
    watcher = user("watcher");
    watcher->c_userflags = ~0u;
  }

  void TearDown() override {
    everyone_leaves(); // before their classes go
    access_clear(&_ircd_conf.conf_allow, 0);
    access_clear(&_ircd_conf.conf_deny, 0);
    stringdeny_free(&_ircd_conf.conf_nickdeny);
    stringdeny_free(&_ircd_conf.conf_ircnamedeny);
    // access_clear deals with the entries but not with the arrays that hold them, so those are
    // freed separately and only afterwards.
    support_free(_ircd_conf.conf_allow.acl_cells);
    support_free(_ircd_conf.conf_deny.acl_cells);
    Register::TearDown();
  }

  void conf(const std::string &text) {
    std::string path = dir + "/ircd.conf";
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    // The file must be closed before it is read, because the text may still sit in the stdio
    // buffer until then.
    fclose(f);
    testing::internal::CaptureStderr();
    ircdconf_set_stderr(true);
    EXPECT_EQ(ircdconf_read(path.c_str(), &_ircd_conf), 0);
    ircdconf_set_stderr(false);
    std::string err = testing::internal::GetCapturedStderr();
    // A return of 0 is not taken as proof that each line was accepted. Complaints name the file
    // and position, as in "ircd.conf:3", so any ".conf:" in the captured stderr fails the test.
    EXPECT_EQ(err.find(".conf:"), std::string::npos) << err;
  }

  // A connection from ip with host name host that sends NICK and USER.
  Client *arrive(const char *nick, const char *user, const char *ip, const char *host) {
    Client *c = local("");
    support_strncpy(c->c_ipstr, ip, sizeof c->c_ipstr);
    in_addr in{};
    inet_pton(AF_INET, ip, &in);
    c->c_ipaddr = ntohl(in.s_addr);
    support_strncpy(c->c_hostname, host, sizeof c->c_hostname);
    // Both host fields start out equal. A class may later replace c_hostname, while c_realhost
    // keeps the name that arrived.
    support_strncpy(c->c_realhost, host, sizeof c->c_realhost);
    last = run(m_nick, c, c, nick);
    // USER completes the registration, since the nick is already set. It is skipped after a
    // negative result because the client is gone by then; a refused nick that returns 0 still lets
    // USER run.
    if (last >= 0) last = run(m_user, c, c, std::string(user) + " x y :Real Name");
    return c;
  }
  int32_t last = 0;

  // The ERROR line a refused client got (it is gone afterwards).
  std::string refusal(Client *c) {
    auto out = gone(c);
    // A banned client gets a 465 line before the ERROR line, so the last line is the one wanted.
    // No output at all gives an empty string.
    return out.empty() ? "" : out.back();
  }
};

const char *kOpenConf = "CLASS users { maxclients 100; };\n"
                        "ALLOW { hostname \"*\"; class users; };\n";

TEST_F(Admission, WelcomeCountersAndIntroduction) {
  conf(kOpenConf);
  // The link has already been told about the watcher, so its queue is emptied to let the exact
  // comparison at the end see only alice.
  sent(link);
  // This is a copy by value. Registration changes the counters in place, and a pointer would show
  // the new numbers on both sides.
  const GlobalInfo before = *Globalinfo; // the link and the watcher
  Client *c = arrive("alice", "joe", "10.1.2.3", "a.example");
  ASSERT_EQ(last, 3);
  EXPECT_TRUE(c->c_flags & FLAGS_REGISTERED);
  EXPECT_EQ(c->c_status, STAT_USER);
  EXPECT_EQ(c->c_servptr, meptr);
  // New users go to the front of both the server's user list and the global client list, ahead of
  // the watcher.
  EXPECT_EQ(meptr->c_users, c);
  EXPECT_EQ(*Clients, c);
  EXPECT_NE(c->c_class, nullptr);
  EXPECT_NE(c->c_ipentry, nullptr);
  EXPECT_EQ(Globalinfo->users, before.users + 1);
  EXPECT_EQ(Globalinfo->local_users, before.local_users + 1);
  EXPECT_EQ(Globalinfo->invisible, before.invisible + 1);
  EXPECT_EQ(Globalinfo->local_invisible, before.local_invisible + 1);
  EXPECT_EQ(Globalinfo->max_users, before.users + 1);
  EXPECT_EQ(Globalinfo->max_users_time, Now);
  EXPECT_EQ(Globalinfo->connections_total, before.connections_total + 1);
  EXPECT_EQ(Globalinfo->max_connections, 3); // the user, the watcher and the link

  auto out = sent(c);
  std::vector<std::string> numerics;
  // Each line is cut after its command word. ":irc.test " takes 10 characters, so searching from
  // position 10 skips the space after the server name and finds the one after the numeric. In
  // ":alice MODE alice :+i" position 10 is still inside MODE, so the same rule works there.
  for (auto &l : out) numerics.push_back(l.substr(0, l.find(' ', 10)));
  EXPECT_EQ(numerics,
            (std::vector<std::string>{":irc.test 001", ":irc.test 002", ":irc.test 003",
                                      ":irc.test 004", ":irc.test 005", ":irc.test 251",
                                      ":irc.test 255", ":irc.test 250", ":irc.test NOTICE",
                                      ":irc.test 422", ":alice MODE"}))
      << joined(out);
  EXPECT_EQ(out.back(), ":alice MODE alice :+i");
  // The introduction carries the hop count 1, the nick's time, the modes, user, host and server,
  // then the real name. Other servers get "~joe" exactly as it is stored here.
  EXPECT_EQ(sent(link), std::vector<std::string>{"NICK alice 1 " + std::to_string(Now) +
                                                  " +i ~joe a.example irc.test :Real Name"});
}

TEST_F(Admission, HighestConnectionsNoticeEveryTen) {
  conf(kOpenConf);
  // The watcher, seven more users and the link: 9 connections so far.
  for (const char *nick : {"f1", "f2", "f3", "f4", "f5", "f6", "f7"}) user(nick);
  ASSERT_EQ(Globalinfo->max_connections, 9);
  sent(watcher);
  // This is the tenth connection. The link is one of the ten but not a client, hence 9 clients:
  // the watcher, f1 to f7 and u1.
  arrive("u1", "u", "10.0.0.1", "h1.example");
  std::string seen = joined(sent(watcher));
  EXPECT_NE(seen.find("New highest connections: 10 (9 clients)"), std::string::npos) << seen;
  // The eleventh connection raises the maximum without a notice, since 11 is not a multiple of
  // ten.
  arrive("u2", "u", "10.0.0.2", "h2.example");
  seen = joined(sent(watcher));
  EXPECT_EQ(seen.find("New highest connections"), std::string::npos) << seen;
  EXPECT_EQ(Globalinfo->max_connections, 11);
  EXPECT_EQ(Globalinfo->max_local_users, 10);
}

TEST_F(Admission, RefusalsInOrder) {
  conf("CLASS users { maxclients 100; };\n"
       "CLASS free { maxclients 0; flag bypass_limits; flag bypass_deny; "
       "flag bypass_ircname_deny; };\n"
       "ALLOW { hostname \"*\"; class users; };\n"
       "ALLOW { ipaddr 10.9.9.9; class free; };\n"
       "ALLOW { ipaddr 10.8.8.8; class nosuch; };\n"
       "DENY { ircname \"*spam*\"; reason \"no spam\"; };\n"
       "DENY { hostname \"*.bad.example\"; reason \"bad host\"; };\n"
       "DENY { ipaddr 10.6.6.0/24; };\n");
  struct Case {
    const char *user, *ip, *host, *real;
    const char *reason; // null: admitted
    // This is the text expected in the 465 line. Null means the refusal sends the ERROR line
    // alone.
    const char *numeric;
  } cases[] = {
      {"jo.e", "10.0.0.1", "ok.example", "Real", "Invalid username", nullptr},
      {"joe", "10.0.0.2", "nodots", "Real", "Invalid hostname", nullptr},
      {"joe", "10.8.8.8", "ok.example", "Real", "Class error: -2", nullptr},
      {"joe", "10.0.0.3", "ok.example", "buy spam", "Invalid ircname", "no spam"},
      {"joe", "10.0.0.4", "x.bad.example", "Real", "Banned: bad host", "bad host"},
      {"joe", "10.6.6.7", "ok.example", "Real", "Banned: No reason specified",
       "No reason specified"},
      {"joe", "10.9.9.9", "x.bad.example", "buy spam", nullptr, nullptr},
  };
  int n = 0;
  for (const Case &k : cases) {
    std::string nick = "n" + std::to_string(n++);
    Client *c = local("");
    support_strncpy(c->c_ipstr, k.ip, sizeof c->c_ipstr);
    in_addr in{};
    inet_pton(AF_INET, k.ip, &in);
    c->c_ipaddr = ntohl(in.s_addr);
    support_strncpy(c->c_hostname, k.host, sizeof c->c_hostname);
    support_strncpy(c->c_realhost, k.host, sizeof c->c_realhost);
    // The flag makes m_user keep the name set below, so the check sees k.user exactly, with no '~'
    // and no trace of "ignored".
    c->c_flags |= FLAGS_GOTIDENT;
    support_strncpy(c->c_username, k.user, sizeof c->c_username);
    run(m_nick, c, c, nick);
    int32_t r = run(m_user, c, c, std::string("ignored x y :") + k.real);
    if (!k.reason) {
      EXPECT_EQ(r, 3) << nick;
      EXPECT_TRUE(c->c_flags & FLAGS_REGISTERED);
      continue;
    }
    EXPECT_EQ(r, -1) << nick;
    auto out = gone(c);
    ASSERT_FALSE(out.empty()) << nick;
    EXPECT_EQ(out.back(), "ERROR :Closing Link: " + nick + "[" + k.user + "@" + k.host +
                              "] irc.test (" + k.reason + ")");
    if (k.numeric)
      EXPECT_EQ(out[0], ":irc.test 465 " + nick + " :You are banned from this server: " +
                            k.numeric);
    else
      EXPECT_EQ(out.size(), 1u) << joined(out);
  }
  // Only the admitted one is still counted (with the watcher).
  EXPECT_EQ(Globalinfo->local_users, 2);
  EXPECT_EQ(Globalinfo->users, 2);
  // Only the admitted client went through USER and so has +i; the watcher does not count here. A
  // refusal that left its counts behind would show in one of these three numbers.
  EXPECT_EQ(Globalinfo->local_invisible, 1);
}

TEST_F(Admission, HiddenHostIsStillBanned) {
  conf("CLASS hidden { maxclients 10; hostname 7; };\n"
       "ALLOW { hostname \"*\"; class hidden; };\n"
       "DENY { hostname \"*.bad.example\"; reason \"bad host\"; };\n"
       "DENY { ipaddr 10.7.0.0/16; reason \"bad net\"; };\n");
  // The class hides both the host name and the address string, but c_realhost keeps the original.
  // The two bans below must therefore work from c_realhost and c_ipaddr, or hiding would let the
  // clients past them.
  Client *ok = arrive("fine", "joe", "10.1.1.1", "good.example");
  ASSERT_EQ(last, 3);
  EXPECT_STREQ(ok->c_hostname, "user7.on.irc.test");
  EXPECT_STREQ(ok->c_ipstr, "127.0.0.1");
  EXPECT_STREQ(ok->c_realhost, "good.example");

  Client *c = arrive("hider", "joe", "10.1.1.2", "x.bad.example");
  EXPECT_EQ(last, -1);
  EXPECT_NE(refusal(c).find("(Banned: bad host)"), std::string::npos);
  c = arrive("hider", "joe", "10.7.3.4", "y.example");
  EXPECT_EQ(last, -1);
  EXPECT_NE(refusal(c).find("(Banned: bad net)"), std::string::npos);
}

TEST_F(Admission, IdentRulesAndServerFull) {
  conf("CLASS plain { maxclients 10; };\n"
       "CLASS strict { maxclients 10; flag ident_only; };\n"
       "CLASS notilde { maxclients 10; flag no_tilde; };\n"
       "CLASS vip { maxclients 10; flag bypass_limits; };\n"
       "ALLOW { ipaddr 10.0.1.0/24; class strict; };\n"
       "ALLOW { ipaddr 10.0.2.0/24; class notilde; };\n"
       "ALLOW { ipaddr 10.0.3.0/24; class vip; };\n"
       "ALLOW { hostname \"*\"; class plain; };\n");
  // arrive() never sets FLAGS_GOTIDENT, so each client in this test counts as having no ident
  // answer. Class strict refuses that outright, and class notilde merely leaves out the '~'.
  Client *c = arrive("strict", "joe", "10.0.1.1", "s.example");
  EXPECT_EQ(last, -1);
  EXPECT_NE(refusal(c).find("(Sorry, you must have ident to connect)"), std::string::npos);
  c = arrive("notilde", "joejoejoejoe", "10.0.2.1", "t.example");
  ASSERT_EQ(last, 3);
  EXPECT_STREQ(c->c_username, "joejoejoe");
  c = arrive("plain", "joe", "10.0.4.1", "p.example");
  ASSERT_EQ(last, 3);
  EXPECT_STREQ(c->c_username, "~joe");

  // watcher, notilde and plain make 3 local users: the next one is refused.
  vars_value_set_byname(nullptr, "MAXCLIENTS", 4, nullptr);
  c = arrive("third", "joe", "10.0.4.2", "q.example");
  EXPECT_EQ(last, -1);
  EXPECT_NE(refusal(c).find("(Server is full -- reached client maximum)"), std::string::npos);
  // The same limit that turned "third" away is still set, but bypass_limits lets this one in as
  // the fourth local user.
  c = arrive("vip", "joe", "10.0.3.1", "v.example");
  EXPECT_EQ(last, 3);
  EXPECT_EQ(Globalinfo->local_users, 4);
}

TEST_F(Admission, NicknameDenyUnlessClassBypasses) {
  conf("CLASS users { maxclients 10; };\n"
       "CLASS staff { maxclients 10; flag bypass_nickname_deny; };\n"
       "ALLOW { hostname \"*\"; class users; };\n"
       "DENY { nickname \"Guest*\"; reason \"no guests\"; };\n");
  Client *c = local("");
  // A denied nick returns 0 and not the usual 3, and the connection stays open without a name. The
  // pattern "Guest*" matches "guest12", so case is ignored.
  EXPECT_EQ(run(m_nick, c, c, "guest12"), 0);
  EXPECT_EQ(sent(c), std::vector<std::string>{":irc.test 432 * guest12 :Erroneus Nickname"});
  EXPECT_STREQ(c->c_name, "");
  // A registered user in a class with the bypass may take such a nick.
  Client *u = arrive("staffer", "joe", "10.0.0.1", "s.example");
  ASSERT_EQ(last, 3);
  ConnClass *staff = nullptr;
  ASSERT_EQ(class_find(&_ircd_conf.conf_classes, "staff", &staff), 0);
  // The only ALLOW block leads to class users, so the client is moved to staff by hand. The bypass
  // is read from the class the client is in when it sends NICK, which an unregistered connection
  // does not have yet.
  class_join(u, staff);
  sent(u);
  EXPECT_EQ(run(m_nick, u, u, "Guest1"), 3);
  EXPECT_STREQ(u->c_name, "Guest1");
}

TEST_F(Admission, RemoteUserIsCountedOnly) {
  conf(kOpenConf);
  Client *leaf = remote_server("leaf.test", link);
  sent(link);
  const GlobalInfo before = *Globalinfo; // the watcher

  // A remote user has no connection of its own and gets only the short form of the client block.
  // Fields beyond CLIENT_SHORT_SIZE do not exist for it and must not be touched.
  Client *r = static_cast<Client *>(support_malloc(CLIENT_SHORT_SIZE));
  support_strncpy(r->c_name, "remote", sizeof r->c_name);
  r->c_from = link;
  r->c_ipaddr = 0xffffffffu;
  // The modes are set before set_user_info runs, because that call counts operators and invisible
  // users from them.
  r->c_umodes = UMODE_i | UMODE_o;
  hash_add_client(r);
  // The server is given by name and looked up. That is how the user comes to hang on leaf.test,
  // although its traffic arrives through hub.test.
  EXPECT_EQ(set_user_info(link, r, "ruser", "r.example", "leaf.test", "Remote"), 3);
  EXPECT_EQ(r->c_status, STAT_USER);
  EXPECT_EQ(r->c_servptr, leaf);
  EXPECT_EQ(leaf->c_users, r);
  EXPECT_STREQ(r->c_username, "ruser");
  EXPECT_STREQ(r->c_hostname, "r.example");
  EXPECT_EQ(Globalinfo->users, before.users + 1);
  EXPECT_EQ(Globalinfo->opers, before.opers + 1);
  EXPECT_EQ(Globalinfo->invisible, before.invisible + 1);
  EXPECT_EQ(Globalinfo->local_users, before.local_users);
  EXPECT_TRUE(sent(link).empty()); // its own server introduced it
  client_del(meptr, r, "done");

  // A remote user on a server nobody knows is removed again.
  sent(watcher);
  Client *lost = client_new_remote(false);
  support_strncpy(lost->c_name, "lost", sizeof lost->c_name);
  lost->c_from = link;
  hash_add_client(lost);
  // The -1 means the client has already been removed, so from here on it is looked up by name and
  // the pointer is not used. The user count is back at its start because "remote" was deleted
  // above and "lost" left nothing behind.
  EXPECT_EQ(set_user_info(link, lost, "u", "h.example", "no.such.server", "x"), -1);
  EXPECT_EQ(hash_find_client("lost"), nullptr);
  EXPECT_EQ(Globalinfo->users, before.users);
}

} // namespace
