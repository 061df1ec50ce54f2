// Message delivery: line formatting, the per-connection write/queue primitive
// and every fan-out. All work buffers are static: nothing is allocated while
// a line is delivered, and a channel line is formatted once per form.
#include "send.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fdlist.h"
#include "format.h"
#include "hash.h"
#include "match.h"
#include "numeric.h"
#include "queue.h"
#include "struct.h"
#include "support.h"
#include "tls.h"


bool Send_marked_dead = true;

namespace {

// Bytes a forced write waits for beyond the queue length of the last one.
constexpr int FORCED_WRITE_STEP = 4096;
// Queue runs a forced write hands to the kernel at most.
constexpr int QUEUE_WRITE_RUNS = 64;
// Longest prefix send_format copies.
constexpr int PREFIX_MAX = SEND_BUFSIZE - 3;
// Width of the name slot of the notice headers.
constexpr int NOTICE_SLOT = 9;
// nick!user@host
constexpr int SOURCE_PREFIX_SIZE = HOSTLEN + 1 + USERLEN + 1 + HOSTLEN + 1;

char linebuf[SEND_BUFSIZE];   // single-recipient lines and server-only fan-outs
char userform[SEND_BUFSIZE];  // channel fan-outs: the form users get
char serverform[SEND_BUFSIZE]; // channel fan-outs: the form servers get
char wallbuf[SEND_BUFSIZE];   // per-member WALLCHOP lines
char textbuf[SEND_BUFSIZE];   // text shared by the two forms of a channel line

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

void notice_header_build(NoticeHeader *h) {
  const char *me = my_name();
  if (h->len && strcmp(h->me, me) == 0) return;
  support_strncpy(h->me, me, sizeof h->me);
  int n = snprintf(h->buf, sizeof h->buf, ":%s NOTICE ", h->me);
  h->slot = n;
  memset(h->buf + n, ' ', NOTICE_SLOT);
  n += NOTICE_SLOT;
  n += snprintf(h->buf + n, sizeof h->buf - static_cast<size_t>(n), " :*** Notice -- ");
  h->len = n;
}

// Put a name into a notice's slot, padded with spaces.
void notice_header_name(NoticeHeader *h, const char *name) {
  size_t len = strnlen(name, NOTICE_SLOT);
  memset(h->buf + h->slot, ' ', NOTICE_SLOT);
  memcpy(h->buf + h->slot, name, len);
}

// The line rule on buf[0..len): cut, strip trailing CR/LF, append CR LF.
// Returns the length including CR LF.
int line_finish(char *buf, int len) {
  if (len > LINE_MAX_TEXT) len = LINE_MAX_TEXT;
  while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) len--;
  buf[len++] = '\r';
  buf[len++] = '\n';
  buf[len] = '\0';
  return len;
}

// Format at offset off of a SEND_BUFSIZE buffer and finish the line.
int line_vformat(char *buf, int off, const char *fmt, va_list ap) {
  if (off > SEND_BUFSIZE - 1) off = SEND_BUFSIZE - 1;
  buf[off] = '\0';
  int r = format_vtext(buf + off, static_cast<size_t>(SEND_BUFSIZE - off), fmt, ap);
  int len = off + r;
  if (len > SEND_BUFSIZE - 1) len = SEND_BUFSIZE - 1;
  return line_finish(buf, len);
}

// Format the text of a two-form line into textbuf; its length.
int text_vformat(const char *fmt, va_list ap) {
  textbuf[0] = '\0';
  return format_vtext(textbuf, sizeof textbuf, fmt, ap);
}

// Copy ":" text " " to the start of buf; returns the offset after it.
int line_prefix(char *buf, const char *text) {
  size_t n = strnlen(text, PREFIX_MAX);
  buf[0] = ':';
  memcpy(buf + 1, text, n);
  buf[n + 1] = ' ';
  return static_cast<int>(n) + 2;
}

