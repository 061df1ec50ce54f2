// SERVER, SVINFO and CAPAB: setting up a server link, the introduction of
// the servers behind it, and the burst a newly linked server is sent.
#include "commands/server.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "commands/commands.h"
#include "commands/topic.h"
#include "umode.h"
#include "counters.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "hash.h"
#include "match.h"
#include "misc/client.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "queue.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "tls.h"

// Used in both directions: send_capab announces each entry and m_capab accepts the same tokens, so
// adding an entry here both offers and recognises it.
const CapabToken capab_tokens[] = {
    {"QS", CAPAB_QS},       {"CHW", CAPAB_CHW},     {"GLN", CAPAB_GLN},
    {"KLN", CAPAB_KLN},     {"UNKLN", CAPAB_UNKLN}, {"ENCAP", CAPAB_ENCAP},
    {"TOPICTS", CAPAB_TOPICTS},
};
const int capab_ntokens = sizeof capab_tokens / sizeof capab_tokens[0];

namespace {

// m_server cuts names to this length, and the buffers for the shown name and for the "No server
// info" reason are sized from it.
constexpr int SERVERNAME_LIMIT = 64;
constexpr int CAPAB_TEXT_LIMIT = 255;

// Compares two passwords in time that depends on their lengths only, so a
// peer cannot find the right one byte by byte.
bool secret_equal(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  // Unequal lengths already decide the result, because bits are only ever added to diff. The loop
  // still runs over the longer string, with the shorter one read as zeros past its end, instead of
  // returning early.
  unsigned char diff = la == lb ? 0 : 1;
  size_t n = la > lb ? la : lb;
  for (size_t i = 0; i < n; i++) {
    unsigned char x = i < la ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < lb ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// A password no longer needed: overwritten before it is freed.
void forget_password(Client *c) {
  if (!c->c_passwd) return;
  // The volatile pointer keeps the compiler from dropping these writes as useless just before the
  // free.
  volatile char *p = c->c_passwd;
  while (*p) *p++ = '\0';
  support_free(c->c_passwd);
  c->c_passwd = nullptr;
}

// The server name of a SERVER line as the operators are shown it, and
// whether it is acceptable: printable characters and at least one dot.
bool servername_ok(const char *name, char *shown, size_t size) {
  bool ok = strchr(name, '.') != nullptr;
  size_t o = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    // Leaves room for a two-character form and the terminator. If the buffer fills, the rest of
    // the name is neither shown nor checked, so the caller must pass a buffer large enough for the
    // whole name.
    if (o + 3 > size) break;
    if (*p >= 0x20 && *p < 0x7f) {
      shown[o++] = static_cast<char>(*p);
      continue;
    }
    ok = false;
    if (*p == 0x7f) {
      shown[o++] = '.';
    } else {
      shown[o++] = '^';
      // Bytes above 0x7f have no letter of their own.
      shown[o++] = *p < 0x80 ? static_cast<char>(*p + 65) : '?';
    }
  }
  shown[o] = '\0';
  return ok;
}

int32_t close_link(Client *cptr, const char *reason) { return client_del(meptr, cptr, reason); }

// The existing route of a name claimed again: one of the two links goes.
// Returns -1 when cptr itself was closed, 0 to go on.
int32_t resolve_duplicate(Client *cptr, Client *old, const char *name) {
  // The older link wins, and on equal times the new one does. If the existing route dates from
  // 1000 and cptr from 1500, cptr is closed; if it dates from 2000, that route goes instead. A
  // claim on this server's own name, or on a name already reached through cptr, closes cptr
  // whatever the times are.
  if (old == meptr || old->c_from == cptr ||
      (old->c_from && old->c_from->c_firsttime < cptr->c_firsttime)) {
    send_to_client(cptr, "ERROR :Server %s already exists", name);
    send_to_opers("Link %s cancelled, server %s already exists",
                  cptr->c_name[0] ? cptr->c_name : name, name);
    return close_link(cptr, "Server Exists");
  }
  // What is closed is the direct link the old server is reached through, so a name claimed several
  // hops away costs that whole link.
  Client *loser = old->c_from ? old->c_from : old;
  send_to_client(loser, "ERROR :Server %s already exists", name);
  send_to_opers("Link %s cancelled, server %s reintroduced by %s", loser->c_name, name,
                cptr->c_name);
  client_del(meptr, loser, "Server Exists");
  return 0;
}

void send_capab(Client *link) {
  char text[CAPAB_TEXT_LIMIT + 1];
  int len = 0;
  for (int i = 0; i < capab_ntokens; i++) {
    int tl = static_cast<int>(strlen(capab_tokens[i].token));
    // Starts a new line when the next token and its space would pass the limit. The seven tokens
    // above make 34 characters with their spaces, so they fit on one line.
    if (len > 0 && len + 1 + tl > CAPAB_TEXT_LIMIT) {
      send_to_client(link, "CAPAB :%s", text);
      len = 0;
    }
    len += snprintf(text + len, sizeof text - static_cast<size_t>(len), "%s%s", len ? " " : "",
                    capab_tokens[i].token);
  }
  if (len > 0) send_to_client(link, "CAPAB :%s", text);
}

void send_svinfo(Client *link, bool had_links) {
  // The third number tells whether this server had other links before this one; m_svinfo wants the
  // field to be there but does not use it.
  send_to_client(link, "SVINFO %d %d %d :%ld", TS_CURRENT, TS_MIN, had_links ? 1 : 0,
                 static_cast<long>(Now));
}

void set_link_buffers(Client *c, const ConnClass *cl) {
  if (!c->c_connptr) return;
  int fd = c->c_connptr->fdlistinfo.fd;
  // The class's sizes apply when positive; with no class, or a size of 0, the link default is
  // used.
  int rb = cl && cl->cl_recvbuf > 0 ? cl->cl_recvbuf : LINK_SOCKBUF_DEFAULT;
  int sb = cl && cl->cl_sendbuf > 0 ? cl->cl_sendbuf : LINK_SOCKBUF_DEFAULT;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sb, sizeof sb);
}

// ":<from> SERVER name hop :info" to every local link but except that
// does not see the server hidden under this server's mask.
void introduce_to_links(Client *except, const Client *from, const Client *server, int hop) {
  for (Client *s = meptr->c_servers; s; s = s->c_unext) {
    if (s == except || !IsLocal(s) || server_masked_from(s, server->c_name)) continue;
    send_to_client(s, ":%s SERVER %s %d :%s", from->c_name, server->c_name, hop,
                   server->c_info);
  }
}

void start_burst_ack(Client *link, Client *server) {
  // Each introduced server, direct or behind a link, raises the bursting count by one and is
  // marked. The PING names that server but travels over link, so its answer comes back after what
  // was sent before it.
  Globalinfo->bursting++;
  server->c_flags |= FLAGS_BURST;
  send_to_client(link, ":%s PING %s :%s", meptr->c_name, meptr->c_name, server->c_name);
}

// Link registration of cptr as server name (password, block, class), then
// the reply half of the handshake, the burst and the End-of-Burst PING.
int32_t register_link(Client *cptr, const char *name, int hop, const char *info) {
  if (!info || !*info) {
    char reason[SERVERNAME_LIMIT + 40];
    snprintf(reason, sizeof reason, "No server info specified for %s", name);
    return close_link(cptr, reason);
  }
  if (!cptr->c_passwd) {
    send_to_opers("Link %s cancelled, no password given", name);
    return close_link(cptr, "No password given");
  }
  if (!(cptr->c_flags & FLAGS_TS)) {
    send_to_opers("Link %s dropped, non-TS server", name);
    return close_link(cptr, "non-TS server");
  }
  // On a link this side opened, the name is already set and the peer must answer with it, compared
  // through mycmp. An incoming peer has no name yet and takes the one it claims.
  bool outgoing = cptr->c_flags & FLAGS_OUTGOING;
  if (outgoing) {
    if (mycmp(cptr->c_name, name) != 0) {
      send_to_opers("Link %s dropped, name mismatch -- %s", cptr->c_name, name);
      return close_link(cptr, "servername mismatch");
    }
  } else {
    support_strncpy(cptr->c_name, name, sizeof cptr->c_name);
    hash_client_renamed();
  }
  cptr->c_hopcount = hop;
  char who[CLIENTNAME_SIZE];
  // From here on a LINK block is known. The order of the refusals matters: TLS, password and class
  // are settled before the name is looked up, and nothing is added to the server lists until they
  // pass.
  LinkConf *lk = servlink_find(name, cptr);
  if (!lk) {
    send_to_opers("Received unauthorized connection from %s.", ircd_clientname(cptr, 0, who));
    return close_link(cptr, "No C/N conf lines");
  }
  // A block that asks for TLS takes its peer only over TLS, and a link on a
  // TLS port only with a block that asks for it.
  bool tls = cptr->c_connptr && tls_active(cptr->c_connptr->fdlistinfo.fd);
  // Refuses in both directions: TLS with a block that does not ask for it, and a plain connection
  // with a block that does.
  if (tls != ((lk->lk_flags & LINK_TLS) != 0)) {
    send_to_opers("Link %s refused: its LINK block %s TLS", name,
                  tls ? "does not allow" : "requires");
    lk->lk_lastconnect = 0;
    return close_link(cptr, tls ? "TLS not allowed for this link" : "TLS required for this link");
  }
  // A block with no password, or an empty one, refuses the peer and does not let it in unchecked.
  if (!lk->lk_npasswd || !*lk->lk_npasswd || !secret_equal(lk->lk_npasswd, cptr->c_passwd)) {
    send_to_opers("Access denied (passwd mismatch) %s", name);
    lk->lk_lastconnect = 0;
    return close_link(cptr, "Access denied (passwd mismatch)");
  }
  ConnClass *cl = nullptr;
  if (class_find(&_ircd_conf.conf_classes, lk->lk_class, &cl) < 0 || !cl) {
    send_to_opers("Class %s not found in conf -- denying %s", lk->lk_class, name);
    lk->lk_lastconnect = 0;
    return close_link(cptr, "Configuration Error -- Class not found");
  }
  lk->lk_classptr = cl;
  // Only a peer that proved itself may take a name over: a stranger
  // claiming a linked server's name never cuts the working link.
  if (Client *old = hash_find_client_incl_hm(name)) {
    if (resolve_duplicate(cptr, old, name) < 0) return -1;
  }

  lk->lk_lastconnect = 0;
  lk->lk_established = Now;
  class_join(cptr, cl);
  cptr->c_pingfreq = cl->cl_pingfreq;
  cptr->c_maxsendq = -1; // no limit while the burst goes out
  // The comparison is done, so the peer's password need not stay in memory for the life of the
  // link.
  forget_password(cptr);
  // Must be set before the hello and the burst: server_myname_for and burst_servers read it to
  // choose the name this server shows on the link.
  cptr->c_hostmask = lk->lk_hostmask;

  // Read before cptr joins meptr's server list below; afterwards the list would not be empty and
  // SVINFO would report links even for the first one.
  bool had_links = meptr->c_servers != nullptr;
  // An accepted link gets PASS, CAPAB and SERVER now. On one this side opened, SVINFO is the next
  // thing sent from here.
  if (!outgoing) server_send_hello(cptr, lk->lk_cpasswd);
  send_svinfo(cptr, had_links);

  // From now on IsServer(cptr) holds, so further SERVER lines on this link are taken by m_server
  // as introductions of servers behind it.
  cptr->c_status = STAT_SERVER;
  cptr->c_flags &= ~FLAGS_CONNECTING;
  support_strncpy(cptr->c_info, info, sizeof cptr->c_info);
  // Both queues are enlarged before the burst is written.
  queue_resize(&cptr->c_recvq, BURST_QUEUE_SIZE);
  queue_resize(&cptr->c_sendq, BURST_QUEUE_SIZE);
  add_client_to_oslist(Servers, cptr);
  hash_add_client(cptr);
  cptr->c_servptr = meptr;
  add_client_to_ulist(&meptr->c_servers, cptr);
  // Filled in just when no initiator is recorded for the link, so c_initiator is not null
  // afterwards.
  if (!cptr->c_initiator) {
    char buf[HOSTLEN + 32];
    snprintf(buf, sizeof buf, "Remote!Connect@%s", meptr->c_name);
    cptr->c_initiator = support_strdup(buf);
  }
  send_to_opers("Link with %s (TS) established.", name);
  send_to_flag(UFLAG_CONNECTS, nullptr, "Server %s being introduced locally", name);
  set_link_buffers(cptr, cl);

  counters_server_add(cptr);

  introduce_to_links(cptr, meptr, cptr, 2); // a direct peer is two hops from the others
  // The peer is marked as bursting after its burst is queued, so the PING follows the last burst
  // line.
  server_send_burst(cptr);
  start_burst_ack(cptr, cptr);
  // The class's limit is for what follows the burst: what of the burst the
  // socket did not take yet is allowed on top, or a burst larger than the
  // limit would close the link it was sent to.
  int64_t limit = cl->cl_maxsendq;
  // With a class limit of 1000000 and 250000 bytes still queued, the link may hold 1250000. A
  // negative class limit is kept as it is, without the addition. The sum is made in 64 bits and
  // capped, so it can't overflow the 32-bit field.
  if (limit >= 0) limit += cptr->c_sendq.q_length;
  cptr->c_maxsendq = limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit);
  return 0;
}

