// Server information queries (LUSERS, MOTD, VERSION, INFO, TIME, ADMIN,
// HELP) and keep-alive traffic (PING, PONG).
#include "commands/info.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "buildtag.h"
#include "commands/commands.h"
#include "commands/hunt.h"
#include "conf/conf.h"
#include "conf/isupport.h"
#include "conf/motd.h"
#include "hash.h"
#include "process.h"
#include "match.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "numeric.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"

namespace {

// Answers the queries about this server and the PING and PONG keep-alives. The query handlers
// other than HELP hand the raw argument text to hunt_route and send their own replies only on
// HUNTED_ISME; VERSION from a connection not yet registered is answered before that step. PING and
// PONG look up their destination themselves, and is_me takes a missing or empty one as this
// server. MOTD and INFO also pass through rate_limited, whose counters are static and shared by
// all remote users who are not operators.
bool is_me(const char *name) { return !name || !*name || mycmp(name, meptr->c_name) == 0; }

} // namespace

// PING origin [destination]
int32_t m_ping(Client *cptr, Client *sptr, const char *, char *args) {
  char *origin = ircd_nextarg(&args, 0);
  if (!origin || !*origin) {
    send_reply(sptr, 409);
    return COMMAND_PENALTY;
  }
  char *dest = ircd_nextarg(&args, 0);
  // A PING may not pose as coming from someone else.
  Client *named = hash_find_client(origin);
  // Only a name that belongs to a different client is replaced, and by the name of the link, not
  // of the source. A name no client bears is kept: "PING abc" with no client abc is answered with
  // "PONG <our name> :abc".
  if (named && named != sptr) origin = cptr->c_name;

  if (!is_me(dest)) {
    Client *target = hash_find_client_incl_hm(dest);
    // A PING is relayed to servers only, so naming a user gives 402 just as an unknown name does.
    if (!target || !IsServer(target)) {
      send_reply(sptr, 402, dest);
      return COMMAND_PENALTY;
    }
    if (IsServer(sptr))
      send_to_client(target, ":%s PING %s :%s", sptr->c_name, origin, dest);
    else
      send_prefix_to_client(sptr, target, "PING %s :%s", origin, dest);
    return COMMAND_PENALTY;
  }
  // The destination is echoed as the sender spelled it; without one our own name stands in its
  // place.
  send_prefix_to_client(meptr, sptr, "PONG %s :%s", dest && *dest ? dest : meptr->c_name,
                        origin);
  return COMMAND_PENALTY;
}

// PONG origin [destination]
int32_t m_pong(Client *cptr, Client *sptr, const char *, char *args) {
  char *origin = ircd_nextarg(&args, 0);
  if (!origin || !*origin) {
    send_reply(sptr, 409);
    return COMMAND_PENALTY;
  }
  // Dropped before the relay below, so that a connection without a registered name never becomes
  // the source of a relayed line.
  if (IsLocal(sptr) && IsUnknown(sptr)) return COMMAND_PENALTY;
  // A PONG from a server that is still bursting marks the end of its burst. This is done before
  // the destination is read, so it also counts when the line is then passed on. The bursting count
  // must drop together with setting the flag: send_lusers reports the count, and JOIN uses it to
  // tell whether the network is split.
  if (IsServer(sptr) && IsBursting(sptr)) {
    // Only a directly linked server is announced; one behind the link is counted without a notice.
    if (sptr == cptr)
      send_to_flag(UFLAG_SNOTICES, nullptr, "End-of-Burst acknowledged from %s", cptr->c_name);
    Globalinfo->bursting--;
    sptr->c_flags |= FLAGS_EOB;
  }
  char *dest = ircd_nextarg(&args, 0);
  if (is_me(dest)) return COMMAND_PENALTY;
  Client *target = hash_find_client_incl_hm(dest);
  // Unlike in m_ping the target may be a user.
  if (!target) {
    send_reply(sptr, 402, dest);
    return COMMAND_PENALTY;
  }
  if (IsServer(sptr))
    send_to_client(target, ":%s PONG %s %s", sptr->c_name, origin, dest);
  else
    send_prefix_to_client(sptr, target, "PONG %s %s", origin, dest);
  return COMMAND_PENALTY;
}

