// MODE (m_mode in commands/commands.h): a channel's modes, key, limit,
// bans and member status when the target names an existing channel, else the
// modes of the sending user.
#pragma once

#include <cstdint>

#include "struct.h"

// The user-mode side of MODE: target is the nick given, modes the mode
// string (null or empty: show the modes with 221). Flood penalty.
int32_t m_umode(Client *cptr, Client *sptr, const char *target, const char *modes);

// Every user mode bit, and those relayed to other servers.
constexpr uint32_t UMODE_ALL = UMODE_o | UMODE_O | UMODE_f | UMODE_i | UMODE_k | UMODE_s |
                               UMODE_w | UMODE_z | UMODE_y | UMODE_c | UMODE_n;
constexpr uint32_t UMODE_SEND = UMODE_o | UMODE_i | UMODE_w;
// Big enough for "+" or a change string of every letter with signs.
constexpr int UMODE_BUFSIZE = 32;

// "+" and the letters of c's modes that are in mask, in the order
// o O f i k s w z y c n. Returns buf (UMODE_BUFSIZE bytes).
char *umode_string(const Client *c, char *buf, uint32_t mask);

// The change from old to c's current modes ("+iw-o"), empty when nothing in
// mask changed. For a local user only letters in mask are written; for any
// other client every changed letter once something in mask changed.
char *umode_diff(const Client *c, char *buf, uint32_t old, uint32_t mask);

// Apply one o/v change ('o' or 'v', sign '+' or '-') to a member: +o also
// clears the ops-lost marker. With IGNORE_REDUNDANT_MODES on, a change from
// a local user that would alter nothing is refused (0); otherwise 1.
int member_mode_change(ChannelMember *m, char sign, char letter, bool from_local_user);