// A server behind the registered link cptr, introduced by sptr.
int32_t introduce_remote(Client *cptr, Client *sptr, const char *name, int hop,
                         const char *info) {
  if (!info || !*info) info = "*Unknown*";
  // Looks up the block of the direct link, not of sptr: the hub and leaf masks of cptr's block
  // decide what may be introduced anywhere behind it.
  LinkConf *lk = servlink_find(cptr->c_name, cptr);
  if (!lk || !stringlist_match(lk->lk_hubmasks, name)) {
    send_to_opers("Link %s introduced %s, but has no matching hub mask", cptr->c_name, name);
    return close_link(cptr, "No matching hub mask in config for server");
  }
  // A leaf mask wins over a hub mask, since a name has to match a hub mask and no leaf mask.
  // Either refusal closes the whole link, not just the new server.
  if (Stringlist *leaf = stringlist_match(lk->lk_leafmasks, name)) {
    send_to_opers("Link %s introduced %s, but matches a leaf mask [%s]", cptr->c_name, name,
                  leaf->text);
    return close_link(cptr, "Matching leaf mask found in config for server");
  }
  Client *s = client_new_remote(true);
  if (!s) return close_link(cptr, "Out of memory");
  s->c_status = STAT_SERVER;
  s->c_hopcount = hop;
  // Route and parent are different things: c_from is the local link that messages go through,
  // c_servptr the server that introduced this one.
  s->c_from = cptr;
  s->c_firsttime = s->c_lastrecv = static_cast<int32_t>(Now);
  s->c_port = 0;
  support_strncpy(s->c_name, name, sizeof s->c_name);
  support_strncpy(s->c_info, info, sizeof s->c_info);
  counters_server_add(s);
  hash_add_client(s);
  s->c_servptr = sptr;
  add_client_to_ulist(&sptr->c_servers, s);
  add_client_to_oslist(Servers, s);

  // The others see the server one hop further away than it was announced here, with sptr as its
  // parent; cptr is left out because the news came from it.
  introduce_to_links(cptr, sptr, s, hop + 1);
  start_burst_ack(cptr, s);
  send_to_flag(UFLAG_CONNECTS, nullptr, "Server %s[%s] being introduced by %s", name, info,
               sptr->c_name);
  return COMMAND_PENALTY;
}

