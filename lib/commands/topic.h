// TOPIC, NAMES and LIST: a channel's topic, its members, and the channel
// list, honouring the secret and private channel modes and invisible users;
// TOPICTS, the topic between servers with the time and setter that order it.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

// Most channel names one TOPIC line from a local user may carry.
constexpr int TOPIC_MAX_CHANNELS = 10;

struct Channel;

// The channel's topic with its time and setter, as ":me TOPICTS <channel>
// <time> <setter> :<text>" (empty text: cleared at that time), to a link
// in its burst; nothing when the link did not announce TOPICTS or the
// channel's topic was never set.
void topic_send_burst(Client *link, Channel *ch);
