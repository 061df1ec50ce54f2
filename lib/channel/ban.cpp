// Channel bans: masks, adding and removing them, and the ban test of a
// joining client.
#include "channel/channel.h"

#include <cstdio>
#include <cstring>

#include "cidr.h"
#include "match.h"
#include "support.h"
#include "vars.h"

// Copy at most max characters of part (or "*" when it is missing or empty).
static char *put_part(char *out, const char *part, size_t max) {
  if (!part || !*part) part = "*";
  // The result is not terminated; the returned end pointer lets the caller append the next part.
  size_t n = strnlen(part, max);
  memcpy(out, part, n);
  return out + n;
}

// Builds nick!user@host in out, which must have room for the three maximum lengths, two separators
// and the terminator. Null, "joe", null gives "*!joe@*". hostpart, when given, points into out
// just after the '@'.
char *make_ban_mask(const char *nick, const char *user, const char *host, char *out,
                    char **hostpart) {
  char *p = put_part(out, nick, BANMASK_NICKLEN);
  *p++ = '!';
  p = put_part(p, user, BANMASK_USERLEN);
  *p++ = '@';
  if (hostpart) *hostpart = p;
  p = put_part(p, host, BANMASK_HOSTLEN);
  *p = '\0';
  return out;
}

// nick!user@host of a user, or the name of anything else, on the heap.
static char *setter_name(const Client *setter) {
  if (!setter) return support_strdup("*");
  if (IsServer(setter)) return support_strdup(setter->c_name);
  char buf[NICKLEN + USERLEN + HOSTLEN + 4 + sizeof(setter->c_name)];
  snprintf(buf, sizeof buf, "%s!%s@%s", setter->c_name, setter->c_username,
           setter->c_hostname);
  return support_strdup(buf);
}

// Returns 1 when the ban was added and 0 when it was refused or memory ran out. The mask is
// copied, but for a local user it is first collapsed in the caller's buffer.
int add_ban(Channel *chptr, Client *setter, char *mask, uint32_t net, uint32_t netmask) {
  if (!chptr || !mask || !*mask) return 0;
  bool local_user = setter && IsLocal(setter) && IsUser(setter);
  if (local_user) {
    collapse(mask);
    int max = Vars_Table ? vars_int(V_MAX_BANS) : 40;
    if (chptr->nbans >= max) return 0;
  }
  for (Ban *b = chptr->ch_bans; b; b = b->b_next) {
    // match returns 0 on a match. A local user's mask is refused when it overlaps either way: with
    // *!*@*.example.org set, *!*@a.example.org is refused, and the reverse too. Other setters are
    // stopped only by an equal mask.
    if (local_user && (!match(b->b_mask, mask) || !match(mask, b->b_mask))) return 0;
    if (!mycmp(b->b_mask, mask)) return 0;
  }
  auto *ban = support_new<Ban>();
  if (!ban) return 0;
  ban->b_mask = support_strdup(mask);
  ban->b_who = setter_name(setter);
  ban->b_when = static_cast<int32_t>(Now);
  // The network is filled in only once the prefix is allocated; if that fails, the ban still works
  // as a text mask.
  ban->b_net = BAN_NOT_CIDR;
  if (net != BAN_NOT_CIDR) {
    const char *at = strrchr(mask, '@');
    size_t plen = at ? static_cast<size_t>(at - mask) + 1 : strlen(mask);
    ban->b_prefix = static_cast<char *>(support_malloc(plen + 1));
    if (ban->b_prefix) {
      memcpy(ban->b_prefix, mask, plen);
      ban->b_prefix[plen] = '\0';
      ban->b_net = net;
      ban->b_netmask = netmask;
    }
  }
  if (!ban->b_mask || !ban->b_who) {
    support_free(ban->b_mask);
    support_free(ban->b_who);
    support_free(ban->b_prefix);
    support_free(ban);
    return 0;
  }
  add_ban_to_list(&chptr->ch_bans, ban);
  chptr->nbans++;
  return 1;
}

static void free_ban(Channel *chptr, Ban *b) {
  del_ban_from_list(&chptr->ch_bans, b);
  chptr->nbans--;
  support_free(b->b_mask);
  support_free(b->b_who);
  support_free(b->b_prefix);
  support_free(b);
}

// A null mask removes every ban. Otherwise one removal is enough, as add_ban refuses equal masks.
// The result is 1 even when nothing matched.
int remove_bans(Channel *chptr, const char *mask) {
  for (Ban *b = chptr->ch_bans, *next; b; b = next) {
    // Read the link first, because free_ban releases b.
    next = b->b_next;
    if (!mask) {
      free_ban(chptr, b);
    } else if (!mycmp(b->b_mask, mask)) {
      free_ban(chptr, b);
      break;
    }
  }
  return 1;
}

int is_banned(Client *c, Channel *chptr) {
  if (!chptr->ch_bans) return 0;
  char shown[BANMASK_SIZE], real[BANMASK_SIZE], addr[BANMASK_SIZE], prefix[BANMASK_SIZE];
  char *hostpart;
  make_ban_mask(c->c_name, c->c_username, c->c_hostname, shown, nullptr);
  const char *realhost = client_ban_host(c);
  bool has_real = realhost && *realhost && strcmp(realhost, c->c_hostname) != 0;
  if (has_real) make_ban_mask(c->c_name, c->c_username, realhost, real, nullptr);
  // The address is taken from c_ipaddr: c_ipstr shows a placeholder when the
  // class hides the host.
  char dotted[CIDR_TEXTSIZE];
  uint32_t ip = c->c_ipaddr;
  make_ban_mask(c->c_name, c->c_username, cidr_ip2text(ip, dotted), addr, nullptr);
  // The "x" only fills the host part and is cut off next, leaving "nick!user@" to compare with
  // b_prefix.
  make_ban_mask(c->c_name, c->c_username, "x", prefix, &hostpart);
  *hostpart = '\0';
  for (Ban *b = chptr->ch_bans; b; b = b->b_next) {
    if (b->b_prefix && (ip & b->b_netmask) == b->b_net && !match(b->b_prefix, prefix))
      return 1;
    if (!match(b->b_mask, addr) || !match(b->b_mask, shown)) return 1;
    if (has_real && !match(b->b_mask, real)) return 1;
  }
  return 0;
}
