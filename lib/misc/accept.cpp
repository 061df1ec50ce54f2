// Accepting connections: the client record of a new socket, its DNS lookups
// and the hand-over to parsing once the lookups are over.
#include "misc/accept.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "cidr.h"
#include "conf/conf.h"
#include "fdlist.h"
#include "misc/ident.h"
#include "misc/parse.h"
#include "mysocket.h"
#include "queue.h"
#include "res.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "validity.h"
#include "vars.h"

namespace {

// Turns an accepted socket into a client record and finds out its host name before its input is
// parsed. client_add_local registers the record, starts a reverse DNS query and then ident;
// reverse_callback follows with a forward query, and forward_callback decides whether the name is
// adopted. FLAGS_DNSPENDING and FLAGS_AUTHPENDING hold the client back, and client_lookups_done
// goes on to its input only once both are clear.
bool headers() { return vars_int(V_SHOW_HEADERS) != 0; }

void header_notice(Client *c, const char *text) {
  if (headers()) send_to_client(c, "NOTICE * :*** %s", text);
}

void forward_callback(ResState *, ResAnswer *answer, void *arg);

void reverse_callback(ResState *res, ResAnswer *answer, void *arg) {
  auto *c = static_cast<Client *>(arg);
  DnsLookup *d = c->c_dnsreq;
  c->c_flags &= ~FLAGS_DNSPENDING;
  if (!d) return;
  d->dns_request = nullptr;
  if (answer && answer->ans_host && answer->ans_host->h_name) {
    header_notice(c, "Reverse DNS reply received.");
    header_notice(c, "Doing forward DNS lookup...");
    // Ownership of the answer moves to the lookup record: clearing the pointer in the answer
    // leaves one holder, and client_dns_free frees it at the end.
    d->dns_reverse = answer->ans_host;
    answer->ans_host = nullptr;
    int r = ircdres_gethostbyname(res, d->dns_reverse->h_name, forward_callback, c, nullptr,
                                  &d->dns_request);
    // Only -EINPROGRESS means that forward_callback is still to come. The flag cleared above is
    // then set again, and the record stays on the request list for the second query.
    if (r == -EINPROGRESS) {
      c->c_flags |= FLAGS_DNSPENDING;
      d->dns_started = d->dns_sent = static_cast<int32_t>(Now);
    } else {
      d->dns_request = nullptr;
      header_notice(c, "Forward DNS request failed.");
      ircdres_reqlist_del(d);
    }
  } else {
    header_notice(c, "Reverse DNS request failed.");
    ircdres_reqlist_del(d);
  }
  // While a forward query runs this does nothing, because its flag is set again. Parsing can
  // remove the client, so c must not be used after the call.
  if (!(c->c_flags & (FLAGS_AUTHPENDING | FLAGS_DNSPENDING))) client_lookups_done(c);
}

void forward_callback(ResState *, ResAnswer *answer, void *arg) {
  auto *c = static_cast<Client *>(arg);
  DnsLookup *d = c->c_dnsreq;
  c->c_flags &= ~FLAGS_DNSPENDING;
  if (!d) return;
  d->dns_request = nullptr;
  ircdres_reqlist_del(d);
  if (answer && answer->ans_host) {
    header_notice(c, "Forward DNS reply received.");
    d->dns_forward = answer->ans_host;
    answer->ans_host = nullptr;
    struct hostent *fw = d->dns_forward;
    const char *name = d->dns_reverse ? d->dns_reverse->h_name : nullptr;
    uint32_t peer = htonl(c->c_ipaddr);
    // Whoever runs the reverse zone can put any name there, so it is adopted only if it resolves
    // back to the peer's address. A name of 64 characters or more, or one that hostname_check
    // refuses, leaves the address text in place.
    if (name && fw->h_length == 4 && fw->h_addr_list && fw->h_addr_list[0] &&
        memcmp(fw->h_addr_list[0], &peer, 4) == 0 && strlen(name) <= 63 &&
        hostname_check(name)) {
      support_strncpy(c->c_hostname, name, sizeof c->c_hostname);
      support_strncpy(c->c_realhost, name, sizeof c->c_realhost);
    }
  } else {
    header_notice(c, "Forward DNS request failed.");
  }
  // The DNS flag was cleared above, so only ident can still hold the client.
  if (!(c->c_flags & FLAGS_AUTHPENDING)) client_lookups_done(c);
}

} // namespace