// ":" prefix " " text under the line rule into buf; the line's length.
int line_assemble(char *buf, const char *prefix, const char *text, int tlen) {
  int off = line_prefix(buf, prefix);
  if (tlen > SEND_BUFSIZE - 3 - off) tlen = SEND_BUFSIZE - 3 - off;
  if (tlen > 0) memcpy(buf + off, text, static_cast<size_t>(tlen));
  return line_finish(buf, off + (tlen > 0 ? tlen : 0));
}

// nick!user@host of a user, the bare name of anything else.
void source_prefix(const Client *src, char *out) {
  if (IsUser(src))
    format_text(out, SOURCE_PREFIX_SIZE, "%s!%s@%s", src->c_name, src->c_username,
                src->c_hostname);
  else
    support_strncpy(out, src->c_name, SOURCE_PREFIX_SIZE);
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

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Write without blocking and without SIGPIPE.
ssize_t conn_write(const Client *c, const char *data, int n) {
  struct iovec run = {const_cast<char *>(data), static_cast<size_t>(n)};
  return tls_or_plain_writev(c->c_connptr->fdlistinfo.fd, &run, 1);
}

void count_out(const Client *c, ssize_t n) {
  if (IsServer(c))
    Globalinfo->bytes_out_servers += static_cast<int32_t>(n);
  else if (IsUser(c))
    Globalinfo->bytes_out_users += static_cast<int32_t>(n);
}

// One gathered write of the queued runs of a local client (64 blocks are
// about 128 KB); what was written leaves the queue. The bytes written, 0
// when the socket takes nothing now (or nothing is queued), -1 when the
// connection failed: *err is then its errno, or 0 when the peer is gone.
// *offered is the number of bytes the write was given.
ssize_t queue_write(Client *c, int *err, size_t *offered) {
  struct iovec runs[QUEUE_WRITE_RUNS];
  int count = queue_data_getv(&c->c_sendq, runs, QUEUE_WRITE_RUNS);
  *offered = 0;
  if (count <= 0) return 0;
  for (int i = 0; i < count; i++) *offered += runs[i].iov_len;
  ssize_t w = tls_or_plain_writev(c->c_connptr->fdlistinfo.fd, runs, count);
  if (w > 0) {
    queue_data_del(&c->c_sendq, static_cast<int>(w));
    return w;
  }
  if (w < 0 && would_block(errno)) return 0;
  *err = w < 0 ? errno : 0;
  return -1;
}

// Queue is well past the last forced write: try to move some of it now.
int forced_write(Client *c) {
  if (++c->c_sendtries == 6) c->c_sendtries = 1;
  if (c->c_sendtries != 1) return 0;
  if (c->c_sendq.q_length == 0) return 0;
  c->c_sendqmark = c->c_sendq.q_length;
  int err = 0;
  size_t offered;
  ssize_t w = queue_write(c, &err, &offered);
  if (w > 0) {
    count_out(c, w);
    c->c_sendtries = 0;
  } else if (w < 0) {
    c->c_flags |= FLAGS_DEAD;
    Send_marked_dead = true;
    return -1;
  } else if (++c->c_sendtries == 5) {
    c->c_sendtries = 0;
  }
  return 0;
}

// The link a line for c travels on.
Client *route_of(Client *c) { return IsLocal(c) ? c : c->c_from; }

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

// The link from which src came, when it is remote (for the direction check).
Client *remote_link(Client *src) {
  Client *from = src->c_from;
  if (!from || from == meptr || from == src) return nullptr;
  return from;
}

int capab_fanout(uint32_t bits, bool want, Client *except, const char *mask, const char *fmt,
                 va_list ap) {
  int len = line_vformat(linebuf, 0, fmt, ap);
  int sent = 0;
  if (!meptr) return 0;
  for (Client *s = meptr->c_servers; s; s = s->c_unext) {
    if (s == except) continue;
    if (((s->c_capab & bits) != 0) != want) continue;
    if (mask && match(mask, s->c_name) != 0) continue;
    send_data(s, linebuf, len);
    sent++;
  }
  return sent;
}

} // namespace

