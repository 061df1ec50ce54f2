// STATS: reports on the configuration and state of this server, by letter
// (links, hub masks, access entries, bans, connections, operators, denies,
// uptime, classes, memory) and by word (traffic rates and the permission
// lists of KLINE, UNKLINE and GLINE).
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cidr.h"
#include "commands/commands.h"
#include "commands/hunt.h"
#include "commands/info.h"
#include "conf/acl.h"
#include "conf/allowdeny.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/stringdeny.h"
#include "fdlist.h"
#include "gline.h"
#include "hash.h"
#include "iphash.h"
#include "match.h"
#include "misc/parse.h"
#include "numeric.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"
#include "whowas.h"

namespace {

// Bans listed for a filtered STATS K before the report stops.
constexpr int MAX_BANS_LISTED = 100;

// The server-wide request window of STATS for remote users.
int32_t stats_count;
// Passed by address together with stats_count, so the window lasts from one request to the next.
int64_t stats_start;

// A client without a name is written as "*", so the target word of a reply is never empty.
const char *nick_of(const Client *c) { return c->c_name[0] ? c->c_name : "*"; }

// "user@mask", "mask" without a user mask, "X" without a mask.
const char *user_at(const char *user, const char *mask, char *buf, size_t size) {
  // The result is a literal, mask itself or buf, and lives no longer than that. A caller that puts
  // two results into one reply must give each its own buffer.
  if (!mask || !*mask) return "X";
  if (!user || !*user) return mask;
  snprintf(buf, size, "%s@%s", user, mask);
  return buf;
}

// The link line (211) of a local connection.
void send_link_line(Client *to, Client *c, bool show_address) {
  char name[CLIENTNAME_SIZE];
  ircd_clientname(c, show_address ? 1 : 0, name);
  // The columns have to stay in step with the listener lines in report_connections, which use the
  // same numeric. The last one is the age in seconds: c_firsttime 1000 and Now 1090 give 90.
  send_format(to, meptr->c_name, "%d %s %s %u %u %u %u %u :%u", 211, nick_of(to), name,
              static_cast<unsigned>(c->c_sendq.q_length), static_cast<unsigned>(c->c_sentmsgs),
              static_cast<unsigned>(c->c_sentkbytes), static_cast<unsigned>(c->c_recvmsgs),
              static_cast<unsigned>(c->c_recvkbytes),
              static_cast<unsigned>(Now - c->c_firsttime));
}

// Open to everyone: m_stats also sends a non-operator here whose L request names no local user.
// The address form of the name is asked for only when the requester is an operator.
void report_servers(Client *sptr) {
  for (Client *c = Locals; c; c = c->c_lnext)
    if (IsServer(c)) send_link_line(sptr, c, IsOper(sptr));
}

// A target that is a registered local user gives that one line. With no target, or one that is
// remote or a server, the full list follows. Only operators get that far, because m_stats turns
// such a request from others into '?'.
void report_connections(Client *sptr, Client *target, bool show_address) {
  if (target && IsUser(target) && IsLocal(target)) {
    send_link_line(sptr, target, show_address);
    return;
  }
  // Listeners come first. Five zeros stand in the queue and traffic columns to keep the shape of a
  // link line, and the age counts from l_created.
  for (Listener *l = _ircd_conf.conf_listeners; l; l = l->l_next) {
    char name[CLIENTNAME_SIZE];
    snprintf(name, sizeof name, "%s[*@%s.%d]", meptr->c_name, l->l_ipstr, l->l_port);
    send_format(sptr, meptr->c_name, "%d %s %s %u %u %u %u %u :%u", 211, nick_of(sptr), name, 0u,
                0u, 0u, 0u, 0u, static_cast<unsigned>(Now - l->l_created));
  }
  // Connections that are neither a user nor a server yet are left out.
  for (Client *c = Locals; c; c = c->c_lnext)
    if (IsUser(c) || IsServer(c)) send_link_line(sptr, c, show_address);
}

// Each LINK block gives two lines: C with its port and N with its hostmask number in the same
// column.
void report_links(Client *sptr) {
  for (LinkConf *lk = _ircd_conf.conf_links; lk; lk = lk->lk_next) {
    const char *user = lk->lk_username && *lk->lk_username ? lk->lk_username : "*";
    // A block with LINK_HIDEHOST shows the loopback address in both lines, to operators as well.
    const char *host = (lk->lk_flags & LINK_HIDEHOST) ? "127.0.0.1" : lk->lk_host;
    const char *autoconn = (lk->lk_flags & LINK_AUTOCONN) ? "autoconn" : "";
    send_reply(sptr, 213, 'C', user, host, lk->lk_name, static_cast<int>(lk->lk_port),
               lk->lk_class, autoconn);
    send_reply(sptr, 214, 'N', user, host, lk->lk_name, static_cast<int>(lk->lk_hostmask),
               lk->lk_class, autoconn);
  }
}

// The masks of a string list in the order they were added.
template <typename F> void each_in_file_order(Stringlist *head, F f) {
  // Goes to the end of the older chain, then back along newer: from head c with older b and a, f
  // gets a, b, c. An empty list calls f not once.
  Stringlist *s = head;
  while (s && s->older) s = s->older;
  for (; s; s = s->newer) f(s->text);
}

// One line per mask, so a block with two hub masks and one leaf mask gives three lines and a block
// without masks gives none.
void report_hubs(Client *sptr) {
  for (LinkConf *lk = _ircd_conf.conf_links; lk; lk = lk->lk_next) {
    each_in_file_order(lk->lk_hubmasks,
                       [&](const char *m) { send_reply(sptr, 244, 'H', m, lk->lk_name, 0, -1); });
    each_in_file_order(lk->lk_leafmasks,
                       [&](const char *m) { send_reply(sptr, 241, 'L', m, lk->lk_name, 0, -1); });
  }
}

bool class_hides_hosts(const char *name) {
  ConnClass *cl = nullptr;
  // class_find returns 0 when it has found the class. A name it does not find hides nothing, so
  // the entry is still listed.
  return class_find(&_ircd_conf.conf_classes, name, &cl) == 0 && cl &&
         (cl->cl_flags & CLASS_HIDEHOSTNAME);
}

void report_allow(Client *sptr) {
  char abuf[2 * HOSTLEN + 4], hbuf[2 * HOSTLEN + 4];
  for (AccessEntry *e = _ircd_conf.conf_allow.conf_all; e; e = e->ae_next) {
    // The whole entry is left out, not just its host, and operators do not see it either.
    if (class_hides_hosts(e->ae_class)) continue;
    // Two buffers are needed because both texts are arguments of the same reply.
    send_reply(sptr, 215, 'I', user_at(e->ae_user, e->ae_addrtext, abuf, sizeof abuf),
               user_at(e->ae_user, e->ae_host, hbuf, sizeof hbuf), 0, e->ae_class);
  }
}

// The host columns are fixed text, so the report never tells from where an operator block may be
// used. The letter is small for a block with OPFLAG_LOCAL.
void report_opers(Client *sptr) {
  for (OperConf *o = _ircd_conf.conf_opers; o; o = o->op_next)
    send_reply(sptr, 243, (o->op_flags & OPFLAG_LOCAL) ? 'o' : 'O', "*", "127.0.0.1", o->op_name,
               0, o->op_class);
}

void report_oper_users(Client *sptr) {
  int n = 0;
  for (Client *u = *Opers; u; u = u->c_osnext) {
    // Operators on other servers are passed over, and they do not keep the "No opers found" line
    // from being sent.
    if (!IsLocal(u) || !IsOper(u)) continue;
    // A negative idle time is printed as 0 below. The letter in brackets is O for a user with
    // UMODE_o and o for any other operator.
    int idle = ircd_idle_time(sptr, u);
    send_format(sptr, meptr->c_name, "%d %s :[%c] %s (%s@%s) idle %is", 249, nick_of(sptr),
                (u->c_umodes & UMODE_o) ? 'O' : 'o', u->c_name, u->c_username, u->c_hostname,
                idle < 0 ? 0 : idle);
    n++;
  }
  if (!n) send_format(sptr, meptr->c_name, "%d %s :No opers found", 249, nick_of(sptr));
}

// Serves nick and channel denies alike, under the same numeric. The two dashes fill the columns
// between the mask and the expiry.
void report_string_denies(Client *sptr, StringDeny *list) {
  for (StringDeny *d = list; d; d = d->sd_next)
    send_reply(sptr, 217, d->sd_mask, "-", "-", d->sd_expire, d->sd_flags, d->sd_reason);
}

void report_ircname_denies(Client *sptr) {
  for (StringDeny *d = _ircd_conf.conf_ircnamedeny; d; d = d->sd_next)
    send_reply(sptr, 247, d->sd_mask, d->sd_expire, d->sd_flags, d->sd_reason);
}

void report_uptime(Client *sptr) {
  int64_t up = Now - meptr->c_firsttime;
  // A clock set back since the start would make the time negative; it is then shown as 0. An
  // uptime of 93784 seconds splits into 1 day, 2 hours, 3 minutes and 4 seconds.
  if (up < 0) up = 0;
  send_reply(sptr, 242, static_cast<int>(up / 86400), static_cast<int>(up / 3600 % 24),
             static_cast<int>(up / 60 % 60), static_cast<int>(up % 60));
}

void report_classes(Client *sptr) {
  const ConfClassTable &t = _ircd_conf.conf_classes;
  for (int i = 0; i < t.num; i++) {
    const ConnClass *cl = t.classes[i];
    send_reply(sptr, 218, 'Y', cl->cl_name, cl->cl_pingfreq, cl->cl_connfreq, cl->cl_maxclients,
               static_cast<long>(cl->cl_maxsendq), cl->cl_uhlimit, cl->cl_hlimit, cl->cl_floodnum,
               cl->cl_floodtime, cl->cl_floodexit, cl->cl_ipaddr_rate_num,
               cl->cl_ipaddr_rate_time);
  }
}

// Only reads the rates kept in Globalinfo; nothing is measured here. The total line is the sum of
// the two lines before it.
void report_rates(Client *sptr) {
  const GlobalInfo *g = Globalinfo;
  const char *me = meptr->c_name, *to = nick_of(sptr);
  send_format(sptr, me, "%d %s :Current Bandwidth Statistics (in bytes/second):", 249, to);
  send_format(sptr, me, "%d %s :Clients --  Incoming: %6i     Outgoing: %6i", 249, to,
              g->rate_in_users, g->rate_out_users);
  send_format(sptr, me, "%d %s :Servers --  Incoming: %6i     Outgoing: %6i", 249, to,
              g->rate_in_servers, g->rate_out_servers);
  send_format(sptr, me, "%d %s :  Total --  Incoming: %6i     Outgoing: %6i", 249, to,
              g->rate_in_users + g->rate_in_servers, g->rate_out_users + g->rate_out_servers);
}

// Does not check the requester: m_stats has to refuse non-operators before calling it.
void report_acl(Client *sptr, const ConfAclList &list) {
  for (AclEntry *a = list.first; a; a = a->acl_next)
    send_format(sptr, meptr->c_name, "NOTICE %s :%s oper %s@%s server %s mask %s@%s",
                nick_of(sptr), a->acl_allow ? "allow" : "deny", a->acl_oper_user,
                a->acl_oper_host, a->acl_server, a->acl_mask_user, a->acl_mask_host);
}

// Pending G-lines: each record not yet triggered, with its votes.
void report_glines(Client *sptr) {
  const char *me = meptr->c_name, *to = nick_of(sptr);
  int need = vars_int(V_GLINE_VOTES_NEEDED);
  send_format(sptr, me, "NOTICE %s :Pending G-lines -- %d vote%s required", to, need,
              need == 1 ? "" : "s");
  int shown = 0;
  for (const Gline *g = Glines; g; g = g->gl_next) {
    // Triggered records are not counted in shown either, so "None." is also sent when every record
    // has been triggered.
    if (g->gl_flags & GLINE_TRIGGERED) continue;
    char expires[64], times_out[64];
    // An expiry below zero means the ban would never end, so it must not reach support_ctime as a
    // time.
    if (g->gl_expire < 0)
      support_strncpy(expires, "never", sizeof expires);
    else
      support_strncpy(expires, support_ctime(g->gl_expire), sizeof expires);
    // The sum is made in 64 bits, so a long timeout cannot overflow it. Each time is copied into
    // its own buffer because both appear in the one line below.
    support_strncpy(times_out, support_ctime(static_cast<int64_t>(g->gl_created) + g->gl_timeout),
                    sizeof times_out);
    send_format(sptr, me, "NOTICE %s :%s@%s expires at %s (times out at %s) -- %d vote%s:", to,
                g->gl_user, g->gl_host, expires, times_out, g->gl_votes,
                g->gl_votes == 1 ? "" : "s");
    // Only votes that count take a number. An accepted, a refused and another accepted vote are
    // listed as Vote #1, Ignored and Vote #2.
    int n = 0;
    for (const GlineVote *v = g->gl_voters; v; v = v->gv_next) {
      if (v->gv_flags & GLINE_VOTE_REFUSED)
        send_format(sptr, me, "NOTICE %s : Ignored: %s!%s@%s from %s: %s", to, v->gv_nick,
                    v->gv_user, v->gv_host, v->gv_server, v->gv_reason);
      else
        send_format(sptr, me, "NOTICE %s :Vote #%d: %s!%s@%s from %s: %s", to, ++n, v->gv_nick,
                    v->gv_user, v->gv_host, v->gv_server, v->gv_reason);
    }
    shown++;
  }
  if (!shown) send_format(sptr, me, "NOTICE %s :None.", to);
}

// ---- K: the server bans ----

struct BanFilter {
  // When this is false the other fields are not looked at and every ban passes.
  bool on;
  // Both texts are borrowed, from a client record or from the buffer in report_bans, and must
  // outlive the filter.
  const char *user;
  const char *host;
  bool has_addr;    // the filter stands for a single address as well
  // Has a meaning only while has_addr is true.
  uint32_t addr;
};

// match returns 0 for a match. Both directions are tried since either text may hold the wildcards:
// a ban on "b*" is found by the filter "bob", and a ban on "bob" by the filter "b*". A null text
// matches nothing.
bool either_way(const char *a, const char *b) {
  return a && b && (match(a, b) == 0 || match(b, a) == 0);
}

bool ban_shown(const AccessEntry *e, const BanFilter &f) {
  if (!f.on) return true;
  // A ban without a user mask applies to every user, so only a mask that is present can rule the
  // ban out here.
  if (e->ae_user && !either_way(e->ae_user, f.user)) return false;
  // The address text or the host text is enough on its own. Failing both, the address is tested
  // against the block: 0x0a010203 under the mask 0xffff0000 gives 0x0a010000, which must equal
  // ae_addr. CONF_NOADDR marks an entry without an address to compare.
  if (either_way(e->ae_addrtext, f.host) || either_way(e->ae_host, f.host)) return true;
  // A ban on a whole block holds every address inside it.
  return f.has_addr && e->ae_addr != CONF_NOADDR && (f.addr & e->ae_mask) == e->ae_addr;
}

// The filter comes from the first of these that applies: a mask that names a user, a mask as text,
// the target user, the requester's own identity. An operator with UMODE_o who gives neither mask
// nor user target gets the full list.
void report_bans(Client *sptr, Client *target, const char *mask) {
  BanFilter f{};
  char buf[2 * HOSTLEN + 4];
  Client *named = nullptr;
  if (mask && *mask) {
    named = hash_find_chasing(mask);
    // A name that belongs to something other than a user is treated as mask text after all.
    if (named && !IsUser(named)) named = nullptr;
  } else if (target && IsUser(target)) {
    named = target;
  }
  if (named) {
    f = {true, named->c_username, named->c_hostname, false, 0};
    // The address of another user's connection is for operators only.
    if (IsOper(sptr) || named == sptr) {
      f.has_addr = named->c_ipaddr != 0 && named->c_ipaddr != CONF_NOADDR;
      f.addr = named->c_ipaddr;
    }
  } else if (mask && *mask) {
    // A copy is cut at the '@' so that the argument stays whole. The filter keeps pointers into
    // buf, which is why buf belongs to the whole function and not to this branch.
    support_strncpy(buf, mask, sizeof buf);
    char *at = strchr(buf, '@');
    // A missing part becomes "*": "bob@" means bob at any host, "@host" any user at that host, and
    // a text without '@' is taken as the host.
    const char *user = "*", *host = buf;
    if (at) {
      *at = '\0';
      if (buf[0]) user = buf;
      host = at[1] ? at + 1 : "*";
    }
    f = {true, user, host, false, 0};
  } else if (!(sptr->c_umodes & UMODE_o)) {
    // An operator without UMODE_o is narrowed to bans matching their own user, host or address
    // too, just like an ordinary user.
    f = {true, sptr->c_username, sptr->c_hostname, sptr->c_ipaddr != 0 &&
                                                       sptr->c_ipaddr != CONF_NOADDR,
         sptr->c_ipaddr};
  }
  // A host text that is itself one address also finds bans on blocks around it. The all-ones
  // netmask is required because a filter for a whole block has no single address to test; it is
  // compared as text only.
  if (f.on && !f.has_addr) {
    uint32_t a, m;
    if (cidr_ip2netmask(f.host, &a, &m) == 1 && m == 0xffffffffu) {
      f.has_addr = true;
      f.addr = a;
    }
  }

  int shown = 0;
  char abuf[2 * HOSTLEN + 4], hbuf[2 * HOSTLEN + 4];
  for (AccessEntry *e = _ircd_conf.conf_deny.conf_all; e; e = e->ae_next) {
    // Expired entries can still be on the list and are passed over. Zero means no expiry, and an
    // entry that expires this very second is still shown.
    if (e->ae_expires != 0 && e->ae_expires < Now) continue;
    if (!ban_shown(e, f)) continue;
    // Tested before a line is sent, so 100 bans are listed and the notice appears only when a
    // 101st matches. The unfiltered list has no limit.
    if (f.on && shown == MAX_BANS_LISTED) {
      send_format(sptr, meptr->c_name,
                  "NOTICE %s :Maximum of %d bans reached -- stopping request.", nick_of(sptr),
                  MAX_BANS_LISTED);
      return;
    }
    // A null or empty reason is sent as "*" to keep the last field filled.
    const char *reason = deny_entry_reason(e);
    send_reply(sptr, 216, 'K', user_at(e->ae_user, e->ae_addrtext, abuf, sizeof abuf),
               user_at(e->ae_user, e->ae_host, hbuf, sizeof hbuf),
               static_cast<int>(e->ae_expires), e->ae_value, reason && *reason ? reason : "*");
    shown++;
  }
  // Whichever way this function ends, m_stats still sends the closing 219.
  if (shown) return;
  if (f.on)
    send_format(sptr, meptr->c_name, "NOTICE %s :No bans matching %s@%s found", nick_of(sptr),
                f.user, f.host);
  else
    send_format(sptr, meptr->c_name, "NOTICE %s :No bans found", nick_of(sptr));
}

// ---- Z: memory ----

int clamp_int(long v) { return v > INT_MAX ? INT_MAX : v < 0 ? 0 : static_cast<int>(v); }

// Counts the terminator too: "abc" is 4 bytes, an empty string 1 and a null pointer 0.
long text_bytes(const char *s) { return s ? static_cast<long>(strlen(s)) + 1 : 0; }

// The sizes are worked out from object counts and structure sizes, not asked of the allocator.
// Sums are kept as long and cut to the int range only when printed, so one clamped figure does not
// distort the total.
void report_memory(Client *sptr) {
  const char *me = meptr->c_name, *to = nick_of(sptr);
  long total = 0;

  int nets = 0, entries = 0, buckets = 0;
  iphash_count_memory(&nets, &entries, &buckets);
  // One table of pointers per row, each with the same number of buckets. In the line below, a
  // figure in brackets is the bytes of the count before it.
  long iparray = static_cast<long>(IPHASH_ROWS) * buckets * static_cast<long>(sizeof(IpNet *));
  long netbytes = nets * static_cast<long>(sizeof(IpNet));
  long ipbytes = entries * static_cast<long>(sizeof(IpEntry));
  send_format(sptr, me, "%d %s :IPHASH: Array: %i NetEntries: %i(%i) IPEntries: %i(%i)", 249, to,
              clamp_int(iparray), nets, clamp_int(netbytes), entries, clamp_int(ipbytes));
  total += iparray + netbytes + ipbytes;

  int wwentries = 0;
  long wwtext = 0, wwfixed = 0;
  whowas_count_memory(&wwentries, &wwtext, &wwfixed);
  long wwarray = wwfixed + WHOWAS_HASHSIZE * static_cast<long>(sizeof(WhowasEntry *));
  send_format(sptr, me, "%d %s :Whowas: Array: %i Entries: %i(%i)", 249, to, clamp_int(wwarray),
              wwentries, clamp_int(wwtext));
  total += wwarray + wwtext;

  // Clients: local connections carry a full record and their Connection;
  // remote users the short form, remote servers the full one.
  int nlocal = 0, nremote = 0;
  long localbytes = 0, remotebytes = 0, cextra = 0;
  // Adds to cextra by reference, what a client owns beyond its record: away text, invites and
  // channel memberships.
  auto extra_of = [&](const Client *c) {
    cextra += text_bytes(c->c_away);
    // HasFullRecord must be tested first: the record of a remote user is the short form, and
    // c_initiator may only be read in a full one.
    if (HasFullRecord(c) && c->c_initiator) cextra += CLIENTNAME_SIZE;
    for (const Invite *i = c->c_invites; i; i = i->inv_next)
      cextra += static_cast<long>(sizeof(Invite)) + text_bytes(i->inv_chname);
    // Both halves of a membership are counted here, the client's link and the channel's member
    // entry. The channel section below therefore leaves members out.
    for (const ChannelLink *l = c->c_channels; l; l = l->cl_next)
      cextra += static_cast<long>(sizeof(ChannelLink) + sizeof(ChannelMember));
  };
  for (Client *c = Locals; c; c = c->c_lnext) {
    nlocal++;
    localbytes += static_cast<long>(sizeof(Client) + sizeof(Connection));
    extra_of(c);
  }
  for (Client **list : {Clients, Opers})
    for (Client *c = list ? *list : nullptr; c; c = c->c_osnext) {
      // Local users are in these lists as well but were counted from Locals already.
      if (IsLocal(c)) continue;
      nremote++;
      remotebytes += static_cast<long>(CLIENT_SHORT_SIZE);
      extra_of(c);
    }
  for (Client *c = Servers ? *Servers : nullptr; c; c = c->c_osnext) {
    // Directly linked servers were counted from Locals, and this server's own record is not a
    // remote one.
    if (IsLocal(c) || c == meptr) continue;
    nremote++;
    remotebytes += static_cast<long>(sizeof(Client));
  }
  // Each descriptor slot costs a connection pointer and a 32-bit word, whether it is in use or
  // not.
  long fdbytes = Fds_size * static_cast<long>(sizeof(Connection *) + sizeof(uint32_t));
  send_format(sptr, me, "%d %s :Clients: Local: %i(%i) Remote: %i(%i) Extra: %i  Fds: %i", 249, to,
              nlocal, clamp_int(localbytes), nremote, clamp_int(remotebytes), clamp_int(cextra),
              clamp_int(fdbytes));
  total += localbytes + remotebytes + cextra + fdbytes;

  int nchan = 0, nbans = 0;
  long chanbytes = 0, banbytes = 0, chextra = 0;
  for (Channel *ch = Channels; ch; ch = ch->ch_next) {
    nchan++;
    chanbytes += static_cast<long>(sizeof(Channel)) + static_cast<long>(strlen(ch->ch_name));
    for (const Ban *b = ch->ch_bans; b; b = b->b_next) {
      nbans++;
      banbytes += static_cast<long>(sizeof(Ban)) + text_bytes(b->b_mask) + text_bytes(b->b_who) +
                  text_bytes(b->b_prefix);
    }
    chextra += text_bytes(ch->ch_key) + text_bytes(ch->ch_topic) + text_bytes(ch->ch_topic_nick);
  }
  send_format(sptr, me, "%d %s :Channels: %i(%i) Bans: %i(%i) Extra: %i", 249, to, nchan,
              clamp_int(chanbytes), nbans, clamp_int(banbytes), clamp_int(chextra));
  total += chanbytes + banbytes + chextra;

  send_format(sptr, me, "%d %s :Total Usage: %i", 249, to, clamp_int(total));
}

// Strip the request word: the top bit of each character goes, and so do
// ':' and spaces and control characters.
void clean_request(char *s) {
  // Works in place: out never gets ahead of the reading position, as each character read writes at
  // most one.
  char *out = s;
  for (const char *p = s; *p; p++) {
    unsigned char ch = static_cast<unsigned char>(*p) & 0x7f;
    // Tested after the top bit is gone, so byte 0xa0 becomes a space and is dropped, while 0xcb
    // becomes 'K' and stays. The result can be empty.
    if (ch <= 32 || ch == ':') continue;
    *out++ = static_cast<char>(ch);
  }
  *out = '\0';
}

// Remote users without operator status share one request window.
bool stats_rate_limited(Client *sptr) {
  // Local users are held back by the penalty that m_stats returns instead.
  if (IsLocal(sptr) || IsOper(sptr)) return false;
  return ircd_ratelimit(sptr, &stats_count, &stats_start, vars_int(V_RATELIMIT_STATS_NUM),
                        vars_int(V_RATELIMIT_TIME)) != 0;
}

} // namespace

