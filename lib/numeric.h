// Numeric replies: one table of reply texts turned into prebuilt templates
// at the first start. Uses support only; sending them is delivery's job
// (send_reply, and do_numeric for numerics relayed from servers).
#pragma once

#include <cstdint>

struct Client;

// Slots of the reply array: numbers 0 to 504.
constexpr int NUMERIC_SLOTS = 505;
// Longest target name a reply can carry.
constexpr int NUMERIC_TARGETLEN = 9;
// Size of the buffer that holds the last result of ircd_reply.
constexpr int NUMERIC_BUFSIZE = 512;

// The reply array: NUMERIC_SLOTS heap templates (null where a number has no
// text). Template of number n with text T: "%03d " of n, nine bytes kept for
// the target, a space at byte 13, T from byte 14. Survives a reload.
extern char **_ircd_replyarr;
extern int _ircd_replyarr_size;

// Build the reply array from the source table (first start). An array that
// is already present is released first.
void numeric_init();

// Format string "NNN target text" for number n in one shared buffer that the
// next call overwrites; target null writes "*". Null when target is longer
// than NUMERIC_TARGETLEN characters. A number without text is an internal
// inconsistency.
const char *ircd_reply(int n, const char *target);

// Hand the array over across a reload, and adopt a handed-over one.
void numeric_deinit_reload(char ***array, int *count);
void numeric_init_reload(char **array, int count);
