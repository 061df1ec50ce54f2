// User queries: WHO, WHOIS, WHOWAS, ISON, USERHOST, and AWAY, which sets the
// message WHOIS, WHO and INVITE show. Visibility follows the invisible user
// mode and the secret and private channel modes.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;
struct Channel;
struct ChannelMember;

// Most replies of one WHO mask search.
constexpr int WHO_MAX_REPLIES = 500;
// Most names one WHOIS answers, and most words USERHOST looks at.
constexpr int WHOIS_MAX_NAMES = 20;
constexpr int USERHOST_MAX_NAMES = 20;
// Length limits of the ISON and USERHOST reply texts.
constexpr int ISON_MAX_TEXT = 475;
constexpr int USERHOST_MAX_TEXT = 474;
// A WHOIS channel list longer than this is sent and a new one started.
constexpr int WHOIS_CHANLIST_SPLIT = 200;
// The flood penalty of ISON and USERHOST, refused or answered.
constexpr int32_t PRESENCE_PENALTY = 1;

// The 352 line about `user` for `to`: the channel name (or "*" when chptr
// is null), user, host, server, nick, the status (G away / H here, '*' for
// an operator, '@' or '+' for the channel's operators and voiced members;
// the member entry is looked up when member is null), hop count, real name.
void who_reply(Client *to, Client *user, Channel *chptr, ChannelMember *member);

// WHOWAS nick [count [server]]: the nick's history entries newest first
// (314 and 312 each), 406 when there are none, always 369. With a server
// the request is routed to it. Flood penalty 3.
int32_t whowas_command(Client *cptr, Client *sptr, char *args);

