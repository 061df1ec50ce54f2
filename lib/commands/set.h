// SET: the runtime variables as operators see and change them (the core is
// vars_set_command in conf/variables.h).
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

constexpr int32_t SET_PENALTY = 3;

// SET [name [value]]: lists all variables, shows one, or sets one (the
// value is the rest of the line). Local operators only (others: 481);
// setting needs the canset privilege.
int32_t m_set(Client *cptr, Client *sptr, const char *prefix, char *args);
