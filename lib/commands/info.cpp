// Server information queries and keep-alive traffic: PING, PONG.
#include <cstdarg>

#include "commands/commands.h"
#include "hash.h"
#include "match.h"
#include "misc/parse.h"
#include "numeric.h"
#include "send.h"
#include "struct.h"

namespace {

constexpr int32_t PENALTY = 3;

// Numeric n from this server to the source, its text filled with the
// arguments. Unregistered connections are addressed as "*".
void reply(Client *to, int n, ...) {
  const char *fmt = ircd_reply(n, to->c_name[0] ? to->c_name : nullptr);
  if (!fmt) return;
  va_list ap;
  va_start(ap, n);
  send_vprefix_to_client(meptr, to, fmt, ap);
  va_end(ap);
}

bool is_me(const char *name) { return !name || !*name || mycmp(name, meptr->c_name) == 0; }

} // namespace

// PING origin [destination]
int32_t m_ping(Client *cptr, Client *sptr, const char *, char *args) {
  char *origin = ircd_nextarg(&args, 0);
  if (!origin || !*origin) {
    reply(sptr, 409);
    return PENALTY;
  }
  char *dest = ircd_nextarg(&args, 0);
  // A PING may not pose as coming from someone else.
  Client *named = hash_find_client(origin);
  if (named && named != sptr) origin = cptr->c_name;

  if (!is_me(dest)) {
    Client *target = hash_find_client_incl_hm(dest);
    if (!target || !IsServer(target)) {
      reply(sptr, 402, dest);
      return PENALTY;
    }
    if (IsServer(sptr))
      send_to_client(target, ":%s PING %s :%s", sptr->c_name, origin, dest);
    else
      send_prefix_to_client(sptr, target, "PING %s :%s", origin, dest);
    return PENALTY;
  }
  send_prefix_to_client(meptr, sptr, "PONG %s :%s", dest && *dest ? dest : meptr->c_name,
                        origin);
  return PENALTY;
}

// PONG origin [destination]
int32_t m_pong(Client *cptr, Client *sptr, const char *, char *args) {
  char *origin = ircd_nextarg(&args, 0);
  if (!origin || !*origin) {
    reply(sptr, 409);
    return PENALTY;
  }
  if (IsLocal(sptr) && IsUnknown(sptr)) return PENALTY;
  if (IsServer(sptr) && IsBursting(sptr)) {
    if (sptr == cptr)
      send_to_flag(UFLAG_SNOTICES, nullptr, "End-of-Burst acknowledged from %s", cptr->c_name);
    Globalinfo->bursting--;
    sptr->c_flags |= FLAGS_EOB;
  }
  char *dest = ircd_nextarg(&args, 0);
  if (is_me(dest)) return PENALTY;
  Client *target = hash_find_client_incl_hm(dest);
  if (!target) {
    reply(sptr, 402, dest);
    return PENALTY;
  }
  if (IsServer(sptr))
    send_to_client(target, ":%s PONG %s %s", sptr->c_name, origin, dest);
  else
    send_prefix_to_client(sptr, target, "PONG %s %s", origin, dest);
  return PENALTY;
}
