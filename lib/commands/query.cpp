// WHO, WHOIS, WHOWAS, ISON, USERHOST and AWAY.
#include "commands/query.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "commands/names.h"
#include "commands/hunt.h"
#include "conf/classes.h"
#include "hash.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "tls.h"
#include "vars.h"
#include "whowas.h"

namespace {

// Private and secret channels both count as hidden here; callers that treat the two differently
// test CHMODE_s themselves.
bool is_public(const Channel *ch) { return !(ch->ch_modes & (CHMODE_s | CHMODE_p)); }

// A copy of the argument text for the routing of a request (it is cut up
// in place while it is read).
struct ArgsCopy {
  // A null argument becomes an empty text. The copy has to be made before the first ircd_nextarg
  // call, since that call cuts the original.
  char text[PARSE_MAXLINE + 1];
  explicit ArgsCopy(const char *args) { support_strncpy(text, args ? args : "", sizeof text); }
};

// The members of a channel for WHO: a non-member does not see invisible
// users; with opers_only only operators are listed.
void who_channel(Client *sptr, Channel *ch, bool opers_only) {
  // Looked up once, because the asker's membership decides for the whole list whether invisible
  // users show.
  bool member = find_membership(ch, sptr) != nullptr;
  for (ChannelMember *m = ch->ch_members; m; m = m->cm_next) {
    Client *u = m->cm_client;
    if (opers_only && !IsOper(u)) continue;
    if (!member && (u->c_umodes & UMODE_i)) continue;
    // Handing over m spares who_reply a membership search for each user listed.
    who_reply(sptr, u, ch, m);
  }
}

// The channel WHO shows beside a user named exactly: the first of its
// channels (newest first) the asker shares or, for a visible user, that is
// public. Null for none.
Channel *who_exact_channel(Client *sptr, Client *u) {
  // For an invisible user only a channel shared with the asker counts; a public one would reveal
  // where it is.
  bool visible = !(u->c_umodes & UMODE_i);
  for (ChannelLink *l = u->c_channels; l; l = l->cl_next) {
    Channel *ch = l->cl_channel;
    if (find_membership(ch, sptr) || (visible && is_public(ch))) return ch;
  }
  return nullptr;
}

// Whether a mask search may find u, and the channel shown (null for "*").
bool who_candidate(Client *sptr, Client *u, Channel **shown) {
  bool visible = !(u->c_umodes & UMODE_i);
  // A visible user on no channel can be found and shows "*". The loop can still turn candidate
  // true later: on one private channel the user is found with "*", on one secret channel alone it
  // is not found. An invisible user is found only through a shared channel.
  bool candidate = visible && !u->c_channels;
  *shown = nullptr;
  for (ChannelLink *l = u->c_channels; l; l = l->cl_next) {
    Channel *ch = l->cl_channel;
    if (find_membership(ch, sptr) || (visible && is_public(ch))) {
      *shown = ch;
      return true;
    }
    if (visible && !(ch->ch_modes & CHMODE_s)) candidate = true; // private: shown as "*"
  }
  return candidate;
}

bool who_matches(const char *mask, Client *u) {
  // match answers 0 for a match, so one fitting field out of nick, user name, host, server or real
  // name is enough.
  return match(mask, u->c_name) == 0 || match(mask, u->c_username) == 0 ||
         match(mask, u->c_hostname) == 0 || match(mask, u->c_server) == 0 ||
         match(mask, u->c_info) == 0;
}

// Mask search over Opers and (unless opers_only) Clients, at most
// WHO_MAX_REPLIES replies.
void who_search(Client *sptr, const char *mask, bool opers_only) {
  int replies = 0;
  // Operators come first, so they are the last to be lost to the reply limit. Both lists are
  // chained through c_osnext, and m_oper takes a user off its old list before adding it to Opers.
  Client *lists[2] = {*Opers, opers_only ? nullptr : *Clients};
  for (Client *head : lists) {
    for (Client *u = head; u; u = u->c_osnext) {
      if (!IsUser(u) || (opers_only && !IsOper(u))) continue;
      Channel *shown;
      // who_candidate must run first: it sets shown on every path, and the reply below reads it.
      if (!who_candidate(sptr, u, &shown) || !who_matches(mask, u)) continue;
      who_reply(sptr, u, shown, nullptr);
      // The count runs across both lists. The search just stops at the limit, and m_who still
      // sends its end line.
      if (++replies >= WHO_MAX_REPLIES) return;
    }
  }
}

// One user's part of a WHOIS reply.
void whois_user(Client *sptr, Client *u) {
  if (IsLocal(u) && u->c_class) {
    // CLASS_WHOISNOTICEGLOBAL tells the user about every asker, CLASS_WHOISNOTICE only about
    // askers on this server.
    uint32_t flags = u->c_class->cl_flags;
    if ((flags & CLASS_WHOISNOTICEGLOBAL) || ((flags & CLASS_WHOISNOTICE) && IsLocal(sptr)))
      send_to_client(u, ":%s NOTICE %s :%s %s!%s@%s from %s is whoising you.", meptr->c_name,
                     u->c_name, IsOper(sptr) ? "Oper" : "User", sptr->c_name, sptr->c_username,
                     sptr->c_hostname, sptr->c_server);
  }
  send_reply(sptr, 311, u->c_name, u->c_username, u->c_hostname, u->c_info);

  // Channels, newest first, without the hidden ones the asker is not on.
  char list[WHOIS_CHANLIST_SPLIT + CHANNELLEN + 4];
  size_t len = 0;
  for (ChannelLink *l = u->c_channels; l; l = l->cl_next) {
    Channel *ch = l->cl_channel;
    if (!is_public(ch) && !find_membership(ch, sptr)) continue;
    const char *mark = IsChanOp(l) ? "@" : IsChanVoice(l) ? "+" : "";
    // len is at most WHOIS_CHANLIST_SPLIT before each append, so list has room for a space, a
    // mark, one name of up to CHANNELLEN characters and the terminator. The split is therefore
    // tested after the append, and n is the length really written.
    int n = snprintf(list + len, sizeof list - len, "%s%s%s", len ? " " : "", mark, ch->ch_name);
    len += static_cast<size_t>(n);
    if (len > WHOIS_CHANLIST_SPLIT) {
      send_reply(sptr, 319, u->c_name, list);
      // With len back at 0 the next name overwrites the list from its start and gets no leading
      // space.
      len = 0;
    }
  }
  if (len) send_reply(sptr, 319, u->c_name, list);

  // Without a server pointer the server is looked up by name; if that fails too, 312 goes out with
  // an empty description.
  Client *server = u->c_servptr ? u->c_servptr : hash_find_client(u->c_server);
  send_reply(sptr, 312, u->c_name, u->c_server, server ? server->c_info : "");
  if (u->c_away) send_reply(sptr, 301, u->c_name, u->c_away);
  if (IsOper(u)) {
    const char *text = vars_str(V_ISOPERSTRING);
    send_prefix_to_client(meptr, sptr, "%d %s %s :%s", 313, sptr->c_name, u->c_name,
                          text && *text ? text : "is an IRC Operator");
  }
  // 671 is past the reply table (whose size crosses a reload): its line is
  // written here.
  if (IsLocal(u) && u->c_connptr && tls_active(u->c_connptr->fdlistinfo.fd))
    send_prefix_to_client(meptr, sptr, "%d %s %s :is using a secure connection", 671,
                          sptr->c_name, u->c_name);
  // Idle and sign-on times are given for local users only. A negative idle time is shown as 0.
  if (IsLocal(u)) {
    int idle = ircd_idle_time(sptr, u);
    send_reply(sptr, 317, u->c_name, static_cast<long>(idle < 0 ? 0 : idle),
                  static_cast<long>(u->c_firsttime));
  }
}

// The words of every remaining argument, split at spaces: "ISON a b" and
// "ISON :a b" give the same words.
struct Words {
  // Points at the handler's own argument pointer, so reading words moves that pointer forward. cur
  // is the unread rest of the current argument.
  char **args;
  char *cur = nullptr;
  char *next() {
    // An argument that holds no word (empty or only spaces) does not end the reading; the loop
    // goes on to the next one. "a :b c" gives a, b, c.
    for (;;) {
      if (cur) {
        if (char *w = ircd_next_subarg_space(&cur)) return w;
      }
      cur = ircd_nextarg(args, 0);
      if (!cur) return nullptr;
    }
  }
};

} // namespace

