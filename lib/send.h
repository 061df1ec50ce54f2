// Message delivery: every protocol line leaves the server through these
// functions. A line is formatted once, cut to LINE_MAX_TEXT characters (prefix
// included), stripped of trailing CR and LF, and ended with CR LF. Lines for a
// remote party go to the local link it is reached through. Fan-outs hand each
// line to every connection at most once (the Sentalong markers).
// The module is the folder lib/send, one file per job: line (building lines),
// write (the write path and send queues), direct (lines to one client), reply
// (numeric replies and their relay), fanout (operators, flags, server links),
// channel (channel members), clientname, debug.
// Uses fdlist, format, hash, match, numeric, queue, struct, support and tls.
#pragma once

#include <cstdarg>
#include <cstdint>

struct Client;
struct Channel;

// Characters of a line before its CR LF, and the size of the work buffers.
constexpr int LINE_MAX_TEXT = 509;
constexpr int SEND_BUFSIZE = 2048;
// Size of the buffer ircd_clientname fills.
constexpr int CLIENTNAME_SIZE = 163;

// Selection flags of the channel senders.
enum : int {
  SEND_SERVERS = 1, // server links behind which members sit ('&' channels never)
  SEND_USERS = 2,   // local members
  SEND_LOCALONLY = 4, // skip members that are not local
};

// Set whenever a send marks a client FLAGS_DEAD; the main loop then frees
// the marked clients and clears it. True at each (re)load, so a record that
// the previous library instance marked is looked for once.
extern bool Send_marked_dead;

// Queue or write n bytes for a local client. Result: n when all was written
// (or the client is meptr / not local), the bytes left queued, -1 when the
// client is dead, has no connection, or the line would overflow its send
// queue (users: the line is dropped; server links: the link is marked dead
// and closed by the main loop with "Max SendQ Exceeded"), or the negative
// result of moving the connection to the main poll list.
int send_data(Client *c, const char *data, int n);

// Write a local client's send queue as far as the socket allows (the poll
// loop's flush when the socket is writable, and the exit's last flush). 0,
// or -1 when the connection failed: it is marked dead and errbuf, if given
// (at least 64 bytes), says why.
int client_queue_flush(Client *c, char *errbuf);

// Line ":prefix text" (or "text" for a null/empty prefix) to c, or to its
// link when c is not local. Result of send_data, -1 for null arguments.
int send_format(Client *c, const char *prefix, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int send_vformat(Client *c, const char *prefix, const char *fmt, va_list ap);

// Line without prefix; -1 for a null client or format.
int send_to_client(Client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Line prefixed with the source: nick!user@host when dst is a local user and
// src a user, else src's name. A remote source whose link is dst's link is
// refused (operators told: fake direction / ghost; a user source gets 503).
// -1 for null destination or format, or when refused.
int send_prefix_to_client(Client *src, Client *dst, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int send_vprefix_to_client(Client *src, Client *dst, const char *fmt, va_list ap);

// Numeric n from this server to c (its nick, "*" before it has one), the
// reply text filled with the arguments. The one way a numeric reply is
// sent; nothing for a number without a text, and nothing to a server
// (numerics for a server's users are relayed with do_numeric). False when
// nothing could be sent: c is a server, or n has no text for c's name.
bool send_reply(Client *c, int n, ...);
bool send_vreply(Client *c, int n, va_list ap);
// Relay a numeric that arrived on server link `link` from `source` (named
// `prefix` on the wire) to the user it names; args is the argument text
// after the number, cut in place. Always the flood penalty 2.
int do_numeric(Client *link, Client *source, int n, const char *prefix, char *args);
// "NOTICE nick :text" from this server to c.
void send_notice(Client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ":me NOTICE <nick> :*** Notice -- text" to every local operator.
void send_to_opers(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same notice to every local user but `except` holding any of `bits` in
// c_userflags.
void send_to_flag(uint32_t bits, Client *except, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// ":src WALLOPS :text" to the users send_to_flag would pick.
void send_wallops_to_flag(uint32_t bits, Client *except, Client *src, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The line to every directly linked server but `except`.
void send_to_servers(Client *except, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// To every direct link but `except` with any of `bits` in c_capab (resp. none
// of them) whose name matches `mask` when one is given; number of links sent.
int send_to_capab_servers(uint32_t bits, Client *except, const char *mask, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int send_to_notcapab_servers(uint32_t bits, Client *except, const char *mask,
                             const char *fmt, ...) __attribute__((format(printf, 4, 5)));

// ":src text" once to every local member of src's channels and to src itself
// when local.
void send_to_common_channels(Client *src, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ":src text" to the members of ch selected by flags (SEND_*), each link once,
// skipping the link `except`. Users get nick!user@host, servers the name.
void send_to_channel_butone(Client *except, int flags, Channel *ch, Client *src,
                            const char *fmt, ...) __attribute__((format(printf, 5, 6)));
// As above with a given prefix text for both forms.
void send_prefix_to_channel_butone(Client *except, int flags, Channel *ch, const char *prefix,
                                   const char *fmt, ...) __attribute__((format(printf, 5, 6)));
// ":src cmd target :text" to members whose membership flags have any bit of
// mask; links without CHW get "[WALLCHOP to target]" once per member.
void send_to_channel_butone_wall(Client *except, uint32_t mask, Channel *ch, Client *src,
                                 const char *cmd, const char *target, const char *text);

// Name of c for notices into buf (CLIENTNAME_SIZE bytes): "name[user@host]"
// or, with show_address, "name[ident@address]"; the bare name for remote
// parties. Returns buf.
char *ircd_clientname(Client *c, int show_address, char *buf);

// Reason the main loop gives when it closes a client marked dead.
const char *send_dead_reason(const Client *c);

// Append "address: name" for every local client to "locals.dbg".
void debug_locals();
