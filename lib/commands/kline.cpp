// KLINE and UNKLINE, from local operators and from server links.
#include "commands/kline.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <vector>

#include "access.h"
#include "cidr.h"
#include "commands/commands.h"
#include "conf/acl.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/denyfile.h"
#include "conf/reader.h"
#include "hash.h"
#include "conf/rehash.h"
#include "process.h"
#include "match.h"
#include "misc/parse.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"
#include "whowas.h"

// ------------------------------------------------------------- helpers

bool kline_is_time(const char *text) {
  // Requiring a digit up front also turns away the empty string, so the scan below starts on at
  // least one digit.
  if (!text || !isdigit(static_cast<unsigned char>(*text))) return false;
  const char *p = text;
  while (isdigit(static_cast<unsigned char>(*p))) p++;
  return !*p || !p[1];
}

// Reads the digits, then multiplies by the unit letter behind them: "2h" gives 2 * 3600 = 7200.
// Null or text without digits gives 0, which callers take as permanent, and -1 means the time does
// not fit in 32 bits.
int64_t kline_seconds(const char *text) {
  if (!text) return 0;
  int64_t t = 0;
  const char *p = text;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    t = t * 10 + (*p - '0');
    // Stopping here keeps t below 2^31, so the multiplication by the largest unit further down
    // cannot overflow 64 bits however many digits were typed.
    if (t > INT32_MAX) return -1;
  }
  int64_t unit = 1;
  switch (*p) {
  case 'd': case 'D': unit = 86400; break;
  case 'h': case 'H': unit = 3600; break;
  case 'm': case 'M': unit = 60; break;
  case 'w': case 'W': unit = 604800; break;
  case 'y': case 'Y': unit = 31536000; break;
  default: break;
  }
  t *= unit;
  // The product is tested again because a small number can grow too large: "68y" is 2144448000 and
  // fits, "70y" is 2207520000 and gives -1.
  return t > INT32_MAX ? -1 : t;
}

// Widens one user's host into a mask for its neighbours. An address form loses its last part, a
// name keeps its last two or three labels behind a "*". Returns false and leaves out untouched
// when host is null, longer than HOSTLEN or too big for the buffer.
bool kline_host_mask(const char *host, char *out, size_t size) {
  size_t len = host ? strlen(host) : 0;
  // The longest result is "*" plus the whole host plus the terminator, len + 2 bytes, so this size
  // test covers the unbounded strcpy below as well.
  if (!host || len > HOSTLEN || size < len + 3) return false;
  if (len && isdigit(static_cast<unsigned char>(host[len - 1]))) {
    const char *dot = strrchr(host, '.');
    size_t keep = dot ? static_cast<size_t>(dot - host) + 1 : 0;
    memcpy(out, host, keep);
    strcpy(out + keep, "*");
    return true;
  }
  auto ends_with = [&](const char *s) {
    size_t n = strlen(s);
    return len >= n && strcasecmp(host + len - n, s) == 0;
  };
  int labels = 2;
  if (!ends_with("com") && !ends_with("edu") &&
      (support_stristr(host, "com") || support_stristr(host, "edu")))
    labels = 3;
  // The dot before the kept labels.
  const char *start = nullptr;
  int seen = 0;
  // Walks backwards and counts dots; p ends just behind the dot, so the dot itself is not part of
  // the mask. A name with too few dots leaves start null and is used whole: "example.com" gives
  // "*example.com".
  for (const char *p = host + len; p > host; p--)
    if (p[-1] == '.' && ++seen == labels) {
      start = p;
      break;
    }
  snprintf(out, size, "*%s", start ? start : host);
  return true;
}

// Decides whether a ban is stored and matched as an address block or as a host name mask. A bare
// "*" is ruled out before the parser sees it and so counts as a host name mask.
bool kline_is_address(const char *host) {
  uint32_t a, m;
  return host && strcmp(host, "*") != 0 && cidr_ip2netmask(host, &a, &m) == 1;
}

