// Pieces of the entry module shared between its files.
// Part of lib/ircd, the top of the library: may use every module.
#pragma once

#include "struct.h"

extern int *Ircd_version_word;
extern void **Ircd_state_word;
extern int *Ircd_size_word;

// A first start that cannot go on: the text to standard error, then exit.
[[noreturn]] void ircd_fatal(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Signal handlers aside, what every entry builds: command trie, name hashes.
void entry_common_init();
// Undo entry_common_init when a takeover is refused.
void entry_common_release();
// The first start: the process-wide tables, then startup_modules. record is
// the launcher's start record (freed here, the state word cleared) or null
// for the defaults (configuration file ircd.conf).
void ircd_first_start(void *record);
// Steps of the first start after the process-wide tables exist.
void startup_modules();
// Adopt a handed-over state record; 0 or -14.
int ircd_takeover(void *state, int size);
// Tell the operators the library was replaced.
void takeover_notice();
// Hand the state over for a reload; 0 on success.
int ircd_handoff();
// The main loop; returns 0 after a hand-off.
int ircd_run_loop();
// The poll list a local user belongs in, by its idle time.
Fdlist *ircd_target_fdlist(const Client *c);
