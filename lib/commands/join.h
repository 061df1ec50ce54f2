// Channel membership commands: JOIN, PART, KICK and INVITE (handlers in
// commands/commands.h) and their helpers.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;
struct Channel;

// Admission of a local user to an existing channel, tested in the order
// limit, key (mycmp), invite only, bans. 0 when c may join (an invitation
// that let it past +i is used up then), else the numeric of the refusal.
int join_check(Client *c, Channel *chptr, const char *key);

// Cut a channel name in place at the first BEL, space, comma or byte
// 0x80..0xA0. Returns name.
char *clean_channel_name(char *name);
