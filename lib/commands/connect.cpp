// CONNECT, SQUIT and ERROR; the outgoing connection to a LINK block and the
// automatic connect check.
#include "commands/connect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cidr.h"
#include "commands/commands.h"
#include "commands/hunt.h"
#include "commands/server.h"
#include "conf/classes.h"
#include "conf/conf.h"
#include "fdlist.h"
#include "hash.h"
#include "match.h"
#include "misc/accept.h"
#include "misc/exit.h"
#include "misc/parse.h"
#include "mysocket.h"
#include "numeric.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "tls.h"

namespace {

// Opens outgoing server links and takes links down. An operator's request in m_connect and the
// periodic autoconnect_check both end in _do_connect, which makes a non-blocking socket, builds a
// client record around it and queues the hello. They share lk_lastconnect: _do_connect clears it
// at the start and stamps it on success, and tried_recently reads it to hold back another attempt.
// m_squit picks the server to remove and hands it to client_del, while m_error only passes a
// peer's text on to the operators.
constexpr int32_t NEW_LINK_SENDQ = 1000000;
constexpr int32_t NEW_LINK_PINGFREQ = 300;

// The two formats take different second arguments: op_fmt gets the numeric code, so it needs %li,
// while flag_fmt gets the text and needs %s. Swapping them at a call would mismatch the varargs.
void connect_failed(Client *who, const LinkConf *lk, const char *op_fmt, const char *flag_fmt,
                    long code, const char *text) {
  if (who)
    send_notice(who, op_fmt, lk->lk_name, code);
  else
    send_to_flag(UFLAG_SNOTICES, nullptr, flag_fmt, lk->lk_name, text);
}

// Looks the class up by name on each call and refreshes lk_classptr. When the name is not found
// the result is null and lk_classptr keeps its former value.
ConnClass *link_class(LinkConf *lk) {
  ConnClass *cl = nullptr;
  if (class_find(&_ircd_conf.conf_classes, lk->lk_class, &cl) < 0) return nullptr;
  lk->lk_classptr = cl;
  return cl;
}

bool class_has_server(const ConnClass *cl) {
  for (Client *c = cl->cl_clients; c; c = c->c_clnext)
    if (IsServer(c)) return true;
  return false;
}

// Zero means no attempt is on record. With lk_lastconnect at 1000 and a guard of 60 this is true
// up to Now = 1059 and false from 1060.
bool tried_recently(const LinkConf *lk) {
  return lk->lk_lastconnect && Now < lk->lk_lastconnect + CONNECT_RETRY_GUARD;
}

const char *short_name(Client *c, char *buf) { return ircd_clientname(c, 0, buf); }

} // namespace

