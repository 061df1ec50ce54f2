// JOIN, PART, KICK and INVITE.
#include "commands/join.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "commands/commands.h"
#include "commands/names.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/stringdeny.h"

#include "hash.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "support.h"
#include "vars.h"
#include "whowas.h"

namespace {

// Relay lists (channels, nicks) are built from one line's arguments.
constexpr size_t RELAY_SIZE = 1024;

// Append name to a comma-separated list; a name that does not fit is left
// out (the lists come from one protocol line and always fit).
void relay_append(char *list, const char *name) {
  size_t len = strlen(list);
  size_t n = strlen(name);
  // The 2 covers a comma and the terminator. list must be a buffer of RELAY_SIZE bytes that starts
  // out as an empty string.
  if (len + n + 2 > RELAY_SIZE) return;
  if (len) list[len++] = ',';
  memcpy(list + len, name, n + 1);
}

// atoi stops at the first character that is not a digit, so "0", "00" and "0,#b" all qualify.
// m_join relies on this to test a name in the middle of its list; "05" does not qualify.
bool is_leave_all(const char *name) { return name[0] == '0' && atoi(name) == 0; }

// Leave every channel (JOIN 0).
void leave_all(Client *cptr, Client *sptr) {
  // Takes the head of the list each time, so the loop ends only because remove_member unlinks that
  // membership.
  while (sptr->c_channels) {
    ChannelLink *link = sptr->c_channels;
    Channel *chptr = link->cl_channel;
    // Sent while the user is still a member, so that the user sees the PART too, and before the
    // removal can end the channel.
    send_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, chptr, sptr, "PART %s",
                           chptr->ch_name);
    remove_member(chptr, sptr, link);
  }
  // One line covers all the channels, and it is not sent back over the link it came from.
  send_to_servers(cptr, ":%s JOIN 0", sptr->c_name);
}

uint32_t c_class_flags(const Client *c) { return c->c_class ? c->c_class->cl_flags : 0; }

int channel_limit_of(const Client *c) {
  // A negative class limit means the class sets none and the server-wide variable applies; 0 is a
  // real limit that allows no channels.
  if (c->c_class && c->c_class->cl_maxchannels >= 0) return c->c_class->cl_maxchannels;
  return vars_int(V_MAXCHANNELS);
}

// Whether the creator of a new channel gets operator status; tells the
// operators about remote creations and creations during a split.
bool creator_gets_ops(Client *sptr, const char *name) {
  if (!IsLocal(sptr)) {
    send_to_opers("User %s on %s remotely JOINing new channel", sptr->c_name, sptr->c_server);
    return false;
  }
  int needed = vars_int(V_CHANOPSONSPLIT);
  // A local channel is not shared with other servers, so a split does not matter to it. A setting
  // of 0 turns the check off.
  if (IsLocalChannelName(name) || needed == 0) return true;
  // Servers still bursting do not count as linked: with 5 servers, 2 of them bursting and 4
  // needed, 3 is too few and the creator gets no operator status.
  int linked = Globalinfo ? Globalinfo->servers - Globalinfo->bursting : 1;
  if (linked >= needed) return true;
  if (IsOper(sptr) && vars_bool(V_OPERSCANJOINONSPLIT)) {
    send_to_opers("%s is creating channel %s during split", sptr->c_name, name);
    return true;
  }
  return false;
}

