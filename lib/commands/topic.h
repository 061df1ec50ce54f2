// TOPIC, NAMES and LIST: a channel's topic, its members, and the channel
// list, honouring the secret and private channel modes and invisible users.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

// Most channel names one TOPIC line from a local user may carry.
constexpr int TOPIC_MAX_CHANNELS = 10;

// TOPIC channels [:topic]: show each channel's topic, or set it (channel
// operators only on +t channels). Flood penalty: names processed / 5, at
// least 3.
int32_t m_topic(Client *cptr, Client *sptr, const char *prefix, char *args);
// NAMES channel: the visible members of one channel (353 lines, then 366).
// Lines from server links are ignored.
int32_t m_names(Client *cptr, Client *sptr, const char *prefix, char *args);
// LIST [channels]: 321, a 322 per channel shown, 323.
int32_t m_list(Client *cptr, Client *sptr, const char *prefix, char *args);
