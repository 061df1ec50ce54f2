// Server information queries: LUSERS counting, MOTD, TIME text, VERSION,
// INFO, ADMIN, HELP, QUIT, and the shared rate limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "commands/commands.h"
#include "commands/info.h"
#include "conf/conf.h"
#include "conf/isupport.h"
#include "conf/motd.h"
#include "world/world.h"
#include "hash.h"
#include "misc/parse.h"

namespace {

using namespace fixture;


// Fixture for queries that are called directly, through send_lusers(), send_motd() or a command
// handler, without going through the parser. Tests then compare the lines queued for the client,
// or for the link a remote client sits behind.
class Queries : public fixture::World {
protected:
  void SetUp() override {
    World::SetUp();
    // The VERSION test expects 005 lines after the 351, and they come from this table.
    build_isupport();
  }
  void TearDown() override {
    // Releases the MOTD that one test builds by hand, so that the next one starts without any.
    motd_unload(&Motd);
    isupport_free();
    World::TearDown();
  }
};

TEST_F(Queries, LusersFromCountersSkipsZeroLines) {
  Client *u = user("alice");
  // The counters are set directly and do not match the clients that exist, which proves that the
  // maskless reply comes from them. Three users with one invisible are shown as 2 and 1.
  Globalinfo->users = 3;
  Globalinfo->invisible = 1;
  Globalinfo->local_users = 2;
  Globalinfo->max_connections = 4;
  Globalinfo->max_local_users = 3;
  send_lusers(u, nullptr, false);
  EXPECT_EQ(sent(u), (std::vector<std::string>{
                          ":irc.test 251 alice :There are 2 users and 1 invisible on 1 servers",
                          ":irc.test 255 alice :I have 2 clients and 0 servers",
                          ":irc.test 250 alice :Highest connection count: 4 (3 clients)"}));

  Globalinfo->opers = 2;
  Globalinfo->channels = 5;
  Globalinfo->bursting = 1;
  Globalinfo->connections_total = 1;
  // A mask of "*" counts as no mask: the operators shown are the 2 from the counter. The last
  // argument adds the two notices at the end.
  send_lusers(u, "*", true);
  auto out = sent(u);
  ASSERT_EQ(out.size(), 7u) << joined(out);
  EXPECT_EQ(out[1], ":irc.test 252 alice 2 :operator(s) online");
  EXPECT_EQ(out[2], ":irc.test 254 alice 5 :channels formed");
  EXPECT_EQ(out[5], ":irc.test NOTICE alice :1 server still bursting.");
  // Only the beginning is compared, because the text goes on with a date.
  EXPECT_EQ(out[6].rfind(":irc.test NOTICE alice :1 client has connected since ", 0), 0u)
      << out[6];
  Globalinfo->bursting = 3;
  Globalinfo->connections_total = 5;
  send_lusers(u, nullptr, true);
  out = sent(u);
  EXPECT_NE(joined(out).find("NOTICE alice :3 servers still bursting."), std::string::npos);
  EXPECT_NE(joined(out).find("NOTICE alice :5 clients have connected since "),
            std::string::npos);

  vars_value_set_byname(nullptr, "SHOW_CLIENTCOUNTER", 0, nullptr);
  send_lusers(u, nullptr, true);
  EXPECT_EQ(joined(sent(u)).find("connected since"), std::string::npos);
}

// With a mask the user and operator figures are counted from the clients on matching servers.
// Under *.east these are carol, invisible, and dave, both operators: 1 user, 1 invisible, 2
// operators.
TEST_F(Queries, LusersWithMaskCountsMatchingServers) {
  Client *hub = link("hub.west");
  Client *leaf = remote_server("leaf.east", hub);
  Client *me_user = user("alice");
  umode_set(me_user, UMODE_i);
  remote("bob", hub);
  umode_set(remote("carol", leaf), UMODE_i | UMODE_o);
  oper(remote("dave", leaf));
  Globalinfo->channels = 2;
  Globalinfo->opers = 9; // never shown when a mask is given

  send_lusers(me_user, "*.east", false);
  auto out = sent(me_user);
  EXPECT_EQ(out, (std::vector<std::string>{
                     ":irc.test 251 alice :There are 1 users and 1 invisible on 1 servers",
                     ":irc.test 252 alice 2 :operator(s) online",
                     ":irc.test 254 alice 2 :channels formed",
                     ":irc.test 255 alice :I have 0 clients and 0 servers",
                     // the whole server's highest count: the link and alice
                     ":irc.test 250 alice :Highest connection count: 2 (1 clients)"}));
  send_lusers(me_user, "*.west", false);
  out = sent(me_user);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], ":irc.test 251 alice :There are 1 users and 0 invisible on 1 servers");
  // hub.west is linked directly and so counts as one of our servers. leaf.east above did not,
  // since it is reached through the hub.
  EXPECT_EQ(out[2], ":irc.test 255 alice :I have 0 clients and 1 servers");
  send_lusers(me_user, "irc.*", false);
  out = sent(me_user);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], ":irc.test 251 alice :There are 0 users and 1 invisible on 1 servers");
  // The mask now matches this server itself, so alice appears as a local client.
  EXPECT_EQ(out[2], ":irc.test 255 alice :I have 1 clients and 0 servers");
}