// ---- server information queries ----

namespace {

constexpr char kWebAddress[] = "https://kelvox.org/";

// Server-wide request windows of the rate-limited queries.
int32_t motd_count;
// MOTD and INFO each have their own count and start, so a run of one does not use up the allowance
// of the other.
int64_t motd_start;
int32_t info_count;
int64_t info_start;

bool unregistered_local(const Client *c) { return IsLocal(c) && IsUnknown(c); }

// A remote user that is not an operator is subject to the shared limits.
bool rate_limited(Client *sptr, int32_t *count, int64_t *start, VarIndex num) {
  // Exempt sources return before ircd_ratelimit is called, so their requests do not fill the
  // window for others.
  if (IsLocal(sptr) || IsOper(sptr)) return false;
  // The allowed number differs per query, while the length of the window is one setting for both.
  return ircd_ratelimit(sptr, count, start, vars_int(num), vars_int(V_RATELIMIT_TIME)) != 0;
}

// The INFO text: the credits, the protocol versions, the closing lines.
const char *const kInfoHead[] = {
    "",
    "Welcome to kelvox (Brackwater Ircd) -- https://kelvox.org/",
    "",
    "kelvox is written and kept up by the kelvox developers;",
    "its first lines were written in 2026.",
    "",
    "Other contributors include:",
    "  the operators of the first kelvox test network,",
    "  the people who sent bug reports and patches,",
    "  and everyone who kept a client connected through the reloads.",
    "",
};
const char *const kInfoTail[] = {
    "",
    "Comments and patches are welcome at dev@kelvox.org.",
    "",
    "      -- the kelvox developers",
    "",
};
constexpr int kTsCurrent = 5;
constexpr int kTsMinimum = 5;

// Indexed by tm_wday, where 0 is Sunday; kMonths is indexed by tm_mon, where 0 is January.
const char *const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

} // namespace

// The UTC offset is worked out by breaking the same instant down as local time and as UTC and
// subtracting the two.
const char *date_string(int64_t when) {
  static char buf[80];
  time_t t = static_cast<time_t>(when);
  struct tm lt, gt;
  // The range tests protect the lookups in kWeekdays and kMonths below.
  if (!localtime_r(&t, &lt) || !gmtime_r(&t, &gt) || lt.tm_wday < 0 || lt.tm_wday > 6 ||
      lt.tm_mon < 0 || lt.tm_mon > 11) {
    support_strncpy(buf, "Error getting date", sizeof buf);
    return buf;
  }
  // Clock times alone are wrong by a day when the two dates differ. Local 01:30 against UTC 23:30
  // of the day before gives 90 - 1410 = -1320; adding 1440 yields 120, shown as +02:00.
  int minutes = (lt.tm_hour * 60 + lt.tm_min) - (gt.tm_hour * 60 + gt.tm_min);
  if (lt.tm_year != gt.tm_year || lt.tm_yday != gt.tm_yday) {
    // The year is compared first because tm_yday restarts: local 1 January has day 0, UTC 31
    // December has 364 or 365, yet local is later.
    bool local_later = lt.tm_year != gt.tm_year ? lt.tm_year > gt.tm_year : lt.tm_yday > gt.tm_yday;
    minutes += local_later ? 24 * 60 : -24 * 60;
  }
  // The sign is taken before the value is made positive, so that division and remainder print -210
  // as -03:30.
  char sign = minutes >= 0 ? '+' : '-';
  if (minutes < 0) minutes = -minutes;
  snprintf(buf, sizeof buf, "%s %s %d %04d -- %02d:%02d %c%02d:%02d", kWeekdays[lt.tm_wday],
           kMonths[lt.tm_mon], lt.tm_mday, lt.tm_year + 1900, lt.tm_hour, lt.tm_min, sign,
           minutes / 60, minutes % 60);
  return buf;
}

