// User modes and server-notice flags: the letters of the user modes in the
// order they are shown and relayed, and the table of notice flags with the
// names FLAGS uses. Uses the records and the counters.
#pragma once

#include <cstdint>

#include "struct.h"

// Every user mode bit, and those relayed to other servers.
constexpr uint32_t UMODE_ALL = UMODE_o | UMODE_O | UMODE_f | UMODE_i | UMODE_k | UMODE_s |
                               UMODE_w | UMODE_z | UMODE_y | UMODE_c | UMODE_n;
constexpr uint32_t UMODE_SEND = UMODE_o | UMODE_i | UMODE_w;
// Big enough for "+" or a change string of every letter with signs.
constexpr int UMODE_BUFSIZE = 32;

// The bit of a user mode letter, 0 for a letter that is no user mode.
uint32_t umode_bit(char letter);

// "+" and the letters of c's modes that are in mask, in the order
// o O f i k s w z y c n. Returns buf (UMODE_BUFSIZE bytes).
char *umode_string(const Client *c, char *buf, uint32_t mask);

// The change from old to c's current modes ("+iw-o"), empty when nothing in
// mask changed. For a local user only letters in mask are written; for any
// other client every changed letter once something in mask changed.
char *umode_diff(const Client *c, char *buf, uint32_t old, uint32_t mask);

// Give a registered user the modes `now`: the user counters follow, and a
// change of o or O moves it between Clients and Opers (users with operator
// status are on Opers, the others on Clients).
void umode_set(Client *c, uint32_t now);

// One server-notice flag: its bit in c_userflags, its name, and whether
// only a user with o or O may set it with FLAGS.
struct UserFlag {
  uint32_t uf_bit;
  const char *uf_name; // null ends the table
  int32_t uf_operonly;
};

// Every notice flag in table order (OWALLOPS ... GLINES), ending with an
// entry whose name is null.
extern const UserFlag _user_flags[];

// The c_userflags bits only operators may hold.
uint32_t userflags_operonly();
