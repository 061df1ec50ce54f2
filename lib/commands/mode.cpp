// MODE for channels and users.
#include "commands/mode.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "cidr.h"
#include "commands/commands.h"
#include "commands/names.h"
#include "commands/oper.h"
#include "hash.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "support.h"
#include "vars.h"

namespace {

constexpr int32_t PENALTY = 3;
// A protocol line holds at most this many parameters.
constexpr int MAX_QUEUED = 256;

struct SimpleMode {
  uint32_t bit;
  char letter;
};
// Order in which simple channel modes are applied and announced.
constexpr SimpleMode channel_modes[] = {{CHMODE_p, 'p'}, {CHMODE_s, 's'}, {CHMODE_m, 'm'},
                                        {CHMODE_n, 'n'}, {CHMODE_t, 't'}, {CHMODE_i, 'i'}};

struct UserMode {
  uint32_t bit;
  char letter;
};
constexpr UserMode user_modes[] = {{UMODE_o, 'o'}, {UMODE_O, 'O'}, {UMODE_f, 'f'},
                                   {UMODE_i, 'i'}, {UMODE_k, 'k'}, {UMODE_s, 's'},
                                   {UMODE_w, 'w'}, {UMODE_z, 'z'}, {UMODE_y, 'y'},
                                   {UMODE_c, 'c'}, {UMODE_n, 'n'}};

struct MemberChange {
  char sign;
  char letter;
  Client *target;
  ChannelMember *member;
};

struct BanChange {
  char sign;
  char *mask;
};

// One MODE announcement. Changes are appended whole; when the next one would
// make the line longer than a protocol line, the line so far is sent and a
// new one started, so no parameter is ever cut.
struct ModeLine {
  Client *cptr;
  Client *sptr;
  Channel *chptr;
  int fixed; // ":prefix MODE <channel> " and the space before the parameters
  char modes[LINE_MAX_TEXT + 1];
  int mlen;
  char params[LINE_MAX_TEXT + 1];
  int plen;
  char sign; // last sign written on this line, 0 at its start
};

void ml_init(ModeLine &ml, Client *cptr, Client *sptr, Channel *chptr) {
  ml.cptr = cptr;
  ml.sptr = sptr;
  ml.chptr = chptr;
  size_t prefix = strlen(sptr->c_name);
  if (IsUser(sptr)) prefix += 2 + strlen(sptr->c_username) + strlen(sptr->c_hostname);
  ml.fixed = static_cast<int>(1 + prefix + strlen(" MODE ") + strlen(chptr->ch_name) + 2);
  ml.mlen = ml.plen = 0;
  ml.modes[0] = ml.params[0] = '\0';
  ml.sign = 0;
}

int ml_need(const ModeLine &ml, char sign, const char *param) {
  int need = (sign != ml.sign ? 1 : 0) + 1;
  if (param) need += (ml.plen ? 1 : 0) + static_cast<int>(strlen(param));
  return need;
}

// Whether the change fits on a line of its own.
bool ml_fits_alone(const ModeLine &ml, const char *param) {
  return ml.fixed + 2 + (param ? static_cast<int>(strlen(param)) : 0) <= LINE_MAX_TEXT;
}

void ml_flush(ModeLine &ml) {
  if (!ml.mlen) return;
  Client *sptr = ml.sptr;
  Channel *chptr = ml.chptr;
  if (IsServer(sptr))
    send_prefix_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, chptr, sptr->c_name,
                                  "MODE %s %s %s", chptr->ch_name, ml.modes, ml.params);
  else
    send_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, chptr, sptr, "MODE %s %s %s",
                           chptr->ch_name, ml.modes, ml.params);
  if (!IsLocalChannelName(chptr->ch_name))
    send_to_servers(IsServer(ml.cptr) ? ml.cptr : nullptr, ":%s MODE %s %s %s", sptr->c_name,
                    chptr->ch_name, ml.modes, ml.params);
  ml.mlen = ml.plen = 0;
  ml.modes[0] = ml.params[0] = '\0';
  ml.sign = 0;
}

// Append one change; the caller checked ml_fits_alone for a parameter that
// could be long.
void ml_add(ModeLine &ml, char sign, char letter, const char *param) {
  if (ml.fixed + ml.mlen + ml.plen + ml_need(ml, sign, param) > LINE_MAX_TEXT) ml_flush(ml);
  if (sign != ml.sign) ml.modes[ml.mlen++] = sign;
  ml.sign = sign;
  ml.modes[ml.mlen++] = letter;
  ml.modes[ml.mlen] = '\0';
  if (param) {
    if (ml.plen) ml.params[ml.plen++] = ' ';
    size_t n = strlen(param);
    memcpy(ml.params + ml.plen, param, n + 1);
    ml.plen += static_cast<int>(n);
  }
}

