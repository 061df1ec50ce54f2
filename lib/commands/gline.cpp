// GLINE: votes of operators for a network-wide ban, from local operators
// and from server links, counted per mask until they trigger a ban here.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "access.h"
#include "commands/commands.h"
#include "commands/kline.h"
#include "conf/acl.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/denyfile.h"
#include "gline.h"
#include "hash.h"
#include "conf/rehash.h"
#include "log.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"
#include "whowas.h"

namespace {

// Gathers votes for network-wide bans and turns a mask into a deny entry once enough votes count.
// m_gline takes requests from local operators and gline_from_server takes lines from links. Both
// check the voter and the mask first, because gline_vote relays the vote before it decides
// anything locally. gline_vote then records the vote in the Gline kept for that user and host,
// applies the access list, and calls gline_trigger when the count is reached. GLINE_TRIGGERED on
// the record keeps later votes from triggering it again.
constexpr int MASKLEN = 256;

// Who cast a vote.
struct Voter {
  // Borrowed pointers into client records, so a Voter must not outlive the call it is built for.
  const char *nick, *user, *host, *server;
};

// "at <time>" / "NEVER" for an expiry, into buf.
void expiry_text(int32_t expire, const char **at, char *buf, size_t size) {
  // Zero and negative expiries both mean a permanent ban. The "at " prefix is handed back
  // separately, so a single "expiring %s%s" format serves both cases.
  if (expire > 0) {
    *at = "at ";
    snprintf(buf, size, "%s", support_ctime(expire));
  } else {
    *at = "";
    snprintf(buf, size, "NEVER");
  }
}

// The result can still be null when neither place names a file, and gline_trigger allows for that.
const char *gline_file() {
  const char *f = vars_str(V_NEWGLINES_FILE);
  return f && *f ? f : kline_file();
}

// Trigger the ban of a record whose votes reached the number needed.
void gline_trigger(Gline *g, Client *sptr, bool local, const Voter &v, const char *reason) {
  // Decides whether gl_host is passed as a host name or as an address. The same choice is used for
  // access_add and denyfile_append, so the entry in memory and the one in the file agree.
  const bool address = kline_is_address(g->gl_host);
  char comment[400];
  snprintf(comment, sizeof comment, "GLINE by %s!%s@%s from %s", v.nick, v.user, v.host, v.server);
  // A mask already banned by this very entry (a record that timed out
  // while its ban stood) gets no second entry and no second section.
  if (kline_identical_entry(g->gl_user, g->gl_host)) {
    // Marked although nothing was added, so gline_vote treats further votes as repeated instead of
    // coming back here.
    g->gl_flags |= GLINE_TRIGGERED;
    send_to_flag(UFLAG_GLINES, nullptr, "Problem adding GLINE for [%s@%s] to memory: Already banned.",
                 g->gl_user, g->gl_host);
    return;
  }
  int r = access_add(&_ircd_conf.conf_deny, g->gl_user, address ? nullptr : g->gl_host,
                     address ? g->gl_host : nullptr, nullptr, reason, g->gl_expire, 0, 0, nullptr,
                     comment);
  // The record is not marked on failure, so the next vote that counts tries to add the ban again.
  if (r < 0) {
    if (r == -EEXIST)
      send_to_flag(UFLAG_GLINES, nullptr, "Problem adding GLINE for [%s@%s] to memory: Already banned.",
                   g->gl_user, g->gl_host);
    else
      send_to_flag(UFLAG_GLINES, nullptr, "Problem adding GLINE for [%s@%s] to memory: %d",
                   g->gl_user, g->gl_host, r);
    return;
  }
  Rehashed = 1;
  g->gl_flags |= GLINE_TRIGGERED;
  const char *at;
  char until[80];
  expiry_text(g->gl_expire, &at, until, sizeof until);
  send_to_flag(UFLAG_GLINES, nullptr, "Added GLINE for [%s@%s] expiring %s%s", g->gl_user,
               g->gl_host, at, until);
  char now[80];
  snprintf(now, sizeof now, "%s", support_ctime(Now));
  logs_printf(LOG_GLINE, "%s Added GLINE for [%s@%s] expiring %s%s: %s\n", now, g->gl_user,
              g->gl_host, at, until, reason);

  const char *file = gline_file();
  // The file comes after memory, so a file that can't be opened or written leaves the ban in force
  // for the running server. A missing file name is treated as an open failure and shares its
  // message.
  int w = file ? denyfile_append(file, comment, g->gl_user, address ? nullptr : g->gl_host,
                                 address ? g->gl_host : nullptr, g->gl_expire, reason)
               : DENYFILE_OPEN;
  if (w == DENYFILE_OPEN) {
    if (local)
      send_notice(sptr, "Problem opening \"%s\"", file ? file : "");
    else
      send_to_flag(UFLAG_GLINES, nullptr, "Problem opening \"%s\" to add GLINE for [%s@%s]",
                   file ? file : "", g->gl_user, g->gl_host);
  } else if (w < 0) {
    if (local) send_notice(sptr, "Problem writing to \"%s\"", file);
  } else if (local) {
    send_notice(sptr, "Added GLINE [%s@%s] to configfile", g->gl_user, g->gl_host);
  }
}

// One vote for user@host: the vote handling of both forms. cptr is the
// link it came over (null for a local operator, who is sptr).
int32_t gline_vote(Client *cptr, Client *sptr, bool local, const Voter &v, const char *user,
                   const char *host, const char *reason) {
  Gline *g = gline_find(user, host);
  bool repeated = false;
  if (g) {
    if (g->gl_flags & GLINE_TRIGGERED) {
      if (local) send_notice(sptr, "G-line of '%s@%s' has already been triggered", user, host);
      repeated = true;
    } else {
      // The same person is recognised by user and host. The nick is not compared, so a nick change
      // gives no second vote. Refused votes are recorded too and so also count as having voted.
      for (GlineVote *x = g->gl_voters; x && !repeated; x = x->gv_next)
        if (!mycmp(x->gv_user, v.user) && !mycmp(x->gv_host, v.host)) {
          if (local) send_notice(sptr, "You've already voted for a gline of '%s@%s'", user, host);
          repeated = true;
        }
      // Each server gets one vote per mask, whoever casts it. If three votes are needed, they must
      // come from three different servers.
      for (GlineVote *x = g->gl_voters; x && !repeated; x = x->gv_next)
        if (!mycmp(x->gv_server, v.server)) {
          if (local)
            send_notice(sptr, "This server has already voted for a gline of '%s@%s'", user, host);
          repeated = true;
        }
    }
  }
  // Relayed before the local outcome is acted on, so repeated, ignored and refused votes still
  // reach the other servers. cptr is left out so that the vote does not go back where it came
  // from.
  send_to_capab_servers(CAPAB_GLN, cptr, nullptr, ":%s GLINE %s %s :%s", v.nick, user, host,
                        reason);
  // Links without CAPAB_GLN get the long form of seven words, which names the voter in full. The
  // short form above leaves the voter to the line's prefix. gline_from_server tells the two apart
  // by their word count.
  send_to_notcapab_servers(CAPAB_GLN, cptr, nullptr, ":%s GLINE %s %s %s %s %s %s :%s", v.server,
                           v.nick, v.user, v.host, v.server, user, host, reason);
  if (repeated) return KLINE_PENALTY;
  // Tested after the relay and before a record is made, so an ignored vote leaves no trace here
  // but still travels on.
  if (vars_bool(V_IGNORE_GLINES)) {
    if (local)
      send_notice(sptr, "Passing GLINE of '%s@%s' to other servers, but ignoring it locally.",
                  user, host);
    return KLINE_PENALTY;
  }
  if (!g) g = gline_new(user, host);
  if (!g) return KLINE_PENALTY;
  // Stored before the access list is consulted, so that a refused vote stays on the record with
  // its flag.
  GlineVote *vote = gline_vote_add(g, v.nick, v.user, v.host, v.server, reason, 0);
  if (!vote) return KLINE_PENALTY;

  const char *at;
  char until[80], now[80];
  expiry_text(g->gl_expire, &at, until, sizeof until);
  snprintf(now, sizeof now, "%s", support_ctime(Now));
  AclEntry *acl = deny_acl_find(_ircd_conf.conf_gline_acl.first, v.user, v.host, v.server,
                                user, host);
  // Permission has to be explicit: having no matching entry refuses the vote just as a denying
  // entry does.
  if (!acl || acl->acl_allow != 1) {
    vote->gv_flags |= GLINE_VOTE_REFUSED;
    if (local)
      send_notice(sptr, "Passing GLINE of '%s@%s' to other servers, but ignoring it locally.",
                  user, host);
    send_to_flag(UFLAG_GLINES, nullptr, "Denying GLINE for [%s@%s] from %s!%s@%s on %s: %s", user,
                 host, v.nick, v.user, v.host, v.server, reason);
    logs_printf(LOG_GLINE, "%s Denying GLINE for [%s@%s] expiring %s%s from %s!%s@%s on %s: %s\n",
                now, user, host, at, until, v.nick, v.user, v.host, v.server, reason);
    return KLINE_PENALTY;
  }
  // Only accepted votes are counted, so gl_votes can be lower than the number of voters on the
  // record.
  g->gl_votes++;
  send_to_flag(UFLAG_GLINES, nullptr, "Received GLINE (%d vote%s now) for [%s@%s] from %s!%s@%s on %s: %s",
               g->gl_votes, g->gl_votes > 1 ? "s" : "", user, host, v.nick, v.user, v.host,
               v.server, reason);
  logs_printf(LOG_GLINE,
              "%s Received GLINE (%d vote%s now) for [%s@%s] expiring %s%s from %s!%s@%s on %s: %s\n",
              now, g->gl_votes, g->gl_votes > 1 ? "s" : "", user, host, at, until, v.nick, v.user,
              v.host, v.server, reason);
  // With three votes needed, the first two return here and the third triggers. Because this is not
  // a test for equality, a fourth can try again after a failed trigger.
  if (g->gl_votes < vars_int(V_GLINE_VOTES_NEEDED)) return KLINE_PENALTY;
  gline_trigger(g, sptr, local, v, reason);
  return KLINE_PENALTY;
}

// A mask that can be kept as a ban; else the watchers (remote) are told.
bool masks_ok(Client *sptr, bool local, const char *user, const char *host) {
  // Both halves end up in the configuration file when a ban triggers, so they are checked before
  // the vote is relayed or recorded.
  if (denyfile_mask_ok(user) && denyfile_mask_ok(host)) return true;
  if (local)
    send_notice(sptr, "GLINE of '%s@%s' refused: a mask may not hold quotes, backslashes, "
                      "braces, semicolons, spaces or control characters",
                user, host);
  else
    send_to_flag(UFLAG_GLINES, nullptr,
                 "Dropping G-line for '%s@%s': the mask holds a character a ban cannot keep.",
                 user, host);
  return false;
}

// Both server forms.
int32_t gline_from_server(Client *cptr, Client *sptr, char *args) {
  char *a[7];
  int n = 0;
  // Takes up to seven words and stops early when the line runs out. Slots from n on stay unset, so
  // a may be read only under the matching count below.
  while (n < 7 && args) {
    char *word = ircd_nextarg(&args, 0);
    if (!word) break;
    a[n++] = word;
  }
  if (n == 7) {
    // Long form: the voter named must be a user reached through this
    // link, on the server named; anything else is a forged vote.
    Client *who = hash_find_client(a[0]);
    if (!who || !IsUser(who) || who->c_from != cptr || mycmp(who->c_username, a[1]) ||
        mycmp(who->c_hostname, a[2]) || mycmp(kline_user_server(who), a[3])) {
      send_to_flag(UFLAG_GLINES, nullptr,
                   "Ignoring G-line for '%s@%s' from non-existant client (%s!%s@%s on %s)", a[4],
                   a[5], a[0], a[1], a[2], a[3]);
      return 0;
    }
    // An empty reason drops the vote without a message, before it is relayed.
    if (!*a[6] || !masks_ok(sptr, false, a[4], a[5])) return 0;
    // Built from the client record instead of the words received. who is also passed on as the
    // source, since in this form sptr may be a server.
    Voter v{who->c_name, who->c_username, who->c_hostname, kline_user_server(who)};
    return gline_vote(cptr, who, false, v, a[4], a[5], a[6]);
  }
  if (n == 3) {
    // The short form names no voter, so the source itself must be a user. A server as source can't
    // vote this way.
    if (!IsUser(sptr) || !*a[2]) return 0;
    if (!masks_ok(sptr, false, a[0], a[1])) return 0;
    Voter v{sptr->c_name, sptr->c_username, sptr->c_hostname, kline_user_server(sptr)};
    return gline_vote(cptr, sptr, false, v, a[0], a[1], a[2]);
  }
  // Lines with any other number of words are ignored and not relayed.
  return 0;
}

} // namespace

