// TRACE: the connections of a server. Its server links with the size of
// the network behind each, its operators and, to operators, its users,
// unregistered connections and classes.
#include <cstring>

#include "commands/commands.h"
#include "commands/hunt.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "hash.h"
#include "process.h"
#include "match.h"
#include "misc/parse.h"
#include "numeric.h"
#include "send.h"
#include "struct.h"
#include "support.h"

namespace {

bool either_way(const char *a, const char *b) { return match(a, b) == 0 || match(b, a) == 0; }

const char *class_name(const Client *c) { return c->c_class ? c->c_class->cl_name : "unknown"; }

const char *name_of(const Client *c) { return c->c_name[0] ? c->c_name : "*"; }

// The servers in the part of the network behind s (s included) and the
// users on them. The tree is walked without recursion: a peer may have
// introduced a long chain of servers.
void count_behind(const Client *s, int *servers, int *users) {
  const Client *cur = s;
  for (;;) {
    (*servers)++;
    for (const Client *u = cur->c_users; u; u = u->c_unext) (*users)++;
    if (cur->c_servers) {
      cur = cur->c_servers;
      continue;
    }
    while (cur && cur != s && !cur->c_unext) cur = cur->c_servptr;
    if (!cur || cur == s) return;
    cur = cur->c_unext;
  }
}

void trace_server(Client *to, Client *s) {
  int servers = 0, users = 0;
  count_behind(s, &servers, &users);
  send_reply(to, 206, class_name(s), servers, users, s->c_name,
             s->c_initiator && *s->c_initiator ? s->c_initiator : "*");
}

void trace_user(Client *to, Client *u) {
  send_reply(to, IsOper(u) ? 204 : 205, class_name(u), u->c_name);
}

// Where a request for target went: the link of the client or server that
// the name stands for.
const char *passed_to(const char *target) {
  Client *x = hash_find_client_incl_hm(target);
  if (!x)
    for (Client *s = *Servers; s; s = s->c_osnext)
      if (s != meptr && either_way(target, s->c_name)) {
        x = s;
        break;
      }
  return x && x->c_from ? x->c_from->c_name : "unknown";
}

} // namespace

// TRACE [target [server]]
int32_t m_trace(Client *cptr, Client *sptr, const char *prefix, char *args) {
  // The routing below copies what it needs: keep args whole for it.
  char copy[PARSE_MAXLINE + 1];
  support_strncpy(copy, args ? args : "", sizeof copy);
  char *cursor = copy;
  char *target = ircd_nextarg(&cursor, 0);
  char *server = ircd_nextarg(&cursor, 0);
  if (target && !*target) target = nullptr;

  if (server && *server) {
    if (hunt_route(cptr, sptr, ":%s TRACE %s :%s", 2, prefix, args) != HUNTED_ISME)
      return COMMAND_PENALTY;
  }
  int r = hunt_route(cptr, sptr, ":%s TRACE :%s", 1, prefix, args);
  if (r == HUNTED_PASS) {
    send_reply(sptr, 200, IRCD_VERSION, "", target ? target : meptr->c_name,
               target ? passed_to(target) : "unknown");
    return COMMAND_PENALTY;
  }
  if (r != HUNTED_ISME) return COMMAND_PENALTY;

  const bool oper = IsOper(sptr);
  if (!target || either_way(target, meptr->c_name)) {
    for (Client *c = Locals; c; c = c->c_lnext) {
      if (IsServer(c))
        trace_server(sptr, c);
      else if (IsUser(c) && (IsOper(c) || oper))
        trace_user(sptr, c);
      else if (IsUnknown(c) && oper)
        send_reply(sptr, 203, class_name(c), name_of(c));
    }
    if (oper) {
      const ConfClassTable &t = _ircd_conf.conf_classes;
      for (int i = 0; i < t.num; i++)
        if (t.classes[i]->cl_nclients > 0)
          send_reply(sptr, 209, t.classes[i]->cl_name, t.classes[i]->cl_nclients);
    }
  } else if (Client *c = hash_find_client(target); c && IsLocal(c)) {
    if (IsUser(c))
      trace_user(sptr, c);
    else if (IsServer(c))
      trace_server(sptr, c);
  }
  send_reply(sptr, 262, target ? target : meptr->c_name);
  return COMMAND_PENALTY;
}