void join_one(Client *cptr, Client *sptr, char *name, const char *key) {
  bool local = IsLocal(sptr);
  bool from_server = IsServer(cptr);
  if (from_server && IsLocalChannelName(name)) return;
  // The name is cut in place, so the lookup, the creation and the messages below all use the
  // shortened form.
  if (strlen(name) > static_cast<size_t>(CHANNEL_NAMELEN)) name[CHANNEL_NAMELEN] = '\0';
  if (!IsChannelName(name)) {
    if (local) send_reply(sptr, 403, name);
    return;
  }
  // The channel limit, the denied names and join_check apply to local users only; a join relayed
  // by another server is not tested against them here.
  if (local) {
    if (sptr->c_nchannels >= channel_limit_of(sptr)) {
      send_reply(sptr, 405, name);
      return;
    }
    bool bypass = c_class_flags(sptr) & CLASS_BYPASSCHANDENY;
    if (!bypass && stringdeny_match(&_ircd_conf.conf_chandeny, name, Now)) {
      send_reply(sptr, 437, name);
      return;
    }
  }
  Channel *chptr = hash_find_channel(name);
  bool created = false;
  bool ops = false;
  if (!chptr) {
    ops = creator_gets_ops(sptr, name);
    chptr = create_channel(name);
    if (!chptr) return;
    // This timestamp goes out in the SJOIN line below, so it must be set before the channel is
    // announced.
    chptr->ch_ts = static_cast<int32_t>(Now);
    created = true;
  } else if (find_membership(chptr, sptr)) {
    if (local) send_reply(sptr, 443, sptr->c_name, name);
    return;
  }
  // The creator skips these tests. They come after the other refusals because a successful
  // join_check may use up an invitation.
  if (local && !created) {
    int refused = join_check(sptr, chptr, key);
    if (refused) {
      send_reply(sptr, refused, name);
      return;
    }
  }
  // If the channel was created just above, a failure here would leave it without members, hence
  // the cleanup.
  if (!add_member(chptr, sptr, ops ? uint32_t{CHFL_OP} : 0u)) {
    channel_destroy_if_empty(chptr);
    return;
  }
  // A local join is announced by this server as SJOIN, carrying the timestamp and an "@" for an
  // operator. A remote join is passed on as a plain JOIN to all links but the one it came from.
  if (!IsLocalChannelName(chptr->ch_name)) {
    if (local)
      send_to_servers(nullptr, ":%s SJOIN %u %s + :%s%s", meptr->c_name,
                      static_cast<unsigned>(chptr->ch_ts), chptr->ch_name, ops ? "@" : "",
                      sptr->c_name);
    else
      send_to_servers(cptr, ":%s JOIN :%s", sptr->c_name, chptr->ch_name);
  }
  // Comes after add_member so that the joining user receives it as well, and before the topic and
  // names, which belong to a channel the client must already know it is in.
  send_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, chptr, sptr, "JOIN :%s", name);
  if (!local) return;
  if (created && !ops)
    send_notice(sptr, "*** Channel ops on %s are unavailable during split ***", chptr->ch_name);
  if (chptr->ch_topic) {
    send_reply(sptr, 332, chptr->ch_name, chptr->ch_topic);
    if (chptr->ch_topic_nick)
      send_reply(sptr, 333, chptr->ch_name, chptr->ch_topic_nick,
                    static_cast<unsigned>(chptr->ch_topic_time));
  }
  channel_names_reply(sptr, chptr, chptr->ch_name);
}

} // namespace

char *clean_channel_name(char *name) {
  // Bytes are read as unsigned because the range from 0x80 would be negative, and never match,
  // where plain char is signed.
  for (unsigned char *p = reinterpret_cast<unsigned char *>(name); *p; p++) {
    if (*p == 7 || *p == ' ' || *p == ',' || (*p >= 0x80 && *p <= 0xa0)) {
      *p = '\0';
      break;
    }
  }
  return name;
}

// Returns the numeric to refuse with, or 0 to let the user in. It is not a pure test: success on
// an invite-only channel removes the invitation.
int join_check(Client *c, Channel *chptr, const char *key) {
  // A limit of 0 means none. The user is not yet counted, so a channel with 10 members and a limit
  // of 10 is full.
  if (chptr->ch_limit && chptr->ch_nmembers >= chptr->ch_limit) return 471;
  if (chptr->ch_key && (!key || mycmp(key, chptr->ch_key))) return 475;
  Invite *inv = nullptr;
  if (chptr->ch_modes & CHMODE_i) {
    // Looked up only while the channel is invite-only; otherwise inv stays null and an invitation
    // is left unused.
    inv = find_invite(chptr, c);
    if (!inv) return 473;
  }
  // An invitation does not override a ban, and since it is removed only after this test, a banned
  // user keeps it.
  if (is_banned(c, chptr)) return 474;
  if (inv) channel_invite_del(chptr, c);
  return 0;
}

