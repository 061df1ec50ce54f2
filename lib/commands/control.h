// Server control: REHASH, RESTART, DIE, CLOSE, QUEUE, and the accepted
// no-op commands DNS and NOTE. Lines from server links are ignored.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

#include "misc/parse.h"

struct Client;

// Flood penalty of these commands.
constexpr int32_t CONTROL_PENALTY = COMMAND_PENALTY;

// Marks every descriptor from 3 up close-on-exec, so that a new process
// image starts with standard input, output and error only. 0, or minus the
// system error when the descriptors could not be walked.
int restart_mark_cloexec();
// Writes out the log files, marks the descriptors close-on-exec and
// executes Kelvox_argv[0] (searched along the path) with Kelvox_argv.
// Returns only on failure: minus the system error (-EINVAL without an
// argument vector).
int restart_exec();
