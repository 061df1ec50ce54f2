// Process-wide settings and requests: what the launcher hands the library
// (its arguments, the configuration file), the rehash and reload requests
// raised by signals and operators with who asked for a rehash, the version
// text, and the refresh of the server clock. Uses support only.
#pragma once

#include <cstdint>

#include "support.h"

// Launcher-facing names.
KELVOX_EXPORT char **Kelvox_argv;
KELVOX_EXPORT char *Conffile;
KELVOX_EXPORT volatile int DoRehash;
KELVOX_EXPORT volatile int DoReload;
KELVOX_EXPORT char *RehashWho;

constexpr const char *IRCD_VERSION = "2.8/kelvox-1.14";

// The text stored as requester by the SIGHUP handler; never freed.
extern const char Rehash_sighup[];

// Free RehashWho unless it is the fixed SIGHUP text; leaves it null.
void ircd_clear_rehashwho();
// Refresh Now from the clock.
void ircd_update_now();
