// Handing the server's state from one library build to the next.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <syslog.h>

#include "conf/conf.h"
#include "conf/isupport.h"
#include "fdlist.h"
#include "conf/rehash.h"
#include "gline.h"
#include "hash.h"
#include "iphash.h"
#include "rejecthold.h"
#include "ircd.h"
#include "ircd/internal.h"
#include "ircd/reload.h"
#include "misc/io.h"
#include "misc/parse.h"
#include "numeric.h"
#include "queue.h"
#include "res.h"
#include "send.h"
#include "conf/variables.h"
#include "vars.h"
#include "tls.h"
#include "whowas.h"
#include "conf/motd.h"
#include "misc/ident.h"


namespace {

// Moves the running server from one build of the library to the next. ircd_handoff packs global
// pointers, counters and tables into a heap-allocated ReloadState and leaves it in the launcher's
// state word; ircd_takeover, run by the next build, unpacks the fields into its own globals.
// Blocks such as the client lists stay where they are, since only their addresses travel, as
// integers, through P and Q. Both functions must treat a field as the same type. After a
// successful hand-off this build must not use the state again.
template <typename T> uintptr_t P(T *p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T> T *Q(uintptr_t v) { return reinterpret_cast<T *>(v); }

} // namespace

int ircd_handoff() {
  // After a takeover this is the record this build was itself started from, which ircd_takeover
  // leaves in the state word.
  support_free(*Ircd_state_word);
  auto *st = static_cast<ReloadState *>(support_malloc(sizeof(ReloadState)));
  *Ircd_state_word = st;
  *Ircd_size_word = static_cast<int>(sizeof(ReloadState));
  *Ircd_version_word = IRCD_DATA_VERSION;
  // Checked before any of the server's tables is released, so after a failure ircd_run_loop can
  // carry on with them.
  if (!st) return -ENOMEM;

  DoReload = 0;
  io_release_scratch();
  // Cancelling the lookups lets waiting clients finish registering now,
  // welcome and 005 lines included: the ISUPPORT lines go only afterwards.
  st->rs_reqlist_res = P(ircdres_deinit_reload());
  isupport_free(); // every build makes its own

  st->rs_argv = P(Kelvox_argv);
  st->rs_conffile = P(Conffile);
  st->rs_pagesize = static_cast<uintptr_t>(ircd_pagesize);
  // The count travels with the two arrays, so the next build walks them by the length they were
  // allocated with, not by a default of its own.
  st->rs_fdlist_num = static_cast<uintptr_t>(Fdlist_num);
  st->rs_fdlist_main = P(Fdlist_main);
  st->rs_fdlist_prio = P(Fdlist_prio);
  st->rs_fdlist_lastpoll = P(Fdlist_lastpoll);
  st->rs_fds = P(Fds);
  st->rs_fds_size = static_cast<uintptr_t>(Fds_size);
  st->rs_locals = P(Locals);
  st->rs_auths = P(Auths);
  st->rs_clients = P(Clients);
  st->rs_opers = P(Opers);
  st->rs_servers = P(Servers);
  st->rs_flooders = P(Flooders);
  st->rs_channels = P(Channels);
  st->rs_globalinfo = P(Globalinfo);
  st->rs_rejectholds = P(Rejectholds);
  st->rs_motd = P(Motd);
  st->rs_sentalong = P(Sentalong);
  st->rs_sentalong_marker = Sentalong_marker;
  st->rs_sentalong_end = P(Sentalong_end);
  st->rs_sentalong_size = static_cast<uintptr_t>(Sentalong_size);
  st->rs_resconn = P(Ircd_resconn);
  st->rs_reqlist = P(Reqlist);
  st->rs_zero_fd = static_cast<uintptr_t>(Ircd_zero_fd);
  // Copied as bytes, not passed by address, because _ircd_conf is an object inside this library
  // and goes away with it. Its layout is therefore part of the format both builds must share.
  memcpy(st->rs_conf, &_ircd_conf, sizeof _ircd_conf);
  st->rs_meptr = P(meptr);
  long inuse = 0, allocated = 0;
  queue_cleanup(); // the free list never crosses: release it now
  queue_get_stats(&inuse, nullptr, &allocated);
  st->rs_queue_inuse = static_cast<uintptr_t>(inuse);
  st->rs_queue_allocated = static_cast<uintptr_t>(allocated);
  st->rs_tls = tls_handoff();

  // From here modules give up their tables through their own deinit calls; the sizes are stored
  // too, as the next build needs them to adopt the tables.
  char **replies = nullptr;
  int nreplies = 0;
  numeric_deinit_reload(&replies, &nreplies);
  st->rs_replies = P(replies);
  st->rs_nreplies = static_cast<uintptr_t>(nreplies);

  WhowasEntry *ring = nullptr, **wwhash = nullptr;
  int wsize = 0, whsize = 0, wnext = 0;
  whowas_deinit_reload(&ring, &wsize, &wwhash, &whsize, &wnext);
  st->rs_whowas = P(ring);
  st->rs_whowas_size = static_cast<uintptr_t>(wsize);
  st->rs_whowas_hash = P(wwhash);
  st->rs_whowas_hashsize = static_cast<uintptr_t>(whsize);
  st->rs_whowas_next = static_cast<uintptr_t>(wnext);

  VarEntry *vars = nullptr;
  vars_deinit_reload(&vars);
  st->rs_vars = P(vars);

  Client **ctable = nullptr;
  Channel **chtable = nullptr;
  int csize = 0, chsize = 0;
  hash_deinit_reload(&ctable, &csize, &chtable, &chsize);
  st->rs_client_hash = P(ctable);
  st->rs_client_hash_size = static_cast<uintptr_t>(csize);
  st->rs_channel_hash = P(chtable);
  st->rs_channel_hash_size = static_cast<uintptr_t>(chsize);

  IphashReload ip{};
  // From here the address tables are empty: rows and records belong to the hand-off, so no client
  // may be accepted, counted or uncounted afterwards. ip is a local, so its four fields are stored
  // one by one.
  iphash_deinit_reload(&ip);
  st->rs_iphash_first = P(ip.first);
  st->rs_iphash_size = static_cast<uintptr_t>(ip.size);
  st->rs_iphash_list1 = P(ip.list1);
  st->rs_iphash_list2 = P(ip.list2);
  st->rs_glines = P(Glines);

  ircd_clear_rehashwho();
  // A rehash asked for but not yet run is dropped, not passed on.
  DoRehash = 0;
  command_tree_free();
  // The handlers are code of the outgoing library; a signal arriving before the next build
  // installs its own must not reach them.
  signal(SIGHUP, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  closelog();
  // Last, after everything that may still register or change a descriptor:
  // the next build makes its epoll sets again from the lists.
  fdlist_sets_release();
  return 0;
}

int ircd_takeover(void *state, int size) {
  // An unequal size means another record layout. The test comes before the first global is
  // written, so a refusal leaves nothing half adopted.
  if (!state || size != static_cast<int>(sizeof(ReloadState))) return -EFAULT;
  auto *st = static_cast<ReloadState *>(state);
  Kelvox_argv = Q<char *>(st->rs_argv);
  Conffile = Q<char>(st->rs_conffile);
  ircd_pagesize = static_cast<int>(st->rs_pagesize);
  Fdlist_num = static_cast<int>(st->rs_fdlist_num);
  Fdlist_main = Q<Fdlist>(st->rs_fdlist_main);
  Fdlist_prio = Q<Fdlist>(st->rs_fdlist_prio);
  Fdlist_lastpoll = Q<int32_t>(st->rs_fdlist_lastpoll);
  Fds = Q<Connection *>(st->rs_fds);
  Fds_size = static_cast<int>(st->rs_fds_size);
  Locals = Q<Client>(st->rs_locals);
  Auths = Q<AuthRequest>(st->rs_auths);
  Clients = Q<Client *>(st->rs_clients);
  Opers = Q<Client *>(st->rs_opers);
  Servers = Q<Client *>(st->rs_servers);
  Flooders = Q<Client *>(st->rs_flooders);
  Channels = Q<Channel>(st->rs_channels);
  Globalinfo = Q<GlobalInfo>(st->rs_globalinfo);
  Rejectholds = Q<RejectHold>(st->rs_rejectholds);
  Motd = Q<MotdFile>(st->rs_motd);
  Sentalong = Q<uint32_t>(st->rs_sentalong);
  Sentalong_marker = static_cast<uint32_t>(st->rs_sentalong_marker);
  Sentalong_end = Q<uint32_t>(st->rs_sentalong_end);
  Sentalong_size = static_cast<int>(st->rs_sentalong_size);
  Ircd_resconn = Q<Connection>(st->rs_resconn);
  // Not stored in the record: the resolver state is found again through its connection's owner
  // pointer, and is null when there is no connection.
  Ircd_res = Ircd_resconn ? static_cast<ResState *>(Ircd_resconn->conn_owner) : nullptr;
  Reqlist = Q<DnsLookup>(st->rs_reqlist);
  Ircd_zero_fd = static_cast<int>(st->rs_zero_fd);
  // Readiness of every listed descriptor from new epoll sets. Should the
  // kernel refuse them, the lists are served by poll(2) until it agrees.
  if (fdlist_sets_rebuild() < 0) syslog(LOG_WARNING, "epoll sets not made again at takeover");
  memcpy(&_ircd_conf, st->rs_conf, sizeof _ircd_conf);
  meptr = Q<Client>(st->rs_meptr);
  queue_set_stats(static_cast<long>(st->rs_queue_inuse),
                  static_cast<long>(st->rs_queue_allocated));
  tls_takeover(st->rs_tls);
  ircdres_init_reload(Q<ResRequest>(st->rs_reqlist_res));
  numeric_init_reload(Q<char *>(st->rs_replies), static_cast<int>(st->rs_nreplies));
  whowas_init_reload(Q<WhowasEntry>(st->rs_whowas), static_cast<int>(st->rs_whowas_size),
                     Q<WhowasEntry *>(st->rs_whowas_hash),
                     static_cast<int>(st->rs_whowas_hashsize),
                     static_cast<int>(st->rs_whowas_next));
  vars_init_reload(Q<VarEntry>(st->rs_vars));
  hash_init_reload(Q<Client *>(st->rs_client_hash), static_cast<int>(st->rs_client_hash_size),
                   Q<Channel *>(st->rs_channel_hash),
                   static_cast<int>(st->rs_channel_hash_size));
  IphashReload ip{Q<void *>(st->rs_iphash_first), static_cast<int>(st->rs_iphash_size),
                  Q<void>(st->rs_iphash_list1), Q<void>(st->rs_iphash_list2)};
  // Frees the copied pointer array and files the networks again if this build uses another row
  // size; c_ipentry stays valid in each client because the records do not move.
  iphash_init_reload(&ip);
  Glines = Q<Gline>(st->rs_glines);
  build_isupport();
  servlink_lookups();
  // Zero makes the autoconnect check due on the first turn.
  Autoconncheck = 0;
  DoRehash = 0;
  RehashWho = nullptr;
  Rehashed = 0;
  return 0;
}

void takeover_notice() { send_to_opers("the kelvox library has been reloaded"); }