int32_t m_join(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(sptr)) return 0;
  char *chans = ircd_nextarg(&args, 0);
  char *keys = ircd_nextarg(&args, 0);
  if (!chans || !*chans) {
    send_reply(sptr, 461, "JOIN");
    return COMMAND_PENALTY;
  }
  // "0" anywhere after a comma leaves everything: start from the last one.
  for (char *p = chans; *p; p++)
    if (*p == ',' && is_leave_all(p + 1)) chans = p + 1;
  // For "#a,0,#b" chans now points at "0,#b", so #a is not joined merely to be left again.
  char *cursor = chans;
  char *kcursor = keys;
  char *name;
  while ((name = ircd_next_subarg_comma(&cursor))) {
    // A key is taken before the name is tested, so a skipped name still uses up its key and later
    // pairs stay in step.
    const char *key = ircd_next_subarg_comma(&kcursor);
    clean_channel_name(name);
    if (!*name) continue;
    if (is_leave_all(name)) {
      leave_all(cptr, sptr);
      continue;
    }
    join_one(cptr, sptr, name, key);
  }
  return COMMAND_PENALTY;
}

int32_t m_part(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(sptr)) return 0;
  char *chans = ircd_nextarg(&args, 0);
  if (!chans || !*chans) {
    send_reply(sptr, 461, "PART");
    return COMMAND_PENALTY;
  }
  char relay[RELAY_SIZE] = "";
  char *name;
  while ((name = ircd_next_subarg_comma(&chans))) {
    Channel *chptr = hash_find_channel(name);
    if (!chptr) {
      send_reply(sptr, 403, name);
      continue;
    }
    ChannelLink *link = find_membership(chptr, sptr);
    if (!link) {
      send_reply(sptr, 442, name);
      continue;
    }
    // Names are gathered so that other servers get a single PART line for all channels; local
    // channels stay out of it.
    if (!IsLocalChannelName(name)) relay_append(relay, name);
    send_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, chptr, sptr, "PART %s", name);
    remove_member(chptr, sptr, link);
  }
  if (*relay) send_to_servers(cptr, ":%s PART %s", sptr->c_name, relay);
  return COMMAND_PENALTY;
}

