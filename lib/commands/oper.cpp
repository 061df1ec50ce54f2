// Operator status and server notices: OPER, FLAGS, WALLOPS / OPERWALL and
// LOCOPS, and the table of notice flags.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <crypt.h>
#include <strings.h>

#include "commands/commands.h"
#include "commands/oper.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "log.h"
#include "misc/parse.h"
#include "numeric.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "umode.h"
#include "vars.h"

namespace {

// Notice flags an operator gets when its entry names none.
constexpr uint32_t DEFAULT_OPER_FLAGS = UFLAG_SWALLOPS | UFLAG_OKILLS | UFLAG_SNOTICES;

// Every flag a user may set with FLAGS.
uint32_t settable_flags(const Client *c) {
  uint32_t bits = 0;
  for (const UserFlag *f = _user_flags; f->uf_name; f++)
    if (!f->uf_operonly || IsOper(c)) bits |= f->uf_bit;
  return bits;
}

// "NOTICE nick :<title>: name name ..." for the flags in bits, in table
// order, in as many notices as needed to keep each list within
// FLAGS_LISTLEN characters. Nothing for no flags.
void send_flag_list(Client *c, const char *title, uint32_t bits) {
  char list[FLAGS_LISTLEN + 1];
  size_t len = 0;
  for (const UserFlag *f = _user_flags; f->uf_name; f++) {
    if (!(bits & f->uf_bit)) continue;
    size_t n = strlen(f->uf_name);
    if (len && len + 1 + n > FLAGS_LISTLEN) {
      list[len] = '\0';
      send_notice(c, "%s: %s", title, list);
      len = 0;
    }
    if (len) list[len++] = ' ';
    memcpy(list + len, f->uf_name, n);
    len += n;
  }
  if (!len) return;
  list[len] = '\0';
  send_notice(c, "%s: %s", title, list);
}

// The user's modes s, w and k follow the notice flags it was given.
void modes_from_flags(Client *c) {
  if (c->c_userflags & UFLAG_SNOTICES) c->c_umodes |= UMODE_s;
  if (c->c_userflags & UFLAG_SWALLOPS) c->c_umodes |= UMODE_w;
  if (c->c_userflags & UFLAG_OKILLS) c->c_umodes |= UMODE_k;
}

// Moves a local user into class cls (from its current class, if any) and
// takes the class's limits.
void move_to_class(Client *c, ConnClass *cls) {
  if (c->c_class == cls) return;
  if (c->c_class) class_leave(c);
  c->c_class = cls;
  add_client_to_cllist(&cls->cl_clients, c);
  cls->cl_nclients++;
  c->c_maxsendq = cls->cl_maxsendq;
  c->c_pingfreq = cls->cl_pingfreq;
  c->c_floodmax = 3 * cls->cl_floodnum;
  c->c_floodperiod = cls->cl_floodtime;
}

// Equal texts, compared without an early exit.
bool same_text(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = la != lb;
  size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

} // namespace

int oper_password_ok(const char *given, const char *stored) {
  if (!given || !*given || !stored || !*stored) return 0;
  const char *hash = crypt(given, stored);
  // crypt(3) answers a text starting with '*' (or nothing) when it cannot
  // use the stored text as a setting; that is never a match, even when the
  // stored text is that very failure text.
  if (!hash || hash[0] == '*' || stored[0] == '*') return 0;
  return same_text(hash, stored) ? 1 : 0;
}

void flags_show(Client *c) {
  if (!c || !IsLocal(c)) return;
  send_flag_list(c, "Current flags", c->c_userflags);
  send_flag_list(c, "Current missing flags", settable_flags(c) & ~c->c_userflags);
}

// OPER name password
int32_t m_oper(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr) || IsServer(sptr)) return 0;
  char *name = ircd_nextarg(&args, 0);
  char *password = ircd_nextarg(&args, 0);
  if (!password || !*password) {
    send_reply(sptr, 461, "OPER");
    return OPER_PENALTY;
  }
  if (sptr->c_umodes & UMODE_o) {
    if (IsLocal(sptr)) send_reply(sptr, 381);
    explicit_bzero(password, strlen(password));
    return OPER_PENALTY;
  }
  OperConf *op = nullptr;
  if (oline_find(_ircd_conf.conf_opers, name, sptr->c_username, sptr->c_hostname,
                 sptr->c_ipaddr, &op) < 0 ||
      !op) {
    send_reply(sptr, 491);
    explicit_bzero(password, strlen(password));
    return OPER_PENALTY;
  }
  int ok = oper_password_ok(password, op->op_passwd);
  // The password is not needed any more; it stays out of every log line
  // and notice below.
  explicit_bzero(password, strlen(password));
  if (!ok) {
    send_reply(sptr, 464);
    send_to_opers("Failed OPER attempt: %s (%s@%s) [%s]", sptr->c_name, sptr->c_username,
                  sptr->c_hostname, op->op_name);
    logs_printf(LOG_BADOPER, "%s %s!%s@%s [%s] failed OPER\n", support_ctime(Now),
                sptr->c_name, sptr->c_username, sptr->c_hostname, op->op_name);
    return OPER_PENALTY;
  }

  uint32_t old = sptr->c_umodes;
  bool local_only = op->op_flags & OPFLAG_LOCAL;
  umode_set(sptr, old | (local_only ? UMODE_O : UMODE_o));
  sptr->c_operflags = op->op_flags;
  if (sptr->c_oslist != Opers) {
    if (sptr->c_oslist) del_client_from_oslist(sptr->c_oslist, sptr);
    add_client_to_oslist(Opers, sptr);
  }
  if (op->op_userflags)
    sptr->c_userflags = op->op_userflags;
  else
    sptr->c_userflags |= DEFAULT_OPER_FLAGS;
  modes_from_flags(sptr);

  send_reply(sptr, 381);
  send_to_opers("%s (%s@%s) is now operator (%c)", sptr->c_name, sptr->c_username,
                sptr->c_hostname, local_only ? 'o' : 'O');
  logs_printf(LOG_GOODOPER, "%s %s!%s@%s [%s] opered\n", support_ctime(Now), sptr->c_name,
              sptr->c_username, sptr->c_hostname, op->op_name);

  char change[UMODE_BUFSIZE];
  if (*umode_diff(sptr, change, old, UMODE_SEND))
    send_to_servers(nullptr, ":%s MODE %s %s", sptr->c_name, sptr->c_name, change);
  if (*umode_diff(sptr, change, old, UMODE_ALL))
    send_to_client(sptr, ":%s MODE %s %s", sptr->c_name, sptr->c_name, change);
  flags_show(sptr);

  ConnClass *cls = nullptr;
  if (class_find(&_ircd_conf.conf_classes, op->op_class, &cls) == 0 && cls)
    move_to_class(sptr, cls);
  return OPER_PENALTY;
}