void send_lusers(Client *c, const char *mask, bool notice) {
  int32_t users, invisible, servers, opers, local_users, local_servers;
  if (mask && *mask && strcmp(mask, "*") != 0) {
    users = invisible = servers = opers = local_users = local_servers = 0;
    auto count_user = [&](Client *u, bool oper) {
      // Users are selected by the server they are on, not by their own name or host.
      if (match(mask, u->c_server) != 0) return;
      users++;
      if (u->c_umodes & UMODE_i) invisible++;
      if (IsLocal(u)) local_users++;
      if (oper || (u->c_umodes & UMODE_o)) opers++;
    };
    // Both lists add to the same totals, which are right only while no user is on both.
    for (Client *u = *Opers; u; u = u->c_osnext) count_user(u, true);
    for (Client *u = *Clients; u; u = u->c_osnext) count_user(u, false);
    for (Client *s = *Servers; s; s = s->c_osnext) {
      if (match(mask, s->c_name) != 0) continue;
      servers++;
      // This server counts among the servers when the mask matches it, but not as a link of its
      // own.
      if (s != meptr && IsLocal(s)) local_servers++;
    }
  } else {
    users = Globalinfo->users;
    invisible = Globalinfo->invisible;
    servers = Globalinfo->servers;
    opers = Globalinfo->opers;
    local_users = Globalinfo->local_users;
    local_servers = Globalinfo->local_servers;
  }
  // Invisible users are part of users, so 10 users with 3 invisible are shown as 7 and 3.
  send_reply(c, 251, users - invisible, invisible, servers);
  if (opers) send_reply(c, 252, opers);
  // The channel count, the maxima and the bursting count come from Globalinfo even when a mask was
  // given.
  if (Globalinfo->channels) send_reply(c, 254, Globalinfo->channels);
  send_reply(c, 255, local_users, local_servers);
  send_reply(c, 250, Globalinfo->max_connections, Globalinfo->max_local_users);
  if (Globalinfo->bursting)
    send_format(c, meptr->c_name, "NOTICE %s :%i server%s still bursting.", c->c_name,
                Globalinfo->bursting, Globalinfo->bursting == 1 ? "" : "s");
  if (notice && vars_bool(V_SHOW_CLIENTCOUNTER)) {
    int32_t n = Globalinfo->connections_total;
    char since[64];
    support_strncpy(since, support_ctime(Globalinfo->counting_since), sizeof since);
    send_format(c, meptr->c_name, "NOTICE %s :%i client%s ha%s connected since %s", c->c_name, n,
                n == 1 ? "" : "s", n == 1 ? "s" : "ve", since);
  }
}

void send_motd(Client *c) {
  const MotdFile *m = Motd;
  if (!m) {
    send_reply(c, 422);
    return;
  }
  send_reply(c, 375, meptr->c_name);
  // A client that has no name yet is addressed as "*". The month is stored from 0 and the year
  // from 1900.
  send_format(c, meptr->c_name, "%d %s :- %d/%d/%d %d:%02d", 372, c->c_name[0] ? c->c_name : "*",
              m->mf_mday, m->mf_mon + 1, m->mf_year + 1900, m->mf_hour, m->mf_min);
  for (int i = 0; m->mf_lines && m->mf_lines[i]; i++) send_reply(c, 372, m->mf_lines[i]);
  send_reply(c, 376);
}

// LUSERS [mask [server]]
int32_t m_lusers(Client *cptr, Client *sptr, const char *prefix, char *args) {
  // The server is the second argument here, so a lone mask is always answered locally.
  if (hunt_route(cptr, sptr, ":%s LUSERS %s :%s", 2, prefix, args) != HUNTED_ISME)
    return COMMAND_PENALTY;
  char *mask = ircd_nextarg(&args, 0);
  send_lusers(sptr, mask && *mask ? mask : nullptr, true);
  return COMMAND_PENALTY;
}