void who_reply(Client *to, Client *user, Channel *chptr, ChannelMember *member) {
  // Callers that have no member at hand pass null, and the channel mark is found here. A user not
  // on chptr simply gets no mark.
  if (chptr && !member) {
    ChannelLink *l = find_membership(chptr, user);
    member = l ? l->cl_member : nullptr;
  }
  // Exactly enough for the longest status: G or H, "*", one channel mark and the terminator. An
  // away operator with channel operator status gives "G*@". Another mark needs a larger array.
  char status[4];
  int n = 0;
  status[n++] = user->c_away ? 'G' : 'H';
  if (IsOper(user)) status[n++] = '*';
  if (member && (member->cm_flags & CHFL_OP))
    status[n++] = '@';
  else if (member && (member->cm_flags & CHFL_VOICE))
    status[n++] = '+';
  status[n] = '\0';
  send_reply(to, 352, chptr ? chptr->ch_name : "*", user->c_username, user->c_hostname,
                user->c_server, user->c_name, status, user->c_hopcount, user->c_info);
}

int32_t m_who(Client *, Client *sptr, const char *, char *args) {
  char *mask = ircd_nextarg(&args, 0);
  if (!mask || !*mask) {
    send_reply(sptr, 315, "*");
    return COMMAND_PENALTY;
  }
  char *flag = ircd_nextarg(&args, 0);
  // Only the first letter is looked at, so "o" and "oper" do the same.
  bool opers_only = flag && flag[0] == 'o';
  collapse(mask);

  // The order of these tests matters: an existing channel or nick is answered as such, and only
  // what is left becomes a mask search. "*" without the operator flag lists the asker's newest
  // channel; with the flag it falls through to the search.
  if (!opers_only && strcmp(mask, "*") == 0) {
    if (sptr->c_channels) who_channel(sptr, sptr->c_channels->cl_channel, false);
  } else if (Channel *ch = hash_find_channel(mask)) {
    // A private channel still lists its visible members to outsiders, unlike channel_names_reply,
    // which holds them back. A secret one lists nobody.
    if (find_membership(ch, sptr) || !(ch->ch_modes & CHMODE_s)) who_channel(sptr, ch, opers_only);
  } else if (mask[0] == '#' || mask[0] == '&') {
    // no such channel: nothing to list
  } else if (Client *u = hash_find_client(mask); u && IsUser(u)) {
    // An exact nick finds an invisible user too, with "*" when no channel may be shown; the mask
    // search would pass over it.
    if (!opers_only || IsOper(u)) who_reply(sptr, u, who_exact_channel(sptr, u), nullptr);
  } else {
    who_search(sptr, mask, opers_only);
  }
  send_reply(sptr, 315, mask);
  return COMMAND_PENALTY;
}