// ---- burst ----

void burst_servers(Client *link, Client *parent, char *masked) {
  for (Client *x = parent->c_servers; x; x = x->c_unext) {
    // Leaves out the new link itself and whatever is reached through it, as the peer already knows
    // those.
    if (x->c_from == link || x == link) continue;
    const char *shown = conf_myname_for_link(meptr->c_name, link->c_hostmask, masked);
    // match returns 0 on a match, so this skips a server whose name is covered by the masked name
    // this link sees for us.
    if (link->c_hostmask && !match(shown, x->c_name)) continue;
    send_to_client(link, ":%s SERVER %s %d :%s", parent->c_name, x->c_name, x->c_hopcount + 1,
                   x->c_info);
    // A parent is sent before its children, so the peer already knows the server named as the
    // prefix of each line.
    burst_servers(link, x, masked);
  }
}

void burst_user(Client *link, Client *u, uint8_t marker) {
  // The mark keeps a user from being sent twice in one burst, when it is in several channels or
  // also met in the user lists.
  if (u->c_burstmark == marker || u->c_from == link) return;
  u->c_burstmark = marker;
  server_send_nick(link, u);
}

} // namespace

void send_ban_lines(Client *link, Channel *ch) {
  char masks[SEND_BUFSIZE];
  char letters[BURST_BAN_MASKS + 2];
  int n = 0, len = 0;
  // Sends the collected masks with one letter for each: three masks give "+bbb". With nothing
  // collected it does nothing, so the last call is harmless for a channel without bans.
  auto flush = [&]() {
    if (n == 0) return;
    letters[0] = '+';
    memset(letters + 1, 'b', static_cast<size_t>(n));
    letters[n + 1] = '\0';
    send_to_client(link, ":%s MODE %s %s %s", meptr->c_name, ch->ch_name, letters, masks);
    n = len = 0;
  };
  for (Ban *b = ch->ch_bans; b; b = b->b_next) {
    int ml = static_cast<int>(strlen(b->b_mask));
    // Flushes before a mask that would pass the text limit. The n > 0 test lets a single overlong
    // mask still go out on a line of its own.
    if (n > 0 && len + 1 + ml > BURST_BAN_TEXT) flush();
    len += snprintf(masks + len, sizeof masks - static_cast<size_t>(len), "%s%s", n ? " " : "",
                    b->b_mask);
    // snprintf returns the length it wanted, not the one it wrote; the clamp keeps len inside the
    // buffer for the next offset.
    if (len >= static_cast<int>(sizeof masks)) len = static_cast<int>(sizeof masks) - 1;
    if (++n == BURST_BAN_MASKS) flush();
  }
  flush();
}

