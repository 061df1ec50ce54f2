// Fan-outs to channel members: a line to the members of one channel (each
// connection once, users and server links in their own forms, the
// chanop/voice walls), and a line to everyone sharing a channel with a
// client. The Sentalong markers keep each connection to one copy, and a
// line is formatted once per form.
#include "send/internal.h"

#include <cstdio>
#include <cstring>

#include "fdlist.h"
#include "format.h"
#include "support.h"

namespace {

char userform[SEND_BUFSIZE];   // the form users get
char serverform[SEND_BUFSIZE]; // the form servers get
char wallbuf[SEND_BUFSIZE];    // per-member WALLCHOP lines
char textbuf[SEND_BUFSIZE];    // text shared by the two forms of a line

// Format the text of a two-form line into textbuf; its length.
int text_vformat(const char *fmt, va_list ap) {
  textbuf[0] = '\0';
  return format_vtext(textbuf, sizeof textbuf, fmt, ap);
}

// Start a fan-out: a marker no entry of Sentalong holds yet.
uint32_t sentalong_start() {
  if (Sentalong_marker == 0 || Sentalong_marker == UINT32_MAX) {
    if (Sentalong && Sentalong_size > 0)
      memset(Sentalong, 0, sizeof(uint32_t) * static_cast<size_t>(Sentalong_size));
    Sentalong_marker = 1;
  } else {
    Sentalong_marker++;
  }
  return Sentalong_marker;
}

// Marker slot of a connection whose descriptor was checked against
// Sentalong_size by the caller.
uint32_t *marker_of(const Client *c) {
  int fd = c->c_connptr->fdlistinfo.fd;
  ircd_assert("lib/send", fd >= 0);
  return &Sentalong[fd];
}

// Deliver the prebuilt forms to the members of ch as selected by flags.
void channel_fanout(Client *except, int flags, Channel *ch, const char *uline, int ulen,
                    const char *sline, int slen) {
  uint32_t mark = sentalong_start();
  bool local_channel = ch->ch_name[0] == '&';
  for (ChannelMember *m = ch->ch_members; m; m = m->cm_next) {
    Client *acptr = m->cm_client;
    if ((flags & SEND_LOCALONLY) && !IsLocal(acptr)) continue;
    Client *cptr = acptr->c_from;
    if (!cptr || cptr == except) continue;
    bool server = IsServer(cptr);
    if (server ? (!(flags & SEND_SERVERS) || local_channel) : !(flags & SEND_USERS)) continue;
    if (!cptr->c_connptr) continue;
    ircd_assert("lib/send", cptr->c_connptr->fdlistinfo.fd < Sentalong_size);
    uint32_t *slot = marker_of(cptr);
    if (*slot == mark) continue;
    *slot = mark;
    if (server)
      send_data(cptr, sline, slen);
    else
      send_data(cptr, uline, ulen);
  }
}

} // namespace

void send_to_common_channels(Client *src, const char *fmt, ...) {
  if (!src || !fmt) return;
  uint32_t mark = sentalong_start();
  if (IsLocal(src) && src->c_connptr) {
    ircd_assert("lib/send", src->c_connptr->fdlistinfo.fd < Sentalong_size);
    *marker_of(src) = mark;
  }
  char prefix[SOURCE_PREFIX_SIZE];
  source_prefix(src, prefix);
  int off = line_prefix(userform, prefix);
  va_list ap;
  va_start(ap, fmt);
  int len = line_vformat(userform, off, fmt, ap);
  va_end(ap);
  for (ChannelLink *l = src->c_channels; l; l = l->cl_next) {
    for (ChannelMember *m = l->cl_channel->ch_members; m; m = m->cm_next) {
      Client *pptr = m->cm_client;
      if (!IsLocal(pptr) || !pptr->c_connptr) continue;
      ircd_assert("lib/send", pptr->c_connptr->fdlistinfo.fd < Sentalong_size);
      uint32_t *slot = marker_of(pptr);
      if (*slot == mark) continue;
      *slot = mark;
      send_data(pptr, userform, len);
    }
  }
  if (IsLocal(src)) send_data(src, userform, len);
}

