// User mode letters and the table of notice flags.
#include "umode.h"

#include "counters.h"

namespace {

// Translates user mode bits to letters and back, and moves a client to new modes. One table pairs
// each bit with its letter, and its order is the order in which both string builders write. The
// builders read the modes stored in the client, so a diff is taken after umode_set has stored the
// new value, with the old one kept by the caller.
struct UserMode {
  uint32_t bit;
  char letter;
};
constexpr UserMode user_modes[] = {{UMODE_o, 'o'}, {UMODE_O, 'O'}, {UMODE_f, 'f'},
                                   {UMODE_i, 'i'}, {UMODE_k, 'k'}, {UMODE_s, 's'},
                                   {UMODE_w, 'w'}, {UMODE_z, 'z'}, {UMODE_y, 'y'},
                                   {UMODE_c, 'c'}, {UMODE_n, 'n'}};

} // namespace

const UserFlag _user_flags[] = {
    {UFLAG_OWALLOPS, "OWALLOPS", 1},
    {UFLAG_SWALLOPS, "SWALLOPS", 0},
    {UFLAG_STATSNOTICES, "STATSNOTICES", 1},
    {UFLAG_OKILLS, "OKILLS", 0},
    {UFLAG_SKILLS, "SKILLS", 0},
    {UFLAG_SNOTICES, "SNOTICES", 0},
    {UFLAG_CLICONNECTS, "CLICONNECTS", 1},
    {UFLAG_CLIDISCONNECTS, "CLIDISCONNECTS", 1},
    {UFLAG_THROTTLES, "THROTTLES", 1},
    {UFLAG_NICKCHANGES, "NICKCHANGES", 1},
    {UFLAG_IPMISMATCHES, "IPMISMATCHES", 1},
    {UFLAG_LWALLOPS, "LWALLOPS", 1},
    {UFLAG_CONNECTS, "CONNECTS", 1},
    {UFLAG_SQUITS, "SQUITS", 1},
    {UFLAG_KLINES, "KLINES", 1},
    {UFLAG_UNKLINES, "UNKLINES", 1},
    {UFLAG_GLINES, "GLINES", 1},
    {0, nullptr, 0},
};

uint32_t umode_bit(char letter) {
  uint32_t bit = 0;
  for (const auto &m : user_modes)
    if (m.letter == letter) bit = m.bit;
  return bit;
}

char *umode_string(const Client *c, char *buf, uint32_t mask) {
  char *p = buf;
  *p++ = '+';
  for (const auto &m : user_modes)
    if ((mask & m.bit) && (c->c_umodes & m.bit)) *p++ = m.letter;
  *p = '\0';
  return buf;
}

// Letters follow table order rather than being grouped by sign, and a sign is written only when it
// differs from the last: going from i to o and w gives "+o-i+w".
char *umode_diff(const Client *c, char *buf, uint32_t old, uint32_t mask) {
  uint32_t changed = old ^ c->c_umodes;
  char *p = buf;
  *p = '\0';
  if (!(changed & mask)) return buf;
  bool local = IsLocal(c);
  char sign = 0;
  for (const auto &m : user_modes) {
    if (!(changed & m.bit) || (local && !(mask & m.bit))) continue;
    char s = (c->c_umodes & m.bit) ? '+' : '-';
    if (s != sign) *p++ = sign = s;
    *p++ = m.letter;
  }
  *p = '\0';
  return buf;
}

uint32_t userflags_operonly() {
  uint32_t bits = 0;
  for (const UserFlag *f = _user_flags; f->uf_name; f++)
    if (f->uf_operonly) bits |= f->uf_bit;
  return bits;
}

void umode_set(Client *c, uint32_t now) {
  uint32_t old = c->c_umodes;
  c->c_umodes = now;
  counters_umodes(c, old, now);
  // A client on no list stays on none. Going from o to both o and O changes the bits but not the
  // wanted list, so the inner test avoids a needless move.
  if (c->c_oslist && Opers && Clients && ((old ^ now) & UMODE_OPER)) {
    Client **want = (now & UMODE_OPER) ? Opers : Clients;
    if (c->c_oslist != want) {
      del_client_from_oslist(c->c_oslist, c);
      add_client_to_oslist(want, c);
    }
  }
}