const char *server_myname_for(const Client *link, char *buf) {
  // A null link stands for no mask. The caller must keep buf alive for as long as it uses the
  // returned name.
  return conf_myname_for_link(meptr->c_name, link ? link->c_hostmask : 0, buf);
}

bool server_masked_from(const Client *link, const char *name) {
  // A link without a host mask has nothing hidden from it; otherwise the name is matched against
  // the masked name that link is shown.
  if (!link || !link->c_hostmask || !name) return false;
  char buf[HOSTLEN + 2];
  return match(server_myname_for(link, buf), name) == 0;
}

void server_send_hello(Client *link, const char *cpasswd) {
  // PASS has to come before SERVER: the receiving side needs the password and the TS marker in
  // place when register_link handles the SERVER line. Without a connect password no PASS is sent.
  if (cpasswd && *cpasswd) send_to_client(link, "PASS %s :TS", cpasswd);
  send_capab(link);
  char buf[HOSTLEN + 2];
  send_to_client(link, "SERVER %s 1 :%s", server_myname_for(link, buf), meptr->c_info);
}

int server_nick_line(const Client *u, char *buf, size_t size) {
  // Returns 0 for anything that is not a fully registered user, which callers take as nothing to
  // send. This covers clients still between NICK and USER.
  if (!u || !(u->c_flags & FLAGS_REGISTERED) || !IsUser(u)) return 0;
  char modes[UMODE_BUFSIZE];
  umode_string(u, modes, UMODE_SEND);
  int n = snprintf(buf, size, "NICK %s %d %d %s %s %s %s :%s", u->c_name, u->c_hopcount + 1,
                   u->c_ts, modes, u->c_username, u->c_hostname, u->c_server, u->c_info);
  // The length is the one snprintf wanted, so a result of size or more means that buf holds a cut
  // line.
  return n < 0 ? 0 : n;
}