// match returns 0 on a match, so this is true only when both masks match a meaningless probe text.
// "*@*" matches both and is too wide; "*@*.net" and "*joe@*" each miss one probe and pass.
bool kline_too_wide(const char *user, const char *host) {
  return !match(user, ".....") && !match(host, "...ba..");
}

// Name of the server a user is on: this one for a local client, else its server's entry, else the
// name kept in the client itself when there is no such entry.
const char *kline_user_server(Client *c) {
  if (IsLocal(c)) return meptr->c_name;
  if (c->c_servptr) return c->c_servptr->c_name;
  return c->c_server;
}

// Writes the source into the caller's buffer, cut to size, and returns that buffer. A server is
// named alone, a user as "nick!user@host on server".
char *kline_source_text(Client *sptr, char *buf, size_t size) {
  if (IsServer(sptr))
    snprintf(buf, size, "%s", sptr->c_name);
  else
    snprintf(buf, size, "%s!%s@%s on %s", sptr->c_name, sptr->c_username, sptr->c_hostname,
             kline_user_server(sptr));
  return buf;
}

// Looks for a deny entry that already bans everything the new mask would, so that adding it would
// be pointless. Host name masks go through the ordinary host lookup; address blocks need the walk
// below. Null means nothing covers it.
AccessEntry *kline_covering_entry(const char *user, const char *host, bool address) {
  AccessList *deny = &_ircd_conf.conf_deny;
  if (!address) {
    AccessEntry *e = nullptr;
    return access_match_hostname(deny, user, host, 0, &e) == 0 ? e : nullptr;
  }
  uint32_t addr, mask;
  if (cidr_ip2netmask(host, &addr, &mask) != 1) return nullptr;
  // An entry covers the block only when its network holds all of it: a
  // lookup of the block's first address would also find narrower rules.
  for (AccessEntry *e = deny->conf_all; e; e = e->ae_next) {
    // ae_addr and ae_mask are compared below, so entries not indexed by address are passed over.
    if (!(e->ae_indexed & ACCESS_IN_ADDR)) continue;
    if (e->ae_expires && e->ae_expires < Now) continue;
    // The new user mask is matched as plain text against the entry's: "*" covers "*joe", but
    // "*joe" does not cover "*". An entry without a user covers all users.
    if (e->ae_user && match(e->ae_user, user)) continue;
    if ((e->ae_mask & mask) == e->ae_mask && (addr & e->ae_mask) == e->ae_addr) return e;
  }
  return nullptr;
}

// Finds the first entry spelled like the given mask, using the same test by which unkline_remove
// recognises an exact match. Wider or narrower entries do not count.
AccessEntry *kline_identical_entry(const char *user, const char *host) {
  for (AccessEntry *e = _ircd_conf.conf_deny.conf_all; e; e = e->ae_next)
    if (unkline_is_exact(e->ae_user, e->ae_host, e->ae_addrtext, user, host)) return e;
  return nullptr;
}

// Resolves a nick to a registered user. On null the refusal has already been sent to sptr, with
// command filled into its text, so the caller only has to return.
Client *kline_target_user(Client *sptr, const char *nick, const char *command) {
  Client *who = hash_find_chasing(nick);
  if (!who)
    send_reply(sptr, 401, nick);
  else if (!IsUser(who))
    send_notice(sptr, "Can't %s an unregistered connection or a server", command);
  else
    return who;
  return nullptr;
}

// Splits at the first '@' and fills a missing side with "*": "host" gives "*" and "host", "joe@"
// gives "joe" and "*", "@host" gives "*" and "host". Both buffers must hold size bytes, and longer
// parts are cut.
void kline_split_target(const char *target, char *user, char *host, size_t size) {
  const char *at = strchr(target, '@');
  if (!at) {
    support_strncpy(user, "*", size);
    support_strncpy(host, *target ? target : "*", size);
    return;
  }
  size_t ul = static_cast<size_t>(at - target);
  if (ul >= size) ul = size - 1;
  memcpy(user, target, ul);
  user[ul] = '\0';
  if (!*user) support_strncpy(user, "*", size);
  support_strncpy(host, at[1] ? at + 1 : "*", size);
}

