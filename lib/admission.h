// Admission of a registering local user: the ALLOW rule and class that
// admit it (with the class's limits and the per-address counts), and the
// DENY rule that bans it. Decides only; the caller tells the client and
// removes it. Uses the configuration, the classes, the ALLOW and DENY
// entries (conf/allowdeny), access lists and the per-address counts
// (iphash).
#pragma once

#include "conf/classes.h"

struct AccessEntry;
struct Client;

// Admission refusals of ircd_checkallow.
enum : int {
  CHECKALLOW_NOAUTH = -1,    // no ALLOW entry fits
  CHECKALLOW_NOCLASS = -2,   // the entry's class does not exist
  CHECKALLOW_FULL = -3,      // class is full
  CHECKALLOW_HLIMIT = -4,    // same address in the class
  CHECKALLOW_UHLIMIT = -5,   // same address and user in the class
  CHECKALLOW_VLIMIT = -6,    // same address, server-wide
  CHECKALLOW_UVLIMIT = -7,   // same /24 and user in the class
  CHECKALLOW_PASSWORD = -8,  // PASS missing or different
};

// Place a newly registered local user into a class (see the codes above).
// For -1 and -2 the underlying error is stored in *err when err is given.
// On success the client is a member of its class, with c_class, c_maxsendq,
// c_pingfreq and the flood limits set from it, and the host hidden when the
// class says so (c_realhost keeps the real one for ban matching).
int ircd_checkallow(Client *c, int *err);

// The DENY rule (K-line) that bans c by its user name and real address or
// host (client_ban_host), the best match of each; null when none does.
AccessEntry *admission_deny_find(const Client *c);

// The reason of a DENY rule as the banned client is told it ("No reason
// specified" when the rule has none).
const char *admission_deny_reason(const AccessEntry *e);