void server_send_nick(Client *link, const Client *user) {
  char line[SEND_BUFSIZE];
  if (server_nick_line(user, line, sizeof line) > 0) send_to_client(link, "%s", line);
}

void channel_sjoin_modes(const Channel *ch, char *modes, char *params, size_t psize) {
  static constexpr struct {
    uint32_t bit;
    char letter;
  } order[] = {{CHMODE_s, 's'}, {CHMODE_p, 'p'}, {CHMODE_m, 'm'},
               {CHMODE_t, 't'}, {CHMODE_i, 'i'}, {CHMODE_n, 'n'}};
  int m = 0;
  modes[m++] = '+';
  // The letters follow this table's order. A channel with n, t, a limit of 25 and the key "foo"
  // gives the modes "+tnlk" and the params "25 foo"; the limit comes before the key in both, so
  // each parameter lines up with its letter.
  for (const auto &o : order)
    if (ch->ch_modes & o.bit) modes[m++] = o.letter;
  if (ch->ch_limit) modes[m++] = 'l';
  if (ch->ch_key && *ch->ch_key) modes[m++] = 'k';
  modes[m] = '\0';
  params[0] = '\0';
  int p = 0;
  if (ch->ch_limit) p = snprintf(params, psize, "%d", ch->ch_limit);
  // With no room left after the limit, the key is not appended; going on would make the remaining
  // size wrap around.
  if (p < 0 || static_cast<size_t>(p) >= psize) return;
  if (ch->ch_key && *ch->ch_key)
    snprintf(params + p, psize - static_cast<size_t>(p), "%s%s", p ? " " : "", ch->ch_key);
}