// Key text as it may be stored: a user's key loses the top bit of every
// character, ':', ',' and every control character and space; a server's is
// cut at the first white space. A ',' could never be given back: JOIN reads
// its keys as a comma list.
void clean_key(const char *in, char *out, size_t size, bool from_user) {
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; p++) {
    unsigned char c = *p & 0x7f;
    if (from_user) {
      if (c == ':' || c == ',' || c <= 32) continue;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      break;
    }
    if (n + 1 >= size) break;
    out[n++] = static_cast<char>(c);
  }
  out[n] = '\0';
}

// A ban mask in the form nick!user@host: split at the first '!' and the
// last '@' after it; without '!' the text before the last '@' is the nick.
// *hostpart points at the host in out.
void normalise_ban(const char *in, char *out, char **hostpart) {
  char copy[LINE_MAX_TEXT + 1];
  support_strncpy(copy, in, sizeof copy);
  char *nick = copy, *user = nullptr, *host = nullptr;
  char *bang = strchr(copy, '!');
  char *after = bang ? bang + 1 : copy;
  char *at = strrchr(after, '@');
  if (at) {
    *at = '\0';
    host = at + 1;
  }
  if (bang) {
    *bang = '\0';
    user = bang + 1;
  }
  make_ban_mask(nick, user, host, out, hostpart);
}

// The value of a +l parameter: 0 for none, for a value below 1 and for one
// beyond the range of a limit (which would otherwise wrap to some other
// number, 4294967297 to 1).
int limit_value(const char *param) {
  if (!param) return 0;
  errno = 0;
  long v = strtol(param, nullptr, 10);
  if (errno == ERANGE || v <= 0 || v > INT_MAX) return 0;
  return static_cast<int>(v);
}

void list_bans(Client *sptr, Channel *chptr) {
  for (Ban *b = chptr->ch_bans; b; b = b->b_next)
    channel_reply(sptr, 367, chptr->ch_name, b->b_mask, b->b_who,
                  static_cast<unsigned>(b->b_when));
  channel_reply(sptr, 368, chptr->ch_name);
}

} // namespace

int member_mode_change(ChannelMember *m, char sign, char letter, bool from_local_user) {
  uint32_t bit = letter == 'o' ? CHFL_OP : CHFL_VOICE;
  bool set = sign == '+';
  if (from_local_user && vars_bool(V_IGNORE_REDUNDANT_MODES) &&
      ((m->cm_flags & bit) != 0) == set)
    return 0;
  if (set) {
    m->cm_flags |= bit;
    if (bit == CHFL_OP) m->cm_flags &= ~CHFL_OPSLOST;
  } else {
    m->cm_flags &= ~bit;
  }
  return 1;
}