// File that new K-lines are appended to: the configured one, or the main configuration file when
// that setting is null or empty.
const char *kline_file() {
  const char *f = vars_str(V_NEWKLINES_FILE);
  return f && *f ? f : Conffile;
}

namespace {

// Size of the user and host buffers in this file. split_target passes it on without seeing the
// arrays, so a buffer handed to it must be at least this long.
constexpr int MASKLEN = 256;

// Whether a directly linked server's name matches mask.
bool link_matches(const char *mask) {
  // Walks this server's own links only. The result serves the operator's notice: it separates "a
  // matching link exists but lacks the capability" from "no server matches".
  for (Client *s = meptr->c_servers; s; s = s->c_unext)
    if (IsServer(s) && IsLocal(s) && !match(mask, s->c_name)) return true;
  return false;
}

// One K-line on its way through the Apply steps.
struct Kline {
  Client *sptr;
  // Picks who hears about the outcome: a local operator gets notices, anything else is mostly
  // reported to the UFLAG_KLINES audience.
  bool local;           // from a local operator
  const char *servmask; // the ON mask of a local operator, else null
  const char *timetext; // as given, "" for none
  int64_t seconds;      // 0 permanent, < 0 invalid
  char user[MASKLEN];
  char host[MASKLEN];
  // Borrowed from a buffer of the caller, which has to live until kline_apply returns.
  const char *reason;
  int sent;             // servers the local operator's K-line went to
  // Set together with sent, and only when servmask is given; it selects the wording when nothing
  // was sent.
  bool link_matched;
};

// The Apply steps shared by both forms. Returns the flood penalty.
int32_t kline_apply(Kline *k) {
  // The order matters: mask and time are checked before a local operator's line is passed on, the
  // ACL is asked after that, then memory is changed and the file comes last. Each failed step ends
  // the work.
  Client *sptr = k->sptr;
  const bool user_source = IsUser(sptr);
  const bool address = kline_is_address(k->host);
  char src[300];
  kline_source_text(sptr, src, sizeof src);

  // Refused before anything else so that a local operator's ban on everybody is not sent to other
  // servers either.
  if (kline_too_wide(k->user, k->host)) {
    if (user_source) send_notice(sptr, " Can't KLINE *@*");
    return KLINE_PENALTY;
  }
  if (!denyfile_mask_ok(k->user) || !denyfile_mask_ok(k->host)) {
    // Such a mask could not be kept in the configuration file.
    if (k->local)
      send_notice(sptr, "KLINE of '%s@%s' refused: a mask may not hold quotes, backslashes, "
                        "braces, semicolons, spaces or control characters",
                  k->user, k->host);
    else
      send_to_flag(UFLAG_KLINES, nullptr,
                   "Remote KLINE from %s for [%s@%s] dropped: the mask holds a character a ban "
                   "cannot keep.",
                   src, k->user, k->host);
    return KLINE_PENALTY;
  }
  if (k->seconds < 0) {
    if (k->local) send_notice(sptr, "Invalid expire time given");
    return KLINE_PENALTY;
  }
  // An absolute time for memory and file, with -1 for permanent. Other servers are sent the plain
  // seconds instead, and each adds them to its own clock.
  int64_t expire = k->seconds ? Now + k->seconds : -1;

  if (k->local && k->servmask) {
    k->link_matched = link_matches(k->servmask);
    // Sent before this server's own ACL is asked, so a K-line refused here may still take effect
    // elsewhere; the notices below say which of the two happened.
    k->sent = send_to_capab_servers(CAPAB_KLN, nullptr, k->servmask, ":%s KLINE %s %d %s %s :%s",
                                    sptr->c_name, k->servmask, static_cast<int>(k->seconds),
                                    k->user, k->host, k->reason);
    // Non-zero means the ON mask leaves this server out: the work ends with a notice about the
    // sending, and nothing is added here.
    if (match(k->servmask, meptr->c_name)) {
      if (k->sent)
        send_notice(sptr, "KLINE \"%s@%s\" has been sent to %s.", k->user, k->host, k->servmask);
      else if (k->link_matched)
        send_notice(sptr, "No CAPAB server found for remote KLINE of \"%s@%s\"", k->user, k->host);
      else
        send_notice(sptr, "Found no matching servers for remote KLINE");
      return 0;
    }
  }

  // A server is looked up by its name alone, a user by username, host and the server it is on.
  AclEntry *acl = IsServer(sptr)
                      ? deny_acl_find(_ircd_conf.conf_kline_acl.first, nullptr, nullptr,
                                      sptr->c_name, k->user, k->host)
                      : deny_acl_find(_ircd_conf.conf_kline_acl.first, sptr->c_username,
                                      sptr->c_hostname, kline_user_server(sptr), k->user, k->host);
  // Permission must be explicit: with no matching rule the K-line is refused just as with a
  // denying one.
  if (!acl || acl->acl_allow != 1) {
    if (k->local) {
      if (k->sent)
        send_notice(sptr, "Passing KLINE of '%s@%s' to %s, but ignoring it locally.", k->user,
                    k->host, k->servmask);
      else if (k->servmask && k->link_matched)
        send_notice(sptr,
                    "Ignoring KLINE of '%s@%s' locally as well as not passing to %s because no "
                    "CAPAB server was found",
                    k->user, k->host, k->servmask);
      else
        send_notice(sptr, "KLINE of '%s@%s' is not allowed by you.", k->user, k->host);
    } else {
      size_t tl = strlen(k->timetext);
      bool in = k->seconds != 0;
      // Adds the unit when the time ends in a digit: "3600" is shown as "in 3600s", and a time of
      // 0 as "NEVER".
      bool digit = tl && isdigit(static_cast<unsigned char>(k->timetext[tl - 1]));
      send_to_flag(UFLAG_KLINES, nullptr, "Denying %sKLINE from %s for [%s@%s] expiring %s%s%s: %s",
                   "remote ", src, k->user, k->host, in ? "in " : "",
                   in ? k->timetext : "NEVER", in && digit ? "s" : "", k->reason);
    }
    return KLINE_PENALTY;
  }

  // Only a ban at least as wide stops the new one. Existing narrower bans stay in place beside it.
  if (AccessEntry *e = kline_covering_entry(k->user, k->host, address)) {
    if (k->local)
      send_notice(sptr, "KLINE \"%s@%s\" not added.  Matched by: \"%s@%s\"", k->user, k->host,
                  e->ae_user ? e->ae_user : "*",
                  e->ae_host ? e->ae_host : e->ae_addrtext ? e->ae_addrtext : "*");
    else
      send_to_flag(UFLAG_KLINES, nullptr, "Remote KLINE for [%s@%s] ignored: already exists.",
                   k->user, k->host);
    return KLINE_PENALTY;
  }

  // One text for both places: the entry in memory and the line in the file carry the same note of
  // who set the ban and when.
  char comment[400];
  if (IsServer(sptr))
    snprintf(comment, sizeof comment, "kline by %s at %s", sptr->c_name, support_ctime(Now));
  else if (IsLocal(sptr))
    snprintf(comment, sizeof comment, "kline by %s!%s@%s at %s", sptr->c_name, sptr->c_username,
             sptr->c_hostname, support_ctime(Now));
  else
    snprintf(comment, sizeof comment, "remote kline by %s!%s@%s on %s at %s", sptr->c_name,
             sptr->c_username, sptr->c_hostname, kline_user_server(sptr), support_ctime(Now));

  // Memory first: the file gets only a K-line that is in force.
  int r = access_add(&_ircd_conf.conf_deny, k->user, address ? nullptr : k->host,
                     address ? k->host : nullptr, nullptr, k->reason, expire, 0, 0, nullptr,
                     comment);
  // Nothing has been written yet, so a failure here leaves the file as it was.
  if (r < 0) {
    if (k->local) {
      if (r == -EEXIST)
        send_notice(sptr, "Adding of KLINE to memory failed: Already banned.");
      else
        send_notice(sptr, "Adding of KLINE to memory failed: %i", r);
    } else {
      send_to_flag(UFLAG_KLINES, nullptr, "Remote KLINE for [%s@%s] couldn't be added to memory: error %d.",
                   k->user, k->host, r);
    }
    return KLINE_PENALTY;
  }
  // Set as soon as the entry is in memory, whatever becomes of the file write below.
  Rehashed = 1;
  char until[80] = "";
  if (expire > 0) snprintf(until, sizeof until, "%s", support_ctime(expire));
  if (k->local)
    send_to_flag(UFLAG_KLINES, nullptr, "%s added KLINE for [%s@%s]%s%s: %s", sptr->c_name, k->user,
                 k->host, expire > 0 ? " expiring at " : "", until, k->reason);
  else
    send_to_flag(UFLAG_KLINES, nullptr, "Remote KLINE added for [%s@%s]%s%s: %s", k->user, k->host,
                 expire > 0 ? " expiring at " : "", until, k->reason);

  const char *file = kline_file();
  // Host and address are exclusive, as in access_add above: one of the two is null. Having no file
  // name at all is treated like a file that cannot be opened.
  int w = file ? denyfile_append(file, comment, k->user, address ? nullptr : k->host,
                                 address ? k->host : nullptr, expire, k->reason)
               : DENYFILE_OPEN;
  // A failed write does not take the ban back: it stays in force in memory and only the report
  // tells that the file lacks it.
  if (w == DENYFILE_OPEN) {
    if (k->local)
      send_notice(sptr, "Problem opening \"%s\" to write new kline", file ? file : "");
    else
      send_to_flag(UFLAG_KLINES, nullptr,
                   "Remote KLINE for [%s@%s] couldn't be written to \"%s\": couldn't open file.",
                   k->user, k->host, file ? file : "");
  } else if (w < 0) {
    if (k->local)
      send_notice(sptr, "Problem writing KLINE to \"%s\"", file);
    else
      send_to_flag(UFLAG_KLINES, nullptr,
                   "Remote KLINE for [%s@%s] couldn't be written to \"%s\": problem writing.",
                   k->user, k->host, file);
  } else if (user_source) {
    // Tests user_source, not local, so a remote operator is told of the success too.
    send_notice(sptr, "Added KLINE [%s@%s] to configfile", k->user, k->host);
  }
  return KLINE_PENALTY;
}

void split_target(const char *target, char *user, char *host) {
  kline_split_target(target, user, host, MASKLEN);
}

// KLINE mask seconds user host :reason, from a server link.
int32_t kline_from_server(Client *cptr, Client *sptr, char *args) {
  char *mask = ircd_nextarg(&args, 0);
  char *secs = ircd_nextarg(&args, 0);
  char *user = ircd_nextarg(&args, 0);
  char *host = ircd_nextarg(&args, 0);
  char *reason = ircd_nextarg(&args, NEXTARG_REST);
  // An incomplete line is dropped without a reply and is not passed on.
  if (!mask || !secs || !user || !host || !reason || !*reason) return 0;
  // Passed on first and with the arguments as received, so a refusal by this server's checks or
  // ACL does not keep the K-line from the servers behind it.
  send_to_capab_servers(CAPAB_KLN, cptr, mask, ":%s KLINE %s %s %s %s :%s", sptr->c_name, mask,
                        secs, user, host, reason);
  if (match(mask, meptr->c_name)) return 0;
  char src[300];
  kline_source_text(sptr, src, sizeof src);
  send_to_flag(UFLAG_KLINES, nullptr, "Received remote KLINE from %s for [%s@%s]: %s", src, user,
               host, reason);
  // The zeroed fields matter: local stays false and servmask null, so kline_apply does not send
  // the line out a second time.
  Kline k{};
  k.sptr = sptr;
  k.timetext = secs;
  char *end = nullptr;
  long long t = strtoll(secs, &end, 10);
  // Links carry plain seconds, so the whole word must be a number: "3600" is taken, "2h" stops at
  // the 'h' and becomes -1, as do negative and oversized values. kline_apply then drops the line.
  k.seconds = (end == secs || *end || t > INT32_MAX) ? -1 : t < 0 ? -1 : t;
  support_strncpy(k.user, user, sizeof k.user);
  support_strncpy(k.host, host, sizeof k.host);
  char why[DENY_REASON_MAX + 1];
  support_strncpy(why, reason, sizeof why);
  k.reason = why;
  return kline_apply(&k);
}

// The source of a line from a link may K-line: a server or an operator
// (the table checks local sources and their privilege). Otherwise the
// refusal is sent.
bool link_source_may(Client *cptr, Client *sptr) {
  // A line from a directly connected client passes at once; the tests behind it concern sources
  // reached through a server link.
  if (!IsServer(cptr) || IsServer(sptr) || (IsUser(sptr) && IsOper(sptr))) return true;
  send_reply(sptr, 481);
  return false;
}

} // namespace

