// Server control: REHASH, RESTART, DIE, CLOSE, QUEUE, and the accepted
// no-op commands DNS and NOTE. Lines from server links are ignored.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

// Flood penalty of these commands.
constexpr int32_t CONTROL_PENALTY = 3;

// REHASH [COUNTER | MOTD]: resets the connection counter, reloads the
// message of the day, or queues a configuration reread for the main loop
// (DoRehash, RehashWho). Privilege canrehash.
int32_t m_rehash(Client *cptr, Client *sptr, const char *prefix, char *args);
// RESTART servername: drops every local client, closes the listeners and
// executes the launcher again with its argument vector. If that fails the
// configuration is reread (listeners open again) and the result is -1.
// Privilege can_restart.
int32_t m_restart(Client *cptr, Client *sptr, const char *prefix, char *args);
// DIE servername: ends the process with status 0. Privilege candie.
int32_t m_die(Client *cptr, Client *sptr, const char *prefix, char *args);
// CLOSE [user@host]: drops the unregistered connections, or the local
// users matching the mask. Any operator.
int32_t m_close(Client *cptr, Client *sptr, const char *prefix, char *args);
// QUEUE [FLUSH]: shows the queue memory, or frees the queue free list.
int32_t m_queue(Client *cptr, Client *sptr, const char *prefix, char *args);
// DNS, NOTE: accepted and ignored.
int32_t m_dns(Client *cptr, Client *sptr, const char *prefix, char *args);
int32_t m_note(Client *cptr, Client *sptr, const char *prefix, char *args);

// Marks every descriptor from 3 up close-on-exec, so that a new process
// image starts with standard input, output and error only. 0, or minus the
// system error when the descriptors could not be walked.
int restart_mark_cloexec();
// Writes out the log files, marks the descriptors close-on-exec and
// executes Kelvox_argv[0] (searched along the path) with Kelvox_argv.
// Returns only on failure: minus the system error (-EINVAL without an
// argument vector).
int restart_exec();