int32_t m_mode(Client *cptr, Client *sptr, const char *, char *args) {
  if (!IsServer(cptr) && !(sptr->c_flags & FLAGS_REGISTERED)) {
    channel_reply(sptr, 451);
    return PENALTY;
  }
  char *target = ircd_nextarg(&args, 0);
  if (!target || !*target) {
    channel_reply(sptr, 461, "MODE");
    return PENALTY;
  }
  Channel *chptr = hash_find_channel(target);
  char *modestr = ircd_nextarg(&args, 0);
  if (!chptr) return m_umode(cptr, sptr, target, modestr);
  if (!modestr || !*modestr) {
    char modebuf[CHANNEL_MODEBUF_SIZE], parabuf[CHANNEL_PARABUF_SIZE];
    channel_mode_string(chptr, sptr, modebuf, parabuf);
    channel_reply(sptr, 324, chptr->ch_name, modebuf, parabuf);
    channel_reply(sptr, 329, chptr->ch_name, static_cast<unsigned>(chptr->ch_ts));
    return PENALTY;
  }

  bool from_link = IsServer(cptr);
  bool local_user = IsLocal(sptr) && IsUser(sptr);
  ChannelLink *link = find_membership(chptr, sptr);
  uint32_t own = link ? link->cl_member->cm_flags : 0;
  bool is_op = IsServer(sptr) || (own & CHFL_OP);
  bool marked = link && !(own & CHFL_OP) && (own & CHFL_OPSLOST);
  bool apply = is_op || (!marked && from_link && chptr->ch_ts != 0);
  int max_params = vars_int(V_MAX_MODE_PARAMS);

  auto rights = [&]() {
    if (!IsServer(sptr) && !link) {
      channel_reply(sptr, 442, chptr->ch_name);
      return false;
    }
    if (!is_op) {
      channel_reply(sptr, 482, chptr->ch_name);
      return false;
    }
    return true;
  };

  uint32_t newmodes = chptr->ch_modes;
  int nparams = 0;
  char kind = 0;
  bool k_seen = false, l_seen = false, listed = false;
  enum { KEY_NONE, KEY_SET, KEY_REMOVE } key_action = KEY_NONE;
  char newkey[LINE_MAX_TEXT + 1] = "";
  bool limit_change = false;
  int newlimit = 0;
  MemberChange members[MAX_QUEUED];
  int nmembers = 0;
  BanChange bans[MAX_QUEUED];
  int nbans = 0;

  char sign = '+';
  const char *p = modestr;
  for (;;) {
    if (!*p) {
      // Parameters left over are read as further mode strings.
      char *more = ircd_nextarg(&args, 0);
      if (!more) break;
      p = more;
      continue;
    }
    char c = *p++;
    switch (c) {
    case '+':
    case '-':
      sign = c;
      break;
    case 'b': {
      char *param = ircd_nextarg(&args, 0);
      if (!param || !*param) {
        // One listing per line, however many letters ask for it.
        if (!listed) list_bans(sptr, chptr);
        listed = true;
        break;
      }
      if (!rights()) break;
      if (local_user && nparams >= max_params) break;
      nparams++;
      if (nbans < MAX_QUEUED) bans[nbans++] = {sign, param};
      break;
    }
    case 'k': {
      char *param = ircd_nextarg(&args, 0);
      if (!param || !*param) {
        if (local_user) channel_reply(sptr, 461, "MODE-k");
        break;
      }
      if (!rights()) break;
      if (k_seen) break;
      k_seen = true;
      char key[sizeof newkey];
      clean_key(param, key, sizeof key, local_user);
      if (!*key) break;
      if (local_user) {
        if (nparams >= max_params || (kind && kind != 'k')) break;
        kind = 'k';
      }
      nparams++;
      if (sign == '+') {
        if (chptr->ch_key && local_user) {
          channel_reply(sptr, 467, chptr->ch_name);
          break;
        }
        key_action = KEY_SET;
        support_strncpy(newkey, key, sizeof newkey);
      } else if (chptr->ch_key && (from_link || !mycmp(key, chptr->ch_key))) {
        key_action = KEY_REMOVE;
      }
      break;
    }
    case 'l': {
      int value = 0;
      if (sign == '+') {
        char *param = ircd_nextarg(&args, 0);
        // A limit below 1 would lock everybody out; it is refused like 0,
        // and so is one too large to hold.
        value = limit_value(param);
        if (value <= 0) {
          channel_reply(sptr, 461, "MODE-l");
          break;
        }
      }
      if (!rights()) break;
      if (l_seen) break;
      l_seen = true;
      limit_change = true;
      newlimit = value;
      break;
    }
    case 'i':
    case 'm':
    case 'n':
    case 'p':
    case 's':
    case 't': {
      if (!rights()) break;
      for (const auto &m : channel_modes)
        if (m.letter == c) {
          if (sign == '+')
            newmodes |= m.bit;
          else
            newmodes &= ~m.bit;
        }
      break;
    }
    case 'o':
    case 'v': {
      char *param = ircd_nextarg(&args, 0);
      if (!param || !*param) break;
      if (IsServer(sptr)) send_to_opers("MODE from server %s: '+%c %s'", sptr->c_name, c, param);
      if (local_user && (!rights() || nparams >= max_params)) break;
      Client *who = hash_find_chasing(param);
      if (!who) break;
      ChannelLink *tlink = find_membership(chptr, who);
      if (!tlink) {
        channel_reply(sptr, 441, who->c_name, chptr->ch_name);
        break;
      }
      if (local_user) {
        if (sign == '+' && c == 'o' && who == sptr) break;
        if (kind && kind != c) break;
        kind = c;
      }
      nparams++;
      if (nmembers < MAX_QUEUED) members[nmembers++] = {sign, c, who, tlink->cl_member};
      break;
    }
    default:
      if (IsUser(sptr)) channel_reply(sptr, 472, c);
      break;
    }
  }

  if (!apply) {
    // A member whose ops were lost in a merge passes the mark on to whoever
    // it tries to op.
    if (marked && from_link)
      for (int i = 0; i < nmembers; i++)
        if (members[i].sign == '+' && members[i].letter == 'o' &&
            !(members[i].member->cm_flags & CHFL_OP))
          members[i].member->cm_flags |= CHFL_OPSLOST;
    return PENALTY;
  }
  if (!is_op) {
    // Applied only through the timestamp rule: member status alone.
    newmodes = chptr->ch_modes;
    limit_change = false;
    key_action = KEY_NONE;
    nbans = 0;
  }

  ModeLine ml;
  ml_init(ml, cptr, sptr, chptr);
  uint32_t gained = newmodes & ~chptr->ch_modes;
  uint32_t lost = chptr->ch_modes & ~newmodes;
  for (const auto &m : channel_modes)
    if (gained & m.bit) ml_add(ml, '+', m.letter, nullptr);
  for (const auto &m : channel_modes)
    if (lost & m.bit) ml_add(ml, '-', m.letter, nullptr);
  chptr->ch_modes = newmodes;

  if (limit_change) {
    if (newlimit && newlimit != chptr->ch_limit) {
      char num[16];
      snprintf(num, sizeof num, "%d", newlimit);
      ml_add(ml, '+', 'l', num);
    } else if (!newlimit && chptr->ch_limit) {
      ml_add(ml, '-', 'l', nullptr);
    }
    chptr->ch_limit = newlimit;
  }

  for (int i = 0; i < nmembers; i++) {
    const MemberChange &mc = members[i];
    if (member_mode_change(mc.member, mc.sign, mc.letter, local_user) || from_link)
      ml_add(ml, mc.sign, mc.letter, mc.target->c_name);
  }

  if (key_action == KEY_REMOVE && chptr->ch_key && ml_fits_alone(ml, chptr->ch_key)) {
    ml_add(ml, '-', 'k', chptr->ch_key);
    support_free(chptr->ch_key);
    chptr->ch_key = nullptr;
  } else if (key_action == KEY_SET && (!chptr->ch_key || strcmp(chptr->ch_key, newkey)) &&
             ml_fits_alone(ml, newkey)) {
    char *copy = support_strdup(newkey);
    if (copy) {
      ml_add(ml, '+', 'k', newkey);
      support_free(chptr->ch_key);
      chptr->ch_key = copy;
    }
  }

  for (int i = 0; i < nbans; i++) {
    char mask[BANMASK_SIZE];
    char *hostpart;
    normalise_ban(bans[i].mask, mask, &hostpart);
    if (bans[i].sign == '+') {
      if (local_user) collapse(mask);
      hostpart = strrchr(mask, '@') + 1;
      uint32_t net = BAN_NOT_CIDR, netmask = 0;
      if (!cidr_ip2netmask(hostpart, &net, &netmask)) net = BAN_NOT_CIDR;
      if (ml_fits_alone(ml, mask) && add_ban(chptr, sptr, mask, net, netmask))
        ml_add(ml, '+', 'b', mask);
    } else {
      remove_bans(chptr, mask);
      ml_add(ml, '-', 'b', mask);
    }
  }
  ml_flush(ml);
  return PENALTY;
}

