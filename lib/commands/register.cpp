// PASS, NICK and USER from local connections, the registration step, and the
// nick change of a registered user.
#include "commands/register.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "access.h"
#include "admission.h"
#include "commands/commands.h"
#include "commands/info.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/isupport.h"
#include "conf/stringdeny.h"
#include "counters.h"
#include "hash.h"
#include "iphash.h"
#include "process.h"
#include "match.h"
#include "misc/client.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "numeric.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "validity.h"
#include "umode.h"
#include "vars.h"
#include "whowas.h"

namespace {

// Build date shown by 003.
constexpr char kCreated[] = "May 12 2003 18:32:24";
// Socket buffers of a user connection when its class leaves them at 0.
constexpr int kDefaultRecvBuf = 8192;
constexpr int kDefaultSendBuf = 16384;

// Gives 0 for a client without a full record or without a class, so no bypass and no class
// restriction applies to it.
uint32_t class_flags(const Client *c) {
  return HasFullRecord(c) && c->c_class ? c->c_class->cl_flags : 0;
}

// Tests the flag that register_user sets at its start, before the admission checks and before the
// status becomes STAT_USER.
bool is_registered(const Client *c) { return (c->c_flags & FLAGS_REGISTERED) != 0; }

// The server's own decision to drop a client.
int32_t exit_client(Client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Reasons longer than 255 characters are cut. The fixed -1 lets register_user write "return
// exit_client(...)" and stop at once, without touching c after client_del.
int32_t exit_client(Client *c, const char *fmt, ...) {
  char reason[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  client_del(meptr, c, reason);
  return -1;
}

// The reason a refused admission is closed with.
void checkallow_reason(int r, int err, char *buf, size_t size) {
  // Just the first two codes carry a detail in err, as in "Class error: 3"; the default prints the
  // unknown code itself, so a new CHECKALLOW value still gives a readable reason.
  switch (r) {
  case CHECKALLOW_NOAUTH: snprintf(buf, size, "No authorization: %i", err); break;
  case CHECKALLOW_NOCLASS: snprintf(buf, size, "Class error: %i", err); break;
  case CHECKALLOW_FULL: snprintf(buf, size, "Class is full"); break;
  case CHECKALLOW_HLIMIT: snprintf(buf, size, "Class host limit exceeded"); break;
  case CHECKALLOW_UHLIMIT: snprintf(buf, size, "Class userhost limit exceeded"); break;
  case CHECKALLOW_VLIMIT: snprintf(buf, size, "Class vhost limit exceeded"); break;
  case CHECKALLOW_UVLIMIT: snprintf(buf, size, "Class uservhost limit exceeded"); break;
  case CHECKALLOW_PASSWORD: snprintf(buf, size, "Incorrect password"); break;
  default: snprintf(buf, size, "Unknown error: %i", r); break;
  }
}

// The DENY list (DENY sections, K-lines, G-lines) for a local client, by its
// real address first and then by its real host name: a class that hides
// the host must not hide it from the bans.
void set_socket_buffers(Client *c) {
  if (!c->c_connptr) return;
  int fd = c->c_connptr->fdlistinfo.fd;
  // A class size of 0 or below, or no class at all, falls back to the defaults. This must
  // therefore run once the client's class is settled.
  int rb = c->c_class && c->c_class->cl_recvbuf > 0 ? c->c_class->cl_recvbuf : kDefaultRecvBuf;
  int sb = c->c_class && c->c_class->cl_sendbuf > 0 ? c->c_class->cl_sendbuf : kDefaultSendBuf;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sb, sizeof sb);
}

void send_welcome(Client *c) {
  send_reply(c, 1, c->c_name);
  send_reply(c, 2, meptr->c_name, IRCD_VERSION);
  send_reply(c, 3, kCreated);
  send_reply(c, 4, meptr->c_name, IRCD_VERSION);
  send_isupport_to_one(c);
  // Raised before the notice below is built, so the number a client is told includes itself: after
  // 41 counted connections the next one reads #42.
  Globalinfo->connections_total++;
  send_lusers(c, nullptr, false);
  if (vars_bool(V_SHOW_CLIENTCOUNTER)) {
    char since[64];
    support_strncpy(since, support_ctime(Globalinfo->counting_since), sizeof since);
    send_format(c, meptr->c_name, "NOTICE %s :You are client #%d to connect since %s",
                c->c_name, Globalinfo->connections_total, since);
  }
  send_motd(c);
}

// NICK for a client that is not registered yet or a registered user
// changing its nick; nick is already cleaned and checked.
int32_t nick_apply(Client *cptr, Client *sptr, const char *nick) {
  // An empty name means this is the first NICK. The name goes into the hash at once, so other
  // clients collide with it even before USER arrives. Whichever of NICK and USER comes second
  // starts register_user; the other half of that rule is at the end of set_user_info.
  if (!sptr->c_name[0]) {
    support_strncpy(sptr->c_name, nick, NICKLEN + 1);
    sptr->c_ts = static_cast<int32_t>(Now);
    hash_add_client(sptr);
    if (sptr->c_flags & FLAGS_GOTUSER) return register_user(cptr, sptr);
    return REGISTER_PENALTY;
  }
  // An unregistered client that already has a name also comes here; nick_change then just renames
  // it, with no history entry and no announcement.
  nick_change(sptr, nick, 0);
  return REGISTER_PENALTY;
}

} // namespace

void nick_change(Client *sptr, const char *nick, int32_t ts) {
  sptr->c_ts = ts ? ts : static_cast<int32_t>(Now);
  if (is_registered(sptr)) {
    // The history entry, the channel message and the server line are made while c_name still holds
    // the old nick, which is their source. Moving the copy further up would announce a change from
    // the new nick to itself.
    whowas_add_history(sptr, true);
    send_to_common_channels(sptr, "NICK :%s", nick);
    if (IsLocal(sptr)) {
      if (vars_bool(V_SHOW_NICKCHANGES))
        send_to_flag(UFLAG_NICKCHANGES, nullptr, "Nick change: From %s to %s [%s@%s]",
                     sptr->c_name, nick, sptr->c_username, sptr->c_hostname);
      send_to_servers(nullptr, ":%s NICK %s :%i", sptr->c_name, nick, sptr->c_ts);
    }
  }
  // Taken out of the hash before the name is overwritten, because the entry is filed under the old
  // nick; renaming first would leave it where a lookup can't match it.
  hash_del_client(sptr);
  support_strncpy(sptr->c_name, nick, NICKLEN + 1);
  hash_add_client(sptr);
}


int32_t set_user_info(Client *cptr, Client *sptr, const char *username, const char *hostname,
                      const char *server, const char *info) {
  if (IsLocal(sptr)) {
    sptr->c_umodes |= UMODE_i;
    // Without an ident answer the name the client gave is marked with a tilde, so "joe" becomes
    // "~joe"; the copy is one shorter because the tilde uses a place. With an ident answer the
    // name from USER is dropped and c_username stays as it was.
    if (!(sptr->c_flags & FLAGS_GOTIDENT)) {
      sptr->c_username[0] = '~';
      support_strncpy(sptr->c_username + 1, username ? username : "", USERLEN);
    }
    // Whatever server name was passed in, a local client belongs to this server; register_user
    // later looks this name up to find the user's server.
    server = meptr->c_name;
  } else {
    support_strncpy(sptr->c_username, username ? username : "", USERLEN + 1);
    support_strncpy(sptr->c_hostname, hostname ? hostname : "", HOSTLEN + 1);
  }
  support_strncpy(sptr->c_server, server ? server : "", HOSTLEN + 1);
  support_strncpy(sptr->c_info, info ? info : "", REALLEN + 1);
  sptr->c_flags |= FLAGS_GOTUSER;
  if (sptr->c_name[0]) return register_user(cptr, sptr);
  return REGISTER_PENALTY;
}

int32_t register_user(Client *cptr, Client *sptr) {
  Client *c = sptr;
  // Flag, list and counter come before the checks, so a client refused further down is already
  // registered, listed and counted when client_del gets it.
  c->c_flags |= FLAGS_REGISTERED;
  add_client_to_oslist(Clients, c);
  int32_t connections = counters_user_add(c);

  bool local = IsLocal(c);
  if (local) {
    // Tells of a new high in steps of ten: 120 sends the notice, 121 does not, and neither does a
    // result of 0 or below.
    if (connections > 0 && connections % 10 == 0)
      send_to_flag(UFLAG_SNOTICES, nullptr, "New highest connections: %d (%d clients)",
                   connections, Globalinfo->local_users);

    if (!username_check(c->c_username)) return exit_client(c, "Invalid username");
    if (!hostname_check(c->c_hostname)) return exit_client(c, "Invalid hostname");

    int err = 0;
    // Comes ahead of the socket buffers and the class flags, since both read the client's class. A
    // negative result is a refusal, with the detail left in err.
    int r = ircd_checkallow(c, &err);
    if (r < 0) {
      char reason[64];
      checkallow_reason(r, err, reason, sizeof reason);
      return exit_client(c, "%s", reason);
    }
    set_socket_buffers(c);
    client_dns_free(c);

    uint32_t cf = class_flags(c);
    if (!(cf & CLASS_BYPASSIRCNAMEDENY)) {
      StringDeny *sd = stringdeny_match(&_ircd_conf.conf_ircnamedeny, c->c_info, Now);
      if (sd) {
        // The client is told the configured reason, while the exit itself carries the fixed text;
        // a ban further down shows its reason in both places.
        send_reply(c, 465, sd->sd_reason ? sd->sd_reason : "");
        return exit_client(c, "Invalid ircname");
      }
    }
    if (!(cf & CLASS_BYPASSLIMITS)) {
      int32_t max = vars_int(V_MAXCLIENTS);
      if (max > 0 && Globalinfo->local_users >= max)
        return exit_client(c, "Server is full -- reached client maximum");
    }
    if (!(cf & CLASS_BYPASSBANS)) {
      if (AccessEntry *e = admission_deny_find(c)) {
        const char *why = admission_deny_reason(e);
        send_reply(c, 465, why);
        return exit_client(c, "Banned: %s", why);
      }
    }
    // An ident answer skips both rules. CLASS_IDENTONLY is tested first, so it refuses the client
    // even when CLASS_NOTILDE is set as well. The memmove length counts the terminator: for "~joe"
    // it moves 4 bytes, "joe" and its NUL.
    if (!(c->c_flags & FLAGS_GOTIDENT)) {
      if (cf & CLASS_IDENTONLY) return exit_client(c, "Sorry, you must have ident to connect");
      if ((cf & CLASS_NOTILDE) && c->c_username[0] == '~')
        memmove(c->c_username, c->c_username + 1, strlen(c->c_username));
    }
  }

  const char *throttled = nullptr;
  // Applies to remote users as well as local ones; a nonzero result is a refusal, and throttled
  // then holds the reason.
  if (iphash_handle_client(c, &throttled)) return exit_client(c, "%s", throttled);

  // A server introduces only users of servers behind itself: one named
  // elsewhere (this server included) counts as unknown.
  Client *server = hash_find_client_incl_hm(c->c_server);
  // The direction test is left out for a local user, whose c_server was filled with this server's
  // own name by set_user_info.
  if (!server || !IsServer(server) || (!local && server->c_from != cptr)) {
    send_to_opers("Ignoring new client %s from %s -- unknown server: %s", c->c_name,
                  cptr->c_name, c->c_server);
    return exit_client(c, "Unknown server: %s", c->c_server);
  }
  c->c_servptr = server;

  if (local && vars_bool(V_CLIENTCONNECT))
    send_to_flag(UFLAG_CLICONNECTS, nullptr, "Client connecting: %s (%s@%s) [%s]", c->c_name,
                 c->c_username, c->c_hostname, c->c_ipstr);

  // The status changes after the last check. server_nick_line wants both this status and the
  // registered flag, so a refused client is not put into a burst.
  c->c_status = STAT_USER;
  add_client_to_ulist(&server->c_users, c);

  // A remote user gets no welcome from here, and this function does not pass it on to other links.
  if (!local) return REGISTER_PENALTY;

  send_welcome(c);
  char modes[UMODE_BUFSIZE];
  umode_string(c, modes, UMODE_SEND);
  send_to_servers(nullptr, "NICK %s %d %i %s %s %s %s :%s", c->c_name, c->c_hopcount + 1,
                  c->c_ts, modes, c->c_username, c->c_hostname, c->c_server, c->c_info);
  // The string is built a second time because the servers get the UMODE_SEND set and the user
  // itself the UMODE_ALL set. With nothing after the first character there is no mode to report.
  umode_string(c, modes, UMODE_ALL);
  if (modes[1]) send_to_client(c, ":%s MODE %s :%s", c->c_name, c->c_name, modes);
  return REGISTER_PENALTY;
}

// PASS password [TS-marker]
int32_t m_pass(Client *cptr, Client *sptr, const char *, char *args) {
  char *pass = ircd_nextarg(&args, 0);
  if (!pass || !*pass) {
    if (IsUser(sptr)) send_reply(sptr, 461, "PASS");
    return REGISTER_PENALTY;
  }
  // A repeated PASS before registration replaces the earlier password, which is freed first. The
  // password stays in the record for a later step, such as the comparison in register_link.
  if (IsLocal(sptr) && IsUnknown(cptr)) {
    support_free(cptr->c_passwd);
    cptr->c_passwd = support_strdup(pass);
    char *ts = ircd_nextarg(&args, 0);
    size_t n = ts ? strlen(ts) : 0;
    // The length test keeps ts + n - 2 inside the string: "T" is rejected, "TS" is accepted.
    // register_link and m_svinfo drop a server link that lacks this flag.
    if (n >= 2 && strcmp(ts + n - 2, "TS") == 0) cptr->c_flags |= FLAGS_TS;
    return REGISTER_PENALTY;
  }
  if (IsUser(sptr)) send_reply(sptr, 462);
  return REGISTER_PENALTY;
}

// USER username host server :ircname
int32_t m_user(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) {
    send_to_opers("Got USER from %s", cptr->c_name);
    return REGISTER_PENALTY;
  }
  char *username = ircd_nextarg(&args, 0);
  char *host = ircd_nextarg(&args, 0);
  char *server = ircd_nextarg(&args, 0);
  char *info = ircd_nextarg(&args, 0);
  if (!username || !host || !server || !info) {
    send_reply(sptr, 461, "USER");
    return REGISTER_PENALTY;
  }
  // A second USER is ignored without a reply, so the first user name and real name stand.
  if (sptr->c_flags & FLAGS_GOTUSER) return REGISTER_PENALTY;
  // The host and server the client names are not used: its host is the one
  // the lookups found, its server this one.
  return set_user_info(cptr, sptr, username, sptr->c_hostname, meptr->c_name, info);
}

