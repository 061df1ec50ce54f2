// Channel records, memberships, bans and invitations.
#include "commands/channel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <cstdarg>

#include "hash.h"
#include "match.h"
#include "misc/client.h"
#include "numeric.h"
#include "send.h"
#include "support.h"
#include "vars.h"

// Holds the channel state that commands act on and builds the NAMES reply from it. Memberships are
// pairs of records, one on the client's list and one on the channel's, and losing the last pair
// destroys the channel with its bans. Bans are stored as text plus, for address masks, a network
// and a nick!user@ prefix, which add_ban prepares and is_banned tests. Invitations hang on the
// client by channel name, apart from the channel record. Each of these lists has a count beside it
// that must change together with it.
static constexpr const char *MODULE = "lib/commands";

ChannelLink *find_membership(const Channel *chptr, const Client *c) {
  if (!chptr || !c) return nullptr;
  for (ChannelLink *l = c->c_channels; l; l = l->cl_next)
    if (l->cl_channel == chptr) return l;
  return nullptr;
}

ChannelLink *add_member(Channel *chptr, Client *c, uint32_t flags) {
  auto *link = support_new<ChannelLink>();
  auto *member = support_new<ChannelMember>();
  if (!link || !member) {
    support_free(link);
    support_free(member);
    return nullptr;
  }
  member->cm_client = c;
  member->cm_flags = flags;
  member->cm_link = link;
  link->cl_channel = chptr;
  link->cl_member = member;
  add_clientlist_to_list(&chptr->ch_members, member);
  add_channellist_to_list(&c->c_channels, link);
  chptr->ch_nmembers++;
  c->c_nchannels++;
  return link;
}

// Everything a channel owns goes with it; the caller saw it empty.
static void destroy_channel(Channel *chptr) {
  ircd_assert(MODULE, chptr->ch_nmembers == 0 && chptr->ch_members == nullptr);
  // The bans must go while the channel still exists, because free_ban works on its list and count;
  // the hash entry is likewise taken out before the record it refers to is freed.
  remove_bans(chptr, nullptr);
  ircd_assert(MODULE, chptr->nbans == 0);
  hash_del_channel(chptr);
  support_free(chptr->ch_topic);
  support_free(chptr->ch_topic_nick);
  support_free(chptr->ch_key);
  support_free(chptr);
  if (Globalinfo) Globalinfo->channels--;
}

int remove_member(Channel *chptr, Client *c, ChannelLink *link) {
  if (!chptr || !c) return -EINVAL;
  if (!link) link = find_membership(chptr, c);
  if (!link) return -ENOENT;
  ircd_assert(MODULE, link->cl_channel == chptr);
  ChannelMember *member = link->cl_member;
  ircd_assert(MODULE, member && member->cm_client == c);
  del_clientlist_from_list(&chptr->ch_members, member);
  del_channellist_from_list(&c->c_channels, link);
  c->c_nchannels--;
  chptr->ch_nmembers--;
  support_free(member);
  support_free(link);
  // The count must already be lowered here, since channel_destroy_if_empty decides by ch_nmembers
  // alone.
  return channel_destroy_if_empty(chptr);
}

int channel_destroy_if_empty(Channel *chptr) {
  if (!chptr || chptr->ch_nmembers > 0) return 0;
  destroy_channel(chptr);
  return 1;
}

Channel *create_channel(const char *name) {
  size_t len = strnlen(name, CHANNEL_NAMELEN);
  auto *chptr = static_cast<Channel *>(support_malloc(offsetof(Channel, ch_name) + len + 1));
  if (!chptr) return nullptr;
  memcpy(chptr->ch_name, name, len);
  chptr->ch_name[len] = '\0';
  hash_add_channel(chptr);
  if (Globalinfo) {
    Globalinfo->channels++;
    if (Globalinfo->channels > Globalinfo->max_channels) {
      Globalinfo->max_channels = Globalinfo->channels;
      Globalinfo->max_channels_time = static_cast<int32_t>(Now);
    }
  }
  return chptr;
}

// The loop ends because remove_member unlinks the entry it is given, so the head moves on each
// time. The channel may be gone after a call, so its pointer is read afresh from the next link.
void channel_remove_user_all(Client *c) {
  while (c->c_channels) remove_member(c->c_channels->cl_channel, c, c->c_channels);
}