Client *client_new_local(int fd, uint32_t ip, uint16_t port, const sockaddr_in &local, int *err) {
  *err = 0;
  auto *c = static_cast<Client *>(support_malloc(sizeof(Client)));
  Connection *conn = conn_new(CONN_CLIENT, c, fd);
  if (!c || !conn) {
    support_free(c);
    support_free(conn);
    return nullptr;
  }
  c->c_connptr = conn;
  c->c_ipaddr = ip;
  c->c_port = port;
  c->c_localip = ntohl(local.sin_addr.s_addr);
  c->c_localport = ntohs(local.sin_port);
  // A local client is its own direction; the exit code compares c_from with a link to avoid
  // sending a line back where it came from.
  c->c_from = c;
  cidr_ip2text(ip, c->c_ipstr);
  support_strncpy(c->c_hostname, c->c_ipstr, sizeof c->c_hostname);
  c->c_firsttime = c->c_lastrecv = c->c_lastmsg = static_cast<int32_t>(Now);
  int qr = queue_init(&c->c_recvq, 1024, 0);
  if (qr >= 0) qr = queue_init(&c->c_sendq, 1024, 0);
  if (qr < 0) {
    *err = qr;
    queue_delete(&c->c_recvq);
    queue_delete(&c->c_sendq);
    support_free(conn);
    support_free(c);
    return nullptr;
  }
  return c;
}

int client_add_local(Listener *l, int fd, const sockaddr_in *peer) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) < 0) return -errno;
  int r = mysocket_set_nonblocking(fd);
  if (r < 0) return r;
  // Lines are gathered in the send queue and written once per turn, so
  // the kernel need not hold small segments back for an ACK as well.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int err;
  Client *c =
      client_new_local(fd, ntohl(peer->sin_addr.s_addr), ntohs(peer->sin_port), local, &err);
  if (!c) return -ENOMEM;
  Connection *conn = c->c_connptr;
  c->c_maxsendq = 8192;
  c->c_listener = l;
  // Stands until a good ident reply overwrites it in ident_read_reply.
  support_strncpy(c->c_username, "unknown", sizeof c->c_username);
  support_strncpy(c->c_realhost, c->c_ipstr, sizeof c->c_realhost);
  if ((r = ircd_open_fd(fd, FDEV_READ, conn, nullptr)) < 0) {
    // A failed registration may still have taken the descriptor's slot. It is only forgotten, not
    // closed, because closing fd is left to the caller.
    if (conn->fdlistinfo.index >= 0 || (fd < Fds_size && Fds[fd] == conn)) ircd_forget_fd(conn);
    queue_delete(&c->c_recvq);
    queue_delete(&c->c_sendq);
    support_free(conn);
    support_free(c);
    return r;
  }
  // The record joins the lists only after registration has succeeded, so the failure path above
  // has nothing to unlink.
  add_client_to_lolist(&Locals, c);
  c->c_flags |= FLAGS_LOCAL;
  if (l) {
    add_client_to_llist(&l->l_clients, c);
    l->l_nclients++;
  }

  auto *d = support_new<DnsLookup>();
  c->c_dnsreq = d;
  if (d) {
    d->dns_started = d->dns_sent = static_cast<int32_t>(Now);
    header_notice(c, "Doing reverse DNS lookup...");
    // Without a name server or a running query the flag stays clear, and ident alone decides when
    // the client goes on.
    if (Ircd_res && Ircd_res->res_nscount > 0 &&
        ircdres_gethostbyaddr(Ircd_res, peer->sin_addr.s_addr, reverse_callback, c, nullptr,
                              &d->dns_request) == -EINPROGRESS) {
      c->c_flags |= FLAGS_DNSPENDING;
      ircdres_reqlist_add(d);
    } else {
      d->dns_request = nullptr;
    }
  }
  // The result can be dropped: a failed start leaves FLAGS_AUTHPENDING clear.
  ident_start(c);
  return 0;
}

int client_lookups_done(Client *c) {
  if (c->c_flags & (FLAGS_AUTHPENDING | FLAGS_DNSPENDING)) return 0;
  // local_exit clears c_connptr, so a client on its way out is not parsed again.
  if (!c->c_connptr) return 0;
  return client_input_ready(c);
}
