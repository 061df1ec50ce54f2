// Channel mode lines: collecting changes and sending them in full lines.
#include "modeline.h"

#include <cstring>

#include "channel/channel.h"

namespace {

void modeline_clear(ModeLine *ml) {
  ml->mlen = ml->plen = 0;
  ml->modes[0] = ml->params[0] = '\0';
  ml->sign = 0;
}

// Bytes this change adds to the current line. On a fresh line "+o" with bob costs sign, letter and
// three for the name, so 5; a following "+o" with amy saves the sign but pays a separating space,
// again 5.
int modeline_need(const ModeLine *ml, char sign, const char *param) {
  int need = (sign != ml->sign ? 1 : 0) + 1;
  if (param) need += (ml->plen ? 1 : 0) + static_cast<int>(strlen(param));
  return need;
}

} // namespace

void modeline_init(ModeLine *ml, Client *source, Channel *chptr, int to, Client *except) {
  ml->source = source;
  ml->chptr = chptr;
  ml->except = except;
  ml->to = to;
  size_t prefix = strlen(source->c_name);
  if (IsUser(source)) prefix += 2 + strlen(source->c_username) + strlen(source->c_hostname);
  // Counts the leading colon, the prefix, the MODE word, the channel and two spaces, one on each
  // side of the mode letters.
  ml->fixed = static_cast<int>(1 + prefix + strlen(" MODE ") + strlen(chptr->ch_name) + 2);
  modeline_clear(ml);
}

bool modeline_fits_alone(const ModeLine *ml, const char *param) {
  // The 2 is a sign plus a letter, what a first change costs before its parameter.
  return ml->fixed + 2 + (param ? static_cast<int>(strlen(param)) : 0) <= LINE_MAX_TEXT;
}

void modeline_flush(ModeLine *ml) {
  if (!ml->mlen) return;
  Client *source = ml->source;
  Channel *chptr = ml->chptr;
  if (ml->to & MODELINE_USERS) {
    if (IsServer(source))
      send_prefix_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, chptr,
                                    source->c_name, "MODE %s %s %s", chptr->ch_name, ml->modes,
                                    ml->params);
    else
      send_to_channel_butone(nullptr, SEND_USERS | SEND_LOCALONLY, chptr, source,
                             "MODE %s %s %s", chptr->ch_name, ml->modes, ml->params);
  }
  // Relayed lines carry only the source name, never longer than the prefix measured in fixed, so
  // they fit as well.
  if ((ml->to & MODELINE_SERVERS) && !IsLocalChannelName(chptr->ch_name))
    send_to_servers(ml->except, ":%s MODE %s %s %s", source->c_name, chptr->ch_name, ml->modes,
                    ml->params);
  modeline_clear(ml);
}

void modeline_add(ModeLine *ml, char sign, char letter, const char *param) {
  // The flush resets the sign to 0, so the test below writes the sign again on the new line.
  if (ml->fixed + ml->mlen + ml->plen + modeline_need(ml, sign, param) > LINE_MAX_TEXT)
    modeline_flush(ml);
  if (sign != ml->sign) ml->modes[ml->mlen++] = sign;
  ml->sign = sign;
  ml->modes[ml->mlen++] = letter;
  ml->modes[ml->mlen] = '\0';
  if (param) {
    if (ml->plen) ml->params[ml->plen++] = ' ';
    size_t n = strlen(param);
    memcpy(ml->params + ml->plen, param, n + 1);
    ml->plen += static_cast<int>(n);
  }
}