int can_send_to_channel(Client *c, Channel *chptr) {
  ChannelLink *link = find_membership(chptr, c);
  // An outsider on a channel with both modes gets -1, not -2; the link is tested for null before
  // its flags are read.
  if (chptr->ch_modes & CHMODE_m) {
    if (!link || !(link->cl_member->cm_flags & (CHFL_OP | CHFL_VOICE))) return -1;
  }
  if ((chptr->ch_modes & CHMODE_n) && !link) return -2;
  return 0;
}

void channel_mode_string(Channel *chptr, Client *viewer, char *modebuf, char *parabuf) {
  static constexpr struct {
    uint32_t bit;
    char letter;
  } order[] = {{CHMODE_s, 's'}, {CHMODE_p, 'p'}, {CHMODE_m, 'm'},
               {CHMODE_t, 't'}, {CHMODE_i, 'i'}, {CHMODE_n, 'n'}};
  char *m = modebuf;
  *m++ = '+';
  for (const auto &o : order)
    if (chptr->ch_modes & o.bit) *m++ = o.letter;
  if (chptr->ch_limit) *m++ = 'l';
  if (chptr->ch_key) *m++ = 'k';
  *m = '\0';
  parabuf[0] = '\0';
  if (!chptr->ch_limit && !chptr->ch_key) return;
  if (!viewer || (!IsServer(viewer) && !find_membership(chptr, viewer))) return;
  // n is where the key starts: with limit 25 and key abc the limit writes three characters and the
  // result is "25 abc"; without a limit the key starts at 0.
  size_t n = 0;
  if (chptr->ch_limit)
    n = static_cast<size_t>(snprintf(parabuf, CHANNEL_PARABUF_SIZE, "%d ", chptr->ch_limit));
  if (chptr->ch_key) support_strncpy(parabuf + n, chptr->ch_key, CHANNEL_PARABUF_SIZE - n);
}

// Copy at most max characters of part (or "*" when it is missing or empty).
static char *put_part(char *out, const char *part, size_t max) {
  if (!part || !*part) part = "*";
  size_t n = strnlen(part, max);
  memcpy(out, part, n);
  return out + n;
}

