// Remote query routing: a query that names a server (or a user, whose server
// is then meant) is answered here, passed on toward that server, or refused
// with 402.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

// Results of _hunt_server.
enum : int {
  HUNTED_ISME = 1,   // answer the query here
  HUNTED_PASS = 2,   // it was passed on toward the server meant
  HUNTED_NOSUCH = 3, // no such server: 402 was sent to the source
};

// Most arguments of a routed line (the format takes the prefix and these).
constexpr int HUNT_MAXARGS = 8;

// Decide where a query is answered. cptr is the link the line came from,
// sptr its source, prefix the source's name as written on the line, rest the
// argument text (not changed; at most 511 characters of it are read) and
// index the 1-based position of the argument naming the server. The name is
// this server when it matches our name either way round; else a user or
// server of that name (masked server names included; one reached through
// cptr counts only when it is itself a local connection); else the first
// server on Servers other than cptr whose name matches it either way round.
// A mask is replaced by the full name of what it found, and the format
// (":%s CMD ..." with up to HUNT_MAXARGS "%s" after the prefix) goes to it
// along its route. A missing or empty argument, or an index outside 1..8,
// means here.
int _hunt_server(Client *cptr, Client *sptr, const char *format, int index, const char *prefix,
                 const char *rest);
// _hunt_server for a handler's line: prefix is the source's name as the
// line wrote it, or null for the source's own name.
int hunt_route(Client *cptr, Client *sptr, const char *format, int index, const char *prefix,
               const char *rest);
