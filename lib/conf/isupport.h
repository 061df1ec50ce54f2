// The ISUPPORT (005) lines every new user receives: the server's features as
// KEY=value tokens, packed into lines of at most ISUPPORT_LINELEN - 1
// characters. The list belongs to the library build that made it: every
// build makes its own at start, after a rehash and when a variable that
// feeds it changes, and frees it before handing over.
// Uses conf/classes, match, numeric, send, struct and vars.
#pragma once

#include "match.h"

struct Client;

constexpr int ISUPPORT_LINELEN = 400;
// Value the MAXCHANNELS token is built with; each recipient gets its own.
constexpr int ISUPPORT_MAXCHANNELS_PLACEHOLDER = 50;

// The lines, newest first (stringlist order): the first line is the oldest
// entry.
extern Stringlist *Kelvox_ISupport;

// Rebuild Kelvox_ISupport from the runtime variables (needs Vars_Table).
void build_isupport();
// Free Kelvox_ISupport (before a hand-off).
void isupport_free();
// Send every line as 005 to a registered user, with MAXCHANNELS set to the
// user's own limit (its class value for a local user whose class sets one,
// else the MAXCHANNELS variable). Anyone else gets nothing. The number of
// lines sent.
int send_isupport_to_one(Client *c);
