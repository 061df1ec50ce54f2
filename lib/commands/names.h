// The member list of a channel as NAMES and JOIN show it.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

struct Client;
struct Channel;

// The member list of a channel as NAMES shows it to `to`: 353 lines (the
// type @ secret, * private, = public; @ and + before operators and voiced
// members; invisible users hidden from non-members), then 366 with `asked`,
// the name as the user gave it. A non-member of a secret or private channel
// gets 366 only.
void channel_names_reply(Client *to, Channel *chptr, const char *asked);
