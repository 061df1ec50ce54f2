// Operator status and server notices: OPER, the notice-flag table and
// FLAGS, WALLOPS / OPERWALL and LOCOPS.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

#include "misc/parse.h"

struct Client;

// Flood penalty of these commands.
constexpr int32_t OPER_PENALTY = COMMAND_PENALTY;
// Longest list of flag names one "Current flags" notice carries.
constexpr int FLAGS_LISTLEN = 250;

// The two FLAGS notices ("Current flags", "Current missing flags") for a
// local user; used by FLAGS, OPER and the user-mode change.
void flags_show(Client *c);

// Checks a password against a stored crypt(3) hash. 1 when it matches, 0
// otherwise (also when either is null or empty, or when crypt(3) cannot
// use the stored text: it then answers with a text starting with '*').
int oper_password_ok(const char *given, const char *stored);
