// MODE (m_mode in commands/commands.h): a channel's modes, key, limit,
// bans and member status when the target names an existing channel, else the
// modes of the sending user.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

#include "struct.h"

// The user-mode side of MODE: target is the nick given, modes the mode
// string (null or empty: show the modes with 221). Flood penalty.
int32_t m_umode(Client *cptr, Client *sptr, const char *target, const char *modes);