// MOTD [server]
int32_t m_motd(Client *cptr, Client *sptr, const char *prefix, char *args) {
  int r = hunt_route(cptr, sptr, ":%s MOTD :%s", 1, prefix, args);
  if (r == HUNTED_PASS) return INFO_ROUTED_PENALTY;
  if (r != HUNTED_ISME) return COMMAND_PENALTY;
  // Over the limit the request is dropped without a reply and without a penalty.
  if (rate_limited(sptr, &motd_count, &motd_start, V_RATELIMIT_MOTD_NUM)) return 0;
  send_motd(sptr);
  return COMMAND_PENALTY;
}

// VERSION [server]
int32_t m_version(Client *cptr, Client *sptr, const char *prefix, char *args) {
  // Answered and then disconnected before any routing. After client_del sptr must not be used
  // again, and a negative result is handed up as -1.
  if (unregistered_local(sptr)) {
    send_reply(sptr, 351, IRCD_VERSION, ircd_build_tag(), meptr->c_name, kWebAddress);
    return client_del(sptr, sptr, "Leaving") < 0 ? -1 : COMMAND_PENALTY;
  }
  if (hunt_route(cptr, sptr, ":%s VERSION :%s", 1, prefix, args) != HUNTED_ISME)
    return COMMAND_PENALTY;
  send_reply(sptr, 351, IRCD_VERSION, ircd_build_tag(), meptr->c_name, kWebAddress);
  send_isupport_to_one(sptr);
  return COMMAND_PENALTY;
}

// INFO [server]
int32_t m_info(Client *cptr, Client *sptr, const char *prefix, char *args) {
  int r = hunt_route(cptr, sptr, ":%s INFO :%s", 1, prefix, args);
  if (r == HUNTED_PASS) return INFO_ROUTED_PENALTY;
  if (r != HUNTED_ISME) return COMMAND_PENALTY;
  if (rate_limited(sptr, &info_count, &info_start, V_RATELIMIT_INFO_NUM)) return 0;
  for (const char *line : kInfoHead) send_reply(sptr, 371, line);
  char line[64];
  snprintf(line, sizeof line, "Current TS Version: %d", kTsCurrent);
  send_reply(sptr, 371, line);
  snprintf(line, sizeof line, "Minimum TS Version: %d", kTsMinimum);
  send_reply(sptr, 371, line);
  for (const char *text : kInfoTail) send_reply(sptr, 371, text);
  send_reply(sptr, 374);
  return COMMAND_PENALTY;
}

// TIME [server]
int32_t m_time(Client *cptr, Client *sptr, const char *prefix, char *args) {
  if (hunt_route(cptr, sptr, ":%s TIME :%s", 1, prefix, args) != HUNTED_ISME)
    return COMMAND_PENALTY;
  send_reply(sptr, 391, meptr->c_name, date_string(Now));
  return COMMAND_PENALTY;
}

// ADMIN [server]
int32_t m_admin(Client *cptr, Client *sptr, const char *prefix, char *args) {
  if (hunt_route(cptr, sptr, ":%s ADMIN :%s", 1, prefix, args) != HUNTED_ISME)
    return COMMAND_PENALTY;
  char **lines = _ircd_conf.conf_admin;
  bool any = false;
  // A list holding only empty lines counts as no information and gives 423. any can be true only
  // when lines is not null, so the sending loop needs no such test.
  for (int i = 0; lines && lines[i]; i++)
    if (lines[i][0]) any = true;
  if (!any) {
    send_reply(sptr, 423, meptr->c_name);
    return COMMAND_PENALTY;
  }
  send_reply(sptr, 256, meptr->c_name);
  // The third line and those after it share 259: four lines go out as 257, 258, 259, 259.
  for (int i = 0; lines[i]; i++) send_reply(sptr, i == 0 ? 257 : i == 1 ? 258 : 259, lines[i]);
  return COMMAND_PENALTY;
}

// HELP
int32_t m_help(Client *, Client *, const char *, char *) { return COMMAND_PENALTY; }
