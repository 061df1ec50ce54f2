// Admission: the ALLOW check with class limits, and the DENY lookup.
#include "admission.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

#include "access.h"
#include "cidr.h"
#include "conf/allowdeny.h"
#include "conf/conf.h"
#include "iphash.h"
#include "match.h"
#include "struct.h"
#include "support.h"

// Picks one rule, then tests its password, class and limits in that order. Each refusal returns
// before the client is changed, and err is written only for the NOAUTH and NOCLASS results.
int ircd_checkallow(Client *c, int *err) {
  AccessList *allow = &_ircd_conf.conf_allow;
  AccessEntry *e = nullptr;
  if (access_match_ipaddr(allow, c->c_username, c->c_ipstr, c->c_ipaddr, ACCESS_BESTMATCH, &e) <
      0)
    e = nullptr;
  // Host-name rules: for a resolved name whenever the address gave nothing
  // or its rule asks for the name; for an unresolved client (the host is its
  // dotted address) when the address gave nothing, so that a rule such as
  // `hostname "*"` admits clients whose address has no name.
  const bool resolved = strcmp(c->c_hostname, c->c_ipstr) != 0;
  if (!e || (resolved && (e->ae_value & ALLOW_CHECKHOSTNAME))) {
    AccessEntry *h = nullptr;
    // A failed name lookup leaves e alone, so an address rule that asked for the name still admits
    // the client.
    if (access_match_hostname(allow, c->c_username, c->c_hostname, ACCESS_BESTMATCH, &h) == 0)
      e = h;
  }
  if (!e) {
    int r = access_match_ipaddr_default(allow, c->c_username, c->c_ipstr, c->c_ipaddr,
                                        ACCESS_BESTMATCH, &e);
    if (r < 0 || !e) {
      if (err) *err = r < 0 ? r : -ENOENT;
      return CHECKALLOW_NOAUTH;
    }
  }
  // Only the chosen rule's password counts: a mismatch refuses the client without trying another
  // rule.
  if (e->ae_text && (!c->c_passwd || strcmp(c->c_passwd, e->ae_text) != 0))
    return CHECKALLOW_PASSWORD;

  auto *cl = static_cast<ConnClass *>(e->ae_cache);
  // The class pointer is cached in the rule. A missing or stale one is looked up again by name and
  // stored for the next client.
  if (!cl || (cl->cl_flags & CLASS_STALE)) {
    cl = nullptr;
    int r = class_find(&_ircd_conf.conf_classes, e->ae_class, &cl);
    if (r < 0) {
      if (err) *err = r;
      return CHECKALLOW_NOCLASS;
    }
    e->ae_cache = cl;
  }

  if (!(cl->cl_flags & CLASS_BYPASSLIMITS)) {
    // The client has not joined yet, hence >=: with a maximum of 10, one who finds 10 members is
    // refused. Unlike the limits below, 0 does not mean unlimited here.
    if (cl->cl_nclients >= cl->cl_maxclients) return CHECKALLOW_FULL;
    if (cl->cl_vlimit > 0) {
      IpEntry *ie = ipentry_find(nullptr, c->c_ipaddr);
      if (ie && ie->ie_local >= cl->cl_vlimit) return CHECKALLOW_VLIMIT;
    }
    const int32_t hl = cl->cl_hlimit, uhl = cl->cl_uhlimit, uvl = cl->cl_uvlimit;
    const int32_t n = cl->cl_nclients;
    // No count can exceed the class size, so the member walk is skipped until the size reaches a
    // limit: with hl 3 and 2 members, same_host cannot be 3.
    if ((hl > 0 && n >= hl) || (uhl > 0 && n >= uhl) || (uvl > 0 && n >= uvl)) {
      int same_host = 0, same_userhost = 0, same_usernet = 0;
      const uint32_t net = c->c_ipaddr & 0xffffff00u;
      for (Client *m = cl->cl_clients; m; m = m->c_clnext) {
        const bool same_user = mycmp(m->c_username, c->c_username) == 0;
        if (m->c_ipaddr == c->c_ipaddr) {
          same_host++;
          if (same_user) same_userhost++;
        }
        if ((m->c_ipaddr & 0xffffff00u) == net && same_user) same_usernet++;
      }
      if (hl > 0 && same_host >= hl) return CHECKALLOW_HLIMIT;
      if (uhl > 0 && same_userhost >= uhl) return CHECKALLOW_UHLIMIT;
      if (uvl > 0 && same_usernet >= uvl) return CHECKALLOW_UVLIMIT;
    }
  }

  // Hiding comes after the rule lookups because they match on c_hostname and c_ipstr. c_ipaddr
  // stays real.
  if (cl->cl_flags & CLASS_HIDEHOSTNAME) {
    // Bans keep matching the real host.
    if (!c->c_realhost[0]) support_strncpy(c->c_realhost, c->c_hostname, sizeof c->c_realhost);
    const size_t len = strlen(cl->cl_host);
    support_strncpy(c->c_hostname, cl->cl_host, sizeof c->c_hostname);
    // A cl_host of "users." gets the server name appended, and an empty one becomes the server
    // name alone. Testing len first avoids reading before the string.
    if ((len == 0 || cl->cl_host[len - 1] == '.') && meptr) {
      const size_t used = strlen(c->c_hostname);
      support_strncpy(c->c_hostname + used, meptr->c_name, sizeof c->c_hostname - used);
    }
    support_strncpy(c->c_ipstr, "127.0.0.1", sizeof c->c_ipstr);
  }

  class_join(c, cl);
  c->c_maxsendq = cl->cl_maxsendq;
  c->c_pingfreq = cl->cl_pingfreq;
  c->c_floodmax = 3 * cl->cl_floodnum;
  c->c_floodperiod = cl->cl_floodtime;
  c->c_floodkill = cl->cl_floodexit;
  return 0;
}

// Address rules are tried first, so a name rule decides only when none fits. The address text is
// rebuilt from c_ipaddr, since c_ipstr may hold the placeholder.
AccessEntry *admission_deny_find(const Client *c) {
  AccessEntry *e = nullptr;
  char addr[CIDR_TEXTSIZE];
  cidr_ip2text(c->c_ipaddr, addr);
  if (access_match_ipaddr(&_ircd_conf.conf_deny, c->c_username, addr, c->c_ipaddr,
                          ACCESS_BESTMATCH, &e) == 0)
    return e;
  if (access_match_hostname(&_ircd_conf.conf_deny, c->c_username, client_ban_host(c),
                            ACCESS_BESTMATCH, &e) == 0)
    return e;
  return nullptr;
}

const char *admission_deny_reason(const AccessEntry *e) {
  const char *why = deny_entry_reason(e);
  return why && *why ? why : "No reason specified";
}
