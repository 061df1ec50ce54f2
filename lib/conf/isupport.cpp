// Building and sending the ISUPPORT lines.
#include "conf/isupport.h"

#include <cstdio>
#include <cstring>

#include "conf/classes.h"
#include "send.h"
#include "struct.h"
#include "vars.h"

Stringlist *Kelvox_ISupport = nullptr;

namespace {

constexpr char kMaxChannels[] = "MAXCHANNELS=";

// Append token to the line in buf (len characters), closing the line into
// the list first when the token and its separator would not fit.
void add_token(char *buf, int &len, const char *token) {
  int tlen = static_cast<int>(strlen(token));
  if (tlen >= ISUPPORT_LINELEN) return; // can never fit
  int need = tlen + (len ? 1 : 0);
  if (len + need >= ISUPPORT_LINELEN) {
    stringlist_add(&Kelvox_ISupport, buf);
    len = 0;
    need = tlen;
  }
  if (len) buf[len++] = ' ';
  memcpy(buf + len, token, tlen + 1);
  len += tlen;
}

// The recipient's channel limit.
int maxchannels_for(Client *c) {
  if (IsLocal(c) && c->c_class && c->c_class->cl_maxchannels >= 0)
    return c->c_class->cl_maxchannels;
  return vars_int(V_MAXCHANNELS);
}

// "MAXCHANNELS=" starting a token of line, or null.
const char *find_maxchannels(const char *line) {
  for (const char *p = strstr(line, kMaxChannels); p; p = strstr(p + 1, kMaxChannels))
    if (p == line || p[-1] == ' ') return p;
  return nullptr;
}

} // namespace

void isupport_free() { stringlist_free(&Kelvox_ISupport); }

void build_isupport() {
  isupport_free();
  char buf[ISUPPORT_LINELEN];
  char tok[64];
  int len = 0;
  buf[0] = '\0';
  auto num = [&](const char *key, int value) {
    snprintf(tok, sizeof tok, "%s=%d", key, value);
    add_token(buf, len, tok);
  };
  add_token(buf, len, "NETWORK=KV");
  add_token(buf, len, "STD=i-d");
  add_token(buf, len, "STATUSMSG=@+");
  add_token(buf, len, "PREFIX=(ov)@+");
  add_token(buf, len, "CHANTYPES=#&");
  add_token(buf, len, "NICKLEN=9");
  num("TOPICLEN", vars_int(V_MAX_TOPIC_LENGTH));
  num("KICKLEN", vars_int(V_MAX_KICK_REASON_LENGTH));
  add_token(buf, len, "CHANMODES=b,k,l,imnpst");
  num("MODES", vars_int(V_MAX_MODE_PARAMS));
  num("MAXBANS", vars_int(V_MAX_BANS));
  add_token(buf, len, "CASEMAPPING=rfc1459");
  add_token(buf, len, "CHARSET=ascii");
  num("MAXCHANNELS", ISUPPORT_MAXCHANNELS_PLACEHOLDER);
  stringlist_add(&Kelvox_ISupport, buf);
}

int send_isupport_to_one(Client *c) {
  if (!c || !IsUser(c) || !(c->c_flags & FLAGS_REGISTERED)) return 0;
  const Stringlist *first = Kelvox_ISupport;
  while (first && first->older) first = first->older;
  char value[16];
  snprintf(value, sizeof value, "%d", maxchannels_for(c));
  int sent = 0;
  for (const Stringlist *s = first; s; s = s->newer) {
    char line[ISUPPORT_LINELEN + 16];
    const char *text = s->text;
    // A line without the token is sent as it is; the digits of the token
    // are replaced where it stands, whatever follows it.
    if (const char *tok = find_maxchannels(text)) {
      size_t head = static_cast<size_t>(tok - text) + sizeof kMaxChannels - 1;
      const char *rest = text + head;
      while (*rest >= '0' && *rest <= '9') rest++;
      snprintf(line, sizeof line, "%.*s%s%s", static_cast<int>(head), text, value, rest);
      text = line;
    }
    if (!send_reply(c, 5, text)) break;
    sent++;
  }
  return sent;
}
