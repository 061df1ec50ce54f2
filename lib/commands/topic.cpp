// TOPIC, TOPICTS, NAMES and LIST.
#include "commands/topic.h"

#include <climits>
#include <cstdio>
#include <cstring>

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

constexpr int MAX_LINE_NAMES = PARSE_MAXLINE / 2 + 1;

bool hidden_from(Channel *ch, Client *c) {
  return (ch->ch_modes & (CHMODE_s | CHMODE_p)) && !find_membership(ch, c);
}

// Topics are ordered across the network by their key: the time they were
// set, the setter's name (under the case mapping), then the text (bytes,
// an empty one lowest). A topic applies over the stored one when its key
// is at least the stored key, so two changes that cross on the wire end the
// same way everywhere, even two of one nick in one second on both sides of
// a split. A cleared topic keeps its time and setter for this order.
int topic_key_cmp(const Channel *ch, int32_t time, const char *setter, const char *text,
                  size_t len) {
  if (time != ch->ch_topic_time) return time > ch->ch_topic_time ? 1 : -1;
  int c = mycmp(setter, ch->ch_topic_nick ? ch->ch_topic_nick : "");
  if (c != 0) return c;
  const char *stored = ch->ch_topic ? ch->ch_topic : "";
  size_t slen = strlen(stored);
  c = memcmp(text, stored, len < slen ? len : slen);
  if (c != 0) return c;
  return len == slen ? 0 : (len > slen ? 1 : -1);
}

bool topic_key_at_least(const Channel *ch, int32_t time, const char *setter, const char *text) {
  return topic_key_cmp(ch, time, setter, text, strlen(text)) >= 0;
}

// The time of a topic set here by setter (len characters of text): now,
// or one second after the stored topic when (now, setter, text) would not
// order after it, so a change made here wins here and everywhere else.
int32_t topic_local_time(const Channel *ch, const char *setter, const char *text, size_t len) {
  int32_t now = static_cast<int32_t>(Now);
  if (topic_key_cmp(ch, now, setter, text, len) > 0) return now;
  return ch->ch_topic_time < INT32_MAX ? ch->ch_topic_time + 1 : INT32_MAX;
}

// Characters of a topic set here by setter that fit a TOPICTS line with any
// source (up to a server name's length) and any time, so every server
// stores the same text whichever line brought it.
size_t topic_room(const Channel *ch, const char *setter) {
  constexpr size_t fixed = sizeof ": TOPICTS  2147483647  :" - 1;
  size_t used = fixed + HOSTLEN + strlen(ch->ch_name) + strlen(setter);
  return used < static_cast<size_t>(LINE_MAX_TEXT) ? LINE_MAX_TEXT - used : 0;
}

// Store the topic (len characters of text; none clears it) with its key.
void topic_store(Channel *ch, const char *setter, int32_t time, const char *text, size_t len) {
  support_free(ch->ch_topic);
  support_free(ch->ch_topic_nick);
  ch->ch_topic = nullptr;
  if (len > 0) {
    ch->ch_topic = static_cast<char *>(support_malloc(len + 1));
    memcpy(ch->ch_topic, text, len);
  }
  ch->ch_topic_nick = support_strdup(setter);
  ch->ch_topic_time = time;
}

// Tell the network about the channel's stored topic, from src: "TOPIC" to
// the local members (with `show`) and to the links without CAPAB_TOPICTS
// (with `show_links`), "TOPICTS" with the key to the links with it; never
// to `except`. Every server keeps every '#' channel (joins and SJOIN reach
// them all), so the topic goes to every link, not only to those behind
// which members sit: a server whose own users are not on the channel
// would keep showing an old topic in LIST.
void topic_announce(Client *except, Channel *ch, Client *src, bool show, bool show_links) {
  const char *text = ch->ch_topic ? ch->ch_topic : "";
  if (show) send_to_channel_butone(nullptr, SEND_USERS, ch, src, "TOPIC %s :%s", ch->ch_name, text);
  if (IsLocalChannelName(ch->ch_name)) return;
  send_to_capab_servers(CAPAB_TOPICTS, except, nullptr, ":%s TOPICTS %s %d %s :%s", src->c_name,
                        ch->ch_name, ch->ch_topic_time,
                        ch->ch_topic_nick ? ch->ch_topic_nick : meptr->c_name, text);
  if (show_links)
    send_to_notcapab_servers(CAPAB_TOPICTS, except, nullptr, ":%s TOPIC %s :%s", src->c_name,
                             ch->ch_name, text);
}

