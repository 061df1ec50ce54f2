// Server control: REHASH, RESTART, DIE, CLOSE, QUEUE, DNS and NOTE.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "commands/commands.h"
#include "commands/control.h"
#include "conf/conf.h"
#include "conf/motd.h"
#include "conf/rehash.h"
#include "process.h"
#include "log.h"
#include "match.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "numeric.h"
#include "queue.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"

namespace {

// The whole argument text without a leading ':' and surrounding spaces.
char *whole_argument(char *args) {
  char *text = ircd_nextarg(&args, NEXTARG_REST);
  if (!text) return nullptr;
  // Trims in place from the end. The test on n stops the loop when the text is nothing but spaces.
  size_t n = strlen(text);
  while (n && text[n - 1] == ' ') text[--n] = '\0';
  return text;
}

// RESTART and DIE name this server: true when the argument does; else the
// refusal is sent.
bool names_this_server(Client *sptr, char *args, const char *command) {
  // The argument is compared as a plain name, not as a mask. Callers must stop on false, since the
  // sender has already had the answer.
  char *name = ircd_nextarg(&args, 0);
  if (!name || !*name) {
    send_notice(sptr, "You must specify this server's name in order to %s", command);
    send_reply(sptr, 461, command);
    return false;
  }
  if (mycmp(name, meptr->c_name) != 0) {
    send_notice(sptr, "Argument doesn't match this server's name");
    return false;
  }
  return true;
}

} // namespace

int restart_mark_cloexec() {
#ifdef CLOSE_RANGE_CLOEXEC
  // One call covers the whole range from 3 up. If it fails for any reason, the walk below does the
  // same work one descriptor at a time.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
#endif
  // Older kernels: every descriptor listed in /proc/self/fd.
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -errno;
  // The listing includes the descriptor used to read it. It is skipped because closedir closes it
  // anyway.
  int own = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    char *end;
    long fd = strtol(e->d_name, &end, 10);
    // Drops "." and "..", which strtol can't read as numbers, and keeps standard input, output and
    // error open across the exec.
    if (*end || end == e->d_name || fd < 3 || fd == own) continue;
    // The present flags are read first so that setting FD_CLOEXEC keeps the others. A descriptor
    // that can't be queried is passed over.
    int fl = fcntl(static_cast<int>(fd), F_GETFD);
    if (fl >= 0) fcntl(static_cast<int>(fd), F_SETFD, fl | FD_CLOEXEC);
  }
  closedir(d);
  return 0;
}

int restart_exec() {
  if (!Kelvox_argv || !Kelvox_argv[0]) return -EINVAL;
  // A successful execvp replaces the process image and with it any log text still in memory, so
  // the logs are written out first.
  logs_flush();
  int r = restart_mark_cloexec();
  // A failure to mark the descriptors is only logged, and the restart goes ahead regardless.
  if (r < 0) syslog(LOG_WARNING, "restart: couldn't mark descriptors close-on-exec: %d", r);
  execvp(Kelvox_argv[0], Kelvox_argv);
  return -errno;
}

// REHASH [COUNTER | MOTD]
int32_t m_rehash(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) return 0;
  char *what = whole_argument(args);
  if (what && strcasecmp(what, "counter") == 0) {
    Globalinfo->connections_total = 0;
    Globalinfo->counting_since = static_cast<int32_t>(Now);
    send_notice(sptr, "Counter has been reset.");
    return CONTROL_PENALTY;
  }
  if (what && strcasecmp(what, "motd") == 0) {
    // Checked before the unload, so a missing setting leaves the loaded text in place.
    const char *file = vars_str(V_MOTD_FILE);
    if (!file) {
      send_notice(sptr, "No MOTD_FILE specified in /set");
      return CONTROL_PENALTY;
    }
    // The old text goes before the new file is read, so when motd_load fails the operator gets the
    // error and the former text is no longer held.
    motd_unload(&Motd);
    int r = motd_load(file, &Motd);
    if (r < 0)
      send_notice(sptr, "Couldn't load %s: %s", file, support_strerror(-r));
    else
      send_notice(sptr, "Motd has been reloaded.");
    return CONTROL_PENALTY;
  }
  send_notice(sptr, "Rehash has been queued.");
  // Only the first requester is kept while a rehash is pending. The name is duplicated because the
  // buffer lives on this stack frame.
  if (!RehashWho) {
    char name[CLIENTNAME_SIZE];
    RehashWho = support_strdup(ircd_clientname(sptr, 0, name));
  }
  // Only a flag is set, so the configuration is not reread inside this handler. An argument other
  // than the two above ends up here as well.
  DoRehash = 1;
  return CONTROL_PENALTY;
}