char *make_ban_mask(const char *nick, const char *user, const char *host, char *out,
                    char **hostpart) {
  // put_part writes no terminator and returns the next free position, so the separators and the
  // final NUL are placed here. Full-length parts use BANMASK_SIZE exactly, leaving no spare byte.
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

int add_ban(Channel *chptr, Client *setter, char *mask, uint32_t net, uint32_t netmask) {
  if (!chptr || !mask || !*mask) return 0;
  bool local_user = setter && IsLocal(setter) && IsUser(setter);
  if (local_user) {
    // Collapsing comes first so that the comparisons below see the form that is stored; it
    // rewrites the caller's buffer.
    collapse(mask);
    int max = Vars_Table ? vars_int(V_MAX_BANS) : 40;
    if (chptr->nbans >= max) return 0;
  }
  for (Ban *b = chptr->ch_bans; b; b = b->b_next) {
    // Matching runs both ways: an existing *!*@*.org refuses a new *!bob@*.org, and the narrower
    // one refuses the wider in turn.
    if (local_user && (!match(b->b_mask, mask) || !match(mask, b->b_mask))) return 0;
    if (!mycmp(b->b_mask, mask)) return 0;
  }
  auto *ban = support_new<Ban>();
  if (!ban) return 0;
  ban->b_mask = support_strdup(mask);
  ban->b_who = setter_name(setter);
  ban->b_when = static_cast<int32_t>(Now);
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

int remove_bans(Channel *chptr, const char *mask) {
  for (Ban *b = chptr->ch_bans, *next; b; b = next) {
    next = b->b_next;
    if (!mask) {
      free_ban(chptr, b);
    } else if (!mycmp(b->b_mask, mask)) {
      free_ban(chptr, b);
      // One removal is enough, because add_ban refuses a mask equal to one already stored.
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
  // The buffer real is filled only when the two hosts differ, so every use of it must stay behind
  // has_real.
  bool has_real = realhost && *realhost && strcmp(realhost, c->c_hostname) != 0;
  if (has_real) make_ban_mask(c->c_name, c->c_username, realhost, real, nullptr);
  // The address is taken from c_ipaddr: c_ipstr shows a placeholder when the
  // class hides the host.
  char dotted[16];
  uint32_t ip = c->c_ipaddr;
  snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (ip >> 24) & 0xff, (ip >> 16) & 0xff,
           (ip >> 8) & 0xff, ip & 0xff);
  make_ban_mask(c->c_name, c->c_username, dotted, addr, nullptr);
  // The host x is a filler; cutting the text at hostpart leaves nick!user@, the same shape as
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

Invite *find_invite(const Channel *chptr, const Client *c) {
  for (Invite *i = c->c_invites; i; i = i->inv_next)
    if (!strcasecmp(i->inv_chname, chptr->ch_name)) return i;
  return nullptr;
}

static void free_invite(Client *c, Invite *i) {
  del_invite_from_list(&c->c_invites, i);
  c->c_ninvites--;
  support_free(i->inv_chname);
  support_free(i);
}

void add_invite(Channel *chptr, Client *c) {
  if (find_invite(chptr, c)) return;
  auto *inv = support_new<Invite>();
  if (!inv) return;
  inv->inv_chname = support_strdup(chptr->ch_name);
  if (!inv->inv_chname) {
    support_free(inv);
    return;
  }
  if (c->c_ninvites >= MAX_INVITES) {
    Invite *oldest = c->c_invites;
    while (oldest && oldest->inv_next) oldest = oldest->inv_next;
    if (oldest) free_invite(c, oldest);
  }
  add_invite_to_list(&c->c_invites, inv);
  c->c_ninvites++;
}

void channel_invite_del(Channel *chptr, Client *c) {
  for (Invite *i = c->c_invites, *next; i; i = next) {
    next = i->inv_next;
    if (!chptr || !strcasecmp(i->inv_chname, chptr->ch_name)) free_invite(c, i);
  }
}

void invite_del_all(Client *c) { channel_invite_del(nullptr, c); }

void channel_reply(Client *to, int num, ...) {
  if (!to || IsServer(to)) return;
  va_list ap;
  va_start(ap, num);
  send_vreply(to, num, ap);
  va_end(ap);
}

void channel_names_reply(Client *to, Channel *chptr, const char *asked) {
  bool member = find_membership(chptr, to) != nullptr;
  // An outsider to a secret or private channel gets just the closing 366, so none of its members
  // show.
  if (!member && (chptr->ch_modes & (CHMODE_s | CHMODE_p))) {
    channel_reply(to, 366, asked);
    return;
  }
  char type = (chptr->ch_modes & CHMODE_s) ? '@' : (chptr->ch_modes & CHMODE_p) ? '*' : '=';
  // Room for the head (type, up to 200 characters of name) and one more name
  // after the length limit was reached.
  char line[CHANNEL_NAMELEN + 8 + 480 + sizeof(to->c_name) + 4];
  int head = snprintf(line, sizeof line, "%c %s :", type, chptr->ch_name);
  // head marks the end of the fixed part, "= #abc :" being 8 characters; each further line resumes
  // there and overwrites the old names.
  int len = head;
  bool sent = false;
  size_t melen = meptr ? strlen(meptr->c_name) : 0;
  for (ChannelMember *m = chptr->ch_members; m; m = m->cm_next) {
    Client *who = m->cm_client;
    if (!member && (who->c_umodes & UMODE_i)) continue;
    const char *mark = (m->cm_flags & CHFL_OP) ? "@" : (m->cm_flags & CHFL_VOICE) ? "+" : "";
    len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%s%s ", mark,
                    who->c_name);
    // The test runs after a name is added: with a server name of 10 characters, a length of 466
    // gives 476 and sends the line, its last space replaced by the NUL.
    if (static_cast<size_t>(len) + melen > 475) {
      line[len - 1] = '\0';
      channel_reply(to, 353, line);
      sent = true;
      len = head;
    }
  }
  // Sends the remainder without its trailing space. If no member was visible, nothing has been
  // sent yet and a line with just the head goes out; if the last name already triggered a send,
  // nothing is left to do.
  if (len > head || !sent) {
    if (len > head) len--;
    line[len] = '\0';
    channel_reply(to, 353, line);
  }
  channel_reply(to, 366, asked);
}
