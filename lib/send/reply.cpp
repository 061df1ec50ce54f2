// Numeric replies: one from this server to a client (the text from the
// reply table), and the relay of a numeric that came over a server link to
// the user it names.
#include "send.h"

#include "hash.h"
#include "numeric.h"
#include "struct.h"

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
