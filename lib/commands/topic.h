// TOPIC, NAMES and LIST: a channel's topic, its members, and the channel
// list, honouring the secret and private channel modes and invisible users.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

// Most channel names one TOPIC line from a local user may carry.
constexpr int TOPIC_MAX_CHANNELS = 10;

