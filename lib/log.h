// The optional log files (G-lines, operator logins, clones, user exits).
// Each is switched on by a boolean variable and named by a string variable;
// a file is opened on the first line written to it, and after a failure it
// is retried at most once a minute, so a missing directory or a full disk
// never stops the server. Every line is written out as soon as it is
// logged, so none waits in a buffer when the server rehashes or exits.
// Uses conf/conf, fileio, struct, support and vars.
#pragma once

#include <cstdint>

#include "conf/conf.h"

struct Stream;

struct Log {
  char *log_name;       // heap copy of the file name
  int64_t log_lastopen; // Now at the last attempt to open the file (0 = never)
  Stream *log_stream;   // the open file, or null
};

// Seconds between attempts to open a log file.
constexpr int LOG_RETRY = 60;

// A new Log for name; the file is not opened yet. Null for no name or memory.
Log *log_open(const char *name);
// Closes the file (writing out what is buffered) and frees the record; null ok.
void log_close(Log *log);
// 1 when log exists and is named exactly name, else 0.
int log_samename(Log *log, const char *name);
// Writes out buffered bytes; 0 when there is nothing to do, -1 on failure.
int log_flush(Log *log);
// Formats one line (at most 2047 characters) and writes it. 0, also when the
// line was dropped; -1 for a null log.
int log_printf(Log *log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes n ready bytes: the count written, 0 when the file is not open, -1
// for a null log.
int log_write(Log *log, const char *bytes, int n);

// Opens or replaces the five logs of _ircd_conf from the variables: each log
// whose switch is on and whose name is set gets a Log of that name (the old
// one, if named otherwise, is closed). Logs switched off are left alone.
void logs_init();
// log_printf to the log of a slot when its switch is on and it exists.
int logs_printf(LogSlot slot, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Flushes every log (before a rehash, before the process ends).
void logs_flush();
// Closes and frees every log (the process is ending).
void logs_close();
