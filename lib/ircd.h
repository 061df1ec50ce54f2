// Library entry, first start, main loop and the periodic tasks.
#pragma once

#include <cstdint>

#include "struct.h"
#include "support.h"

// Launcher-facing names.
KELVOX_EXPORT char **Kelvox_argv;
KELVOX_EXPORT char *Conffile;
KELVOX_EXPORT volatile int DoRehash;
KELVOX_EXPORT volatile int DoReload;
KELVOX_EXPORT char *RehashWho;
KELVOX_EXPORT const int32_t _ircdso_version;
KELVOX_EXPORT const char _ircdso_versionstring[16];

// Entry called by the launcher: first start or takeover after a hand-off.
// -22 for bad arguments or data format version, -14 for a bad state record,
// 0 after handing the state over; otherwise it does not return.
KELVOX_EXPORT int _ircd_main_loop(int first_start, int enabled, int *version,
                                  void **state, int *size);

constexpr int IRCD_DATA_VERSION = 4;
constexpr const char *IRCD_VERSION = "2.8/kelvox-1.14";

extern int Ircd_zero_fd;
extern Connection *Ircd_resconn;
// Time of the next automatic connect check (0: at once).
extern int64_t Autoconncheck;
// Set when the set of bans changed: the next turn rechecks local users.
extern int Rehashed;
// The text stored as requester by the SIGHUP handler; never freed.
extern const char Rehash_sighup[];

// Free RehashWho unless it is the fixed SIGHUP text; leaves it null.
void ircd_clear_rehashwho();
// Refresh Now from the clock.
void ircd_update_now();
