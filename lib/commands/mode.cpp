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
#include "modeline.h"
#include "umode.h"
#include "hash.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "support.h"
#include "vars.h"
#include "whowas.h"

namespace {

// A protocol line holds at most this many parameters.
constexpr int MAX_QUEUED = 256;

struct SimpleMode {
  uint32_t bit;
  char letter;
};
// Order in which simple channel modes are applied and announced.
constexpr SimpleMode channel_modes[] = {{CHMODE_p, 'p'}, {CHMODE_s, 's'}, {CHMODE_m, 'm'},
                                        {CHMODE_n, 'n'}, {CHMODE_t, 't'}, {CHMODE_i, 'i'}};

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
    send_reply(sptr, 367, chptr->ch_name, b->b_mask, b->b_who,
                  static_cast<unsigned>(b->b_when));
  send_reply(sptr, 368, chptr->ch_name);
}


// A MODE from cptr on behalf of sptr for an existing channel, and what the
// sender may do there.
struct ModeContext {
  Client *cptr;
  Client *sptr;
  Channel *chptr;
  bool from_link;  // arrived over a server link
  bool local_user; // sptr is a user connected here
  ChannelLink *link; // sptr's membership, or null
  bool is_op;      // a server or a channel operator
  bool marked;     // a member whose ops were lost in a merge
};

enum KeyAction { KEY_NONE, KEY_SET, KEY_REMOVE };

// What one MODE line asks for, read before anything changes.
struct ModeRequest {
  uint32_t newmodes;
  KeyAction key_action;
  char newkey[LINE_MAX_TEXT + 1];
  bool limit_change;
  int newlimit;
  MemberChange members[MAX_QUEUED];
  int nmembers;
  BanChange bans[MAX_QUEUED];
  int nbans;
};

// One change that was made, in the order it is announced. The parameter
// points into the request or into a record that outlives the announcement.
struct AppliedChange {
  char sign;
  char letter;
  const char *param;
};

// Every change made by one MODE line: the simple modes twice over, the
// limit, the key, and the queued member and ban changes.
constexpr int MAX_APPLIED = 2 * 6 + 2 + 2 * MAX_QUEUED;

struct AppliedChanges {
  AppliedChange list[MAX_APPLIED];
  int n;
  char limit[16];            // the text of a new limit
  char oldkey[LINE_MAX_TEXT + 1]; // a key that was removed
  char masks[MAX_QUEUED][BANMASK_SIZE];
};

void applied_add(AppliedChanges &out, char sign, char letter, const char *param) {
  if (out.n < MAX_APPLIED) out.list[out.n++] = {sign, letter, param};
}