int _do_connect(Client *who, LinkConf *lk, int port) {
  if (port <= 0) port = lk->lk_port ? lk->lk_port : CONNECT_DEFAULT_PORT;
  // With LINK_HIDEHOST all three pieces are empty, so the notice reads "name." instead of
  // "name[host]."
  bool hide = lk->lk_flags & LINK_HIDEHOST;
  const char *open = hide ? "" : "[", *host = hide ? "" : lk->lk_host, *close_ = hide ? "" : "]";
  if (who)
    send_notice(who, "*** Connecting to %s%s%s%s.", lk->lk_name, open, host, close_);
  else
    send_to_opers("Trying to connect to %s%s%s%s.", lk->lk_name, open, host, close_);

  // Cleared before the first step that can fail, so each -1 return leaves the block free to be
  // tried again at once.
  lk->lk_lastconnect = 0;
  if (lk->lk_ipaddr == CONF_NOADDR) {
    if (who)
      send_notice(who, "*** Couldn't connect to %s: Unknown host -- try /REHASH to try to "
                       "resolve again",
                  lk->lk_name);
    else
      send_to_flag(UFLAG_SNOTICES, nullptr, "Couldn't connect to %s: Unknown host.",
                   lk->lk_name);
    return -1;
  }
  // The socket is non-blocking, so a descriptor here does not mean the peer has answered. A
  // negative result is treated as minus an errno value, hence strerror(-fd) below.
  int fd = mysocket_connectip(lk->lk_ipaddr, static_cast<uint16_t>(port), lk->lk_bindip,
                              MYSOCK_NONBLOCK);
  if (fd < 0) {
    connect_failed(who, lk, "*** Couldn't connect to %s: %li", "Couldn't connect to %s: %s.", fd,
                   strerror(-fd));
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  sockaddr_in local{};
  socklen_t len = sizeof local;
  // If the local address can't be read, a zeroed one is used and the connection goes on.
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) local = sockaddr_in{};
  int qr;
  Client *c = client_new_local(fd, lk->lk_ipaddr, static_cast<uint16_t>(port), local, &qr);
  if (!c) {
    // qr tells a queue failure apart from other reasons for a null record. Either way the
    // descriptor still belongs to this function and is closed here.
    if (qr < 0)
      connect_failed(who, lk, "*** Couldn't connect to %s: queue_init(): %li",
                     "Couldn't connect to %s: queue_init(): %s", qr, strerror(-qr));
    close(fd);
    return -1;
  }
  Connection *conn = c->c_connptr;
  support_strncpy(c->c_name, lk->lk_name, sizeof c->c_name);
  char initiator[HOSTLEN + 16];
  // The prefix takes 11 characters and the terminator one, so the 16 spare bytes are enough for a
  // name of up to HOSTLEN.
  snprintf(initiator, sizeof initiator, "AutoConn!*@%s", meptr->c_name);
  c->c_initiator = support_strdup(initiator);
  // A plain assignment: it replaces flags set earlier. FLAGS_LOCAL is added further down, once the
  // steps that can fail are over.
  c->c_flags = FLAGS_OUTGOING | FLAGS_CONNECTING;
  c->c_status = STAT_UNKNOWN;

  // Undoes the record made so far when a later step fails; the descriptor
  // is closed (and unregistered, once it was registered) here.
  auto give_up = [&]() {
    // Either test shows that the descriptor was registered. The range check must come before Fds
    // is indexed, and this whole step before conn is freed, since it reads conn.
    if (conn->fdlistinfo.index >= 0 || (fd < Fds_size && Fds[fd] == conn))
      ircd_close_fd(conn);
    else
      close(fd);
    // The queues are members of the record, so they are emptied before c itself is freed.
    queue_delete(&c->c_recvq);
    queue_delete(&c->c_sendq);
    support_free(c->c_initiator);
    support_free(conn);
    support_free(c);
    return -1;
  };
  // Write interest matters even with nothing to send yet: a non-blocking connect reports its
  // completion by the socket becoming writable.
  if (ircd_open_fd(fd, FDEV_READ | FDEV_WRITE, conn, nullptr) < 0) return give_up();
  // A TLS link: the peer's certificate is checked when the handshake ends,
  // before the hello below (with our password) leaves the queue.
  if ((lk->lk_flags & LINK_TLS) && tls_connect(fd, lk->lk_name, tls_pin_find(lk->lk_name)) < 0) {
    connect_failed(who, lk, "*** Couldn't connect to %s: TLS: %li",
                   "Couldn't connect to %s: %s.", -1, "no TLS session could be made");
    return give_up();
  }
  // No step from here on may fail through give_up, which frees the record without taking it off
  // Locals. A new step that can fail belongs above this line.
  c->c_flags |= FLAGS_LOCAL;
  add_client_to_lolist(&Locals, c);
  c->c_hostmask = lk->lk_hostmask;
  c->c_maxsendq = NEW_LINK_SENDQ;
  c->c_pingfreq = NEW_LINK_PINGFREQ;
  server_send_hello(c, lk->lk_cpasswd);
  lk->lk_lastconnect = Now;
  return 0;
}

