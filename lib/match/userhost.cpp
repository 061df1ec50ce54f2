// Splitting a user@host mask into its two parts.
#include "match.h"

#include <cstring>

void ircd_userhost_split(char *text, char **user, char **host) {
  static char star_user[2], star_host[2];
  // Writable "*" texts: callers copy the parts, never keep the pointers.
  star_user[0] = star_host[0] = '*';
  star_user[1] = star_host[1] = '\0';
  char *u = star_user, *h = star_host;
  if (text) {
    char *at = strchr(text, '@');
    if (at) {
      *at = '\0';
      if (*text) u = text;
      if (at[1]) h = at + 1;
    } else if (*text) {
      h = text;
    }
  }
  if (user) *user = u;
  if (host) *host = h;
}