int32_t m_whois(Client *cptr, Client *sptr, const char *prefix, char *args) {
  ArgsCopy copy(args);
  char *first = ircd_nextarg(&args, 0);
  char *nicks = ircd_nextarg(&args, 0);
  // Two arguments mean the first one chooses the server to answer. With a single argument that
  // word is the nick list and nothing is routed.
  if (nicks) {
    if (hunt_route(cptr, sptr, ":%s WHOIS %s :%s", 1, prefix, copy.text) != HUNTED_ISME)
      return COMMAND_PENALTY;
  } else {
    nicks = first;
  }
  if (!nicks || !*nicks) {
    send_reply(sptr, 431);
    return COMMAND_PENALTY;
  }
  // The end line names the first word as it was given.
  char asked[PARSE_MAXLINE + 1];
  // Has to come before the split below: with one argument nicks and first are the same text, and
  // taking it apart at the commas would shorten first.
  support_strncpy(asked, first, sizeof asked);

  char *names[WHOIS_MAX_NAMES];
  int nnames = 0;
  // The limit is tested before a name is taken, so names cannot overflow. Repeats use up no place:
  // "a,b,a" leaves a and b. The entries point into the argument text and are not copies.
  for (char *n; nnames < WHOIS_MAX_NAMES && (n = ircd_next_subarg_comma(&nicks));) {
    bool repeated = false;
    for (int j = 0; j < nnames && !repeated; j++) repeated = strcmp(names[j], n) == 0;
    if (!repeated) names[nnames++] = n;
  }
  for (int i = 0; i < nnames; i++) {
    // A name held by something other than a user gets neither 401 nor a reply of its own.
    Client *u = hash_find_client(names[i]);
    if (!u)
      send_reply(sptr, 401, names[i]);
    else if (IsUser(u))
      whois_user(sptr, u);
  }
  send_reply(sptr, 318, asked);
  return COMMAND_PENALTY;
}