namespace {

void sjoin_head(SjoinLines *s, const char *modes, const char *params) {
  bool has_params = params && *params;
  // Ends with the colon that opens the member list. With no params the line reads "+tn :", with
  // them "+tnl 25 :".
  s->len = snprintf(s->line, sizeof s->line, ":%s SJOIN %u %s %s %s%s:", s->prefix, s->ts,
                    s->chname, modes, has_params ? params : "", has_params ? " " : "");
  if (s->len >= static_cast<int>(sizeof s->line)) s->len = static_cast<int>(sizeof s->line) - 1;
  s->members = 0;
}

void sjoin_flush(SjoinLines *s) {
  // One builder serves both uses: a set target gets the line alone, as in a burst, and a null one
  // means the server links apart from except.
  if (s->to)
    send_to_client(s->to, "%s", s->line);
  else
    send_to_servers(s->except, "%s", s->line);
}

} // namespace

void sjoin_begin(SjoinLines *s, Client *to, Client *except, const char *prefix, uint32_t ts,
                 const char *chname, const char *modes, const char *params) {
  s->to = to;
  s->except = except;
  // Prefix and channel name are copied because sjoin_head needs them again for each further line.
  support_strncpy(s->prefix, prefix, sizeof s->prefix);
  support_strncpy(s->chname, chname, sizeof s->chname);
  s->ts = ts;
  sjoin_head(s, modes, params);
}