void send_to_channel_butone(Client *except, int flags, Channel *ch, Client *src, const char *fmt,
                            ...) {
  if (!ch || !src || !fmt) return;
  char prefix[SOURCE_PREFIX_SIZE];
  source_prefix(src, prefix);
  va_list ap;
  va_start(ap, fmt);
  int tlen = text_vformat(fmt, ap);
  va_end(ap);
  int ulen = line_assemble(userform, prefix, textbuf, tlen);
  int slen = 0;
  if (flags & SEND_SERVERS) slen = line_assemble(serverform, src->c_name, textbuf, tlen);
  channel_fanout(except, flags, ch, userform, ulen, serverform, slen);
}

void send_prefix_to_channel_butone(Client *except, int flags, Channel *ch, const char *prefix,
                                   const char *fmt, ...) {
  if (!ch || !prefix || !fmt) return;
  int off = line_prefix(userform, prefix);
  va_list ap;
  va_start(ap, fmt);
  int len = line_vformat(userform, off, fmt, ap);
  va_end(ap);
  channel_fanout(except, flags, ch, userform, len, userform, len);
}

void send_to_channel_butone_wall(Client *except, uint32_t mask, Channel *ch, Client *src,
                                 const char *cmd, const char *target, const char *text) {
  if (!ch || !src || !cmd || !target || !text) return;
  uint32_t mark = sentalong_start();
  char prefix[SOURCE_PREFIX_SIZE];
  source_prefix(src, prefix);
  int uoff = snprintf(userform, SEND_BUFSIZE, ":%s %s %s :", prefix, cmd, target);
  int soff = snprintf(serverform, SEND_BUFSIZE, ":%s %s %s :", src->c_name, cmd, target);
  if (uoff > LINE_MAX_TEXT) uoff = LINE_MAX_TEXT;
  if (soff > LINE_MAX_TEXT) soff = LINE_MAX_TEXT;
  // The text runs to its end or the first CR/LF, as far as the user form has room.
  int tlen = 0;
  while (text[tlen] && text[tlen] != '\r' && text[tlen] != '\n' && uoff + tlen < LINE_MAX_TEXT)
    tlen++;
  memcpy(userform + uoff, text, static_cast<size_t>(tlen));
  int ulen = line_finish(userform, uoff + tlen);
  int stlen = soff + tlen > LINE_MAX_TEXT ? LINE_MAX_TEXT - soff : tlen;
  memcpy(serverform + soff, text, static_cast<size_t>(stlen));
  int slen = line_finish(serverform, soff + stlen);

  bool local_channel = ch->ch_name[0] == '&';
  for (ChannelMember *m = ch->ch_members; m; m = m->cm_next) {
    if (!(m->cm_flags & mask)) continue;
    Client *acptr = m->cm_client;
    Client *cptr = acptr->c_from;
    if (!cptr || cptr == except || !cptr->c_connptr) continue;
    ircd_assert("lib/send", cptr->c_connptr->fdlistinfo.fd < Sentalong_size);
    uint32_t *slot = marker_of(cptr);
    if (*slot == mark) continue;
    if (!IsServer(cptr)) {
      *slot = mark;
      send_data(cptr, userform, ulen);
    } else if (local_channel) {
      continue;
    } else if (cptr->c_capab & CAPAB_CHW) {
      *slot = mark;
      send_data(cptr, serverform, slen);
    } else {
      // Not marked: every member behind such a link gets its own line.
      int n = snprintf(wallbuf, SEND_BUFSIZE, ":%s %s %s :[WALLCHOP to %s] %.*s", src->c_name, cmd,
                       acptr->c_name, target, tlen, text);
      if (n > SEND_BUFSIZE - 3) n = SEND_BUFSIZE - 3;
      send_data(cptr, wallbuf, line_finish(wallbuf, n));
    }
  }
}
