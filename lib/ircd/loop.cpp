// The main loop and its periodic tasks.
#include <cstdio>

#include "access.h"
#include "admission.h"
#include "commands/connect.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "gline.h"
#include "iphash.h"
#include "rejecthold.h"
#include "conf/rehash.h"
#include "ircd.h"
#include "ircd/internal.h"
#include "misc/client.h"
#include "misc/exit.h"
#include "misc/ident.h"
#include "misc/io.h"
#include "misc/parse.h"
#include "numeric.h"
#include "queue.h"
#include "res.h"
#include "send.h"
#include "vars.h"

namespace {

// Drives the server: ircd_run_loop repeats one turn until a hand-off succeeds, first serving the
// rehash and reload flags, then polling the main list and the priority lists, reaping dead clients
// and running the timed work. run_tasks starts the periodic jobs through run_if_due, which
// compares Now with Task_last and the interval at the same index. ircd_target_fdlist picks the
// poll list for a user by idle time, and client_check moves connections accordingly.
enum Task { T_FLOOD, T_RES, T_AUTH, T_CHECK, T_BANS, T_EXPIRE, T_IPHASH, T_QUEUE, T_REJECT, T_NUM };
// Seconds, in the order of Task; a new task needs its entry at the same position.
constexpr int Task_interval[T_NUM] = {2, 2, 2, 15, 900, 60, 10, 900, 10};
// Starts at 0, so every task is due on the first turn after the library is loaded.
int64_t Task_last[T_NUM];

// Runs task when t is due (or when forced), then counts t as run now.
template <typename F> void run_if_due(Task t, F task, bool force = false) {
  if (!force && Now < Task_last[t] + Task_interval[t]) return;
  task();
  Task_last[t] = Now;
}

int resume_after_ident(Client *c) {
  if (ircd_parse(c) < 0) return -1;
  c->c_lastparse = static_cast<int32_t>(Now);
  return 0;
}

void traffic_window() {
  GlobalInfo *g = Globalinfo;
  if (Now < g->traffic_since + 5) return;
  // The first call has no start time and just opens a window. Later the span is at least 5, so no
  // division is by zero: 10240 bytes in 5 seconds give a rate of 2048.
  if (g->traffic_since) {
    int32_t span = static_cast<int32_t>(Now - g->traffic_since);
    g->rate_in_users = g->bytes_in_users / span;
    g->rate_out_users = g->bytes_out_users / span;
    g->rate_in_servers = g->bytes_in_servers / span;
    g->rate_out_servers = g->bytes_out_servers / span;
  }
  g->bytes_in_users = g->bytes_out_users = g->bytes_in_servers = g->bytes_out_servers = 0;
  g->traffic_since = static_cast<int32_t>(Now);
}

} // namespace

Fdlist *ircd_target_fdlist(const Client *c) {
  int lists = vars_int(V_PRIORITY_FDLISTS);
  if (IsOper(c) || lists <= 0) return Fdlist_main;
  int64_t idle = Now - c->c_lastmsg;
  // With a unit of 60 and 5 lists, 59 idle seconds give k = 0 and the main list, 60 give list 0,
  // and 400 give k = 6, capped to the last list, 4.
  int64_t k = idle / vars_int(V_PRIORITY_IDLE);
  if (k <= 0) return Fdlist_main;
  int64_t i = k - 1 < lists - 1 ? k - 1 : lists - 1;
  return &Fdlist_prio[i];
}