// Reads the mode letters and their parameters (further arguments are read
// as more mode strings). Answers what cannot be done (441, 442, 461, 467,
// 472, 482) and lists the bans for a 'b' without a mask; changes nothing.
void read_changes(const ModeContext &ctx, const char *modestr, char *args, ModeRequest &rq) {
  Client *sptr = ctx.sptr;
  Channel *chptr = ctx.chptr;
  bool local_user = ctx.local_user;
  int max_params = vars_int(V_MAX_MODE_PARAMS);

  auto rights = [&]() {
    // From a link, as the sender's server accepted it (see apply_changes).
    if (ctx.from_link && !ctx.marked && chptr->ch_ts != 0) return true;
    if (!IsServer(sptr) && !ctx.link) {
      send_reply(sptr, 442, chptr->ch_name);
      return false;
    }
    if (!ctx.is_op) {
      send_reply(sptr, 482, chptr->ch_name);
      return false;
    }
    return true;
  };

  rq.newmodes = chptr->ch_modes;
  rq.key_action = KEY_NONE;
  rq.newkey[0] = '\0';
  rq.limit_change = false;
  rq.newlimit = 0;
  rq.nmembers = rq.nbans = 0;
  int nparams = 0;
  char kind = 0;
  bool k_seen = false, l_seen = false, listed = false;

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
      // Bans from a member marked by a lost merge stand (see apply_changes).
      bool kept = ctx.from_link && ctx.marked && chptr->ch_ts != 0;
      if (!kept && !rights()) break;
      if (local_user && nparams >= max_params) break;
      nparams++;
      if (rq.nbans < MAX_QUEUED) rq.bans[rq.nbans++] = {sign, param};
      break;
    }
    case 'k': {
      char *param = ircd_nextarg(&args, 0);
      if (!param || !*param) {
        if (local_user) send_reply(sptr, 461, "MODE-k");
        break;
      }
      if (!rights()) break;
      if (k_seen) break;
      k_seen = true;
      char key[sizeof rq.newkey];
      clean_key(param, key, sizeof key, local_user);
      if (!*key) break;
      if (local_user) {
        if (nparams >= max_params || (kind && kind != 'k')) break;
        kind = 'k';
      }
      nparams++;
      if (sign == '+') {
        if (chptr->ch_key && local_user) {
          send_reply(sptr, 467, chptr->ch_name);
          break;
        }
        rq.key_action = KEY_SET;
        support_strncpy(rq.newkey, key, sizeof rq.newkey);
      } else if (chptr->ch_key && (ctx.from_link || !mycmp(key, chptr->ch_key))) {
        rq.key_action = KEY_REMOVE;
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
          send_reply(sptr, 461, "MODE-l");
          break;
        }
      }
      if (!rights()) break;
      if (l_seen) break;
      l_seen = true;
      rq.limit_change = true;
      rq.newlimit = value;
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
            rq.newmodes |= m.bit;
          else
            rq.newmodes &= ~m.bit;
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
        send_reply(sptr, 441, who->c_name, chptr->ch_name);
        break;
      }
      if (local_user) {
        if (sign == '+' && c == 'o' && who == sptr) break;
        if (kind && kind != c) break;
        kind = c;
      }
      nparams++;
      if (rq.nmembers < MAX_QUEUED) rq.members[rq.nmembers++] = {sign, c, who, tlink->cl_member};
      break;
    }
    default:
      if (IsUser(sptr)) send_reply(sptr, 472, c);
      break;
    }
  }
}

// Makes the changes that were asked for and may be made, and lists them in
// announcement order: simple modes gained, then lost, the limit, member
// status, the key, the bans. A key or ban too long to be announced is not
// made. The sender's rights decide what is applied: a channel operator or
// a server everything; a change from a link with a timestamp everything as
// well, as the sender's server accepted it (its op status may differ here
// only while a change of it is in flight, and dropping the change here
// would leave the servers apart for good); a member whose ops were lost in
// a merge only its bans (the mark passes to whoever it tries to op). Its
// own server made those changes before it learnt that its side lost; when
// it learns, the merge replaces the modes, key and limit there and takes
// away every op and voice, but bans stand on both sides of a merge, so its
// ban changes must stand here too.
void apply_bans(const ModeContext &ctx, ModeRequest &rq, const ModeLine &ml, AppliedChanges &out);