int send_data(Client *c, const char *data, int n) {
  if (n == 0) return 0;
  if (!c || !data || n < 0) return -EINVAL;
  if (c == meptr || !IsLocal(c)) return n;
  Connection *conn = c->c_connptr;
  if ((c->c_flags & FLAGS_DEAD) || !conn) return -1;
  if (c->c_maxsendq != -1 &&
      static_cast<int64_t>(c->c_sendq.q_length) + n > c->c_maxsendq) {
    // A user just misses the line; a server link that missed one would be
    // out of step with us, so it is closed instead.
    if (IsServer(c)) {
      c->c_flags |= FLAGS_DEAD | FLAGS_SENDQEX;
      Send_marked_dead = true;
    }
    return -1;
  }
  c->c_sentmsgs++;
  c->c_sentbytes += n;
  c->c_sentkbytes += c->c_sentbytes >> 10;
  c->c_sentbytes &= 0x3ff;

  const char *rest = data;
  int left = n;
  if (IsServer(c) && c->c_sendq.q_length == 0 && !(c->c_flags & FLAGS_CONNECTING)) {
    ssize_t w = conn_write(c, rest, left);
    if (w > 0) {
      Globalinfo->bytes_out_servers += static_cast<int32_t>(w);
      rest += w;
      left -= static_cast<int>(w);
    }
    // Errors show up again when the queue is flushed.
  }
  if (left == 0) return n;
  if (queue_data_add(&c->c_sendq, rest, left) < 0) {
    c->c_flags |= FLAGS_DEAD;
    Send_marked_dead = true;
    return -1;
  }
  int r = 0;
  if (!tls_write_waits_for_socket(conn->fdlistinfo.fd)) {
    // A TLS session still in its handshake: the queue goes out after the
    // peer's next input, not when the socket is writable.
  } else if (conn->fdlistinfo.fdlist == Fdlist_main)
    ircd_want_write(conn, true);
  else
    r = ircd_move_fd(conn, Fdlist_main, FDEV_READ | FDEV_WRITE);

  if (c->c_sendq.q_length >= c->c_sendqmark + FORCED_WRITE_STEP &&
      !(c->c_flags & FLAGS_CONNECTING)) {
    if (forced_write(c) < 0) return -1;
  }
  return r < 0 ? r : left;
}

int client_queue_flush(Client *c, char *errbuf) {
  Connection *conn = c->c_connptr;
  if (!conn) return -1;
  while (c->c_sendq.q_length > 0) {
    int err = 0;
    size_t len;
    ssize_t n = queue_write(c, &err, &len);
    if (n > 0) {
      if (IsServer(c))
        Globalinfo->bytes_out_servers += static_cast<int32_t>(n);
      else
        Globalinfo->bytes_out_users += static_cast<int32_t>(n);
      c->c_sendtries = 0;
      if (static_cast<size_t>(n) < len) break;
      continue;
    }
    if (n == 0) {
      // A TLS session waiting for the peer's handshake: writability would
      // only wake the loop for nothing; its next input flushes the queue.
      if (!tls_write_waits_for_socket(conn->fdlistinfo.fd)) ircd_want_write(conn, false);
      break;
    }
    c->c_flags |= FLAGS_DEAD;
    Send_marked_dead = true;
    if (errbuf) {
      if (const char *refused = tls_refusal(conn->fdlistinfo.fd))
        snprintf(errbuf, 64, "%s", refused);
      else if (err)
        snprintf(errbuf, 64, "Write error: %i", err);
      else
        snprintf(errbuf, 64, "Write error: EOF of client");
    }
    return -1;
  }
  c->c_sendqmark = c->c_sendq.q_length;
  if (c->c_sendq.q_length == 0) ircd_want_write(conn, false);
  return 0;
}