void sjoin_add(SjoinLines *s, uint32_t flags, const char *nick) {
  int room = static_cast<int>(sizeof s->line) - s->len;
  int n = snprintf(s->line + s->len, static_cast<size_t>(room), "%s%s%s%s", s->members ? " " : "",
                   (flags & CHFL_OP) ? "@" : "", (flags & CHFL_VOICE) ? "+" : "", nick);
  // A nick that does not fit is left out of the count and the length.
  if (n <= 0 || n >= room) return;
  s->len += n;
  s->members++;
  // Checked after adding, so a line may pass the limit by one entry; the buffer must be larger
  // than SJOIN_LINE_LIMIT by at least that much. An entry for a voiced operator reads "@+nick".
  if (s->len > SJOIN_LINE_LIMIT) {
    sjoin_flush(s);
    // Further lines carry "0" in place of the modes, so modes and parameters are sent just once
    // for the channel.
    sjoin_head(s, "0", nullptr);
  }
}

void sjoin_end(SjoinLines *s) {
  // After a flush in sjoin_add there may be no member left to send, and an empty list sends no
  // line at all.
  if (s->members > 0) sjoin_flush(s);
  s->members = 0;
}

void server_send_channel(Client *link, Channel *ch) {
  char modes[16], params[SEND_BUFSIZE];
  channel_sjoin_modes(ch, modes, params, sizeof params);
  SjoinLines s;
  sjoin_begin(&s, link, nullptr, meptr->c_name, static_cast<uint32_t>(ch->ch_ts), ch->ch_name,
              modes, params);
  // The first operator found is put at the head of the list, so when the channel has one, the
  // first line carries it; the second loop then skips that entry.
  ChannelMember *first_op = nullptr;
  for (ChannelMember *m = ch->ch_members; m; m = m->cm_next)
    if (m->cm_flags & CHFL_OP) {
      first_op = m;
      break;
    }
  if (first_op) sjoin_add(&s, first_op->cm_flags, first_op->cm_client->c_name);
  for (ChannelMember *m = ch->ch_members; m; m = m->cm_next)
    if (m != first_op) sjoin_add(&s, m->cm_flags, m->cm_client->c_name);
  sjoin_end(&s);
  // Topic and bans follow the SJOIN lines, which name the channel to the peer first.
  topic_send_burst(link, ch);
  send_ban_lines(link, ch);
}

void server_send_burst(Client *link) {
  char masked[HOSTLEN + 2];
  // The order is servers, then users, then channels: a NICK line names the user's server, and an
  // SJOIN line names its members' nicks.
  burst_servers(link, meptr, masked);
  // The marker lives in this server's own record, so it survives a library
  // reload: a fresh marker would take the users of the last burst as sent.
  uint8_t marker = meptr->c_burstmark == 1 ? 2 : 1;
  meptr->c_burstmark = marker;
  for (Channel *ch = Channels; ch; ch = ch->ch_next) {
    // Members go out before the channel's SJOIN. Those of a channel not starting with '#' are sent
    // here too, but the channel itself is not.
    for (ChannelMember *m = ch->ch_members; m; m = m->cm_next)
      burst_user(link, m->cm_client, marker);
    if (ch->ch_name[0] == '#') server_send_channel(link, ch);
  }
  // Catches the users who are in no channel; those already sent are stopped by their mark.
  for (Client *u = Clients ? *Clients : nullptr; u; u = u->c_osnext) burst_user(link, u, marker);
  for (Client *u = Opers ? *Opers : nullptr; u; u = u->c_osnext) burst_user(link, u, marker);
}

// ---- handlers ----

