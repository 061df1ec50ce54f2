// Server links: the handshake (PASS, CAPAB, SERVER, SVINFO), the checks
// that accept a link against its LINK block, remote server introductions
// with hub and leaf masks, and the burst sent to a newly linked server.
//
// For the other server-protocol handlers:
// - a line to every server link but one: send_to_servers(except, ...) in
//   send.h (the prefix is part of the format);
// - a user's introduction: server_send_nick(link, user), or
//   server_nick_line() to build it without sending;
// - a channel's SJOIN lines of any length: the SjoinLines builder below
//   (sjoin_begin, sjoin_add per member, sjoin_end), which splits them at
//   SJOIN_LINE_LIMIT characters the way a burst does;
// - the channel's modes as SJOIN writes them: channel_sjoin_modes();
// - whether a link hides a server behind this server's masked name:
//   server_masked_from(link, name).
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstddef>
#include <cstdint>

#include "send.h"
#include "struct.h"

struct Channel;

// The TS protocol versions this server speaks (SVINFO).
constexpr int TS_CURRENT = 5;
constexpr int TS_MIN = 5;
// Queue block size of a linked server's queues.
constexpr int BURST_QUEUE_SIZE = 32768;
// Socket buffers of a link whose class gives none.
constexpr int LINK_SOCKBUF_DEFAULT = 65536;
// An SJOIN line is sent once it has grown past this many characters.
constexpr int SJOIN_LINE_LIMIT = 445;
// Ban lines of a burst: at most this many masks and mask characters.
constexpr int BURST_BAN_MASKS = 4;
constexpr int BURST_BAN_TEXT = 189;

// The capability tokens, in the order CAPAB sends them, with their bits.
struct CapabToken {
  const char *token;
  uint32_t bit;
};
extern const CapabToken capab_tokens[];
extern const int capab_ntokens;

// This server's name as shown to link (its hostmask applied); buf holds
// HOSTLEN + 2 characters. Returns buf or meptr's name.
const char *server_myname_for(const Client *link, char *buf);
// True when name lies under this server's masked name as link sees it:
// link never learns of such a server (no SERVER, SQUIT or burst of it).
bool server_masked_from(const Client *link, const char *name);

// The opening of the handshake to link: PASS (when cpasswd is not empty),
// the CAPAB line(s) and "SERVER <masked me> 1 :<info>".
void server_send_hello(Client *link, const char *cpasswd);

// "NICK nick hop ts +modes user host server :info" for a registered user
// into buf (SEND_BUFSIZE bytes); its length, or 0 for a client that is not
// a registered user.
int server_nick_line(const Client *user, char *buf, size_t size);
// The NICK line of user to one link; nothing for an unregistered client.
void server_send_nick(Client *link, const Client *user);

// "+" and the set modes in the order s p m t i n, then l and k, into modes
// (at least 16 bytes); the limit and the whole key, space separated, into
// params of psize bytes (SEND_BUFSIZE holds any key; empty without either).
void channel_sjoin_modes(const Channel *ch, char *modes, char *params, size_t psize);
// The channel's bans to one link as ":me MODE #c +bbbb masks" lines of at
// most four masks each (nothing without bans).
void send_ban_lines(Client *link, Channel *ch);

// SJOIN lines for one channel: the first line carries the given mode field
// (and parameters), every further line "0". A line is sent once it grows
// past SJOIN_LINE_LIMIT after a member; sjoin_end sends the last one if it
// holds a member. No line ends with a space.
struct SjoinLines {
  Client *to;     // the one link to send to, or null: every link but except
  Client *except; // with to null: the link left out (may be null)
  char prefix[HOSTLEN + 1];
  char chname[CHANNELLEN + 1];
  uint32_t ts;
  int len;     // characters in line
  int members; // members on the current line
  char line[SEND_BUFSIZE];
};
// Start the lines of channel chname (timestamp ts) from the server named
// prefix; modes is the mode field ("+nt", "0", ...), params its parameters
// (null or empty for none).
void sjoin_begin(SjoinLines *s, Client *to, Client *except, const char *prefix, uint32_t ts,
                 const char *chname, const char *modes, const char *params);
// One member: its status flags (CHFL_OP, CHFL_VOICE) and nick.
void sjoin_add(SjoinLines *s, uint32_t flags, const char *nick);
// Send the last line if it holds a member.
void sjoin_end(SjoinLines *s);

// A channel's SJOIN lines (from this server, with its full modes), its
// topic (TOPICTS, to a link that announced it) and its ban lines
// ("MODE #chan +bbbb m1 m2 m3 m4") to link.
void server_send_channel(Client *link, Channel *ch);
// The whole burst to a newly registered link: servers depth first, then
// channels with the users on them, then every other user.
void server_send_burst(Client *link);