int send_vformat(Client *c, const char *prefix, const char *fmt, va_list ap) {
  if (!c || !fmt) return -1;
  int off = (prefix && *prefix) ? line_prefix(linebuf, prefix) : 0;
  int len = line_vformat(linebuf, off, fmt, ap);
  Client *to = route_of(c);
  if (!to) return -1;
  return send_data(to, linebuf, len);
}

int send_format(Client *c, const char *prefix, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = send_vformat(c, prefix, fmt, ap);
  va_end(ap);
  return r;
}

int send_to_client(Client *c, const char *fmt, ...) {
  if (!c || !fmt) return -1;
  va_list ap;
  va_start(ap, fmt);
  int r = send_vformat(c, nullptr, fmt, ap);
  va_end(ap);
  return r;
}

int send_vprefix_to_client(Client *src, Client *dst, const char *fmt, va_list ap) {
  if (!dst || !fmt || !src) return -1;
  Client *link = remote_link(src);
  if (link && link == dst->c_from) {
    // The line would go back to where its source came from.
    const char *dlink = dst->c_from ? dst->c_from->c_name : "";
    if (IsServer(src)) {
      send_to_opers("Send message to %s[%s] from %s would have caused Fake Direction",
                    dst->c_name, dlink, src->c_name);
    } else {
      send_to_opers("Send message failed to ghosted %s[%s] from %s[%s]", dst->c_name, dlink,
                    src->c_name, dlink);
      if (IsUser(src)) send_reply(src, 503, dst->c_name);
    }
    return -1;
  }
  char prefix[SOURCE_PREFIX_SIZE];
  if (IsLocal(dst) && IsUser(dst) && IsUser(src))
    source_prefix(src, prefix);
  else
    support_strncpy(prefix, src->c_name, sizeof prefix);
  return send_vformat(dst, prefix, fmt, ap);
}

int send_prefix_to_client(Client *src, Client *dst, const char *fmt, ...) {
  if (!dst || !fmt) return -1;
  va_list ap;
  va_start(ap, fmt);
  int r = send_vprefix_to_client(src, dst, fmt, ap);
  va_end(ap);
  return r;
}

bool send_vreply(Client *c, int n, va_list ap) {
  if (!c || IsServer(c)) return false;
  const char *fmt = ircd_reply(n, c->c_name[0] ? c->c_name : nullptr);
  if (!fmt) return false;
  send_vprefix_to_client(meptr, c, fmt, ap);
  return true;
}

bool send_reply(Client *c, int n, ...) {
  va_list ap;
  va_start(ap, n);
  bool sent = send_vreply(c, n, ap);
  va_end(ap);
  return sent;
}

int do_numeric(Client *link, Client *source, int n, const char *prefix, char *args) {
  (void)link;
  if (!source || !args) return 2;
  char *p = args;
  while (*p == ' ') p++;
  if (!*p || *p == ':') return 2; // a trailing argument leaves nothing after it
  char *target = p;
  while (*p && *p != ' ') p++;
  if (!*p) return 2;
  *p++ = '\0';
  while (*p == ' ') p++;
  bool colon = *p == ':';
  const char *rest = colon ? p + 1 : p;
  if (!*rest) return 2;
  Client *to = hash_find_client(target);
  if (!to) return 2;
  if (IsUser(source))
    send_prefix_to_client(source, to, "%03d %s %s%s", n, to->c_name, colon ? ":" : "", rest);
  else
    send_to_client(to, ":%s %03d %s %s%s", prefix ? prefix : source->c_name, n, to->c_name,
                   colon ? ":" : "", rest);
  return 2;
}

