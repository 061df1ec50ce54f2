// The message of the day: the MOTD_FILE read into memory, with the file's
// modification time. The record is plain heap data and crosses a library
// reload unchanged.
// Uses fileio and support.
#pragma once

#include <cstdint>

// A loaded message of the day. The time fields follow struct tm (month 0 to
// 11, year since 1900) and are the file's modification time in local time.
struct MotdFile {
  int32_t mf_sec, mf_min, mf_hour;
  int32_t mf_mday, mf_mon, mf_year;
  int32_t mf_wday, mf_yday, mf_isdst;
  int32_t mf_capacity; // slots of mf_lines
  char **mf_lines;     // heap copies without line ends, ending with null
};
static_assert(sizeof(void *) != 8 || sizeof(MotdFile) == 48,
              "MotdFile crosses a reload: keep its layout");

// Lines read per slot step: the first allocation and each growth.
constexpr int MOTD_INITIAL_LINES = 50;
constexpr int MOTD_GROW_LINES = 25;
// Buffer handed to the line reader: longer lines end the loading.
constexpr int MOTD_LINEBUF = 127;

// The loaded message of the day, or null.
extern MotdFile *Motd;

// Read path into a new record stored in *motd. Reading stops at the end of
// the file or at the first line longer than MOTD_LINEBUF - 2 characters.
// 0; -EINVAL for a null or empty path, no target, or a path that is not a
// plain file (a FIFO would block the server, a directory has no lines);
// minus the system error
// when the file cannot be opened or measured; -ENOMEM. On success a record
// already in *motd is freed; on failure *motd is left as it was.
int motd_load(const char *path, MotdFile **motd);
// Free the record in *motd and clear it. 0, or EINVAL (positive) when there
// was nothing to free.
int motd_unload(MotdFile **motd);