// STATS letter-or-word [target] [mask]
int32_t m_stats(Client *cptr, Client *sptr, const char *prefix, char *args) {
  // Routing has to come before any word is taken off args, since the line passed on carries them
  // whole.
  int r = hunt_route(cptr, sptr, ":%s STATS %s :%s", 2, prefix, args);
  if (r == HUNTED_PASS) return INFO_ROUTED_PENALTY;
  if (r != HUNTED_ISME) return COMMAND_PENALTY;

  char *what = ircd_nextarg(&args, 0);
  if (what) clean_request(what);
  // Tested after the cleaning, so a word made only of colons or control characters gets the same
  // 461 as a missing one.
  if (!what || !*what) {
    send_reply(sptr, 461, "STATS");
    return COMMAND_PENALTY;
  }
  // Sent before the rights and the rate limit are checked, so refused requests are announced too.
  send_to_flag(UFLAG_STATSNOTICES, nullptr, "STATS %s requested by %s (%s@%s) [%s]", what,
               sptr->c_name, sptr->c_username, sptr->c_hostname, sptr->c_server);

  char *second = ircd_nextarg(&args, 0);
  char *mask = ircd_nextarg(&args, 0);
  // May be null, for a missing or unknown name; the reports that take a target handle that.
  Client *target = second && *second ? hash_find_chasing(second) : nullptr;
  const bool oper = IsOper(sptr);

  // Only this copy is changed below. what keeps the request as given, for the word tests and the
  // closing line.
  char letter = what[0];
  if ((letter == 'L' || letter == 'l') && !oper &&
      !(target && IsUser(target) && IsLocal(target)))
    letter = '?';

  // A request over the limit ends without any reply, not even the 219. The '?' report does not
  // count against the window.
  if (letter != '?' && stats_rate_limited(sptr)) return 0;

  const struct {
    const char *word;
    const ConfAclList *list;
  } acl_words[] = {{"gline_acls", &_ircd_conf.conf_gline_acl},
                   {"kline_acls", &_ircd_conf.conf_kline_acl},
                   {"unkline_acls", &_ircd_conf.conf_unkline_acl}};

  // Words are compared before the letters, otherwise "kline_acls" would run as K. Any word not
  // known here is taken by its first letter, so "uptime" gives the U report.
  if (mycmp(what, "rate") == 0) {
    report_rates(sptr);
  } else if (auto acl = [&]() -> const ConfAclList * {
               for (auto &w : acl_words)
                 if (mycmp(what, w.word) == 0) return w.list;
               // Null sends control on to the switch over the letters.
               return nullptr;
             }()) {
    // A refusal answers with 481 alone and skips the closing 219.
    if (!oper) {
      send_reply(sptr, 481);
      return COMMAND_PENALTY;
    }
    report_acl(sptr, *acl);
  } else {
    switch (letter) {
    case '?': report_servers(sptr); break;
    case 'C': case 'c': report_links(sptr); break;
    case 'G': case 'g':
      if (!oper) {
        send_reply(sptr, 481);
        return COMMAND_PENALTY;
      }
      report_glines(sptr);
      break;
    case 'H': case 'h': report_hubs(sptr); break;
    case 'I': case 'i': report_allow(sptr); break;
    case 'K': case 'k': report_bans(sptr, target, mask); break;
    // Addresses are asked for only by an operator using the capital letter; the small one keeps
    // them out for operators too.
    case 'L': case 'l': report_connections(sptr, target, oper && letter == 'L'); break;
    case 'O': case 'o': report_opers(sptr); break;
    case 'P': case 'p': report_oper_users(sptr); break;
    case 'Q': case 'q':
      // Others are not told of a refusal: they get just the closing line, as for a letter without
      // a report.
      if (oper) {
        report_string_denies(sptr, _ircd_conf.conf_nickdeny);
        report_string_denies(sptr, _ircd_conf.conf_chandeny);
      }
      break;
    case 'U': case 'u': report_uptime(sptr); break;
    case 'X': case 'x':
      if (oper) report_ircname_denies(sptr);
      break;
    case 'Y': case 'y': report_classes(sptr); break;
    case 'Z': case 'z': report_memory(sptr); break;
    default: break;
    }
  }
  // Uses the letter as requested, so an L that was answered with the server list still closes as
  // L.
  send_reply(sptr, 219, what[0]);
  return COMMAND_PENALTY;
}
