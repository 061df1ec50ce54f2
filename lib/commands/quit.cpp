// QUIT: a client leaving by its own wish.
#include <cstring>

#include "commands/commands.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "struct.h"
#include "support.h"
#include "vars.h"

// QUIT [reason]
int32_t m_quit(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(sptr)) return 0;
  char reason[PARSE_MAXLINE + 1];
  char *arg = ircd_nextarg(&args, 0);
  const char *text = arg && *arg ? arg : sptr->c_name;
  // A client may not make its own exit look like a kill.
  if (sptr == cptr && (strncmp(text, "Local Kill", 10) == 0 || strncmp(text, "Killed", 6) == 0))
    text = sptr->c_name;
  support_strncpy(reason, text, sizeof reason);
  if (IsLocal(sptr) && IsUser(sptr) && strcmp(reason, sptr->c_name) != 0) {
    int max = vars_int(V_MAX_QUIT_REASON_LENGTH);
    if (max >= 0 && static_cast<size_t>(max) < strlen(reason)) reason[max] = '\0';
  }
  bool self = sptr == cptr;
  client_del(sptr, sptr, reason);
  return self ? -1 : 3;
}