// KLINE [time] target [ON server-mask] :reason
int32_t m_kline(Client *cptr, Client *sptr, const char *, char *args) {
  if (!link_source_may(cptr, sptr)) return KLINE_PENALTY;
  // Anything that came over a link uses the server form with its fixed argument order; the parsing
  // below is for operators on this server.
  if (!IsLocal(sptr) || IsServer(cptr)) return kline_from_server(cptr, sptr, args);

  Kline k{};
  k.sptr = sptr;
  k.local = true;
  k.timetext = "";
  // The first word is a time or already the target. "KLINE 2h *@*.example.net ON *.org :spam"
  // gives time "2h", target "*@*.example.net", servmask "*.org" and reason "spam".
  char *first = ircd_nextarg(&args, 0);
  char *target = first;
  if (first && kline_is_time(first)) {
    k.timetext = first;
    target = ircd_nextarg(&args, 0);
  }
  char *reason = nullptr;
  if (args) {
    while (*args == ' ') args++;
    // ON counts only as a whole word, so a reason starting with "Only" is left alone. A reason
    // that begins with the word itself needs its leading colon to be told apart.
    if (strncasecmp(args, "ON", 2) == 0 && (args[2] == ' ' || !args[2])) {
      args += 2;
      k.servmask = ircd_nextarg(&args, 0);
    }
    reason = ircd_nextarg(&args, NEXTARG_REST);
  }
  if (!target || !*target || !reason || !*reason) {
    send_reply(sptr, 461, "KLINE");
    return KLINE_PENALTY;
  }
  // Both the server setting and the operator's own flag must allow remote K-lines; this is settled
  // before kline_apply can send anything.
  if (k.servmask) {
    if (!vars_bool(V_REMOTE_KLINES)) {
      send_notice(sptr, "Sorry, remote KLINEs are disabled on this server");
      return KLINE_PENALTY;
    }
    if (!(sptr->c_operflags & OPFLAG_CANREMOTEKLINE)) {
      send_notice(sptr, "You are not allowed to remote KLINE");
      return KLINE_PENALTY;
    }
  }
  // Cut before use, so memory, file and the copy sent to other servers all get the same shortened
  // reason.
  char why[DENY_REASON_MAX + 1];
  support_strncpy(why, reason, sizeof why);
  k.reason = why;
  k.seconds = *k.timetext ? kline_seconds(k.timetext) : 0;

  // Without any of these characters the target is taken as a nick and the mask is built from that
  // user; "example.net" has a dot and is used as a host.
  if (!strpbrk(target, "*./@")) {
    Client *who = kline_target_user(sptr, target, "KLINE");
    if (!who) return KLINE_PENALTY;
    // The '~' is dropped and "*" put in front, so the ban holds with or without that prefix:
    // "~joe" becomes "*joe".
    const char *u = who->c_username[0] == '~' ? who->c_username + 1 : who->c_username;
    snprintf(k.user, sizeof k.user, "*%s", u);
    const char *h = client_ban_host(who);
    if (!kline_host_mask(h, k.host, sizeof k.host)) {
      send_notice(sptr, "Can't KLINE %s: the host name is too long", who->c_name);
      return KLINE_PENALTY;
    }
  } else {
    split_target(target, k.user, k.host);
  }
  return kline_apply(&k);
}

