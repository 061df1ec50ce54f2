// PRIVMSG and NOTICE. Both run deliver_message; they differ only in the
// command word, in NOTICE never answering 404, and in PRIVMSG refreshing the
// sender's idle time.
#include "commands/message.h"

#include <cstring>
#include <strings.h>

#include "channel/channel.h"
#include "commands/names.h"
#include "hash.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"

namespace {

// Non-empty elements a comma list of one line can hold.
constexpr int MAX_LINE_TARGETS = PARSE_MAXLINE / 2 + 1;

int32_t penalty_for(int processed) { return processed / 5 > COMMAND_PENALTY ? processed / 5 : COMMAND_PENALTY; }

// True when somebody besides c is a member of the channel.
bool others_on(Channel *ch, Client *c) {
  return ch->ch_nmembers > (find_membership(ch, c) ? 1 : 0);
}

// The line to one client with the source as prefix.
void relay(Client *sptr, Client *to, const char *cmd, const char *target, const char *text) {
  send_prefix_to_client(sptr, to, "%s %s :%s", cmd, target, text);
}

// Everybody on a set of servers ($mask) or hosts (#mask): every other server
// link gets the line so that it delivers to its own users. True when a user
// besides the source received it.
bool deliver_to_mask(Client *cptr, Client *sptr, const char *cmd, const char *target,
                     const char *text) {
  const char *mask;
  if (target[0] == '$' && (target[1] == '$' || target[1] == '#')) {
    mask = target + 1;
  } else if (!IsLocal(sptr)) {
    mask = target; // the older forms, still used between servers
  } else {
    send_prefix_to_client(meptr, sptr, "NOTICE %s :Please use $%s now.", sptr->c_name, target);
    return false;
  }
  const char *dot = strrchr(mask, '.');
  if (!dot) {
    send_reply(sptr, 413, target);
    return false;
  }
  if (strpbrk(dot + 1, "*?")) {
    send_reply(sptr, 414, target);
    return false;
  }
  bool by_server = mask[0] == '$';
  bool reached = false;
  for (Client *c = Locals; c; c = c->c_lnext) {
    if (IsServer(c)) {
      if (c != cptr) relay(sptr, c, cmd, target, text);
      continue;
    }
    if (!IsUser(c)) continue;
    if (match(mask + 1, by_server ? c->c_server : c->c_hostname) != 0) continue;
    relay(sptr, c, cmd, target, text);
    if (c != sptr) reached = true;
  }
  return reached;
}

// A target that is neither an existing channel nor a user: the mask forms,
// user@server (OPERS@server), or 401. True when a user besides the source
// received the message.
bool deliver_other(Client *cptr, Client *sptr, const char *cmd, const char *target,
                   const char *text) {
  bool oper = IsOper(sptr);
  bool local_user = IsLocal(sptr) && IsUser(sptr);
  if (oper && (target[0] == '$' || (target[0] == '#' && !local_user)))
    return deliver_to_mask(cptr, sptr, cmd, target, text);

  const char *at = strchr(target, '@');
  if (at) {
    Client *server = hash_find_client_incl_hm(at + 1);
    if (server && IsServer(server)) {
      if (server != meptr) {
        relay(sptr, server, cmd, target, text);
        return false;
      }
      size_t len = static_cast<size_t>(at - target);
      if (len == 5 && strncasecmp(target, "OPERS", 5) == 0 && oper) {
        bool reached = false;
        for (Client *o = *Opers; o; o = o->c_osnext) {
          if (!IsLocal(o) || !IsUser(o)) continue;
          send_prefix_to_client(sptr, o, "%s %s :** TO LOCAL OPERS ** %s", cmd, o->c_name, text);
          if (o != sptr) reached = true;
        }
        return reached;
      }
      // The reply names the part before the '@'.
      char cut[PARSE_MAXLINE + 1];
      if (len >= sizeof cut) len = sizeof cut - 1;
      memcpy(cut, target, len);
      cut[len] = '\0';
      send_reply(sptr, 401, cut);
      return false;
    }
  }
  send_reply(sptr, 401, target);
  return false;
}

// @#chan, +#chan (any run of '@' and '+'): the channel's operators, or its
// operators and voiced members. True when a member besides the source may
// have received it; *stop is set when the target held no channel name.
bool deliver_to_wall(Client *cptr, Client *sptr, const char *cmd, const char *target,
                     const char *text, bool *stop) {
  uint32_t mask = 0;
  const char *name = target;
  for (; *name == '@' || *name == '+'; name++) mask |= *name == '@' ? CHFL_OP : CHFL_OP | CHFL_VOICE;
  if (!*name) {
    send_reply(sptr, 411, cmd);
    *stop = true;
    return false;
  }
  Channel *ch = hash_find_channel(name);
  if (!ch) {
    send_reply(sptr, 401, name);
    return false;
  }
  ChannelLink *link = find_membership(ch, sptr);
  if (!link) {
    send_reply(sptr, 442, ch->ch_name);
    return false;
  }
  if (!(link->cl_member->cm_flags & (CHFL_OP | CHFL_VOICE))) {
    send_reply(sptr, 482, ch->ch_name);
    return false;
  }
  char rewritten[CHANNELLEN + 2];
  rewritten[0] = (mask & CHFL_VOICE) ? '+' : '@';
  support_strncpy(rewritten + 1, name, sizeof rewritten - 1);
  send_to_channel_butone_wall(cptr, mask, ch, sptr, cmd, rewritten, text);
  return others_on(ch, sptr);
}

} // namespace