// A time as TOPICTS carries it: decimal digits making 1 .. 2^31-1.
bool topic_time_value(const char *text, int32_t *out) {
  if (!text || !*text) return false;
  int64_t v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return false;
  }
  if (v <= 0) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// A setter as TOPICTS carries it: a nick or server name, printable, no
// comma, at most a server name's length.
bool topic_setter_valid(const char *s) {
  size_t n = 0;
  for (; s[n]; n++)
    if (s[n] <= ' ' || s[n] > '~' || s[n] == ',') return false;
  return n > 0 && n <= static_cast<size_t>(HOSTLEN) && s[0] != ':';
}

} // namespace

int32_t m_topic(Client *cptr, Client *sptr, const char *, char *args) {
  char *list = ircd_nextarg(&args, 0);
  if (!list || !*list) {
    send_reply(sptr, 461, "TOPIC");
    return COMMAND_PENALTY;
  }
  char *topic = ircd_nextarg(&args, 0);

  char *names[MAX_LINE_NAMES];
  int nnames = 0;
  for (char *n; nnames < MAX_LINE_NAMES && (n = ircd_next_subarg_comma(&list));)
    names[nnames++] = n;
  if (IsLocal(sptr)) {
    int max = vars_int(V_MAX_TOPIC_LENGTH);
    if (topic && max > 0 && strlen(topic) > static_cast<size_t>(max)) topic[max] = '\0';
    if (nnames > TOPIC_MAX_CHANNELS) {
      send_prefix_to_client(meptr, sptr, "NOTICE %s :Too many recipients", sptr->c_name);
      return COMMAND_PENALTY;
    }
  }

  int processed = 0;
  for (int i = 0; i < nnames; i++) {
    const char *name = names[i];
    bool repeated = false;
    for (int j = 0; j < i && !repeated; j++) repeated = strcmp(names[j], name) == 0;
    if (repeated) continue;
    processed++;

    Channel *ch = hash_find_channel(name);
    ChannelLink *link = ch ? find_membership(ch, sptr) : nullptr;
    // A topic set through a server link was allowed by the setter's own
    // server: it may meet a KICK or PART of the setter on the way, and
    // refusing it here would leave this server with another topic.
    bool relayed_set = ch && topic && IsServer(cptr);
    if (!link && !relayed_set) {
      send_reply(sptr, 442, name);
      continue;
    }
    if (!topic) {
      if (ch->ch_topic) {
        send_reply(sptr, 332, ch->ch_name, ch->ch_topic);
        send_reply(sptr, 333, ch->ch_name, ch->ch_topic_nick ? ch->ch_topic_nick : "",
                      static_cast<unsigned>(ch->ch_topic_time));
      } else {
        send_reply(sptr, 331, ch->ch_name);
      }
      continue;
    }
    if (!IsServer(cptr) && (ch->ch_modes & CHMODE_t) && !IsChanOp(link)) {
      send_reply(sptr, 482, ch->ch_name);
      continue;
    }
    // Set here (or by a link that sends topics without their time): it
    // takes a time that orders it after the stored topic.
    size_t len = strlen(topic);
    size_t room = topic_room(ch, sptr->c_name);
    if (len > room) len = room;
    topic_store(ch, sptr->c_name, topic_local_time(ch, sptr->c_name, topic, len), topic, len);
    topic_announce(IsServer(cptr) ? cptr : nullptr, ch, sptr, true, true);
  }
  return processed / 5 > COMMAND_PENALTY ? processed / 5 : COMMAND_PENALTY;
}

