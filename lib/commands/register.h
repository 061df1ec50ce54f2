// Registration of local connections (PASS, NICK, USER) and the nick change
// of a registered user: the admission checks, the counters and the welcome.
// The validity rules of the names are lib/validity.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

#include "misc/parse.h"

struct Client;

// Flood penalty of the registration commands.
constexpr int32_t REGISTER_PENALTY = COMMAND_PENALTY;

// The registration step, once a client has both a nick and USER. Runs every
// admission check in order, counts the user, sends the welcome (local
// clients) and introduces a local user to the server links. 3, or -1 when
// the client was exited.
int32_t register_user(Client *cptr, Client *sptr);
// Fill the user fields from USER (or a remote introduction) and register
// when the client already has a nick. 3, or what register_user returned.
int32_t set_user_info(Client *cptr, Client *sptr, const char *username, const char *hostname,
                      const char *server, const char *info);


// Give a user a new nick: nick timestamp ts (Now when 0); a registered user
// gets a history entry, its channels see "NICK :nick", and a local one is
// announced to the NICKCHANGES notice flag (SHOW_NICKCHANGES) and to every
// server link; then the hash entry moves to the new name.
void nick_change(Client *sptr, const char *nick, int32_t ts);
