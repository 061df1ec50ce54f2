// PRIVMSG and NOTICE: text from a user (or, for NOTICE, a server) to users,
// channels, the operators or voiced members of a channel, the local
// operators of a server, or every user on a set of servers or hosts.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

// Most targets one line may name when it comes from a local source (a
// remote source is not limited).
constexpr int MESSAGE_MAX_TARGETS_DEFAULT = 4;

// The routine behind both commands. cptr is the link the line came from,
// sptr the source, prefix its name as written on the line, args the
// argument text (cut up in place). notice selects the NOTICE rules: NOTICE
// never answers 404 and does not refresh the sender's idle time, and a
// NOTICE from a server is delivered while a PRIVMSG from one is ignored.
// Result: the flood penalty, the greater of 3 and targets processed / 5.
int32_t deliver_message(Client *cptr, Client *sptr, const char *prefix, char *args, bool notice);

