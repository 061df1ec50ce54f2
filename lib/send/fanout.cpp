// Fan-outs to operators, to users holding notice flags (notices and
// WALLOPS) and to the directly linked servers, with or without given
// capabilities. Each line is formatted once for all its recipients.
#include "send/internal.h"

#include <cstdio>
#include <cstring>

#include "match.h"
#include "support.h"

namespace {

// Width of the name slot of the notice headers.
constexpr int NOTICE_SLOT = 9;

// The notice header ":me NOTICE <slot> :*** Notice -- " of one sender, built
// on first use and again whenever this server's name changed.
struct NoticeHeader {
  char buf[SEND_BUFSIZE];
  char me[HOSTLEN + 1];
  int len;  // header length, 0 until built
  int slot; // offset of the name slot
};
NoticeHeader opers_header;
NoticeHeader flag_header;

const char *my_name() { return meptr ? meptr->c_name : ""; }

// The notice of h with the text after its header (built again when this
// server's name changed); the line's length.
int notice_vformat(NoticeHeader *h, const char *fmt, va_list ap) {
  const char *me = my_name();
  if (!h->len || strcmp(h->me, me) != 0) {
    support_strncpy(h->me, me, sizeof h->me);
    int n = snprintf(h->buf, sizeof h->buf, ":%s NOTICE ", h->me);
    h->slot = n;
    memset(h->buf + n, ' ', NOTICE_SLOT);
    n += NOTICE_SLOT;
    n += snprintf(h->buf + n, sizeof h->buf - static_cast<size_t>(n), " :*** Notice -- ");
    h->len = n;
  }
  return line_vformat(h->buf, h->len, fmt, ap);
}

// The notice of h (len bytes) to c, with c's name in its slot padded with
// spaces.
void notice_send(NoticeHeader *h, int len, Client *c) {
  size_t n = strnlen(c->c_name, NOTICE_SLOT);
  memset(h->buf + h->slot, ' ', NOTICE_SLOT);
  memcpy(h->buf + h->slot, c->c_name, n);
  send_data(c, h->buf, len);
}

int capab_fanout(uint32_t bits, bool want, Client *except, const char *mask, const char *fmt,
                 va_list ap) {
  int len = line_vformat(Send_linebuf, 0, fmt, ap);
  int sent = 0;
  if (!meptr) return 0;
  for (Client *s = meptr->c_servers; s; s = s->c_unext) {
    if (s == except) continue;
    if (((s->c_capab & bits) != 0) != want) continue;
    if (mask && match(mask, s->c_name) != 0) continue;
    send_data(s, Send_linebuf, len);
    sent++;
  }
  return sent;
}

} // namespace

void send_to_opers(const char *fmt, ...) {
  if (!fmt || !Opers) return;
  va_list ap;
  va_start(ap, fmt);
  int len = notice_vformat(&opers_header, fmt, ap);
  va_end(ap);
  for (Client *c = *Opers; c; c = c->c_osnext)
    if (IsLocal(c)) notice_send(&opers_header, len, c);
}

void send_to_flag(uint32_t bits, Client *except, const char *fmt, ...) {
  if (!fmt) return;
  va_list ap;
  va_start(ap, fmt);
  int len = notice_vformat(&flag_header, fmt, ap);
  va_end(ap);
  for (Client *c = Locals; c; c = c->c_lnext)
    if (IsUser(c) && c != except && (c->c_userflags & bits)) notice_send(&flag_header, len, c);
}

void send_wallops_to_flag(uint32_t bits, Client *except, Client *src, const char *fmt, ...) {
  if (!fmt || !src) return;
  int off;
  if (IsUser(src))
    off = snprintf(Send_linebuf, SEND_BUFSIZE, ":%s!%s@%s WALLOPS :", src->c_name, src->c_username,
                   src->c_hostname);
  else
    off = snprintf(Send_linebuf, SEND_BUFSIZE, ":%s WALLOPS :", src->c_name);
  va_list ap;
  va_start(ap, fmt);
  int len = line_vformat(Send_linebuf, off, fmt, ap);
  va_end(ap);
  for (Client *c = Locals; c; c = c->c_lnext) {
    if (!IsUser(c) || c == except || !(c->c_userflags & bits)) continue;
    send_data(c, Send_linebuf, len);
  }
}

void send_to_servers(Client *except, const char *fmt, ...) {
  if (!fmt || !meptr) return;
  va_list ap;
  va_start(ap, fmt);
  int len = line_vformat(Send_linebuf, 0, fmt, ap);
  va_end(ap);
  for (Client *s = meptr->c_servers; s; s = s->c_unext)
    if (s != except) send_data(s, Send_linebuf, len);
}

int send_to_capab_servers(uint32_t bits, Client *except, const char *mask, const char *fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = capab_fanout(bits, true, except, mask, fmt, ap);
  va_end(ap);
  return r;
}

int send_to_notcapab_servers(uint32_t bits, Client *except, const char *mask, const char *fmt,
                             ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = capab_fanout(bits, false, except, mask, fmt, ap);
  va_end(ap);
  return r;
}