void apply_changes(const ModeContext &ctx, ModeRequest &rq, const ModeLine &ml,
                   AppliedChanges &out) {
  Channel *chptr = ctx.chptr;
  out.n = 0;
  bool apply = ctx.is_op || (!ctx.marked && ctx.from_link && chptr->ch_ts != 0);
  if (!apply) {
    if (ctx.marked && ctx.from_link) {
      for (int i = 0; i < rq.nmembers; i++)
        if (rq.members[i].sign == '+' && rq.members[i].letter == 'o' &&
            !(rq.members[i].member->cm_flags & CHFL_OP))
          rq.members[i].member->cm_flags |= CHFL_OPSLOST;
      apply_bans(ctx, rq, ml, out);
    }
    return;
  }
  uint32_t gained = rq.newmodes & ~chptr->ch_modes;
  uint32_t lost = chptr->ch_modes & ~rq.newmodes;
  for (const auto &m : channel_modes)
    if (gained & m.bit) applied_add(out, '+', m.letter, nullptr);
  for (const auto &m : channel_modes)
    if (lost & m.bit) applied_add(out, '-', m.letter, nullptr);
  chptr->ch_modes = rq.newmodes;
  if (gained | lost) chptr->ch_modetime = static_cast<int32_t>(Now);

  if (rq.limit_change) {
    if (rq.newlimit && rq.newlimit != chptr->ch_limit) {
      snprintf(out.limit, sizeof out.limit, "%d", rq.newlimit);
      applied_add(out, '+', 'l', out.limit);
    } else if (!rq.newlimit && chptr->ch_limit) {
      applied_add(out, '-', 'l', nullptr);
    }
    if (chptr->ch_limit != rq.newlimit) chptr->ch_modetime = static_cast<int32_t>(Now);
    chptr->ch_limit = rq.newlimit;
  }

  for (int i = 0; i < rq.nmembers; i++) {
    const MemberChange &mc = rq.members[i];
    if (member_mode_change(mc.member, mc.sign, mc.letter, ctx.local_user) || ctx.from_link)
      applied_add(out, mc.sign, mc.letter, mc.target->c_name);
  }

  if (rq.key_action == KEY_REMOVE && chptr->ch_key &&
      modeline_fits_alone(&ml, chptr->ch_key)) {
    support_strncpy(out.oldkey, chptr->ch_key, sizeof out.oldkey);
    applied_add(out, '-', 'k', out.oldkey);
    support_free(chptr->ch_key);
    chptr->ch_key = nullptr;
    chptr->ch_modetime = static_cast<int32_t>(Now);
  } else if (rq.key_action == KEY_SET && (!chptr->ch_key || strcmp(chptr->ch_key, rq.newkey)) &&
             modeline_fits_alone(&ml, rq.newkey)) {
    char *copy = support_strdup(rq.newkey);
    if (copy) {
      applied_add(out, '+', 'k', rq.newkey);
      support_free(chptr->ch_key);
      chptr->ch_key = copy;
      chptr->ch_modetime = static_cast<int32_t>(Now);
    }
  }

  apply_bans(ctx, rq, ml, out);
}

void apply_bans(const ModeContext &ctx, ModeRequest &rq, const ModeLine &ml, AppliedChanges &out) {
  Channel *chptr = ctx.chptr;
  for (int i = 0; i < rq.nbans; i++) {
    char *mask = out.masks[i];
    char *hostpart;
    normalise_ban(rq.bans[i].mask, mask, &hostpart);
    if (rq.bans[i].sign == '+') {
      if (ctx.local_user) collapse(mask);
      hostpart = strrchr(mask, '@') + 1;
      uint32_t net = BAN_NOT_CIDR, netmask = 0;
      if (!cidr_ip2netmask(hostpart, &net, &netmask)) net = BAN_NOT_CIDR;
      if (modeline_fits_alone(&ml, mask) && add_ban(chptr, ctx.sptr, mask, net, netmask))
        applied_add(out, '+', 'b', mask);
    } else {
      remove_bans(chptr, mask);
      applied_add(out, '-', 'b', mask);
    }
  }
}

// The changes made, to the local members and the other server links.
void announce_changes(ModeLine &ml, const AppliedChanges &done) {
  for (int i = 0; i < done.n; i++)
    modeline_add(&ml, done.list[i].sign, done.list[i].letter, done.list[i].param);
  modeline_flush(&ml);
}

} // namespace

