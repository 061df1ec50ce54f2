// Server information queries: the LUSERS, MOTD and TIME texts that other
// commands (and the welcome) also send.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

// Flood penalty of a query passed on to another server.
constexpr int32_t INFO_ROUTED_PENALTY = 6;

// The LUSERS replies (251, 252, 254, 255, 250, and the bursting notice) to
// c. With a mask other than null, "" or "*", users and servers are counted on
// the servers whose names match it; otherwise the Globalinfo counters are
// shown. With notice, also the connections-since notice (when the
// SHOW_CLIENTCOUNTER variable is on).
void send_lusers(Client *c, const char *mask, bool notice);
// The message of the day (375, the file date, 372 lines, 376), or 422 when
// none is loaded.
void send_motd(Client *c);
// "Weekday Month day year -- hh:mm +hh:mm" in local time with the offset
// from UTC, or "Error getting date". One shared buffer, overwritten by the
// next call.
const char *date_string(int64_t when);