// RESTART servername
int32_t m_restart(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) return 0;
  if (!names_this_server(sptr, args, "RESTART")) return CONTROL_PENALTY;

  // The name is taken before the loop, which deletes sptr along with the other local clients.
  char who[CLIENTNAME_SIZE];
  ircd_clientname(sptr, 0, who);
  syslog(LOG_NOTICE, "RESTART by %s", who);
  for (Client *c = Locals, *next; c; c = next) {
    // Read before client_del, since c can't be used to reach the next entry afterwards.
    next = c->c_lnext;
    client_del(meptr, c, "Server restarting");
  }
  listener_clear(&_ircd_conf.conf_listeners);

  int err = restart_exec();
  // Still here: the operator has gone with everyone else, so the failure
  // goes to the system log (and to any operator who connects later through
  // the notice below, were there one).
  syslog(LOG_ERR, "restart failed: %s", support_strerror(-err));
  // Clients and listeners were already dropped for the exec, so the configuration is read again to
  // carry on in this process. If that fails too, the process ends.
  int r = ircdconf_rehash();
  if (r < 0) {
    syslog(LOG_ERR, "restart failed and couldn't rehash: %d", r);
    logs_flush();
    exit(0);
  }
  // The sender's own record was deleted in the loop, and -1 tells the caller not to touch it.
  return -1;
}

// DIE servername
int32_t m_die(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) return 0;
  if (!names_this_server(sptr, args, "DIE")) return CONTROL_PENALTY;
  char who[CLIENTNAME_SIZE];
  syslog(LOG_NOTICE, "DIE by %s", ircd_clientname(sptr, 0, who));
  logs_flush();
  exit(0);
}

// CLOSE [user@host]
int32_t m_close(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) return 0;
  char *mask = ircd_nextarg(&args, 0);
  char *user = nullptr, *host = nullptr;
  char umask[USERLEN + HOSTLEN + 2], hmask[USERLEN + HOSTLEN + 2];
  if (mask && *mask) {
    ircd_userhost_split(mask, &user, &host);
    // The split may hand back shared "*" texts: keep copies.
    support_strncpy(umask, user, sizeof umask);
    support_strncpy(hmask, host, sizeof hmask);
    // Tests the masks against two arbitrary sample texts instead of comparing them with "*". A
    // host mask such as "*.*" matches its sample too, so "*@*.*" is refused like "*@*".
    if (match(umask, ".....") == 0 && match(hmask, "...ba..") == 0) {
      send_notice(sptr, "Can't close *@*");
      return CONTROL_PENALTY;
    }
  }
  int closed = 0;
  bool self = false;
  for (Client *c = Locals, *next; c; c = next) {
    next = c->c_lnext;
    // With a mask only registered users are candidates, and both halves must match. Without one,
    // only connections that have not registered are closed.
    if (mask && *mask) {
      if (!IsUser(c) || match(umask, c->c_username) != 0 || match(hmask, c->c_hostname) != 0)
        continue;
    } else if (!IsUnknown(c)) {
      continue;
    }
    closed++;
    // The operator is the remover of the others: it goes last.
    if (c == sptr)
      self = true;
    else
      client_del(sptr, c, "Connection closed");
  }
  // Reached after the loop, when sptr is no longer needed as the remover. No count is sent, as
  // there is nobody left to read it.
  if (self) {
    client_del(sptr, sptr, "Connection closed");
    return -1;
  }
  send_notice(sptr, "%d connection%s closed", closed, closed == 1 ? "" : "s");
  return CONTROL_PENALTY;
}

// QUEUE [FLUSH]
int32_t m_queue(Client *cptr, Client *sptr, const char *, char *args) {
  if (IsServer(cptr)) return 0;
  char *what = ircd_nextarg(&args, 0);
  if (what && *what) {
    if (strcasecmp(what, "flush") == 0) {
      queue_cleanup();
      send_notice(sptr, "Queues flushed.");
    } else {
      send_notice(sptr, "Unknown queue command.");
    }
    return CONTROL_PENALTY;
  }
  long inuse = 0, freelist = 0, allocated = 0;
  queue_get_stats(&inuse, &freelist, &allocated);
  // The second figure leaves out the freelist: with 100 allocated and 30 free it prints "out of
  // 70".
  send_notice(sptr, "Queue space in use: %i out of %i allocated", static_cast<int>(inuse),
         static_cast<int>(allocated - freelist));
  send_notice(sptr, "Queue space in freelist: %i", static_cast<int>(freelist));
  return CONTROL_PENALTY;
}

int32_t m_dns(Client *, Client *, const char *, char *) { return CONTROL_PENALTY; }

int32_t m_note(Client *, Client *, const char *, char *) { return CONTROL_PENALTY; }