namespace {

// The Remove steps of UNKLINE user@host, both forms.
int32_t unkline_remove(Client *sptr, bool local, const char *user, const char *host) {
  char src[300];
  kline_source_text(sptr, src, sizeof src);
  AclEntry *acl = IsServer(sptr)
                      ? deny_acl_find(_ircd_conf.conf_unkline_acl.first, nullptr, nullptr,
                                      sptr->c_name, user, host)
                      : deny_acl_find(_ircd_conf.conf_unkline_acl.first, sptr->c_username,
                                      sptr->c_hostname, kline_user_server(sptr), user, host);
  // As for KLINE, a missing rule refuses. This comes before the configuration is loaded, so
  // nothing needs freeing here.
  if (!acl || acl->acl_allow != 1) {
    send_to_flag(UFLAG_UNKLINES, nullptr, "Denying %sUNKLINE from %s for [%s@%s]",
                 local ? "" : "remote ", src, user, host);
    // The operator learns why nothing happened.
    if (local) send_notice(sptr, "UNKLINE of '%s@%s' is not allowed by you.", user, host);
    return KLINE_PENALTY;
  }

  AccessList *deny = &_ircd_conf.conf_deny;
  // The chain belongs to this function and is released on each later path that has one. Null means
  // the files could not be read, and then only memory is handled.
  ConfFile *chain = config_load(Conffile, nullptr);
  // One exact match, in the files or in memory, switches both removals to exact mode. If
  // "*@*.example.net" exists as written, only that ban goes and others it would match stay.
  bool exact = chain && denyfile_has_exact(chain, user, host);
  for (AccessEntry *e = deny->conf_all; e && !exact; e = e->ae_next)
    exact = unkline_is_exact(e->ae_user, e->ae_host, e->ae_addrtext, user, host);

  // Entries are collected first because access_del would change the list while it is being walked,
  // and because the limit below has to be tested before the first one is gone.
  std::vector<AccessEntry *> picked;
  for (AccessEntry *e = deny->conf_all; e; e = e->ae_next)
    if (unkline_selects(exact, e->ae_user, e->ae_host, e->ae_addrtext, user, host))
      picked.push_back(e);
  // All or nothing: above the limit neither memory nor file is touched. Exactly V_MAXUNKLINES
  // entries are still allowed, and only those in memory count.
  if (static_cast<int64_t>(picked.size()) > vars_int(V_MAXUNKLINES)) {
    if (local) send_notice(sptr, "Too many bans matched");
    config_free(chain);
    return KLINE_PENALTY;
  }
  int mem = 0;
  // Counts the entries that were really removed, so the reports may show fewer than were picked.
  for (AccessEntry *e : picked)
    if (access_del(deny, e) == 0) mem++;
  auto report = [&](const char *where, int n) {
    if (exact)
      send_to_flag(UFLAG_UNKLINES, nullptr, "%s removed %i kline%s from %s with exact match of %s@%s",
                   sptr->c_name, n, n > 1 ? "s" : "", where, user, host);
    else
      send_to_flag(UFLAG_UNKLINES, nullptr, "%s removed %i kline%s from %s that match%s %s@%s",
                   sptr->c_name, n, n > 1 ? "s" : "", where, n == 1 ? "es" : "", user, host);
  };
  if (mem) report("memory", mem);
  // What was removed from memory stays removed even though the files could not be searched.
  if (!chain) {
    if (IsUser(sptr)) {
      send_notice(sptr, "%d ban%s removed from memory", mem, mem == 1 ? "" : "s");
      send_notice(sptr, "Couldn't figure out .conf files to check");
    }
    return KLINE_PENALTY;
  }
  // Uses the same exact flag as the memory pass, so both places are searched by the same rule.
  int disk = denyfile_remove(chain, exact, user, host);
  config_free(chain);
  report("disk", disk);
  if (IsUser(sptr))
    send_notice(sptr, "%d ban%s removed from memory and %d from .conf files", mem,
                mem == 1 ? "" : "s", disk);
  return KLINE_PENALTY;
}

// UNKLINE mask user host, from a server link.
int32_t unkline_from_server(Client *cptr, Client *sptr, char *args) {
  char *mask = ircd_nextarg(&args, 0);
  char *user = ircd_nextarg(&args, 0);
  char *host = ircd_nextarg(&args, 0);
  if (!mask || !user || !host || !*host) return 0;
  // Relayed before the local ACL is asked, as with KLINE, so servers further on decide for
  // themselves.
  send_to_capab_servers(CAPAB_UNKLN, cptr, mask, ":%s UNKLINE %s %s %s", sptr->c_name, mask, user,
                        host);
  if (match(mask, meptr->c_name)) return 0;
  char src[300];
  kline_source_text(sptr, src, sizeof src);
  send_to_flag(UFLAG_UNKLINES, nullptr, "Received remote UNKLINE from %s for [%s@%s]", src, user,
               host);
  // With local false a refusal is reported to the UFLAG_UNKLINES audience but not to the source.
  return unkline_remove(sptr, false, user, host);
}

} // namespace