// Starts from the longest wait and lets each block lower it. A smallest value of 90 is returned as
// 90, a value of 5 is raised to 10, and with nothing to lower it the result is 300.
int autoconnect_check() {
  int64_t wait = AUTOCONN_MAX_WAIT;
  auto lower = [&wait](int64_t v) {
    if (v < wait) wait = v;
  };
  for (LinkConf *lk = _ircd_conf.conf_links; lk; lk = lk->lk_next) {
    if (!(lk->lk_flags & LINK_AUTOCONN) || tried_recently(lk)) continue;
    ConnClass *cl = link_class(lk);
    if (!cl) continue;
    Client *known = hash_find_client(lk->lk_name);
    // Already linked: the block needs nothing now, but the class interval still bounds the next
    // pass, so that a lost link is noticed.
    if (known && IsServer(known)) {
      lower(cl->cl_connfreq);
      continue;
    }
    // One linked server is enough for a class, so its other blocks act as alternatives and are not
    // tried meanwhile.
    if (class_has_server(cl)) continue;
    // A negative cl_lastautoconn skips this wait. With a last attempt at 1000, cl_connfreq 90 and
    // Now = 1030, the remaining 60 seconds are offered as the next wait.
    if (cl->cl_lastautoconn >= 0 && Now < cl->cl_lastautoconn + cl->cl_connfreq) {
      lower(cl->cl_lastautoconn + cl->cl_connfreq - Now);
      continue;
    }
    // An attempt still in its handshake is not yet a server, so class_has_server misses it. A
    // recent stamp on another block of the same class reveals it.
    bool sibling_busy = false;
    for (LinkConf *o = _ircd_conf.conf_links; o && !sibling_busy; o = o->lk_next)
      if (o != lk && strcasecmp(o->lk_class, lk->lk_class) == 0 && tried_recently(o))
        sibling_busy = true;
    if (sibling_busy) continue;
    int r = _do_connect(nullptr, lk, -1);
    // Stamped on failure too. The loop then goes on to later blocks, but those of the same class
    // are held back by the interval test above.
    cl->cl_lastautoconn = Now;
    lower(cl->cl_connfreq);
    if (r < 0) continue;
    // Rotating changes the list this loop is walking, so the loop must end right after it.
    servlink_rotate(lk);
    break;
  }
  return static_cast<int>(wait < AUTOCONN_MIN_WAIT ? AUTOCONN_MIN_WAIT : wait);
}

// CONNECT mask [port [server]]
int32_t m_connect(Client *cptr, Client *sptr, const char *prefix, char *args) {
  bool local_oper = IsLocal(sptr) && IsUser(sptr);
  char line[PARSE_MAXLINE + 1];
  // Keeps the whole argument text before ircd_nextarg starts taking words from args, because a
  // routed CONNECT passes all of it on.
  support_strncpy(line, args ? args : "", sizeof line);
  char *cursor = args;
  char *mask = ircd_nextarg(&cursor, 0);
  char *port_arg = ircd_nextarg(&cursor, 0);
  char *server = ircd_nextarg(&cursor, 0);
  // Must come before hunt_route, which may already send the command to another server.
  if (local_oper && server && !(sptr->c_operflags & OPFLAG_CANGLOBALROUTE)) {
    send_notice(sptr, "You are not allowed to GLOBAL ROUTE");
    return COMMAND_PENALTY;
  }
  if (server &&
      hunt_route(cptr, sptr, ":%s CONNECT %s %s :%s", 3, prefix, line) != HUNTED_ISME)
    return COMMAND_PENALTY;
  if (local_oper && !(sptr->c_operflags & OPFLAG_CANLOCALROUTE)) {
    send_notice(sptr, "You are not allowed to LOCAL ROUTE");
    return COMMAND_PENALTY;
  }
  if (!mask || !*mask) {
    send_reply(sptr, 461, "CONNECT");
    return COMMAND_PENALTY;
  }
  LinkConf *lk = nullptr;
  // Hosts are tried over the whole list before any name is. Within a pass the first match in list
  // order wins, and a host match keeps the second pass from running.
  for (LinkConf *l = _ircd_conf.conf_links; l && !lk; l = l->lk_next)
    if (match(mask, l->lk_host) == 0) lk = l;
  for (LinkConf *l = _ircd_conf.conf_links; l && !lk; l = l->lk_next)
    if (match(mask, l->lk_name) == 0) lk = l;
  if (!lk) {
    send_notice(sptr, "Connect: Host %s not listed in config file", mask);
    return COMMAND_PENALTY;
  }
  if (tried_recently(lk)) {
    send_notice(sptr, "Connect: Already trying to connect to %s", lk->lk_name);
    return COMMAND_PENALTY;
  }
  if (!lk->lk_cpasswd || !*lk->lk_cpasswd || !lk->lk_npasswd || !*lk->lk_npasswd) {
    send_notice(sptr, "Connect: Missing cpasswd or npasswd from conf file for %s", mask);
    return COMMAND_PENALTY;
  }
  if (Client *known = hash_find_client(lk->lk_name)) {
    send_notice(sptr, "Connect: Server %s already exists from %s.", lk->lk_name,
                known->c_from ? known->c_from->c_name : known->c_name);
    return COMMAND_PENALTY;
  }
  int port = -1;
  if (port_arg) {
    char *end = nullptr;
    long p = strtol(port_arg, &end, 10);
    // Rejects text without digits, trailing characters such as "6667x", and numbers outside 1 to
    // 65535. An overflowing number comes back from strtol as a limit of long and fails the range
    // test.
    if (end == port_arg || *end || p <= 0 || p > 65535) {
      if (IsUser(sptr)) send_notice(sptr, "Connect: Invalid port.");
      return COMMAND_PENALTY;
    }
    port = static_cast<int>(p);
  }
  // A request that came over a link is announced here and to the other links, leaving out the one
  // it came from. Without a port argument the text shows -1.
  if (IsServer(cptr)) {
    char who[CLIENTNAME_SIZE];
    short_name(sptr, who);
    send_wallops_to_flag(UFLAG_SWALLOPS, nullptr, meptr, "Remote CONNECT %s %i from %s", mask,
                         port, who);
    send_to_servers(cptr, ":%s WALLOPS :Remote CONNECT %s %i from %s", meptr->c_name, mask, port,
                    who);
  }
  // The result can be dropped, since _do_connect tells sptr about its failures itself.
  _do_connect(sptr, lk, port);
  return COMMAND_PENALTY;
}