int32_t m_topicts(Client *cptr, Client *sptr, const char *, char *args) {
  if (!IsServer(cptr)) return COMMAND_PENALTY;
  char *name = ircd_nextarg(&args, 0);
  char *time_text = ircd_nextarg(&args, 0);
  char *setter = ircd_nextarg(&args, 0);
  char *text = ircd_nextarg(&args, NEXTARG_REST);
  int32_t time;
  if (!name || !setter || !text || !topic_time_value(time_text, &time) ||
      !topic_setter_valid(setter))
    return 0;
  if (IsLocalChannelName(name)) return 0;
  Channel *ch = hash_find_channel(name);
  if (!ch) return 0;
  // The input of a bursting link is read only every few seconds, so its
  // lines may be older than topics we sent it meanwhile, and its server may
  // since have lost the channel and made it again with whatever topic came
  // next (its view of the members was short of ours). When such a line does
  // not end with the link holding our key, the link is sent our key again;
  // where it has it already, the line changes nothing there.
  bool answer = IsBursting(cptr) && ch->ch_topic_time > 0;
  if (!topic_key_at_least(ch, time, setter, text)) {
    if (answer) topic_send_burst(cptr, ch);
    return 0;
  }
  const char *old = ch->ch_topic ? ch->ch_topic : "";
  bool same_text = strcmp(old, text) == 0;
  // The same topic again (a burst after a split that changed nothing):
  // nothing to show, and the servers behind the other links have it.
  if (same_text && time == ch->ch_topic_time && ch->ch_topic_nick &&
      strcmp(setter, ch->ch_topic_nick) == 0)
    return 0;
  // A clear of a topic that is not set changes only the key: the users and
  // the links that know no keys are told nothing.
  bool show = *old || *text;
  topic_store(ch, setter, time, text, strlen(text));
  topic_announce(cptr, ch, sptr, show, show);
  // The topic it replaced went to the link too, and may be what it holds.
  if (answer) topic_send_burst(cptr, ch);
  return 0;
}

void topic_send_burst(Client *link, Channel *ch) {
  if (!(link->c_capab & CAPAB_TOPICTS) || ch->ch_topic_time <= 0) return;
  if (IsLocalChannelName(ch->ch_name)) return;
  send_format(link, meptr->c_name, "TOPICTS %s %d %s :%s", ch->ch_name, ch->ch_topic_time,
              ch->ch_topic_nick ? ch->ch_topic_nick : meptr->c_name,
              ch->ch_topic ? ch->ch_topic : "");
}

int32_t m_names(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) return COMMAND_PENALTY;
  char *name = ircd_nextarg(&args, 0);
  if (!name || !*name) {
    if (IsLocal(sptr)) send_reply(sptr, 461, "NAMES");
    return COMMAND_PENALTY;
  }
  Channel *ch = hash_find_channel(name);
  if (!ch) {
    send_reply(sptr, 403, name);
    return COMMAND_PENALTY;
  }
  channel_names_reply(sptr, ch, name);
  return COMMAND_PENALTY;
}

int32_t m_list(Client *, Client *sptr, const char *, char *args) {
  send_reply(sptr, 321);
  char *list = ircd_nextarg(&args, 0);
  if (list && *list) {
    for (char *name; (name = ircd_next_subarg_comma(&list));) {
      Channel *ch = hash_find_channel(name);
      if (!ch || hidden_from(ch, sptr)) continue;
      send_reply(sptr, 322, name, ch->ch_nmembers, ch->ch_topic ? ch->ch_topic : "[No topic set]");
    }
  } else {
    for (Channel *ch = Channels; ch; ch = ch->ch_next) {
      if (!hidden_from(ch, sptr)) {
        send_reply(sptr, 322, ch->ch_name, ch->ch_nmembers,
                      ch->ch_topic ? ch->ch_topic : "[No topic set]");
      } else if (!(ch->ch_modes & CHMODE_s)) {
        send_reply(sptr, 322, "*", ch->ch_nmembers, "[Topic hidden for non-member]");
      }
    }
  }
  send_reply(sptr, 323);
  return COMMAND_PENALTY;
}