int32_t m_kick(Client *cptr, Client *sptr, const char *, char *args) {
  char *chans = ircd_nextarg(&args, 0);
  char *nicks = ircd_nextarg(&args, 0);
  char *reason = ircd_nextarg(&args, 0);
  if (!chans || !nicks || !*nicks) {
    send_reply(sptr, 461, "KICK");
    return COMMAND_PENALTY;
  }
  if (!reason || !*reason) reason = sptr->c_name;
  int maxlen = vars_int(V_MAX_KICK_REASON_LENGTH);
  char reasonbuf[512];
  // The cut goes into a copy, leaving the argument as it is. The size passed is maxlen + 1 to make
  // room for the terminator, but never more than the buffer holds.
  if (maxlen > 0 && strlen(reason) > static_cast<size_t>(maxlen)) {
    support_strncpy(reasonbuf, reason, static_cast<size_t>(maxlen) + 1 < sizeof reasonbuf
                                           ? static_cast<size_t>(maxlen) + 1
                                           : sizeof reasonbuf);
    reason = reasonbuf;
  }
  bool server = IsServer(sptr);
  if (server) send_to_opers("KICK from %s for %s %s", sptr->c_name, chans, nicks);
  bool local_user = IsLocal(sptr) && IsUser(sptr);
  if (local_user) {
    // A user kicks one nick from one channel per line.
    if (char *comma = strchr(chans, ',')) *comma = '\0';
    if (char *comma = strchr(nicks, ',')) *comma = '\0';
  }
  char chanrelay[RELAY_SIZE] = "";
  char nickrelay[RELAY_SIZE] = "";
  char *chname;
  while ((chname = ircd_next_subarg_comma(&chans))) {
    Channel *chptr = hash_find_channel(chname);
    if (!chptr) {
      send_reply(sptr, 403, chname);
      continue;
    }
    // Only a server may kick without being a channel operator; users on other servers are held to
    // the same rule as local ones.
    if (!server) {
      ChannelLink *link = find_membership(chptr, sptr);
      if (!link) {
        send_reply(sptr, 442, chptr->ch_name);
        continue;
      }
      if (!IsChanOp(link)) {
        send_reply(sptr, 482, chptr->ch_name);
        continue;
      }
    }
    bool relayed = !IsLocalChannelName(chname);
    if (relayed) relay_append(chanrelay, chname);
    // Each channel walks the whole nick list; the list is cut up in place,
    // so work on a copy.
    char nickcopy[RELAY_SIZE];
    support_strncpy(nickcopy, nicks, sizeof nickcopy);
    char *ncursor = nickcopy;
    char *nick;
    while ((nick = ircd_next_subarg_comma(&ncursor))) {
      // An unknown nick is skipped without a reply. From here on the name of the client found is
      // used, not the nick as typed.
      Client *who = hash_find_chasing(nick);
      if (!who) continue;
      ChannelLink *tlink = find_membership(chptr, who);
      if (!tlink) {
        send_reply(sptr, 441, nick, chname);
        continue;
      }
      if (relayed) relay_append(nickrelay, who->c_name);
      // Sent before the removal so that the kicked user also receives it.
      send_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, chptr, sptr, "KICK %s %s :%s",
                             chname, who->c_name, reason);
      // The channel is gone once its last member was kicked.
      if (remove_member(chptr, who, tlink) == 1) break;
    }
  }
  // A channel is listed before its nicks are tried, so both lists must be filled; otherwise nobody
  // was kicked from a shared channel.
  if (*chanrelay && *nickrelay)
    send_to_servers(cptr, ":%s KICK %s %s :%s", sptr->c_name, chanrelay, nickrelay, reason);
  return COMMAND_PENALTY;
}

int32_t m_invite(Client *, Client *sptr, const char *, char *args) {
  char *nick = ircd_nextarg(&args, 0);
  char *chname = ircd_nextarg(&args, 0);
  if (!nick || !chname || !*chname) {
    send_reply(sptr, 461, "INVITE");
    return COMMAND_PENALTY;
  }
  Client *target = hash_find_client(nick);
  if (!target || !IsUser(target)) {
    send_reply(sptr, 401, nick);
    return COMMAND_PENALTY;
  }
  Channel *chptr = hash_find_channel(chname);
  // A channel that does not exist and one the source is not in both leave link null and give the
  // same 442. Past this test chptr is not null.
  ChannelLink *link = chptr ? find_membership(chptr, sptr) : nullptr;
  if (!link) {
    send_reply(sptr, 442, chname);
    return COMMAND_PENALTY;
  }
  if (find_membership(chptr, target)) {
    send_reply(sptr, 443, target->c_name, chname);
    return COMMAND_PENALTY;
  }
  // Any member may invite to a channel that is not invite-only; otherwise operator status is
  // needed.
  bool invite_only = chptr->ch_modes & CHMODE_i;
  if (invite_only && !IsChanOp(link)) {
    send_reply(sptr, 482, chptr->ch_name);
    return COMMAND_PENALTY;
  }
  if (IsLocal(sptr)) {
    send_reply(sptr, 341, target->c_name, chptr->ch_name);
    if (target->c_away) send_reply(sptr, 301, target->c_name, target->c_away);
  }
  // The invitation is stored only on the server the target is connected to, because join_check
  // runs only for local joins. On a channel that is not invite-only nothing is stored, so the
  // INVITE is then just a message.
  if (IsLocal(target) && invite_only) add_invite(chptr, target);
  send_prefix_to_client(sptr, target, "INVITE %s :%s", target->c_name, chptr->ch_name);
  return COMMAND_PENALTY;
}