// SQUIT [mask [:reason]]
int32_t m_squit(Client *cptr, Client *sptr, const char *, char *args) {
  // A user behind a link must be an operator too (the table checks local
  // sources).
  if (IsServer(cptr) && !IsServer(sptr) && !IsOper(sptr)) {
    send_reply(sptr, 481);
    return COMMAND_PENALTY;
  }
  char *mask = ircd_nextarg(&args, 0);
  char *reason = ircd_nextarg(&args, NEXTARG_REST);
  Client *target = nullptr;
  char masked[HOSTLEN + 2];
  // Without a mask the target is the sender's own link. For a local user that is not a server, so
  // the check below answers 402.
  if (!mask || !*mask) {
    target = cptr;
  } else if (IsServer(cptr) && mask[0] == '*' &&
             mycmp(mask, server_myname_for(cptr, masked)) == 0) {
    target = cptr;
  } else {
    // The first match wins. A mask that hits this server's own name is turned into the link the
    // command came over, as this server can't remove itself.
    for (Client *s = Servers ? *Servers : nullptr; s; s = s->c_osnext)
      if (match(mask, s->c_name) == 0) {
        target = s == meptr ? cptr : s;
        break;
      }
  }
  if (!target || !IsServer(target)) {
    if (IsUser(sptr)) send_reply(sptr, 402, mask ? mask : "");
    return COMMAND_PENALTY;
  }
  // A local user without UMODE_o may remove only directly linked servers.
  if (IsUser(sptr) && IsLocal(sptr) && !(sptr->c_umodes & UMODE_o) && !IsLocal(target)) {
    send_reply(sptr, 481);
    return COMMAND_PENALTY;
  }
  if (!reason || !*reason) reason = cptr->c_name;
  if (IsLocal(target)) {
    char who[CLIENTNAME_SIZE];
    if (IsServer(cptr)) {
      short_name(sptr, who);
      send_wallops_to_flag(UFLAG_SWALLOPS, nullptr, meptr, "Received SQUIT %s from %s (%s)",
                           mask ? mask : target->c_name, who, reason);
      send_to_servers(nullptr, ":%s WALLOPS :Received SQUIT %s from %s (%s)", meptr->c_name,
                      mask ? mask : target->c_name, who, reason);
    } else {
      send_to_opers("Received SQUIT %s from %s (%s)", target->c_name, short_name(sptr, who),
                    reason);
    }
  }
  target->c_flags |= FLAGS_SHOWREASON;
  // Compared before client_del, after which target must not be relied on. The -1 below reports
  // that the link the command arrived on has been removed.
  bool own_link = target == cptr;
  client_del(sptr, target, reason);
  return own_link ? -1 : COMMAND_PENALTY;
}

// ERROR :text
int32_t m_error(Client *cptr, Client *, const char *, char *args) {
  char *text = args;
  if (text && *text == ':') text++;
  if (!text || !*text) return 0;
  // Only servers and connections opened from here are heard, so other unregistered connections
  // can't cause operator notices.
  if (IsServer(cptr) || (IsUnknown(cptr) && (cptr->c_flags & FLAGS_OUTGOING)))
    send_to_opers("ERROR from %s: %s", cptr->c_name, text);
  return 0;
}
