// Throttling commands for local operators: IPHASH (per-address records,
// throttles, clone sources) and REJECTHOLD (held refused connections).
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "commands/commands.h"
#include "cidr.h"
#include "iphash.h"
#include "match.h"
#include "misc/parse.h"
#include "numeric.h"
#include "rejecthold.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"

namespace {

// Shows the asking user what the throttling records hold, one notice per item. iphash_command
// picks a report by its first argument: lookup goes from a network record down to the single
// address in it, while throttles and clones each walk a global list of networks. m_rejecthold
// walks the list of held connections in the same manner. The code here only reads these records,
// and both handlers ignore lines that come in over a server link. Addresses are handled in host
// byte order and turned into text in a buffer owned by the caller.
constexpr int CLONES_DEFAULT = 5;

// "NOTICE nick :..." from this server; fmt begins with "NOTICE %s :".
void notice(Client *to, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void notice(Client *to, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  send_vprefix_to_client(meptr, to, fmt, ap);
  va_end(ap);
}

// Callers pass 16 bytes, enough for the 15 characters of the longest dotted address and its
// terminator.
const char *ip_text(uint32_t addr, char buf[CIDR_TEXTSIZE]) { return cidr_ip2text(addr, buf); }

const char *plural(int n) { return n == 1 ? "" : "s"; }

const char *last_at(int64_t when) {
  // A time of zero stands for something that has not happened yet.
  return when ? support_ctime(static_cast<time_t>(when)) : "Never";
}

// "  .octet -- nick!user@host on server" for the users of a network, local
// or remote ones.
void list_net_users(Client *to, const IpNet *net, bool local) {
  for (Client *c = net->in_users; c; c = c->c_nnext) {
    if (IsLocal(c) != local) continue;
    notice(to, "NOTICE %s :  .%i -- %s!%s@%s on %s", to->c_name,
           static_cast<int>(c->c_ipaddr & 0xff), c->c_name, c->c_username, c->c_hostname,
           c->c_server);
  }
}

void list_entry_users(Client *to, const IpEntry *ie, bool local) {
  for (Client *c = ie->ie_users; c; c = c->c_inext) {
    if (IsLocal(c) != local) continue;
    notice(to, "NOTICE %s :  %s!%s@%s on %s", to->c_name, c->c_name, c->c_username,
           c->c_hostname, c->c_server);
  }
}

void accept_rate(Client *to, const char *head, const IpNet *net) {
  const int secs = static_cast<int>(Now - net->in_acceptstart);
  // A rate of zero leaves the average out instead of printing 0 per second.
  if (net->in_acceptrate)
    notice(to, "NOTICE %s :%s %i attempt%s in last %is.  %i per second average", to->c_name,
           head, net->in_accepts, plural(net->in_accepts), secs, net->in_acceptrate);
  else
    notice(to, "NOTICE %s :%s %i attempt%s in last %is.", to->c_name, head, net->in_accepts,
           plural(net->in_accepts), secs);
}

void iphash_lookup(Client *to, const char *text) {
  if (!text) {
    notice(to, "NOTICE %s :Usage: IPHASH lookup ip-address", to->c_name);
    return;
  }
  in_addr in;
  // inet_pton takes only a full dotted address, so "10.1" is refused. The all-ones address is
  // refused too; its value is the same in either byte order, so it can be tested before ntohl.
  if (inet_pton(AF_INET, text, &in) != 1 || in.s_addr == 0xffffffffu) {
    notice(to, "NOTICE %s :Invalid IP address specified", to->c_name);
    return;
  }
  const uint32_t addr = ntohl(in.s_addr);
  // Address entries are looked up inside their network, so without a network record there is
  // nothing more to show.
  IpNet *net = ipnet_find(addr);
  if (!net) {
    notice(to, "NOTICE %s :No information for \"%s\" found", to->c_name, text);
    return;
  }
  char buf[16];
  notice(to, "NOTICE %s :Information for \"%s\":", to->c_name, ip_text(net->in_net, buf));
  notice(to, "NOTICE %s : Current local connections: %i  Last at: %s", to->c_name,
         net->in_local, last_at(net->in_lastlocal));
  list_net_users(to, net, true);
  notice(to, "NOTICE %s :Current remote connections: %i  Last at: %s", to->c_name,
         net->in_remote, last_at(net->in_lastremote));
  list_net_users(to, net, false);
  accept_rate(to, "Accept rate info:", net);
  notice(to, "NOTICE %s :Client rate info: %i attempt%s in last %is.", to->c_name,
         net->in_clients, plural(net->in_clients), static_cast<int>(Now - net->in_clientstart));
  IpEntry *ie = ipentry_find(net, addr);
  // The network may be known through other addresses while this one has no entry; the answer then
  // ends with the network part.
  if (!ie) return;
  notice(to, "NOTICE %s :Information for \"%s\":", to->c_name, ip_text(addr, buf));
  notice(to, "NOTICE %s : Current local connections: %i  Last at: %s", to->c_name, ie->ie_local,
         last_at(ie->ie_lastlocal));
  list_entry_users(to, ie, true);
  notice(to, "NOTICE %s :Current remote connections: %i  Last at: %s", to->c_name,
         ie->ie_remote, last_at(ie->ie_lastremote));
  list_entry_users(to, ie, false);
}

void iphash_throttles(Client *to) {
  if (!Iphash_throttled) {
    notice(to, "NOTICE %s :Nothing is being throttled.", to->c_name);
    return;
  }
  // The two flags are independent, so a network throttled in both ways gets two notices.
  for (IpNet *net = Iphash_throttled; net; net = net->in_tnext) {
    char buf[16], head[48];
    if (net->in_flags & IPNET_ACCEPTS_THROTTLED) {
      // The heading takes at most 22 + 15 + 1 characters, which fits in head with its terminator.
      snprintf(head, sizeof head, "Accepts throttled for %s:", ip_text(net->in_net, buf));
      accept_rate(to, head, net);
    }
    if (net->in_flags & IPNET_CLIENTS_THROTTLED)
      notice(to, "NOTICE %s :Clients throttled for %s: %i attempt%s in last %is.", to->c_name,
             ip_text(net->in_net, buf), net->in_clients, plural(net->in_clients),
             static_cast<int>(Now - net->in_clientstart));
  }
}

void iphash_clones(Client *to, const char *numtext) {
  // Text that is not a number reads as 0, which lets every network on the list through.
  const int num = numtext ? atoi(numtext) : CLONES_DEFAULT;
  bool any = false;
  for (IpNet *net = Iphash_clones; net; net = net->in_cnext) {
    // Only local connections are compared with num; remote ones are merely shown. With the default
    // of 5, a network with 4 local and 20 remote connections is passed over.
    if (net->in_local < num) continue;
    any = true;
    char buf[16];
    notice(to, "NOTICE %s :%s -- %i local and %i remote connection%s", to->c_name,
           ip_text(net->in_net, buf), net->in_local, net->in_remote, plural(net->in_remote));
    list_net_users(to, net, true);
    list_net_users(to, net, false);
  }
  if (!any) notice(to, "NOTICE %s :No clients found for num >= %i.", to->c_name, num);
}

} // namespace

// IPHASH lookup|show address / throttles / clones [num]
int32_t iphash_command(Client *cptr, Client *sptr, const char *, char *args) {
  // Returns without a reply or a penalty, since only this server's own clients are served.
  if (IsServer(cptr)) return 0;
  char *sub = ircd_nextarg(&args, 0);
  if (!sub || !*sub) {
    notice(sptr, "NOTICE %s :Usage: IPHASH lookup|throttles|clones", sptr->c_name);
    return COMMAND_PENALTY;
  }
  char *arg = ircd_nextarg(&args, 0);
  // An empty argument is made null so that lookup prints its usage and clones takes its default
  // rather than 0.
  if (arg && !*arg) arg = nullptr;
  if (!mycmp(sub, "lookup") || !mycmp(sub, "show"))
    iphash_lookup(sptr, arg);
  else if (!mycmp(sub, "throttles"))
    iphash_throttles(sptr);
  else if (!mycmp(sub, "clones"))
    iphash_clones(sptr, arg);
  else
    notice(sptr, "NOTICE %s :Unknown IPHASH command.", sptr->c_name);
  return COMMAND_PENALTY;
}

// REJECTHOLD: the held connections, newest first.
int32_t m_rejecthold(Client *cptr, Client *sptr, const char *, char *) {
  if (IsServer(cptr)) return 0;
  if (!Rejectholds) {
    notice(sptr, "NOTICE %s :There are currently no IPs on REJECT_HOLD", sptr->c_name);
    return COMMAND_PENALTY;
  }
  // Read at the time of the report, so a changed setting also shifts the expiry shown for
  // connections already held.
  const int hold = vars_int(V_REJECT_HOLD);
  for (RejectHold *rh = Rejectholds; rh; rh = rh->rh_next) {
    char buf[16];
    const int age = static_cast<int>(Now - rh->rh_since);
    // With a hold of 60 and an entry made 45 seconds ago, age is 45 and left is 15.
    const int left = static_cast<int>(hold + rh->rh_since - Now);
    // An entry can still be on the list after its time has run out, or while the hold is set to
    // zero; both are shown as expired.
    if (hold > 0 && left > 0)
      notice(sptr, "NOTICE %s :%s put on hold %i second%s ago.  Expires in %i second%s.",
             sptr->c_name, ip_text(rh->rh_addr, buf), age, plural(age), left, plural(left));
    else
      notice(sptr, "NOTICE %s :%s put on hold %i second%s ago.  Entry expired.", sptr->c_name,
             ip_text(rh->rh_addr, buf), age, plural(age));
  }
  return COMMAND_PENALTY;
}
