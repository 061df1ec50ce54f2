// SET: the runtime variables as operators see and change them (the core is
// vars_set_command in conf/variables.h).
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

#include "misc/parse.h"

struct Client;

constexpr int32_t SET_PENALTY = COMMAND_PENALTY;

