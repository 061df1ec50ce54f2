// Lines to one client: formatted with or without a prefix, prefixed with a
// source (refused when it would go back where the source came from), and
// notices from this server. A line for a remote client goes to its link.
#include "send/internal.h"

#include <cstdio>

#include "support.h"

namespace {

// The link a line for c travels on.
Client *route_of(Client *c) { return IsLocal(c) ? c : c->c_from; }

// The link from which src came, when it is remote (for the direction check).
Client *remote_link(Client *src) {
  Client *from = src->c_from;
  if (!from || from == meptr || from == src) return nullptr;
  return from;
}

} // namespace

int send_vformat(Client *c, const char *prefix, const char *fmt, va_list ap) {
  if (!c || !fmt) return -1;
  int off = (prefix && *prefix) ? line_prefix(Send_linebuf, prefix) : 0;
  int len = line_vformat(Send_linebuf, off, fmt, ap);
  Client *to = route_of(c);
  if (!to) return -1;
  return send_data(to, Send_linebuf, len);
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

void send_notice(Client *c, const char *fmt, ...) {
  if (!c || !fmt) return;
  char text[SEND_BUFSIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  send_format(c, meptr->c_name, "NOTICE %s :%s", c->c_name, text);
}
