// The name of a client as operator notices show it: name[user@host], or
// with its ident and address, or the bare name of a remote party.
#include "send.h"

#include <cstdio>

#include "struct.h"
#include "support.h"

char *ircd_clientname(Client *c, int show_address, char *buf) {
  if (!buf) return nullptr;
  if (!c) {
    buf[0] = '\0';
    return buf;
  }
  if (!IsLocal(c)) {
    support_strncpy(buf, c->c_name, CLIENTNAME_SIZE);
    return buf;
  }
  if (show_address) {
    const char *addr = IsServer(c) ? "127.0.0.1" : c->c_ipstr;
    snprintf(buf, CLIENTNAME_SIZE, "%s[%s%s%s]", c->c_name, c->c_ident, c->c_ident[0] ? "@" : "",
             addr);
  } else if (IsServer(c)) {
    snprintf(buf, CLIENTNAME_SIZE, "%s[%s%s127.0.0.1]", c->c_name, c->c_username,
             c->c_username[0] ? "@" : "");
  } else {
    const char *host = c->c_hostname[0] ? c->c_hostname : c->c_server[0] ? c->c_server : "UNKNOWN";
    snprintf(buf, CLIENTNAME_SIZE, "%s[%s%s%s]", c->c_name, c->c_username,
             c->c_username[0] ? "@" : "", host);
  }
  return buf;
}
