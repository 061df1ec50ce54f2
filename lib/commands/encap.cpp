// ENCAP: a line this server passes on between servers and never acts on.
#include "commands/commands.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"

namespace {
constexpr int32_t PENALTY_NOT_SERVER = 3;
} // namespace

// ENCAP word mask rest: to every other link that announced ENCAP and whose
// name matches the mask; the rest of the line goes on as it came.
int32_t m_encap(Client *cptr, Client *, const char *prefix, char *args) {
  if (!IsServer(cptr)) return PENALTY_NOT_SERVER;
  char *word = ircd_nextarg(&args, 0);
  char *mask = ircd_nextarg(&args, 0);
  if (!word || !mask || !args || !*args) return 0;
  send_to_capab_servers(CAPAB_ENCAP, cptr, mask, ":%s ENCAP %s %s %s", prefix, word, mask, args);
  return 0;
}