// SERVER name [hop] :info
int32_t m_server(Client *cptr, Client *sptr, const char *, char *args) {
  char *name = ircd_nextarg(&args, 0);
  if (!name || !*name) return close_link(cptr, "No servername");
  char *second = ircd_nextarg(&args, 0);
  char *third = ircd_nextarg(&args, NEXTARG_REST);
  int hop = 0;
  const char *info = second;
  // The hop count is optional. "SERVER a.b 2 :text" gives hop 2 and the info "text", while "SERVER
  // a.b :text" leaves hop at 0 and takes the second word as info. A second word that is not wholly
  // a number from 1 to 999999 is taken as the info as well.
  if (third && second) {
    char *end = nullptr;
    long h = strtol(second, &end, 10);
    if (end != second && !*end && h > 0 && h < 1000000) {
      hop = static_cast<int>(h);
      info = third;
    }
  }
  // A connection that has begun to register as a user, by NICK or by USER, can't turn into a
  // server. Links opened by this side are let through, as they have a name from the start.
  if (!IsServer(cptr) && !(cptr->c_flags & FLAGS_OUTGOING)) {
    if (cptr->c_name[0] || IsUser(cptr)) {
      send_reply(cptr, 462);
      return COMMAND_PENALTY;
    }
    if (cptr->c_flags & FLAGS_GOTUSER) return COMMAND_PENALTY;
  }
  if (strlen(name) > SERVERNAME_LIMIT) name[SERVERNAME_LIMIT] = '\0';
  // A byte takes at most two characters when shown, so a name of 64 bytes needs no more than 128
  // and is checked to its end.
  char shown[3 * SERVERNAME_LIMIT + 1];
  if (!servername_ok(name, shown, sizeof shown)) {
    char who[CLIENTNAME_SIZE];
    send_to_opers("Bogus server name (%s) from %s", shown, ircd_clientname(cptr, 0, who));
    // A linked server keeps its link over a bad name and the line is dropped; a connection still
    // trying to link is closed.
    if (IsServer(cptr)) return COMMAND_PENALTY;
    return close_link(cptr, "Invalid servername");
  }
  if (!IsServer(cptr)) {
    // A peer that claims this server's name never gets as far as its
    // password check.
    if (mycmp(name, meptr->c_name) == 0) return resolve_duplicate(cptr, meptr, name);
    int32_t r = register_link(cptr, name, hop, info);
    // register_link returns 0 on success, which becomes the normal penalty here; -1 is passed on
    // because cptr is gone.
    return r < 0 ? r : COMMAND_PENALTY;
  }
  if (!IsServer(sptr)) return COMMAND_PENALTY;
  if (Client *old = hash_find_client_incl_hm(name)) {
    // When the older route loses, it is closed first and the name is then introduced afresh
    // through cptr.
    if (resolve_duplicate(cptr, old, name) < 0) return -1;
  }
  return introduce_remote(cptr, sptr, name, hop, info);
}

// SVINFO current lowest ignored :time
int32_t m_svinfo(Client *cptr, Client *sptr, const char *, char *args) {
  if (!IsServer(sptr) || !IsLocal(sptr)) return COMMAND_PENALTY;
  char *current = ircd_nextarg(&args, 0);
  char *lowest = ircd_nextarg(&args, 0);
  char *ignored = ircd_nextarg(&args, 0);
  char *when = ircd_nextarg(&args, 0);
  if (!current || !lowest || !ignored || !when) return COMMAND_PENALTY;
  if (!(cptr->c_flags & FLAGS_TS)) {
    send_to_opers("Link %s dropped, non-TS server", cptr->c_name);
    return close_link(cptr, "non-TS server");
  }
  // The version ranges of both sides must overlap. If TS_CURRENT were 5 and TS_MIN 3, a peer
  // sending "7 6" would be dropped because 6 is above 5, and one sending "7 4" would stay. The
  // time field has to be present but is not compared.
  if (atoi(lowest) > TS_CURRENT || atoi(current) < TS_MIN) {
    send_to_opers("Link %s dropped, wrong TS protocol version (%s,%s)", cptr->c_name, current,
                  lowest);
    return close_link(cptr, "wrong TS protocol");
  }
  return COMMAND_PENALTY;
}

// CAPAB :token token ...
int32_t m_capab(Client *cptr, Client *, const char *, char *args) {
  char *rest = args;
  if (rest && *rest == ':') rest++;
  // Bits are only added, so tokens spread over several CAPAB lines, as send_capab may produce, add
  // up. Tokens that are not in the table are passed over, and the comparison is case-sensitive.
  while (char *tok = ircd_next_subarg_space(&rest)) {
    for (int i = 0; i < capab_ntokens; i++)
      if (strcmp(tok, capab_tokens[i].token) == 0) cptr->c_capab |= capab_tokens[i].bit;
  }
  return 0;
}
