// SJOIN from server links: channel membership with the channel's creation
// timestamp, modes and operators. The timestamps of the two sides decide
// whose modes and operators survive; local members are shown what changed
// and the accepted members are passed on to the other links.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "commands/commands.h"
#include "commands/join.h"
#include "commands/server.h"
#include "commands/topic.h"
#include "hash.h"
#include "match.h"
#include "misc/parse.h"
#include "modeline.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"
#include "whowas.h"

namespace {

enum class Side { Merge, OursLose, TheirsLose };

struct Modes {
  uint32_t bits;
  int32_t limit;
  const char *key; // null: none
};

// Simple channel modes in the order a change shows them.
constexpr struct {
  uint32_t bit;
  char letter;
} shown_order[] = {{CHMODE_p, 'p'}, {CHMODE_s, 's'}, {CHMODE_m, 'm'},
                   {CHMODE_n, 'n'}, {CHMODE_t, 't'}, {CHMODE_i, 'i'}};

uint32_t simple_mode_bit(char letter) {
  for (const auto &m : shown_order)
    if (m.letter == letter) return m.bit;
  return 0;
}

// A limit as a peer sends it; what no limit can be (negative, too large,
// not a number) counts as none.
int32_t limit_value(const char *text) {
  if (!text || !*text) return 0;
  errno = 0;
  char *end;
  long long v = strtoll(text, &end, 10);
  if (errno || v <= 0 || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

// The next space-separated word of *cursor, unless the rest begins with
// ':' (the member list): null then, and *cursor is left there.
char *next_param(char **cursor) {
  char *p = *cursor;
  while (*p == ' ') p++;
  *cursor = p;
  if (!*p || *p == ':') return nullptr;
  char *word = p;
  while (*p && *p != ' ') p++;
  if (*p) *p++ = '\0';
  *cursor = p;
  return word;
}

// A channel name an SJOIN may carry: '#', not too long, and nothing JOIN
// would cut off.
bool valid_sjoin_name(char *name) {
  if (!name || name[0] != '#') return false;
  if (strlen(name) > static_cast<size_t>(CHANNEL_NAMELEN)) return false;
  size_t len = strlen(name);
  return strlen(clean_channel_name(name)) == len;
}

// MODE lines shown to the channel's local members: at most MAX_MODE_PARAMS
// nick parameters per line, sent as they fill up.
struct MemberModes {
  ModeLine ml;
  int max;
  int count;
};

void mm_init(MemberModes &mm, Channel *ch, Client *source) {
  modeline_init(&mm.ml, source, ch, MODELINE_USERS, nullptr);
  mm.max = vars_int(V_MAX_MODE_PARAMS);
  if (mm.max < 1) mm.max = 1;
  mm.count = 0;
}

void mm_flush(MemberModes &mm) {
  modeline_flush(&mm.ml);
  mm.count = 0;
}

void mm_add(MemberModes &mm, char sign, char letter, const char *nick) {
  modeline_add(&mm.ml, sign, letter, nick);
  if (++mm.count >= mm.max) mm_flush(mm);
}

// The change from `was` to `now` as local members are shown it, collected
// into ml.
void describe_change(const Modes &was, const Modes &now, ModeLine *ml) {
  for (const auto &m : shown_order)
    if ((now.bits & m.bit) && !(was.bits & m.bit)) modeline_add(ml, '+', m.letter, nullptr);
  for (const auto &m : shown_order)
    if ((was.bits & m.bit) && !(now.bits & m.bit)) modeline_add(ml, '-', m.letter, nullptr);
  if (was.limit && !now.limit) modeline_add(ml, '-', 'l', nullptr);
  if (was.key && !now.key) modeline_add(ml, '-', 'k', was.key);
  if (now.limit && now.limit != was.limit) {
    char num[16];
    snprintf(num, sizeof num, "%d", now.limit);
    modeline_add(ml, '+', 'l', num);
  }
  if (now.key && (!was.key || mycmp(was.key, now.key) != 0)) modeline_add(ml, '+', 'k', now.key);
}

// Our modes, key and limit to a link whose burst brought modes of its
// own, as a MODE from this server: what we have, and the removal of what
// the burst had and we have not.
void send_modes_whole(Client *link, Channel *ch, const Modes &theirs) {
  char modes[CHANNEL_MODEBUF_SIZE], params[CHANNEL_PARABUF_SIZE];
  channel_mode_string(ch, link, modes, params);
  char minus[16] = "-";
  size_t n = 1;
  for (const auto &m : shown_order)
    if ((theirs.bits & m.bit) && !(ch->ch_modes & m.bit)) minus[n++] = m.letter;
  if (theirs.limit && !ch->ch_limit) minus[n++] = 'l';
  if (theirs.key && !ch->ch_key) minus[n++] = 'k';
  minus[n] = '\0';
  size_t plen = strlen(params);
  while (plen && params[plen - 1] == ' ') params[--plen] = '\0';
  send_to_client(link, ":%s MODE %s %s%s%s%s%s", meptr->c_name, ch->ch_name,
                 modes[1] ? modes : "", n > 1 ? minus : "", plen ? " " : "", params,
                 theirs.key && !ch->ch_key ? " *" : "");
}

// Take away every operator and voice status of the channel's members,
// shown to the local members with this server as source.
void deop_all(Channel *ch) {
  MemberModes mm;
  mm_init(mm, ch, meptr);
  for (ChannelMember *m = ch->ch_members; m; m = m->cm_next) {
    if (m->cm_flags & CHFL_OP) mm_add(mm, '-', 'o', m->cm_client->c_name);
    if (m->cm_flags & CHFL_VOICE) mm_add(mm, '-', 'v', m->cm_client->c_name);
    m->cm_flags &= ~(CHFL_OP | CHFL_VOICE);
  }
  mm_flush(mm);
}

} // namespace

// SJOIN ts #channel modes [limit] [key] :[@][+]nick ...
int32_t m_sjoin(Client *cptr, Client *sptr, const char *prefix, char *args) {
  if (!IsServer(sptr) || !IsServer(cptr)) return 0;
  char *ts_text = ircd_nextarg(&args, 0);
  char *name = ircd_nextarg(&args, 0);
  char *mode_text = ircd_nextarg(&args, 0);
  if (!ts_text || !name || !mode_text || !args || !*args) return 0;
  if (IsLocalChannelName(name) || !valid_sjoin_name(name)) return 0;

  Modes in{0, 0, nullptr};
  for (const char *p = mode_text; *p; p++) {
    if (*p == 'k') {
      char *key = next_param(&args);
      in.key = key && *key ? key : nullptr;
    } else if (*p == 'l') {
      in.limit = limit_value(next_param(&args));
    } else {
      in.bits |= simple_mode_bit(*p);
    }
  }
  while (*args == ' ') args++;
  if (*args == ':') args++;
  char *members = args;

  int32_t ts = static_cast<int32_t>(strtol(ts_text, nullptr, 10));
  Channel *ch = hash_find_channel(name);
  bool created = false;
  if (!ch) {
    ch = create_channel(name);
    if (!ch) return 0;
    ch->ch_ts = ts;
    created = true;
  }

  // Whose side keeps its modes and operators.
  int32_t ours = ch->ch_ts;
  int32_t result_ts;
  Side side;
  if (created) {
    result_ts = ts;
    side = Side::OursLose; // nothing of ours to lose: their modes
  } else if (ts == 0 || ours == 0) {
    result_ts = ch->ch_ts = 0;
    side = Side::Merge;
  } else if (ts == ours) {
    result_ts = ours;
    side = Side::Merge;
  } else if (ts < ours) {
    result_ts = ch->ch_ts = ts;
    side = Side::OursLose;
  } else {
    result_ts = ours;
    side = Side::TheirsLose;
  }

  Modes was{ch->ch_modes, ch->ch_limit, ch->ch_key};
  Modes now = was;
  if (side == Side::OursLose) {
    now = in;
  } else if (side == Side::Merge) {
    now.bits = was.bits | in.bits;
    now.limit = was.limit > in.limit ? was.limit : in.limit;
    now.key = strcmp(was.key ? was.key : "", in.key ? in.key : "") >= 0 ? was.key : in.key;
    // A burst is read late (a bursting link's input waits up to five
    // seconds), so it can be older than changes made here since the link
    // came up. Those changes go to the peer after our burst, and it applies
    // them after its merge; merged here they would be undone by the older
    // burst, and the two sides would stay apart. So our modes stand, and
    // the peer is sent them whole for what its merge took from the burst.
    if (!created && IsBursting(cptr) && ch->ch_modetime > cptr->c_firsttime &&
        (now.bits != was.bits || now.limit != was.limit || now.key != was.key)) {
      send_modes_whole(cptr, ch, in);
      now = was;
    }
  }
  // The change is described before the old key is freed, and sent after
  // our side's statuses were taken away.
  ModeLine change;
  modeline_init(&change, sptr, ch, MODELINE_USERS, nullptr);
  describe_change(was, now, &change);
  char *old_key = ch->ch_key;
  if (now.bits != was.bits || now.limit != was.limit || now.key != was.key)
    ch->ch_modetime = static_cast<int32_t>(Now);
  ch->ch_modes = now.bits;
  ch->ch_limit = now.limit;
  if (now.key != was.key) ch->ch_key = now.key ? support_strdup(now.key) : nullptr;

  if (side == Side::OursLose && !created) deop_all(ch);
  modeline_flush(&change);
  if (ch->ch_key != old_key) support_free(old_key);

  // The line passed on: the channel's modes unless their side lost (or
  // sent none), then the members accepted.
  SjoinLines pass;
  uint32_t pass_ts = static_cast<uint32_t>(result_ts);
  if (mode_text[0] != '0' && side != Side::TheirsLose) {
    // The channel's own mode text: a key of any length goes on whole.
    char modes[CHANNEL_MODEBUF_SIZE], params[CHANNEL_PARABUF_SIZE];
    channel_mode_string(ch, cptr, modes, params);
    size_t plen = strlen(params);
    while (plen && params[plen - 1] == ' ') params[--plen] = '\0';
    sjoin_begin(&pass, nullptr, cptr, prefix, pass_ts, ch->ch_name, modes, params);
  } else {
    sjoin_begin(&pass, nullptr, cptr, prefix, pass_ts, ch->ch_name, "0", nullptr);
  }
  int accepted = 0;

  MemberModes mm;
  mm_init(mm, ch, sptr);
  char *cursor = members;
  for (char *token; (token = ircd_next_subarg_space(&cursor));) {
    uint32_t flags = 0;
    for (int i = 0; i < 2 && (token[0] == '@' || token[0] == '+'); i++, token++)
      flags |= token[0] == '@' ? CHFL_OP : CHFL_VOICE;
    if (side == Side::TheirsLose) flags = (flags & CHFL_OP) ? uint32_t{CHFL_OPSLOST} : 0u;
    Client *who = hash_find_chasing(token);
    if (!who || !IsUser(who) || who->c_from != cptr) continue;
    ChannelLink *link = find_membership(ch, who);
    uint32_t gained = flags & (CHFL_OP | CHFL_VOICE);
    if (!link) {
      if (!add_member(ch, who, flags)) continue;
      send_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, ch, who, "JOIN :%s",
                             ch->ch_name);
    } else {
      // Already a member: it gets the marks it lacks, and only those are
      // shown.
      ChannelMember *m = link->cl_member;
      gained &= ~m->cm_flags;
      m->cm_flags |= gained;
      if (gained & CHFL_OP) m->cm_flags &= ~CHFL_OPSLOST;
    }
    sjoin_add(&pass, flags & (CHFL_OP | CHFL_VOICE), who->c_name);
    accepted++;
    if (gained & CHFL_OP) mm_add(mm, '+', 'o', who->c_name);
    if (gained & CHFL_VOICE) mm_add(mm, '+', 'v', who->c_name);
  }
  mm_flush(mm);

  // Two makings of the channel met: the link's side made it again while
  // ours still had it (a split, or a join line read late), or the other
  // way round. Each side's topic went only to its own servers, and a
  // join's line carries none, so the link is sent ours; the greater key
  // wins on both sides and an exact repeat is dropped there.
  if (!created && side != Side::Merge) topic_send_burst(cptr, ch);
  // Our making is the older one. The link's side takes our timestamp from
  // whichever of our lines reaches it, and a join's line carries no modes
  // and no bans, so it is sent ours; what it has already changes nothing
  // there.
  if (!created && side == Side::TheirsLose) {
    if (ch->ch_modes || ch->ch_limit || ch->ch_key) send_modes_whole(cptr, ch, Modes{0, 0, nullptr});
    send_ban_lines(cptr, ch);
  }

  if (accepted)
    sjoin_end(&pass);
  else
    channel_destroy_if_empty(ch);
  return 0;
}