int32_t m_mode(Client *cptr, Client *sptr, const char *, char *args) {
  char *target = ircd_nextarg(&args, 0);
  if (!target || !*target) {
    send_reply(sptr, 461, "MODE");
    return COMMAND_PENALTY;
  }
  Channel *chptr = hash_find_channel(target);
  char *modestr = ircd_nextarg(&args, 0);
  if (!chptr) return m_umode(cptr, sptr, target, modestr);
  if (!modestr || !*modestr) {
    char modebuf[CHANNEL_MODEBUF_SIZE], parabuf[CHANNEL_PARABUF_SIZE];
    channel_mode_string(chptr, sptr, modebuf, parabuf);
    send_reply(sptr, 324, chptr->ch_name, modebuf, parabuf);
    send_reply(sptr, 329, chptr->ch_name, static_cast<unsigned>(chptr->ch_ts));
    return COMMAND_PENALTY;
  }

  ModeContext ctx{};
  ctx.cptr = cptr;
  ctx.sptr = sptr;
  ctx.chptr = chptr;
  ctx.from_link = IsServer(cptr);
  ctx.local_user = IsLocal(sptr) && IsUser(sptr);
  ctx.link = find_membership(chptr, sptr);
  uint32_t own = ctx.link ? ctx.link->cl_member->cm_flags : 0;
  ctx.is_op = IsServer(sptr) || (own & CHFL_OP);
  ctx.marked = ctx.link && !(own & CHFL_OP) && (own & CHFL_OPSLOST);

  ModeRequest rq;
  AppliedChanges done;
  read_changes(ctx, modestr, args, rq);
  ModeLine ml;
  modeline_init(&ml, sptr, chptr, MODELINE_USERS | MODELINE_SERVERS,
                ctx.from_link ? cptr : nullptr);
  apply_changes(ctx, rq, ml, done);
  announce_changes(ml, done);
  return COMMAND_PENALTY;
}

namespace {

// The modes the letters of a user-mode string ask for, from the current
// ones; 501 for each unknown letter from a local user. Operator status
// comes from OPER or from another server, never from MODE; z needs o.
uint32_t read_umodes(Client *sptr, bool from_link, const char *modes) {
  bool local = IsLocal(sptr);
  uint32_t old = sptr->c_umodes;
  uint32_t now = old;
  char sign = '+';
  for (const char *p = modes; *p; p++) {
    if (*p == '+' || *p == '-') {
      sign = *p;
      continue;
    }
    uint32_t bit = umode_bit(*p);
    if (!bit) {
      if (local) send_reply(sptr, 501, *p);
      continue;
    }
    if (sign == '+')
      now |= bit;
    else
      now &= ~bit;
  }
  if (!from_link) now &= ~((now & ~old) & UMODE_OPER);
  if (local && (now & ~old & UMODE_z) && !(now & UMODE_o)) now &= ~UMODE_z;
  return now;
}

// The notice flags of a local user follow its new modes (gained and lost
// bits); giving up operator status drops every flag and privilege reserved
// for operators. The flags are shown when they changed.
void follow_umodes(Client *sptr, uint32_t gained, uint32_t lost) {
  uint32_t now = sptr->c_umodes;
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
  if ((lost & UMODE_OPER) && !(now & UMODE_OPER)) {
    flags &= ~userflags_operonly();
    sptr->c_operflags = 0;
  }
  bool flags_changed = flags != sptr->c_userflags;
  sptr->c_userflags = flags;
  if (flags_changed) flags_show(sptr);
}

} // namespace

int32_t m_umode(Client *cptr, Client *sptr, const char *target, const char *modes) {
  Client *who = hash_find_client(target);
  if (!who || !IsUser(who)) {
    if (IsLocal(sptr)) send_reply(sptr, 403, target);
    return COMMAND_PENALTY;
  }
  if (who != sptr) {
    send_reply(sptr, 502);
    return COMMAND_PENALTY;
  }
  char buf[UMODE_BUFSIZE];
  if (!modes || !*modes) {
    send_reply(sptr, 221, umode_string(sptr, buf, UMODE_ALL));
    return COMMAND_PENALTY;
  }
  bool local = IsLocal(sptr);
  bool from_link = IsServer(cptr);
  uint32_t old = sptr->c_umodes;
  uint32_t now = read_umodes(sptr, from_link, modes);
  if (now == old) return COMMAND_PENALTY;
  umode_set(sptr, now);
  if (local) follow_umodes(sptr, now & ~old, old & ~now);

  umode_diff(sptr, buf, old, UMODE_SEND);
  if (*buf)
    send_to_servers(from_link ? cptr : nullptr, ":%s MODE %s %s", sptr->c_name, sptr->c_name,
                    buf);
  if (local) {
    umode_diff(sptr, buf, old, UMODE_ALL);
    send_to_client(sptr, ":%s MODE %s %s", sptr->c_name, sptr->c_name, buf);
  }
  return COMMAND_PENALTY;
}