char *umode_string(const Client *c, char *buf, uint32_t mask) {
  char *p = buf;
  *p++ = '+';
  for (const auto &m : user_modes)
    if ((mask & m.bit) && (c->c_umodes & m.bit)) *p++ = m.letter;
  *p = '\0';
  return buf;
}

char *umode_diff(const Client *c, char *buf, uint32_t old, uint32_t mask) {
  uint32_t changed = old ^ c->c_umodes;
  char *p = buf;
  *p = '\0';
  if (!(changed & mask)) return buf;
  bool local = IsLocal(c);
  char sign = 0;
  for (const auto &m : user_modes) {
    if (!(changed & m.bit) || (local && !(mask & m.bit))) continue;
    char s = (c->c_umodes & m.bit) ? '+' : '-';
    if (s != sign) *p++ = sign = s;
    *p++ = m.letter;
  }
  *p = '\0';
  return buf;
}

int32_t m_umode(Client *cptr, Client *sptr, const char *target, const char *modes) {
  if (!IsServer(cptr) && !(sptr->c_flags & FLAGS_REGISTERED)) {
    channel_reply(sptr, 451);
    return PENALTY;
  }
  Client *who = hash_find_client(target);
  if (!who || !IsUser(who)) {
    if (IsLocal(sptr)) channel_reply(sptr, 403, target);
    return PENALTY;
  }
  if (who != sptr) {
    channel_reply(sptr, 502);
    return PENALTY;
  }
  char buf[UMODE_BUFSIZE];
  if (!modes || !*modes) {
    channel_reply(sptr, 221, umode_string(sptr, buf, UMODE_ALL));
    return PENALTY;
  }
  bool local = IsLocal(sptr);
  bool from_link = IsServer(cptr);
  uint32_t old = sptr->c_umodes;
  uint32_t now = old;
  char sign = '+';
  for (const char *p = modes; *p; p++) {
    if (*p == '+' || *p == '-') {
      sign = *p;
      continue;
    }
    const UserMode *um = nullptr;
    for (const auto &m : user_modes)
      if (m.letter == *p) um = &m;
    if (!um) {
      if (local) channel_reply(sptr, 501, *p);
      continue;
    }
    if (sign == '+')
      now |= um->bit;
    else
      now &= ~um->bit;
  }
  // Operator status comes from OPER or from another server, never from MODE.
  if (!from_link) now &= ~((now & ~old) & UMODE_OPER);
  if (local && (now & ~old & UMODE_z) && !(now & UMODE_o)) now &= ~UMODE_z;
  if (now == old) return PENALTY;
  uint32_t gained = now & ~old;
  uint32_t lost = old & ~now;
  sptr->c_umodes = now;

  if (Globalinfo) {
    if (gained & UMODE_o) {
      Globalinfo->opers++;
      if (local) Globalinfo->local_opers++;
    }
    if (lost & UMODE_o) {
      Globalinfo->opers--;
      if (local) Globalinfo->local_opers--;
    }
    if (gained & UMODE_i) {
      Globalinfo->invisible++;
      if (local) Globalinfo->local_invisible++;
    }
    if (lost & UMODE_i) {
      Globalinfo->invisible--;
      if (local) Globalinfo->local_invisible--;
    }
  }
  // Users with operator status are on Opers, the others on Clients; only a
  // change of o or O moves them.
  if (sptr->c_oslist && Opers && Clients && ((gained | lost) & UMODE_OPER)) {
    Client **want = (now & UMODE_OPER) ? Opers : Clients;
    if (sptr->c_oslist != want) {
      del_client_from_oslist(sptr->c_oslist, sptr);
      add_client_to_oslist(want, sptr);
    }
  }

  if (local) {
    uint32_t flags = sptr->c_userflags;
    auto follow = [&](uint32_t bit, uint32_t flag) {
      if (gained & bit) flags |= flag;
      if (lost & bit) flags &= ~flag;
    };
    follow(UMODE_s, UFLAG_SNOTICES);
    follow(UMODE_f, UFLAG_SKILLS);
    follow(UMODE_k, UFLAG_OKILLS);
    follow(UMODE_w, UFLAG_SWALLOPS);
    follow(UMODE_z, UFLAG_OWALLOPS);
    // These notices are for operators: the letter stays for anybody, the
    // flags only come with o.
    auto opers_only = [&](uint32_t bit, uint32_t flag) {
      if ((gained & bit) && (now & UMODE_o))
        flags |= flag;
      else if (gained & bit)
        flags &= ~flag;
      if (lost & bit) flags &= ~flag;
    };
    opers_only(UMODE_y, UFLAG_STATSNOTICES);
    opers_only(UMODE_c, UFLAG_CLICONNECTS | UFLAG_CLIDISCONNECTS);
    opers_only(UMODE_n, UFLAG_NICKCHANGES);
    // A user that gives up operator status keeps no notices reserved for
    // operators and none of the privileges of its OPERS entry.
    if ((lost & UMODE_OPER) && !(now & UMODE_OPER)) {
      for (const UserFlag *f = _user_flags; f->uf_name; f++)
        if (f->uf_operonly) flags &= ~f->uf_bit;
      sptr->c_operflags = 0;
    }
    bool flags_changed = flags != sptr->c_userflags;
    sptr->c_userflags = flags;
    if (flags_changed) flags_show(sptr);
  }

  umode_diff(sptr, buf, old, UMODE_SEND);
  if (*buf)
    send_to_servers(from_link ? cptr : nullptr, ":%s MODE %s %s", sptr->c_name, sptr->c_name,
                    buf);
  if (local) {
    umode_diff(sptr, buf, old, UMODE_ALL);
    send_to_client(sptr, ":%s MODE %s %s", sptr->c_name, sptr->c_name, buf);
  }
  return PENALTY;
}