// GLINE user@host|nick :reason
int32_t m_gline(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) {
    // Over a link, only servers and operators are accepted as the source.
    if (!IsServer(sptr) && !IsOper(sptr)) return 0;
    return gline_from_server(cptr, sptr, args);
  }
  // A local source is an operator here (the table checks it); CAN_GLINE
  // is told before the privilege is.
  if (!vars_bool(V_CAN_GLINE)) {
    send_notice(sptr, "This server doesn't allow people to GLINE");
    return KLINE_PENALTY;
  }
  if (!(sptr->c_operflags & OPFLAG_CANGLINE)) {
    send_notice(sptr, "You are not allowed to GLINE");
    return KLINE_PENALTY;
  }
  char *target = ircd_nextarg(&args, 0);
  char *reason = ircd_nextarg(&args, NEXTARG_REST);
  if (!target || !*target || !reason || !*reason) {
    send_reply(sptr, 461, "GLINE");
    return KLINE_PENALTY;
  }
  char user[MASKLEN], host[MASKLEN];
  // With an '@' the text is taken as a mask. Otherwise it names a user, and the mask is made from
  // that user's name and ban host.
  if (strchr(target, '@')) {
    kline_split_target(target, user, host, MASKLEN);
  } else {
    Client *who = kline_target_user(sptr, target, "GLINE");
    if (!who) return KLINE_PENALTY;
    support_strncpy(user, who->c_username, sizeof user);
    support_strncpy(host, client_ban_host(who), sizeof host);
  }
  // Placed after both branches, so a mask derived from a user is held to the same limit as a typed
  // one.
  if (kline_too_wide(user, host)) {
    send_notice(sptr, "Can't GLINE *@*");
    return KLINE_PENALTY;
  }
  if (!masks_ok(sptr, true, user, host)) return KLINE_PENALTY;
  char why[DENY_REASON_MAX + 1];
  // Cut to DENY_REASON_MAX once, so the relay, the log and the ban all carry the same text.
  support_strncpy(why, reason, sizeof why);
  Voter v{sptr->c_name, sptr->c_username, sptr->c_hostname, meptr->c_name};
  // The null link means that no server is left out of the relay, and the true flag sends the
  // answers to sptr as notices.
  return gline_vote(nullptr, sptr, true, v, user, host, why);
}
