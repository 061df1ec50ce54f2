// Validity rules of nicks, user names and host names.
#include "validity.h"

#include <cstring>

#include "match.h"
#include "struct.h"
#include "vars.h"

int username_check(const char *name) {
  if (!name || !*name) return 0;
  const char *extra = vars_str(V_USERNAMECHARS);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    if (ca_is(*p, CA_USER)) continue;
    if (extra && *p != '\0' && strchr(extra, *p)) continue;
    return 0;
  }
  return 1;
}

int hostname_check(const char *name) {
  // A leading ':' would turn the host field of a reply (311, 352) into its
  // last parameter; a name from a hostile reverse zone may start with one.
  if (!name || !*name || *name == ':') return 0;
  bool dot = false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    if (!ca_is(*p, CA_HOST)) return 0;
    if (*p == '.') dot = true;
  }
  return dot ? 1 : 0;
}

int nick_clean(char *buf) {
  if (!buf || !ca_is(static_cast<unsigned char>(buf[0]), CA_NICKFIRST)) return 0;
  int n = 1;
  while (n < NICKLEN && buf[n] && ca_is(static_cast<unsigned char>(buf[n]), CA_NICK)) n++;
  buf[n] = '\0';
  return n;
}