int32_t deliver_message(Client *cptr, Client *sptr, const char *, char *args, bool notice) {
  const char *cmd = notice ? "NOTICE" : "PRIVMSG";
  if (!notice && IsServer(sptr)) return COMMAND_PENALTY;

  char *list = ircd_nextarg(&args, 0);
  if (!list) {
    send_reply(sptr, 411, cmd);
    return COMMAND_PENALTY;
  }
  char *text = ircd_nextarg(&args, 0);
  if (!text || !*text) {
    send_reply(sptr, 412);
    return COMMAND_PENALTY;
  }

  char *targets[MAX_LINE_TARGETS];
  int ntargets = 0;
  for (char *t; ntargets < MAX_LINE_TARGETS && (t = ircd_next_subarg_comma(&list));)
    targets[ntargets++] = t;
  if (IsLocal(sptr) && ntargets > vars_int(V_MAX_TARGETS)) {
    send_prefix_to_client(meptr, sptr, "NOTICE %s :Too many recipients", sptr->c_name);
    return COMMAND_PENALTY;
  }

  int processed = 0;
  bool reached = false; // somebody besides the source got a PRIVMSG
  for (int i = 0; i < ntargets; i++) {
    char *t = targets[i];
    bool repeated = false;
    for (int j = 0; j < i && !repeated; j++) repeated = strcmp(targets[j], t) == 0;
    if (repeated) continue;
    processed++;

    if (t[0] == '#' || t[0] == '&') {
      if (Channel *ch = hash_find_channel(t)) {
        if (can_send_to_channel(sptr, ch) == 0) {
          send_to_channel_butone(cptr, SEND_SERVERS | SEND_USERS, ch, sptr, "%s %s :%s", cmd, t,
                                 text);
          if (others_on(ch, sptr)) reached = true;
        } else if (!notice) {
          send_reply(sptr, 404, t);
        }
        continue;
      }
    } else if (t[0] == '@' || t[0] == '+') {
      if (IsServer(sptr)) continue;
      bool stop = false;
      if (deliver_to_wall(cptr, sptr, cmd, t, text, &stop)) reached = true;
      if (stop) return penalty_for(processed);
      continue;
    } else if (Client *u = hash_find_client(t); u && IsUser(u)) {
      relay(sptr, u, cmd, t, text);
      if (u != sptr) reached = true;
      continue;
    }
    if (deliver_other(cptr, sptr, cmd, t, text)) reached = true;
  }

  if (!notice && reached && IsLocal(sptr)) sptr->c_lastmsg = static_cast<int32_t>(Now);
  return penalty_for(processed);
}

int32_t m_privmsg(Client *cptr, Client *sptr, const char *prefix, char *args) {
  return deliver_message(cptr, sptr, prefix, args, false);
}

int32_t m_notice(Client *cptr, Client *sptr, const char *prefix, char *args) {
  return deliver_message(cptr, sptr, prefix, args, true);
}