void send_notice(Client *c, const char *fmt, ...) {
  if (!c || !fmt) return;
  char text[SEND_BUFSIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  send_format(c, meptr->c_name, "NOTICE %s :%s", c->c_name, text);
}

void send_to_opers(const char *fmt, ...) {
  if (!fmt || !Opers) return;
  NoticeHeader *h = &opers_header;
  notice_header_build(h);
  va_list ap;
  va_start(ap, fmt);
  int len = line_vformat(h->buf, h->len, fmt, ap);
  va_end(ap);
  for (Client *c = *Opers; c; c = c->c_osnext) {
    if (!IsLocal(c)) continue;
    notice_header_name(h, c->c_name);
    send_data(c, h->buf, len);
  }
}

void send_to_flag(uint32_t bits, Client *except, const char *fmt, ...) {
  if (!fmt) return;
  NoticeHeader *h = &flag_header;
  notice_header_build(h);
  va_list ap;
  va_start(ap, fmt);
  int len = line_vformat(h->buf, h->len, fmt, ap);
  va_end(ap);
  for (Client *c = Locals; c; c = c->c_lnext) {
    if (!IsUser(c) || c == except || !(c->c_userflags & bits)) continue;
    notice_header_name(h, c->c_name);
    send_data(c, h->buf, len);
  }
}

void send_wallops_to_flag(uint32_t bits, Client *except, Client *src, const char *fmt, ...) {
  if (!fmt || !src) return;
  int off;
  if (IsUser(src))
    off = snprintf(linebuf, SEND_BUFSIZE, ":%s!%s@%s WALLOPS :", src->c_name, src->c_username,
                   src->c_hostname);
  else
    off = snprintf(linebuf, SEND_BUFSIZE, ":%s WALLOPS :", src->c_name);
  va_list ap;
  va_start(ap, fmt);
  int len = line_vformat(linebuf, off, fmt, ap);
  va_end(ap);
  for (Client *c = Locals; c; c = c->c_lnext) {
    if (!IsUser(c) || c == except || !(c->c_userflags & bits)) continue;
    send_data(c, linebuf, len);
  }
}

void send_to_servers(Client *except, const char *fmt, ...) {
  if (!fmt || !meptr) return;
  va_list ap;
  va_start(ap, fmt);
  int len = line_vformat(linebuf, 0, fmt, ap);
  va_end(ap);
  for (Client *s = meptr->c_servers; s; s = s->c_unext)
    if (s != except) send_data(s, linebuf, len);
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

char *ircd_clientname(Client *c, int show_address, char *buf) {
  if (!buf) return nullptr;
  if (!c) {
    buf[0] = '\0';
    return buf;
  }
  if (!IsLocal(c)) {
    support_strncpy(buf, c->c_name, CLIENTNAME_SIZE);
    return buf;
  }
  if (show_address) {
    const char *addr = IsServer(c) ? "127.0.0.1" : c->c_ipstr;
    snprintf(buf, CLIENTNAME_SIZE, "%s[%s%s%s]", c->c_name, c->c_ident, c->c_ident[0] ? "@" : "",
             addr);
  } else if (IsServer(c)) {
    snprintf(buf, CLIENTNAME_SIZE, "%s[%s%s127.0.0.1]", c->c_name, c->c_username,
             c->c_username[0] ? "@" : "");
  } else {
    const char *host = c->c_hostname[0] ? c->c_hostname : c->c_server[0] ? c->c_server : "UNKNOWN";
    snprintf(buf, CLIENTNAME_SIZE, "%s[%s%s%s]", c->c_name, c->c_username,
             c->c_username[0] ? "@" : "", host);
  }
  return buf;
}

const char *send_dead_reason(const Client *c) {
  return (c && (c->c_flags & FLAGS_SENDQEX)) ? "Max SendQ Exceeded" : "Dead client";
}

void debug_locals() {
  int fd = open("locals.dbg", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return;
  char line[HOSTLEN + 64];
  for (Client *c = Locals; c; c = c->c_lnext) {
    int n = snprintf(line, sizeof line, "%lx: %s\n",
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)), c->c_name);
    if (n > static_cast<int>(sizeof line) - 1) n = static_cast<int>(sizeof line) - 1;
    if (write(fd, line, static_cast<size_t>(n)) < 0) break;
    fsync(fd);
  }
  close(fd);
}