TEST_F(Queries, MotdWithFileDateOrMissing) {
  Client *u = user("alice");
  send_motd(u);
  EXPECT_EQ(sent(u), std::vector<std::string>{":irc.test 422 alice :MOTD File is missing"});

  Motd = support_new<MotdFile>();
  // The date is kept the way struct tm does it: month 11 is December and year 126 is 2026. The
  // reply pads the minutes but not the hour, giving 3:05.
  Motd->mf_mday = 21;
  Motd->mf_mon = 11;
  Motd->mf_year = 126;
  Motd->mf_hour = 3;
  Motd->mf_min = 5;
  // Three slots for two lines: the last one is not filled in and produces no 372 line.
  Motd->mf_capacity = 3;
  Motd->mf_lines = static_cast<char **>(support_malloc(3 * sizeof(char *)));
  // The lines are allocated rather than literals, as the whole structure is handed to
  // motd_unload() at the end.
  Motd->mf_lines[0] = support_strdup("hello");
  Motd->mf_lines[1] = support_strdup("");
  EXPECT_EQ(run(m_motd, u, u, ""), 3);
  EXPECT_EQ(sent(u), (std::vector<std::string>{
                          ":irc.test 375 alice :- irc.test Message of the Day - ",
                          ":irc.test 372 alice :- 21/12/2026 3:05",
                          ":irc.test 372 alice :- hello",
                          ":irc.test 372 alice :- ",
                          ":irc.test 376 alice :End of /MOTD command."}));
}

TEST_F(Queries, RateLimitsOnlyRemoteNonOperators) {
  // Four local MOTD requests in a row all answered.
  Client *u = user("alice");
  for (int i = 0; i < 4; i++) EXPECT_EQ(run(m_motd, u, u, ""), 3);
  EXPECT_EQ(sent(u).size(), 4u);

  vars_value_set_byname(nullptr, "RATELIMIT_MOTD_NUM", 2, nullptr);
  vars_value_set_byname(nullptr, "RATELIMIT_INFO_NUM", 1, nullptr);
  // Qualified, because the variable being declared already hides the fixture's link() inside its
  // own initializer.
  Client *link = World::link("hub.west");
  Client *r = remote("bob", link);
  Client *op = oper(remote("oper", link));
  // Moves well past any window opened before, so the counting starts from zero under the new
  // limits.
  Now += 100; // a fresh window
  EXPECT_EQ(run(m_motd, link, r, ""), 3);
  EXPECT_EQ(run(m_motd, link, r, ""), 3);
  EXPECT_EQ(run(m_motd, link, r, ""), 0); // refused, nothing sent
  EXPECT_EQ(run(m_motd, link, op, ""), 3); // operators are not limited
  auto out = sent(link);
  // No MOTD is loaded, so each answer is a single 422 line: two for bob and one for the operator.
  EXPECT_EQ(out.size(), 3u) << joined(out);
  // INFO has its own window.
  EXPECT_EQ(run(m_info, link, r, ""), 3);
  EXPECT_EQ(run(m_info, link, r, ""), 0);
  // Seven seconds are enough for both windows to run out, and each command is answered again.
  Now += 7;
  EXPECT_EQ(run(m_info, link, r, ""), 3);
  EXPECT_EQ(run(m_motd, link, r, ""), 3);
  sent(link);
}

// A handler returns 3 here even when it only sends the 451 refusal, so the text has to be checked
// as well.
TEST_F(Queries, UnregisteredGets451ButVersionAndHelpRules) {
  Client *x = local("");
  for (CommandHandler h : {m_lusers, m_motd, m_info, m_time, m_admin, m_help})
    EXPECT_EQ(run(h, x, x, ""), 3);
  auto out = sent(x);
  ASSERT_EQ(out.size(), 6u);
  for (auto &l : out) EXPECT_EQ(l, ":irc.test 451 * :You have not registered");

  Client *u = user("alice");
  EXPECT_EQ(run(m_help, u, u, ""), 3);
  // For a registered user HELP is accepted but sends nothing.
  EXPECT_TRUE(sent(u).empty());
  EXPECT_EQ(run(m_version, u, u, ""), 3);
  out = sent(u);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], ":irc.test 351 alice 2.8/kelvox-1.14. irc.test :https://kelvox.org/");
  EXPECT_EQ(out[1].rfind(":irc.test 005 alice NETWORK=KV", 0), 0u);
}