namespace {

void client_check() {
  bool headers = vars_int(V_SHOW_HEADERS) != 0;
  Client *next;
  for (Client *c = Locals; c; c = next) {
    next = c->c_lnext;
    if (c->c_flags & FLAGS_DEAD) {
      client_del(meptr, c, send_dead_reason(c));
      continue;
    }
    if (IsUnknown(c) && Now > c->c_firsttime + 30) {
      bool pending = c->c_flags & (FLAGS_AUTHPENDING | FLAGS_DNSPENDING);
      // Past 30 seconds a client with FLAGS_CONNECTING goes at once; others go after 60 if no
      // lookup is pending. A DNS request still open is given up below, so registration can go on
      // without it.
      if ((c->c_flags & FLAGS_CONNECTING) || (!pending && Now > c->c_firsttime + 60)) {
        client_del(meptr, c, "Too much time as unknown");
        continue;
      }
      if ((c->c_flags & FLAGS_DNSPENDING) && c->c_dnsreq) {
        bool reverse = client_dns_is_reverse(c);
        client_dns_giveup(c);
        if (headers)
          send_to_client(c, "NOTICE * :*** %s DNS request failed: Timed out",
                         reverse ? "Reverse" : "Forward");
        if (!(c->c_flags & FLAGS_AUTHPENDING)) {
          if (ircd_parse(c) >= 0) c->c_lastparse = static_cast<int32_t>(Now);
          // Parsing may change the list, so the saved next is not used and the walk restarts at
          // the head.
          next = Locals;
          continue;
        }
      }
    }
    if (c->c_flags & (FLAGS_AUTHPENDING | FLAGS_DNSPENDING)) continue;
    // With c_pingfreq 90, the first check past 90 silent seconds sends PING and one past 180
    // removes the client. A c_pingfreq of 0 turns this off.
    if (c->c_pingfreq && Now - c->c_lastrecv > c->c_pingfreq) {
      if (!(c->c_flags & FLAGS_PINGSENT)) {
        send_to_client(c, "PING :%s", meptr->c_name);
        c->c_flags |= FLAGS_PINGSENT;
      } else if (Now - c->c_lastrecv > 2 * static_cast<int64_t>(c->c_pingfreq)) {
        char reason[80];
        snprintf(reason, sizeof reason, "Ping timeout: no data for %i seconds",
                 static_cast<int>(Now - c->c_lastrecv));
        client_del(meptr, c, reason);
        continue;
      }
    }
    if (!IsUser(c) || !c->c_connptr) continue;
    Fdlist *target = ircd_target_fdlist(c);
    Connection *conn = c->c_connptr;
    if (conn->fdlistinfo.fdlist == target) continue;
    if (ircd_move_fd(conn, target, 0) < 0) client_del(meptr, c, "Fdlist problem");
  }
}

void ban_recheck() {
  Client *next;
  for (Client *c = Locals; c; c = next) {
    next = c->c_lnext;
    if (!IsUser(c) || client_exempt_from_klines(c)) continue;
    AccessEntry *e = admission_deny_find(c);
    if (!e) continue;
    const char *reason = admission_deny_reason(e);
    char name[200];
    send_to_opers("Kill line active for %s", ircd_clientname(c, 0, name));
    send_reply(c, 465, reason);
    char text[300];
    snprintf(text, sizeof text, "Banned: %s", reason);
    client_del(meptr, c, text);
  }
}


void poll_priority_lists() {
  int lag = vars_int(V_PRIORITY_LAG);
  // List 0 gates the rest: slower lists are looked at only on turns that poll it. With a lag of 2,
  // list 0 is due every 2 seconds, list 1 every 4 and list 2 every 6.
  if (Now < Fdlist_lastpoll[0] + lag) return;
  poll_fdlist(&Fdlist_prio[0], 0);
  Fdlist_lastpoll[0] = static_cast<int32_t>(Now);
  int lists = vars_int(V_PRIORITY_FDLISTS);
  for (int i = 1; i < lists && i < Fdlist_num; i++) {
    if (Now >= Fdlist_lastpoll[i] + static_cast<int64_t>(i + 1) * lag) {
      poll_fdlist(&Fdlist_prio[i], 0);
      Fdlist_lastpoll[i] = static_cast<int32_t>(Now);
    }
  }
}

void run_tasks() {
  run_if_due(T_FLOOD, parse_flood_release);
  run_if_due(T_RES, ircdres_timer);
  run_if_due(T_AUTH, [] { ident_timeout_scan(resume_after_ident); });
  run_if_due(T_CHECK, client_check);
  io_resume_listeners();
  traffic_window();
  // A rehash forces the recheck at once, since the deny entries may have changed; clearing
  // Rehashed afterwards keeps it to one forced run.
  run_if_due(T_BANS, [] { ban_recheck(); Rehashed = 0; }, Rehashed);
  run_if_due(T_EXPIRE, [] {
    access_flush(&_ircd_conf.conf_deny, 0);
    gline_expire();
  });
  run_if_due(T_IPHASH, iphash_cleanup);
  run_if_due(T_QUEUE, queue_cleanup);
  run_if_due(T_REJECT, [] { rejecthold_expire(vars_int(V_REJECT_HOLD)); });
  if (Now >= Autoconncheck) Autoconncheck = Now + autoconnect_check();
  parse_deferred();
}

} // namespace

int ircd_run_loop() {
  for (;;) {
    if (DoRehash) {
      // Cleared first: a hang-up that arrives during the reread asks for
      // another one.
      DoRehash = 0;
      ircdconf_rehash();
      Autoconncheck = 0;
    }
    if (DoReload) {
      int r = ircd_handoff();
      if (r == 0) return 0;
      send_to_opers("Couldn't prepare for kelvox library unload: %i", r);
    }
    // Deferred input must not wait for new traffic, so the poll then gets 0 instead of 2.
    poll_fdlist(Fdlist_main, parse_have_deferred() ? 0 : 2);
    poll_priority_lists();
    // The safe point of the turn: whatever the dispatch marked dead goes now
    // (a walk of every local client, so only after a send marked one; what
    // the reaping marks in turn goes at the next turn).
    if (Send_marked_dead) {
      Send_marked_dead = false;
      client_reap_dead();
    }
    run_tasks();
  }
}
