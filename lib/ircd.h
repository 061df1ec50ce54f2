// Library entry, first start, main loop and the periodic tasks: the top of
// the library, which may use every other module.
#pragma once

#include <cstdint>

#include "struct.h"
#include "support.h"

#include "process.h"

KELVOX_EXPORT const int32_t _ircdso_version;
KELVOX_EXPORT const char _ircdso_versionstring[16];

// Entry called by the launcher: first start or takeover after a hand-off.
// -22 for bad arguments or data format version, -14 for a bad state record,
// 0 after handing the state over; otherwise it does not return.
KELVOX_EXPORT int _ircd_main_loop(int first_start, int enabled, int *version,
                                  void **state, int *size);

constexpr int IRCD_DATA_VERSION = 4;

extern int Ircd_zero_fd;
