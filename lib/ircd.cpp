// Library entry, startup, main loop (work in progress).
#include <cerrno>
#include "support.h"
#include "struct.h"

KELVOX_EXPORT int _ircd_main_loop(int first_start, int enabled, int *version,
                                  void **state, int *size) {
  (void)first_start;
  if (!version || !state || !size || !enabled) return -EINVAL;
  return -EINVAL;
}