// NICK nick
int32_t m_nick(Client *cptr, Client *sptr, const char *prefix, char *args) {
  if (IsServer(cptr)) return m_nick_server(cptr, sptr, prefix, args);
  char *arg = ircd_nextarg(&args, 0);
  if (!arg || !*arg) {
    send_reply(sptr, 431);
    return REGISTER_PENALTY;
  }
  char nick[NICKLEN + 1];
  support_strncpy(nick, arg, sizeof nick);
  // Cuts the nick at the first tilde, so "joe~x" asks for "joe". This comes before nick_clean,
  // which then judges the shortened text.
  if (char *tilde = strchr(nick, '~')) *tilde = '\0';
  if (nick_clean(nick) == 0) {
    send_reply(sptr, 432, arg);
    return REGISTER_PENALTY;
  }
  // Checked on the cleaned nick, the form that would be taken, so the reply shows that form and
  // not the raw argument.
  if (!(class_flags(sptr) & CLASS_BYPASSNICKDENY) &&
      stringdeny_match(&_ircd_conf.conf_nickdeny, nick, Now)) {
    send_reply(sptr, 432, nick);
    return 0;
  }
  Client *holder = hash_find_client(nick);
  if (holder == sptr) {
    // The exact same nick is a no-op. A spelling that finds the sender itself but differs in the
    // text, such as a change of case, goes on to nick_apply.
    if (strcmp(sptr->c_name, nick) == 0) return REGISTER_PENALTY;
  } else if (holder && IsLocal(holder) && !IsServer(holder) && !is_registered(holder)) {
    // A local connection that has not finished registering can't reserve a nick: it is closed and
    // the newcomer takes the name. Registered users, remote clients and servers keep theirs, and
    // the sender gets 433.
    client_del(meptr, holder, "Overridden");
  } else if (holder) {
    send_reply(sptr, 433, nick);
    return REGISTER_PENALTY;
  }
  return nick_apply(cptr, sptr, nick);
}
