// KILL: an operator or a server removes a user from the network.
#include <cstdio>
#include <cstring>

#include "commands/commands.h"
#include "conf/conf.h"
#include "hash.h"
#include "match.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"
#include "whowas.h"

namespace {

// A reason is at most a whole protocol line; the texts built from it get
// room for a nick or prefix around it.
constexpr size_t KILL_REASON_SIZE = PARSE_MAXLINE + 1;
constexpr size_t KILL_TEXT_SIZE = 2 * PARSE_MAXLINE;
constexpr size_t KILL_EXIT_SIZE = KILL_TEXT_SIZE + 2 * PARSE_MAXLINE;

// The part of a kill text shown as exit reason: what follows the last '!'
// before the first space ("a!b!oper (why)" gives "oper (why)"); the whole
// text without a space or without a '!' before it.
const char *kill_reason_tail(const char *text) {
  const char *space = strchr(text, ' ');
  if (!space) return text;
  const char *tail = text;
  for (const char *p = text; p < space; p++)
    if (*p == '!') tail = p + 1;
  return tail;
}

// The kill a server sends toward a nick collision loser (kill_toward in
// nick_server.cpp) carries "<its name>!<its name> (Nick collision)", and
// every server on the way puts one more element in front of the path. So a
// server's kill settles a collision when the text after its path's last '!'
// is its source's own name and " (Nick collision)"; any other kill from a
// server is an ordinary one that goes everywhere.
bool is_collision_kill(const Client *sptr, const char *reason) {
  const char *tail = kill_reason_tail(reason);
  if (tail == reason) return false; // no path in front
  size_t n = strlen(sptr->c_name);
  return n > 0 && myncmp(tail, sptr->c_name, static_cast<int>(n)) == 0 &&
         strcmp(tail + n, " (Nick collision)") == 0;
}

// A server's kill of the loser of a nick collision (see m_nick_server): it
// names the nick the collision was about and goes toward the loser's own
// server, which may not have seen the collision. Every server on the way
// removes the loser with a QUIT to its other sides and passes the kill on
// toward it; the loser's own server removes it as it removes the losers it
// finds itself (436, and a QUIT to every server).
int32_t collision_kill(Client *cptr, Client *sptr, const char *name, const char *reason) {
  Client *target = hash_find_chasing_away(name, cptr);
  if (!target) return 0;
  char path[CLIENTNAME_SIZE];
  ircd_clientname(cptr, 0, path);
  send_to_flag(UFLAG_SKILLS, nullptr, "Received KILL message for %s. From %s Path: %s!%s",
               target->c_name, sptr->c_name, path, reason);
  if (!IsLocal(target))
    send_to_client(target->c_from, ":%s KILL %s :%s!%s", sptr->c_name, target->c_name, path,
                   reason);
  nick_collision_remove(target);
  return 0;
}

} // namespace

// KILL nick :reason
// (Registered clients and servers only: the command table says so.)
int32_t m_kill(Client *cptr, Client *sptr, const char *prefix, char *args) {
  char *name = ircd_nextarg(&args, 0);
  if (!name || !*name) {
    send_reply(sptr, 461, "KILL");
    return COMMAND_PENALTY;
  }
  char *given = ircd_nextarg(&args, NEXTARG_REST);
  char reason[KILL_REASON_SIZE];
  support_strncpy(reason, given && *given ? given : sptr->c_name, sizeof reason);

  bool by_user = IsUser(sptr);
  bool local_oper = by_user && IsLocal(sptr);
  if (by_user && !IsOper(sptr)) {
    send_reply(sptr, 481);
    return COMMAND_PENALTY;
  }
  if (local_oper) {
    int max = vars_int(V_MAX_KILL_REASON_LENGTH);
    if (max >= 0 && static_cast<size_t>(max) < sizeof reason) reason[max] = '\0';
  }

  // A server's kill that settles a nick collision travels toward the
  // loser's own server only, and means the user on that side.
  if (IsServer(sptr) && IsServer(cptr) && is_collision_kill(sptr, reason))
    return collision_kill(cptr, sptr, name, reason);

  Client *target = hash_find_chasing(name);
  if (!target) {
    send_reply(sptr, 401, name);
    return COMMAND_PENALTY;
  }
  bool target_local = IsLocal(target);
  if (local_oper && !(sptr->c_umodes & UMODE_o) && !target_local) {
    send_reply(sptr, 481);
    return COMMAND_PENALTY;
  }
  if (IsServer(target) || target == meptr) {
    send_reply(sptr, 483);
    return COMMAND_PENALTY;
  }
  if (local_oper) {
    uint32_t need = target_local ? OPFLAG_CANLOCALKILL : OPFLAG_CANGLOBALKILL;
    if (!(sptr->c_operflags & need)) {
      send_notice(sptr, "You are not allowed to %s KILL", target_local ? "LOCAL" : "GLOBAL");
      return COMMAND_PENALTY;
    }
  }

  // The path names where the kill came from; each server it crosses puts
  // the link it arrived on in front.
  char path[CLIENTNAME_SIZE];
  char text[KILL_TEXT_SIZE];
  if (local_oper && cptr == sptr) {
    support_strncpy(path, sptr->c_hostname, sizeof path);
    snprintf(text, sizeof text, "%s%s (%s)", sptr->c_name, (sptr->c_umodes & UMODE_o) ? "" : "(L)",
             reason);
  } else {
    ircd_clientname(cptr, 0, path);
    support_strncpy(text, reason, sizeof text);
  }

  send_to_flag(IsServer(sptr) ? UFLAG_SKILLS : UFLAG_OKILLS, nullptr,
               "Received KILL message for %s. From %s Path: %s!%s", target->c_name, sptr->c_name,
               path, text);

  bool local_kill = local_oper && target_local;
  if (!local_kill) {
    send_to_servers(cptr, ":%s KILL %s :%s!%s", prefix ? prefix : sptr->c_name, target->c_name,
                    path, text);
    target->c_flags |= FLAGS_KILLED;
  }
  if (target_local) {
    target->c_flags |= FLAGS_SHOWREASON;
    if (by_user)
      send_prefix_to_client(sptr, target, "KILL %s :%s!%s", target->c_name, path, text);
    else
      send_to_client(target, ":%s KILL %s :%s!%s", sptr->c_name, target->c_name, path, text);
  }

  char exit_reason[KILL_EXIT_SIZE];
  if (local_kill)
    snprintf(exit_reason, sizeof exit_reason, "Local kill by %s (%s)", sptr->c_name, reason);
  else
    snprintf(exit_reason, sizeof exit_reason, "Killed (%s)", kill_reason_tail(text));
  // A kill from a server link also ends the user toward that link: lines
  // cross there, and the servers behind it may have been sent the user
  // again (a burst read here after they removed it) before this kill was
  // read. Where the user is already gone the QUIT names nobody and is
  // dropped.
  if (IsServer(cptr) && target->c_from != cptr)
    send_to_client(cptr, ":%s QUIT :%s", target->c_name, exit_reason);
  bool was_link = target == cptr;
  client_del(sptr, target, exit_reason);
  return was_link ? -1 : COMMAND_PENALTY;
}
