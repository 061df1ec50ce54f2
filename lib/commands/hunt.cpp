// Remote query routing (_hunt_server).
#include "commands/hunt.h"

#include "hash.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"
#include "support.h"

namespace {

// Either name taken as a mask matches the other.
bool matches_either(const char *a, const char *b) { return match(a, b) == 0 || match(b, a) == 0; }

// The user or server named exactly (or by a masked server name). One that
// is reached through the link the query came from is only good when it is
// that local connection itself: otherwise the query would go back.
Client *named_client(Client *cptr, const char *name) {
  Client *c = hash_find_client_incl_hm(name);
  if (!c || (!IsUser(c) && !IsServer(c))) return nullptr;
  if (c->c_from == cptr && !IsLocal(c)) return nullptr;
  return c;
}

// The first server whose name matches either way round, leaving out only
// the link itself (servers behind it still count).
Client *matching_server(Client *cptr, const char *name) {
  for (Client *s = *Servers; s; s = s->c_osnext) {
    if (s == cptr || !IsServer(s)) continue;
    if (matches_either(s->c_name, name)) return s;
  }
  return nullptr;
}

} // namespace

int _hunt_server(Client *cptr, Client *sptr, const char *format, int index, const char *prefix,
                 const char *rest) {
  if (index < 1 || index > HUNT_MAXARGS || !format) return HUNTED_ISME;

  char copy[PARSE_MAXLINE];
  support_strncpy(copy, rest ? rest : "", sizeof copy);
  const char *argv[HUNT_MAXARGS];
  int argc = 0;
  char *cursor = copy;
  while (argc < HUNT_MAXARGS) {
    char *a = ircd_nextarg(&cursor, argc == HUNT_MAXARGS - 1 ? NEXTARG_REST : 0);
    if (!a) break;
    argv[argc++] = a;
  }
  for (int i = argc; i < HUNT_MAXARGS; i++) argv[i] = "";
  if (argc < index || !*argv[index - 1]) return HUNTED_ISME;
  const char *target = argv[index - 1];

  if (matches_either(meptr->c_name, target)) return HUNTED_ISME;

  Client *found = named_client(cptr, target);
  if (!found) found = matching_server(cptr, target);
  if (!found) {
    send_reply(sptr, 402, target);
    return HUNTED_NOSUCH;
  }
  if (found == meptr || (IsLocal(found) && IsUser(found))) return HUNTED_ISME;
  if (match(found->c_name, target) != 0) argv[index - 1] = found->c_name;

  // The format is one of the callers' fixed relay formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  send_to_client(found, format, prefix ? prefix : sptr->c_name, argv[0], argv[1], argv[2],
                 argv[3], argv[4], argv[5], argv[6], argv[7]);
#pragma GCC diagnostic pop
  return HUNTED_PASS;
}

int hunt_route(Client *cptr, Client *sptr, const char *format, int index, const char *prefix,
               const char *rest) {
  return _hunt_server(cptr, sptr, format, index, prefix ? prefix : sptr->c_name, rest);
}