// UNKLINE target [ON server-mask]
int32_t m_unkline(Client *cptr, Client *sptr, const char *, char *args) {
  if (!link_source_may(cptr, sptr)) return KLINE_PENALTY;
  if (!IsLocal(sptr) || IsServer(cptr)) return unkline_from_server(cptr, sptr, args);
  char *target = ircd_nextarg(&args, 0);
  char *on = ircd_nextarg(&args, 0);
  // A second word other than ON is ignored and the command stays local; ON without a mask is
  // refused just below.
  char *mask = on && strcasecmp(on, "ON") == 0 ? ircd_nextarg(&args, 0) : nullptr;
  if (!target || !*target || (on && strcasecmp(on, "ON") == 0 && !mask)) {
    send_reply(sptr, 461, "UNKLINE");
    return KLINE_PENALTY;
  }
  if (mask && !(sptr->c_operflags & OPFLAG_CANREMOTEUNKLINE)) {
    send_notice(sptr, "You are not allowed to remote UNKLINE");
    return KLINE_PENALTY;
  }
  char user[MASKLEN], host[MASKLEN];
  // A connected client's name stands for its username and host exactly as stored, with no
  // wildcards added, unlike the mask KLINE builds from a nick. Any other text is split as
  // user@host.
  Client *who = hash_find_client(target);
  if (who && !IsServer(who)) {
    support_strncpy(user, who->c_username, sizeof user);
    support_strncpy(host, who->c_hostname, sizeof host);
  } else {
    split_target(target, user, host);
  }
  if (mask) {
    // Looked up only for the notice below, to tell a matching link without the capability from no
    // match at all.
    bool matched = link_matches(mask);
    int sent = send_to_capab_servers(CAPAB_UNKLN, nullptr, mask, ":%s UNKLINE %s %s %s",
                                     sptr->c_name, mask, user, host);
    // The mask leaves this server out, so its own bans are kept and the command ends once the
    // operator knows where it went.
    if (match(mask, meptr->c_name)) {
      if (sent)
        send_notice(sptr, "UNKLINE \"%s@%s\" has been sent to %s.", user, host, mask);
      else if (matched)
        send_notice(sptr, "No CAPAB server found for remote UNKLINE of \"%s@%s\"", user, host);
      else
        send_notice(sptr, "Found no matching servers for remote UNKLINE");
      return 0;
    }
  }
  return unkline_remove(sptr, true, user, host);
}