int32_t whowas_command(Client *cptr, Client *sptr, char *args) {
  ArgsCopy copy(args);
  char *nick = ircd_nextarg(&args, 0);
  if (!nick || !*nick) {
    send_reply(sptr, 431);
    return COMMAND_PENALTY;
  }
  char *count = ircd_nextarg(&args, 0);
  char *server = ircd_nextarg(&args, 0);
  if (server && hunt_route(cptr, sptr, ":%s WHOWAS %s %s :%s", 3, sptr->c_name, copy.text) !=
                HUNTED_ISME)
    return COMMAND_PENALTY;
  // Zero, a negative number or a text that is no number means no limit, because found counts up
  // from 1 and never equals it. With "2" the loop ends after the second entry.
  long max = count ? strtol(count, nullptr, 10) : 0;
  long found = 0;
  // Each call continues after the entry it is given; null starts the search.
  for (WhowasEntry *e = nullptr; (e = whowas_find_next(nick, e));) {
    send_reply(sptr, 314, e->ww_nick, e->ww_username, e->ww_hostname, e->ww_info);
    send_reply(sptr, 312, e->ww_nick, e->ww_server, support_ctime(e->ww_logoff));
    if (++found == max) break;
  }
  if (!found) send_reply(sptr, 406, nick);
  send_reply(sptr, 369, nick);
  return COMMAND_PENALTY;
}

int32_t m_whowas(Client *cptr, Client *sptr, const char *, char *args) {
  return whowas_command(cptr, sptr, args);
}

int32_t m_ison(Client *, Client *sptr, const char *, char *args) {
  char text[ISON_MAX_TEXT + NICKLEN + HOSTLEN + 2];
  size_t len = 0;
  // Tells a request without words (461) from one where nobody was found, which gets an empty 303.
  bool any = false;
  Words words{&args};
  for (char *w; (w = words.next());) {
    any = true;
    Client *c = hash_find_client(w);
    if (!c) continue;
    size_t need = strlen(c->c_name) + (len ? 1 : 0);
    // A nick that does not fit is skipped rather than ending the loop, so a shorter one later may
    // still get in. len stays below ISON_MAX_TEXT.
    if (len + need >= ISON_MAX_TEXT) continue;
    snprintf(text + len, sizeof text - len, "%s%s", len ? " " : "", c->c_name);
    len += need;
  }
  if (!any) {
    send_reply(sptr, 461, "ISON");
    return PRESENCE_PENALTY;
  }
  text[len] = '\0';
  send_reply(sptr, 303, text);
  return PRESENCE_PENALTY;
}

int32_t m_userhost(Client *, Client *sptr, const char *, char *args) {
  char text[USERHOST_MAX_TEXT + HOSTLEN + USERLEN + HOSTLEN + 8];
  size_t len = 0;
  int nwords = 0;
  Words words{&args};
  // nwords counts the words asked for, found or not, so unknown nicks use up places as well. The
  // limit is tested before the next word is read.
  for (char *w; nwords < USERHOST_MAX_NAMES && (w = words.next()); nwords++) {
    Client *u = hash_find_client(w);
    if (!u || !IsUser(u)) continue;
    size_t before = len;
    // An away operator bob gives "bob*=-user@host"; "+" in place of "-" means not away.
    int n = snprintf(text + len, sizeof text - len, "%s%s%s=%c%s@%s", len ? " " : "", u->c_name,
                     IsOper(u) ? "*" : "", u->c_away ? '-' : '+', u->c_username, u->c_hostname);
    len += static_cast<size_t>(n);
    if (len > USERHOST_MAX_TEXT) {
      // Takes back the entry that went over the limit. The terminator written after the loop cuts
      // its text off, so no half entry is sent.
      len = before;
      break;
    }
  }
  if (!nwords) {
    send_reply(sptr, 461, "USERHOST");
    return PRESENCE_PENALTY;
  }
  text[len] = '\0';
  send_reply(sptr, 302, text);
  return PRESENCE_PENALTY;
}

int32_t m_away(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(sptr)) return 0;
  char *message = ircd_nextarg(&args, 0);
  // "AWAY :" with an empty text clears the away state just as a bare AWAY does.
  if (message && !*message) message = nullptr;
  bool local = IsLocal(sptr);
  if (message && local) {
    // Only a local user's text is cut, and a setting of 0 or less means no limit. The cut is made
    // in place, so the stored text and the one sent to the servers are the same.
    int max = vars_int(V_MAX_AWAY_LENGTH);
    if (max > 0 && strlen(message) > static_cast<size_t>(max)) message[max] = '\0';
  }
  // The client owns c_away. message points into the argument text, so the old string can go first,
  // and a copy is kept because that text does not belong to the client.
  support_free(sptr->c_away);
  sptr->c_away = message ? support_strdup(message) : nullptr;
  if (local) send_reply(sptr, message ? 306 : 305);
  if (message)
    send_to_servers(cptr, ":%s AWAY :%s", sptr->c_name, message);
  else
    send_to_servers(cptr, ":%s AWAY", sptr->c_name);
  return COMMAND_PENALTY;
}
