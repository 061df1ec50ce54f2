#include "ircd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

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
Connection *Ircd_resconn;
int64_t Autoconncheck;
int Rehashed;

char **Kelvox_argv;
char *Conffile;
volatile int DoRehash;
volatile int DoReload;
char *RehashWho;
const int32_t _ircdso_version = IRCD_DATA_VERSION;
const char _ircdso_versionstring[16] = "2.8/kelvox-1.14";
const char Rehash_sighup[] = "SIGHUP";

void ircd_update_now() { Now = static_cast<int64_t>(time(nullptr)); }

void ircd_clear_rehashwho() {
  if (RehashWho && RehashWho != Rehash_sighup) support_free(RehashWho);
  RehashWho = nullptr;
}

KELVOX_EXPORT int _ircd_main_loop(int first_start, int enabled, int *version,
                                  void **state, int *size) {
  (void)first_start;
  if (!version || !state || !size || !enabled) return -EINVAL;
  return -EINVAL;
}
