// SET [name [value]]: the runtime variables, for operators.
#include "commands/commands.h"
#include "commands/set.h"
#include "misc/parse.h"
#include "numeric.h"
#include "send.h"
#include "struct.h"
#include "conf/variables.h"
#include "vars.h"

namespace {

void to_client(void *, Client *c, const char *line) {
  send_format(c, meptr->c_name, "%s", line);
}

void to_opers(void *, const char *text) { send_to_opers("%s", text); }

} // namespace

int32_t m_set(Client *cptr, Client *sptr, const char *, char *args) {
  // A SET that comes over a server link, or whose source is not a local user, is dropped with no
  // reply and no penalty.
  if (IsServer(cptr) || !IsLocal(sptr) || !IsUser(sptr)) return 0;
  if (!IsOper(sptr)) {
    send_reply(sptr, 481);
    return SET_PENALTY;
  }
  char *name = ircd_nextarg(&args, 0);
  char *value = ircd_nextarg(&args, NEXTARG_REST);
  // Both callbacks pass the finished text through "%s", so a percent sign in it is printed and not
  // read as a format directive.
  const VarsOutput out = {to_client, to_opers, nullptr};
  vars_set_command(sptr, name, value, &out);
  return SET_PENALTY;
}
