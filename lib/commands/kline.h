// K-lines: bans of user@host masks on this server, set with KLINE and
// lifted with UNKLINE by operators here or on other servers. A K-line is an
// entry of the DENY list _ircd_conf.conf_deny (ae_user, ae_host or
// ae_addrtext, ae_text the reason, ae_comment who set it and when,
// ae_expires) and a deny section in a configuration file (conf/denyfile.h).
// Walk them as every DENY entry: for (AccessEntry *e =
// _ircd_conf.conf_deny.conf_all; e; e = e->ae_next). The handlers m_kline
// and m_unkline are declared in commands.h. The helpers below are shared
// with GLINE.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/parse.h"

struct Client;

// Flood penalty of KLINE, UNKLINE and GLINE.
constexpr int32_t KLINE_PENALTY = COMMAND_PENALTY;

// True when text is a K-line time: digits only, or digits and one more
// character (the unit).
bool kline_is_time(const char *text);
// Seconds of a K-line time: the digits times the unit (d, h, m, w, y in
// either case; anything else or none: seconds). 0 = permanent. -1 when the
// number or the product does not fit a 32-bit count of seconds.
int64_t kline_seconds(const char *text);

// The host mask a K-line of a user with this host name gets: an address
// keeps its first three octets ("a.b.c.*"); a name keeps its last two
// labels (three when it does not end in "com" or "edu" but holds either
// elsewhere) after a '*' ("irc.example.com" gives "*example.com"), or the
// whole name after a '*' when it has no more labels than that. False (no
// mask) for a name longer than 64 characters. out holds at least 66 bytes.
bool kline_host_mask(const char *host, char *out, size_t size);

// True when a ban's host text is an address or CIDR block rather than a
// host-name mask: not "*", and an address form the CIDR parser accepts.
bool kline_is_address(const char *host);

// True when the masks are this wide: the user mask matches "....." and
// the host mask "...ba.." (so "*@*" and the like).
bool kline_too_wide(const char *user, const char *host);

// The source of a remote command as the K-line and G-line notices render
// it: "name" for a server, "nick!user@host on server" for a user.
// buf holds at least 256 bytes; returns buf.
char *kline_source_text(Client *sptr, char *buf, size_t size);

// Name of the server a user is on (this server's name for a local user).
const char *kline_user_server(Client *c);

// An entry of conf_deny that already covers user@host: for a host-name
// mask the first entry access_match_hostname finds for the mask; for an
// address or block an entry whose network holds the whole block. Null when
// none.
struct AccessEntry;
AccessEntry *kline_covering_entry(const char *user, const char *host, bool address);

// An entry of conf_deny whose user mask and host mask or address are these
// very texts, or null.
AccessEntry *kline_identical_entry(const char *user, const char *host);

// Split a user@host target at its first '@' into user and host masks of
// size bytes each: a missing or empty user is "*", an empty host is "*",
// and a target without '@' is a host with user "*".
void kline_split_target(const char *target, char *user, char *host, size_t size);

// The user a nick target of KLINE or GLINE (`command`) names. Null, with
// the reply sent to sptr (401, or a notice when it is an unregistered
// connection or a server), when there is none.
Client *kline_target_user(Client *sptr, const char *nick, const char *command);

// The file new K-lines are appended to: NEWKLINES_FILE, else the
// configuration file.
const char *kline_file();
