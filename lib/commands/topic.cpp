// TOPIC, NAMES and LIST.
#include "commands/topic.h"

#include <cstring>

#include "channel/channel.h"
#include "commands/names.h"
#include "hash.h"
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

// Replace the topic; an empty text clears it.
void topic_store(Channel *ch, Client *setter, const char *topic) {
  support_free(ch->ch_topic);
  support_free(ch->ch_topic_nick);
  ch->ch_topic = nullptr;
  ch->ch_topic_nick = nullptr;
  ch->ch_topic_time = 0;
  if (!*topic) return;
  ch->ch_topic = support_strdup(topic);
  ch->ch_topic_nick = support_strdup(setter->c_name);
  ch->ch_topic_time = static_cast<int32_t>(Now);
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
    topic_store(ch, sptr, topic);
    send_to_channel_butone(IsServer(cptr) ? cptr : nullptr, SEND_SERVERS | SEND_USERS, ch, sptr,
                           "TOPIC %s :%s", ch->ch_name, topic);
  }
  return processed / 5 > COMMAND_PENALTY ? processed / 5 : COMMAND_PENALTY;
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