// WALLOPS :text (also OPERWALL)
int32_t m_wallops(Client *cptr, Client *sptr, const char *, char *args) {
  char *text = ircd_nextarg(&args, NEXTARG_REST);
  if (!text || !*text) {
    if (IsLocal(sptr)) send_reply(sptr, 461, "WALLOPS");
    return OPER_PENALTY;
  }
  uint32_t flag;
  if (IsServer(sptr)) {
    flag = UFLAG_SWALLOPS;
  } else {
    if (IsLocal(sptr) && !IsOper(sptr)) {
      send_reply(sptr, 481);
      return OPER_PENALTY;
    }
    flag = UFLAG_OWALLOPS;
  }
  send_wallops_to_flag(flag, nullptr, sptr, "%s", text);
  Client *except = IsServer(cptr) ? cptr : nullptr;
  if (IsServer(sptr))
    send_to_servers(except, ":%s WALLOPS :%s", sptr->c_name, text);
  else
    send_to_servers(except, ":%s OPERWALL :%s", sptr->c_name, text);
  return OPER_PENALTY;
}

int32_t m_operwall(Client *cptr, Client *sptr, const char *prefix, char *args) {
  return m_wallops(cptr, sptr, prefix, args);
}

// LOCOPS :text
int32_t m_locops(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) return 0;
  char *text = ircd_nextarg(&args, NEXTARG_REST);
  if (!text || !*text) {
    send_reply(sptr, 461, "LOCOPS");
    return OPER_PENALTY;
  }
  if (!IsOper(sptr)) {
    send_reply(sptr, 481);
    return OPER_PENALTY;
  }
  send_wallops_to_flag(UFLAG_LWALLOPS, nullptr, sptr, "LOCOPS - %s", text);
  return OPER_PENALTY;
}

// FLAGS [[+|-]word ...]
int32_t m_flags(Client *cptr, Client *sptr, const char *, char *args) {
  if (!IsUser(sptr)) return OPER_PENALTY; // a server as the source
  if (cptr != sptr) return 0;
  uint32_t saved = sptr->c_userflags;
  char *p = args;
  if (p && *p == ':') p++;
  bool plus = true;
  char *word;
  while (p && (word = ircd_next_subarg_space(&p)) != nullptr) {
    while (*word == '+' || *word == '-') plus = *word++ == '+';
    if (!*word) continue;
    if (strcasecmp(word, "all") == 0) {
      if (plus)
        sptr->c_userflags |= settable_flags(sptr);
      else
        sptr->c_userflags = 0;
      continue;
    }
    const UserFlag *found = nullptr;
    int candidates = 0;
    size_t n = strlen(word);
    for (const UserFlag *f = _user_flags; f->uf_name; f++) {
      if (strncasecmp(f->uf_name, word, n) != 0) continue;
      found = f;
      candidates++;
    }
    if (candidates != 1) {
      send_notice(sptr, "Unknown flag: %s", word);
      sptr->c_userflags = saved;
      return OPER_PENALTY;
    }
    if (!plus) {
      sptr->c_userflags &= ~found->uf_bit;
    } else if (found->uf_operonly && !IsOper(sptr)) {
      send_notice(sptr, "Need to be Oper to set %s", found->uf_name);
    } else {
      sptr->c_userflags |= found->uf_bit;
    }
  }
  flags_show(sptr);
  return OPER_PENALTY;
}
