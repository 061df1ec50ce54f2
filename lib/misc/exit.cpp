// The exit of clients: notices, the users log, leaving channels, QUIT and
// SQUIT toward the links, the local connection's records, reaping the dead.
#include "misc/exit.h"

#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "counters.h"
#include "hash.h"
#include "iphash.h"
#include "log.h"
#include "match.h"
#include "misc/client.h"
#include "misc/ident.h"
#include "rejecthold.h"
#include "send.h"
#include "support.h"
#include "tls.h"
#include "vars.h"
#include "whowas.h"

namespace {

// Quit notice for local users holding the exit flag.
void exit_notice(Client *c, const char *reason) {
  // The one setting covers leaving as well. The real reason is shown only with FLAGS_SHOWREASON;
  // otherwise the notice says Client Quit.
  if (!vars_int(V_CLIENTCONNECT)) return;
  if (c->c_flags & FLAGS_SHOWREASON)
    send_to_flag(UFLAG_CLIDISCONNECTS, nullptr, "Client exiting: %s (%s@%s) [%s]", c->c_name,
                 c->c_username, c->c_hostname, reason);
  else
    send_to_flag(UFLAG_CLIDISCONNECTS, nullptr, "Client exiting: %s (%s@%s) [Client Quit]",
                 c->c_name, c->c_username, c->c_hostname);
}

void users_log(Client *c, bool tls) {
  if (!vars_int(V_USERS_LOG)) return;
  // Split into hours, minutes and seconds below: 3725 seconds are logged as 1:02:05. Hours are not
  // folded into days.
  int64_t on = Now - c->c_firsttime;
  char when[64];
  support_strncpy(when, support_ctime(c->c_firsttime), sizeof when);
  // A TLS connection says so at the end of its line.
  logs_printf(LOG_USERS, "%s (%3d:%02d:%02d): %s!%s@%s [%s] [%s]%s\n", when,
            static_cast<int>(on / 3600), static_cast<int>((on / 60) % 60),
            static_cast<int>(on % 60), c->c_name, c->c_username, c->c_hostname, c->c_ident,
            c->c_ipstr, tls ? " [TLS]" : "");
}

void remote_exit(Client *cptr, const char *split, bool top, const char *quit);

void leave_channels(Client *c, const char *quit) {
  // The QUIT must go out before the memberships are removed, since they determine who shares a
  // channel with the client.
  if (c->c_nchannels > 0) send_to_common_channels(c, "QUIT :%s", quit);
  channel_remove_user_all(c);
  invite_del_all(c);
}

// Removes a remote user, or a server with everything behind it, depth first. split is the text of
// SQUIT lines and split notices, quit the text of the users' QUIT lines. top is true only for the
// record the exit began with and decides what links with CAPAB_QS are told. A local server also
// ends here, after local_exit has closed its connection.
void remote_exit(Client *cptr, const char *split, bool top, const char *quit) {
  if (!quit) quit = split;
  ircd_assert("lib/misc", !IsLocal(cptr) || IsServer(cptr));
  if (cptr->c_oslist) del_client_from_oslist(cptr->c_oslist, cptr);
  if (cptr->c_ipentry) iphash_handle_exit(cptr);
  if (IsServer(cptr)) {
    if (IsBursting(cptr)) Globalinfo->bursting--;
    if (IsLocal(cptr))
      send_to_flag(UFLAG_SQUITS, nullptr, "%s has split: %s", cptr->c_name, split);
    else
      send_to_flag(UFLAG_SQUITS, nullptr, "%s has split from %s: %s", cptr->c_name,
                   cptr->c_servptr ? cptr->c_servptr->c_name : "*", split);
    while (cptr->c_servers) remote_exit(cptr->c_servers, split, false, quit);
    // Each call takes its record off this list through c_servptr, which is what ends the loop; a
    // user whose c_servptr pointed elsewhere would stay at the head, hence the assertion.
    while (cptr->c_users) {
      Client *u = cptr->c_users;
      ircd_assert("lib/misc", u->c_servptr == cptr);
      remote_exit(u, split, false, quit);
    }
    char masked[HOSTLEN + 2];
    for (Client *s = meptr->c_servers; s; s = s->c_unext) {
      // Neither the leaving server nor the link it was reached through is told; client_del sends
      // its own SQUIT in that direction.
      if (s == cptr || s == cptr->c_from || !IsLocal(s)) continue;
      if (s->c_hostmask) {
        const char *shown = conf_myname_for_link(meptr->c_name, s->c_hostmask, masked);
        // match returns 0 on a match. A link whose masked name for us also covers the leaving
        // server gets no SQUIT for it.
        if (!match(shown, cptr->c_name)) continue;
      }
      // A CAPAB_QS link hears only of the topmost server and drops what was behind it by itself.
      if (!top && (s->c_capab & CAPAB_QS)) continue;
      send_to_client(s, "SQUIT %s :%s", cptr->c_name, split);
    }
    if (cptr->c_name[0]) hash_del_client(cptr);
    counters_server_del(cptr, IsLocal(cptr));
    if (cptr->c_servptr) del_client_from_ulist(&cptr->c_servptr->c_servers, cptr);
    cptr->c_servptr = nullptr;
    support_free(cptr);
    return;
  }
  // A user.
  whowas_add_history(cptr, 0);
  whowas_off_history(cptr);
  // For a killed user no QUIT goes to the links, but leave_channels still tells the local channel
  // members.
  if (!(cptr->c_flags & FLAGS_KILLED)) {
    char masked[HOSTLEN + 2];
    for (Client *s = meptr->c_servers; s; s = s->c_unext) {
      if (!IsLocal(s) || s == cptr->c_from) continue;
      // The SQUIT normally spares a CAPAB_QS link the QUIT of each lost user. The exception is a
      // link whose mask covers the user's server: it was sent no SQUIT for that server, so it
      // needs the separate QUIT lines.
      if (!top && (s->c_capab & CAPAB_QS)) {
        if (!s->c_hostmask) continue;
        const char *shown = conf_myname_for_link(meptr->c_name, s->c_hostmask, masked);
        if (match(shown, cptr->c_server)) continue;
      }
      send_to_client(s, ":%s QUIT :%s", cptr->c_name, quit);
    }
  }
  leave_channels(cptr, quit);
  counters_user_del(cptr, false);
  if (cptr->c_name[0]) hash_del_client(cptr);
  if (cptr->c_servptr) del_client_from_ulist(&cptr->c_servptr->c_users, cptr);
  cptr->c_servptr = nullptr;
  support_free(cptr->c_away);
  support_free(cptr);
}

void link_exit_bookkeeping(Client *c, const char *reason) {
  if (IsServer(c)) {
    int64_t up = Now - c->c_firsttime;
    // A link that held for more than 900 seconds is reset and an autoconnect check is asked for;
    // one of exactly 900 seconds still counts as short and is only noted in its class.
    if (up > 900) {
      Autoconncheck = 1;
      servlink_reset_by_name(c->c_name, true);
    } else {
      class_note_connect(c->c_class);
    }
    send_to_opers("Link with %s closed: %s", c->c_name, reason);
    // For example, 90061 seconds are reported as 1 day, 01:01:01.
    int days = static_cast<int>(up / 86400);
    int rest = static_cast<int>(up % 86400);
    send_to_opers("%s had been connected for %d day%s, %02d:%02d:%02d", c->c_name, days,
                  days == 1 ? "" : "s", rest / 3600, (rest / 60) % 60, rest % 60);
  } else if (c->c_flags & FLAGS_OUTGOING) {
    send_to_opers("Link with %s could not be established: %s", c->c_name, reason);
    servlink_reset_by_name(c->c_name, false);
  }
}

// Closes the connection first, then takes the client out of each list and table that refers to it,
// and only at the end frees it. A server is passed on to remote_exit for that last part.
void local_exit(Client *c, const char *reason) {
  support_free(c->c_initiator);
  c->c_initiator = nullptr;
  // Asked before the descriptor is closed; users_log needs the answer later.
  bool tls = c->c_connptr && tls_active(c->c_connptr->fdlistinfo.fd);
  if (c->c_connptr) {
    // Gives the closing ERROR line queued by client_del a chance to be written before the socket
    // closes.
    client_queue_flush(c, nullptr);
    Connection *conn = c->c_connptr;
    // The client and its connection are parted in both directions before the close, so that
    // conn_del finds no owner and cannot start a second exit.
    c->c_connptr = nullptr;
    conn->conn_owner = nullptr;
    ircd_close_fd(conn);
    support_free(conn);
  }
  support_free(c->c_passwd);
  c->c_passwd = nullptr;
  queue_delete(&c->c_recvq);
  queue_delete(&c->c_sendq);
  c->c_flags |= FLAGS_DEAD;
  del_client_from_lolist(&Locals, c);

  link_exit_bookkeeping(c, reason);
  if (c->c_dnsreq) client_dns_free(c);
  if (c->c_authreq) {
    AuthRequest *a = c->c_authreq;
    // With its client detached, auth_del leaves the client alone, so the pointer and the flag are
    // cleared here.
    a->auth_client = nullptr;
    auth_del(meptr, a);
    c->c_authreq = nullptr;
    c->c_flags &= ~FLAGS_AUTHPENDING;
  }
  support_free(c->c_away);
  c->c_away = nullptr;
  if (c->c_flist) {
    del_client_from_flist(c->c_flist, c);
    c->c_flist = nullptr;
    Flooders_did_delete = 1;
  }
  // Only a user has history and user counters, whatever flags a server
  // link picked up on its way to registering.
  if ((c->c_flags & FLAGS_REGISTERED) && !IsServer(c)) {
    whowas_add_history(c, 0);
    whowas_off_history(c);
    if (c->c_servptr) del_client_from_ulist(&c->c_servptr->c_users, c);
    c->c_servptr = nullptr;
    counters_user_del(c, true);
    users_log(c, tls);
  }
  if (IsServer(c)) {
    if (c->c_servptr) {
      ircd_assert("lib/misc", c->c_servptr == meptr);
      del_client_from_ulist(&meptr->c_servers, c);
    }
    // Keeps remote_exit from taking the server off the same list a second time.
    c->c_servptr = nullptr;
  }
  if (c->c_listener) {
    Listener *l = c->c_listener;
    del_client_from_llist(&l->l_clients, c);
    if (l->l_nclients > 0) l->l_nclients--;
    c->c_listener = nullptr;
    // A listener the configuration dropped closes with its last client.
    listener_release(l);
  }
  // A server's name stays in the hash until remote_exit, which removes it itself.
  if (c->c_name[0] && !IsServer(c)) hash_del_client(c);
  if (c->c_oslist) del_client_from_oslist(c->c_oslist, c);
  if (c->c_ipentry) iphash_handle_exit(c);
  if (c->c_class) class_leave(c);

  if (IsServer(c)) {
    char split[2 * HOSTLEN + 2];
    // Both server names, ours first, as in hub.example leaf.example. With no separate quit text,
    // this also becomes the QUIT text of every user lost with the link.
    snprintf(split, sizeof split, "%s %s", meptr->c_name, c->c_name);
    // This frees c, so the function must not go on to the free at its end.
    remote_exit(c, split, true, nullptr);
    return;
  }
  if (IsUser(c)) {
    if (!(c->c_flags & FLAGS_KILLED)) send_to_servers(nullptr, ":%s QUIT :%s", c->c_name, reason);
    exit_notice(c, reason);
    leave_channels(c, reason);
  }
  support_free(c);
}

} // namespace