TEST_F(Queries, InfoText) {
  Client *u = user("alice");
  EXPECT_EQ(run(m_info, u, u, ""), 3);
  auto out = sent(u);
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(out.front(), ":irc.test 371 alice :");
  EXPECT_EQ(out[1], ":irc.test 371 alice :Welcome to kelvox (Brackwater Ircd) -- "
                    "https://kelvox.org/");
  std::string all = joined(out);
  // joined() ends lines with a newline, so a search text containing one can demand a complete
  // line, or two lines directly after each other as below.
  EXPECT_NE(all.find("371 alice :Other contributors include:\n"), std::string::npos);
  EXPECT_NE(all.find("371 alice :Current TS Version: 5\n:irc.test 371 alice :Minimum TS "
                     "Version: 5\n"),
            std::string::npos);
  EXPECT_EQ(out.back(), ":irc.test 374 alice :End of /INFO list.");
  EXPECT_EQ(out[out.size() - 2], ":irc.test 371 alice :");
}

TEST_F(Queries, AdminLines) {
  Client *u = user("alice");
  EXPECT_EQ(run(m_admin, u, u, ""), 3);
  EXPECT_EQ(sent(u), std::vector<std::string>{
                          ":irc.test 423 alice irc.test :No administrative info available"});
  // The list ends at the null entry. The third line and all later ones share numeric 259.
  char *admin[] = {const_cast<char *>("one"), const_cast<char *>("two"),
                   const_cast<char *>("three"), const_cast<char *>("four"),
                   const_cast<char *>("five"), nullptr};
  _ircd_conf.conf_admin = admin;
  EXPECT_EQ(run(m_admin, u, u, ""), 3);
  EXPECT_EQ(sent(u), (std::vector<std::string>{
                          ":irc.test 256 alice :Administrative info about irc.test",
                          ":irc.test 257 alice :one", ":irc.test 258 alice :two",
                          ":irc.test 259 alice :three", ":irc.test 259 alice :four",
                          ":irc.test 259 alice :five"}));
  // The array lives on this function's stack, so the configuration must let go of it before the
  // test returns.
  _ircd_conf.conf_admin = nullptr;
}

struct TzCase {
  const char *tz;
  // Written as people read it, with the full year and months from 1; the loop below converts to
  // the offsets struct tm uses.
  int year, mon, mday, hour, min; // local time
  const char *text;
};

// In most cases local time and UTC fall on different days, where an offset taken from hours alone
// goes wrong. 02:00 on January 1 2027 at +05:30 is 20:30 on December 31 2026 in UTC, so even the
// year differs.
TEST(DateString, OffsetAcrossDateLines) {
  // TZ strings count westward, the reverse of the printed offset: "IST-5:30" lies east of
  // Greenwich and prints +05:30.
  const TzCase cases[] = {
      {"IST-5:30", 2026, 6, 15, 12, 0, "Monday June 15 2026 -- 12:00 +05:30"},
      {"IST-5:30", 2026, 6, 15, 2, 0, "Monday June 15 2026 -- 02:00 +05:30"},
      {"IST-5:30", 2027, 1, 1, 2, 0, "Friday January 1 2027 -- 02:00 +05:30"},
      {"EST+5", 2026, 6, 15, 22, 15, "Monday June 15 2026 -- 22:15 -05:00"},
      {"EST+5", 2026, 12, 31, 23, 59, "Thursday December 31 2026 -- 23:59 -05:00"},
      {"UTC0", 2026, 3, 1, 0, 7, "Sunday March 1 2026 -- 00:07 +00:00"},
  };
  const char *old = getenv("TZ");
  // Copied at once, as the setenv() calls below may invalidate the pointer getenv() returned.
  std::string saved = old ? old : "";
  for (const TzCase &c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    struct tm tm {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.mon - 1;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    // Leaves it to mktime() to work out whether daylight saving applies.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    EXPECT_STREQ(date_string(t), c.text) << c.tz;
  }
  // An unset TZ is removed again rather than set to an empty string, which would mean something
  // else. The tzset() after it makes the restored zone take effect for later tests.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(Queries, TimeReply) {
  Client *u = user("alice");
  EXPECT_EQ(run(m_time, u, u, ""), 3);
  auto out = sent(u);
  ASSERT_EQ(out.size(), 1u);
  // Now stands still during the test, so formatting it a second time must give exactly the same
  // text.
  EXPECT_EQ(out[0], std::string(":irc.test 391 alice irc.test :") + date_string(Now));
}

} // namespace
