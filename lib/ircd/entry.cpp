// Library entry and the first start.
#include "ircd.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "ircd/internal.h"

// ---- globals shared by every module ----
int64_t Now;
Client *meptr;
GlobalInfo *Globalinfo;
Client **Clients;
Client **Opers;
Client **Servers;
Client **Flooders;
Client *Locals;
Channel *Channels;
DnsLookup *Reqlist;
int Flooders_did_delete;
int Auths_did_delete;

int Ircd_zero_fd = -1;

const int32_t _ircdso_version = IRCD_DATA_VERSION;
// The text fills the 16 bytes exactly, 15 characters and the terminator; one character more would
// not compile.
const char _ircdso_versionstring[16] = "2.8/kelvox-1.14";

// The launcher's own words, kept from _ircd_main_loop so that ircd_handoff can later store the
// state, its size and its format version through them.
int *Ircd_version_word;
void **Ircd_state_word;
int *Ircd_size_word;

namespace {

// Only notes the request; ircd_run_loop acts on it at the top of a turn, outside signal context. A
// RehashWho already set is kept. The handler installs itself again for systems that reset it on
// delivery.
void on_sighup(int) {
  DoRehash = 1;
  if (!RehashWho) RehashWho = const_cast<char *>(Rehash_sighup);
  signal(SIGHUP, on_sighup);
}

void on_sigusr1(int) {
  DoReload = 1;
  signal(SIGUSR1, on_sigusr1);
}

// Launcher's startup record: argument vector, configuration path.
struct StartRecord {
  char **argv;
  char *conffile;
};

} // namespace

// The record and its path string are the library's from here on: what is
// needed is copied, both are freed, and the state word is cleared (the
// launcher's argument vector stays the launcher's).
void ircd_first_start(void *record) {
  auto *rec = static_cast<StartRecord *>(record);
  Ircd_zero_fd = open("/dev/zero", O_RDWR | O_CLOEXEC);
  if (Ircd_zero_fd < 0) ircd_fatal(-1, "Couldn't open /dev/zero\n");
  // Copied before rec is freed, since the path string goes with it.
  Conffile = support_strdup(rec && rec->conffile ? rec->conffile : "ircd.conf");
  if (rec) {
    support_free(rec->conffile);
    support_free(rec);
    *Ircd_state_word = nullptr;
    *Ircd_size_word = 0;
  }

  // Now must be current before the start times below are taken from it.
  ircd_update_now();
  meptr = static_cast<Client *>(support_malloc(sizeof(Client)));
  Fds = static_cast<Connection **>(support_malloc(sizeof(Connection *) * 1024));
  Fds_size = 1024;
  Sentalong = static_cast<uint32_t *>(support_malloc(sizeof(uint32_t) * 1024));
  Sentalong_size = 1024;
  // One past the last element; it has to move with Sentalong and Sentalong_size.
  Sentalong_end = Sentalong + 1024;
  Sentalong_marker = 0;
  Globalinfo = support_new<GlobalInfo>();
  if (!meptr || !Fds || !Sentalong || !Globalinfo) ircd_fatal(-1, "Out of memory\n");
  int32_t t = static_cast<int32_t>(Now);
  Globalinfo->counting_since = t;
  Globalinfo->max_users_time = Globalinfo->max_servers_time = t;
  Globalinfo->max_connections_time = Globalinfo->max_local_users_time = t;
  Globalinfo->max_local_servers_time = t;
  Globalinfo->max_channels_time = t;
  // The count includes this server itself.
  Globalinfo->servers = 1;

  // The length of both priority arrays; poll_priority_lists stops at it whatever the setting says.
  Fdlist_num = 100;
  Fdlist_main = support_new<Fdlist>();
  Fdlist_prio = static_cast<Fdlist *>(support_malloc(sizeof(Fdlist) * Fdlist_num));
  Fdlist_lastpoll = static_cast<int32_t *>(support_malloc(sizeof(int32_t) * Fdlist_num));
  Flooders = support_new<Client *>();
  Clients = support_new<Client *>();
  Opers = support_new<Client *>();
  Servers = support_new<Client *>();
  if (!Fdlist_main || !Fdlist_prio || !Fdlist_lastpoll || !Flooders || !Clients || !Opers ||
      !Servers)
    ircd_fatal(-1, "Out of memory\n");

  startup_modules();
}

void ircd_fatal(int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
  exit(status);
}

KELVOX_EXPORT int _ircd_main_loop(int first, int enabled, int *version, void **state,
                                  int *size) {
  if (!version || !state || !size || !enabled) return -EINVAL;
  Ircd_version_word = version;
  Ircd_state_word = state;
  Ircd_size_word = size;

  openlog("kelvox", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // Checked before *state is read, because the record's layout depends on the version. A first
  // start ends the process here, while a takeover returns to the launcher with no handler
  // installed.
  if (*version != IRCD_DATA_VERSION) {
    syslog(LOG_ERR, "kelvoxso data format version %d not understood", *version);
    if (first) ircd_fatal(-1, "kelvoxso data format version %d not understood\n", *version);
    closelog();
    return -EINVAL;
  }

  // A peer that goes away mid-write must not kill the server.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, on_sighup);
  signal(SIGUSR1, on_sigusr1);
  entry_common_init();

  if (first) {
    auto *rec = static_cast<StartRecord *>(*state);
    Kelvox_argv = rec ? rec->argv : nullptr;
    ircd_first_start(rec);
  } else {
    int r = ircd_takeover(*state, *size);
    if (r < 0) {
      // The handlers are code of this library, which may be unloaded after the return, so both
      // signals are set to ignored first.
      entry_common_release();
      signal(SIGHUP, SIG_IGN);
      signal(SIGUSR1, SIG_IGN);
      closelog();
      return r;
    }
    takeover_notice();
  }
  return ircd_run_loop();
}
