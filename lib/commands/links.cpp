// LINKS [mask]: the servers of the network, this one included.
#include "commands/commands.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"

namespace {
} // namespace

int32_t m_links(Client *, Client *sptr, const char *, char *args) {
  if (IsServer(sptr)) return 0;
  // A second argument (a server to ask) is accepted and not used: the list
  // is always this server's view.
  char *mask = ircd_nextarg(&args, 0);
  if (mask && !*mask) mask = nullptr;
  for (Client *s = *Servers; s; s = s->c_osnext) {
    if (!IsServer(s)) continue;
    if (mask && match(mask, s->c_name) != 0) continue;
    const Client *up = s->c_servptr ? s->c_servptr : meptr;
    send_reply(sptr, 364, s->c_name, up->c_name, s->c_hopcount,
               s->c_info[0] ? s->c_info : "(Unknown Location)");
  }
  send_reply(sptr, 365, mask ? mask : "*");
  return COMMAND_PENALTY;
}
