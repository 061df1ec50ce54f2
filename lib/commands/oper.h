// Operator status and server notices: OPER, the notice-flag table and
// FLAGS, WALLOPS / OPERWALL and LOCOPS.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

// Flood penalty of these commands.
constexpr int32_t OPER_PENALTY = 3;
// Longest list of flag names one "Current flags" notice carries.
constexpr int FLAGS_LISTLEN = 250;

// OPER name password: checks the OPERS entries of the configuration and
// the password (crypt(3) of it with the stored hash as salt must give the
// stored hash; a hash crypt(3) cannot use never matches). Grants o or O,
// the entry's privileges and notice flags, and moves the operator into the
// entry's class.
int32_t m_oper(Client *cptr, Client *sptr, const char *prefix, char *args);
// WALLOPS :text and OPERWALL :text (one handler): to the local holders of
// OWALLOPS (from users) or SWALLOPS (from servers), relayed to the links.
int32_t m_wallops(Client *cptr, Client *sptr, const char *prefix, char *args);
int32_t m_operwall(Client *cptr, Client *sptr, const char *prefix, char *args);
// LOCOPS :text: to the local holders of LWALLOPS; never relayed.
int32_t m_locops(Client *cptr, Client *sptr, const char *prefix, char *args);
// FLAGS [[+|-]word ...]: changes the sender's notice flags ("all" or an
// unambiguous beginning of a flag name), then shows them. A null or empty
// argument text only shows them.
int32_t m_flags(Client *cptr, Client *sptr, const char *prefix, char *args);

// The two FLAGS notices ("Current flags", "Current missing flags") for a
// local user; used by FLAGS, OPER and the user-mode change.
void flags_show(Client *c);

// Checks a password against a stored crypt(3) hash. 1 when it matches, 0
// otherwise (also when either is null or empty, or when crypt(3) cannot
// use the stored text: it then answers with a text starting with '*').
int oper_password_ok(const char *given, const char *stored);
