// Process-wide settings and requests.
#include "process.h"

#include <ctime>

#include "struct.h"

char **Kelvox_argv;
char *Conffile;
volatile int DoRehash;
volatile int DoReload;
char *RehashWho;
const char Rehash_sighup[] = "SIGHUP";

// Now counts whole seconds since the epoch.
void ircd_update_now() { Now = static_cast<int64_t>(time(nullptr)); }

void ircd_clear_rehashwho() {
  // Compared by address, so a heap copy that happens to read SIGHUP is still freed.
  if (RehashWho && RehashWho != Rehash_sighup) support_free(RehashWho);
  RehashWho = nullptr;
}