int conn_del(Client *source, Connection *conn, const char *reason) {
  if (!conn) return 0;
  switch (conn->conn_type) {
  case CONN_CLIENT:
    // The owner is null once local_exit has detached the client; there is nothing left to remove
    // then.
    return conn->conn_owner ? client_del(source, static_cast<Client *>(conn->conn_owner), reason)
                            : 0;
  case CONN_AUTH:
    return auth_del(source, static_cast<AuthRequest *>(conn->conn_owner));
  case CONN_REJECTHOLD:
    return rejecthold_del(static_cast<RejectHold *>(conn->conn_owner));
  default:
    return 0;
  }
}

int client_reap_dead() {
  int freed = 0;
  Client *next;
  // An exit frees only its own local record (what it takes with it is
  // remote), so the next one stays valid.
  for (Client *c = Locals; c; c = next) {
    next = c->c_lnext;
    if (!(c->c_flags & FLAGS_DEAD)) continue;
    client_del(meptr, c, send_dead_reason(c));
    freed++;
  }
  return freed;
}

int client_del(Client *source, Client *cptr, const char *reason) {
  if (!reason) reason = "";
  if (IsLocal(cptr)) {
    // A killed client gets no closing line from here, and without a connection there is nowhere to
    // send one.
    if (!(cptr->c_flags & FLAGS_KILLED) && cptr->c_connptr) {
      char name[200];
      ircd_clientname(cptr, 0, name);
      if (source && source != cptr)
        send_to_client(cptr, "ERROR :Closing Link: %s %s (%s)", name, source->c_name, reason);
      else
        send_to_client(cptr, "ERROR :Closing Link: %s (%s)", name, reason);
    }
    local_exit(cptr, reason);
    // The record is freed by now, so a caller that sees -1 must not touch cptr again.
    return -1;
  }
  if (IsServer(cptr)) {
    char quit[2 * HOSTLEN + 2];
    snprintf(quit, sizeof quit, "%s %s", cptr->c_servptr ? cptr->c_servptr->c_name : "*",
             cptr->c_name);
    // Tells the server's own side of the network, unless the request came from there. remote_exit
    // skips that link.
    if (source && cptr->c_from != source->c_from && cptr->c_from)
      send_to_client(cptr->c_from, ":%s SQUIT %s :%s", source->c_name, cptr->c_name, reason);
    remote_exit(cptr, reason, true, quit);
    return 0;
  }
  remote_exit(cptr, reason, true, nullptr);
  return 0;
}
