// The member list of a channel as NAMES and JOIN show it.
#include "commands/names.h"

#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "send.h"
#include "struct.h"

void channel_names_reply(Client *to, Channel *chptr, const char *asked) {
  bool member = find_membership(chptr, to) != nullptr;
  if (!member && (chptr->ch_modes & (CHMODE_s | CHMODE_p))) {
    send_reply(to, 366, asked);
    return;
  }
  char type = (chptr->ch_modes & CHMODE_s) ? '@' : (chptr->ch_modes & CHMODE_p) ? '*' : '=';
  // Room for the head (type, up to 200 characters of name) and one more name
  // after the length limit was reached.
  char line[CHANNEL_NAMELEN + 8 + 480 + sizeof(to->c_name) + 4];
  int head = snprintf(line, sizeof line, "%c %s :", type, chptr->ch_name);
  int len = head;
  bool sent = false;
  size_t melen = meptr ? strlen(meptr->c_name) : 0;
  for (ChannelMember *m = chptr->ch_members; m; m = m->cm_next) {
    Client *who = m->cm_client;
    if (!member && (who->c_umodes & UMODE_i)) continue;
    const char *mark = (m->cm_flags & CHFL_OP) ? "@" : (m->cm_flags & CHFL_VOICE) ? "+" : "";
    len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%s%s ", mark,
                    who->c_name);
    if (static_cast<size_t>(len) + melen > 475) {
      line[len - 1] = '\0';
      send_reply(to, 353, line);
      sent = true;
      len = head;
    }
  }
  if (len > head || !sent) {
    if (len > head) len--;
    line[len] = '\0';
    send_reply(to, 353, line);
  }
  send_reply(to, 366, asked);
}
