// The LISTEN section and the listening sockets. Listeners are opened while
// the file is read; one that a rehash drops stays open while it has clients.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "conf/conf.h"
#include "cidr.h"
#include "conf/reader.h"
#include "conf/section.h"
#include "fdlist.h"
#include "list.h"
#include "mysocket.h"
#include "struct.h"
#include "support.h"

void add_listener_to_llist(Listener **head, Listener *l) {
  ilist_add<Listener, &Listener::l_prev, &Listener::l_next>(head, l);
}

void del_listener_from_llist(Listener **head, Listener *l) {
  ilist_del<Listener, &Listener::l_prev, &Listener::l_next>(head, l);
}

namespace {

constexpr int TLS_PORT_MARK = 0x10000;

// A port from the file: 1 to 65535 written wholly as a number, else 0.
int port_number(const char *text, bool any_base) {
  if (!text || !*text) return 0;
  char *end = nullptr;
  long v = strtol(text, &end, any_base ? 0 : 10);
  if (!end || *end || v < 1 || v > 65535) return 0;
  return static_cast<int>(v);
}

void read_address(IrcdConf *conf, ConfNode *addr) {
  uint32_t ip = 0;
  const char *v = addr->cn_value;
  if (v && *v != '*') {
    in_addr in;
    if (inet_pton(AF_INET, v, &in) != 1) {
      CONF_COMPLAIN(addr, "%s:%i: invalid ipaddress. ignoring section");
      return;
    }
    ip = ntohl(in.s_addr);
  }
  // Ports as read, with the TLS mark in the bit above the port number.
  std::vector<int> ports;
  for (ConfNode *p = addr->cn_children; p; p = p->cn_next) {
    int tls = 0;
    if (strcasecmp(p->cn_name, "tlsport") == 0) {
      tls = TLS_PORT_MARK;
    } else if (strcasecmp(p->cn_name, "port") != 0) {
      CONF_COMPLAIN(addr, "%s:%i: unknown option");
      continue;
    }
    if (!p->cn_value && !config_has_body(p)) {
      CONF_COMPLAIN(p, "%s:%i: no port entries");
      continue;
    }
    if (p->cn_value) {
      int port = port_number(p->cn_value, true);
      if (!port) {
        CONF_COMPLAIN(p, "%s:%i: ignoring invalid port");
        continue;
      }
      ports.push_back(port | tls);
    }
    for (ConfNode *q = p->cn_children; q; q = q->cn_next) {
      int port = port_number(q->cn_name, false);
      if (!port)
        CONF_COMPLAIN(q, "%s:%i: ignoring invalid port");
      else
        ports.push_back(port | tls);
    }
  }
  // A port that cannot be opened is skipped, but said: otherwise the only
  // trace of a typo or a port in use is a listener that is not there.
  for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
    int port = *it & 0xffff;
    uint32_t flags = (*it & TLS_PORT_MARK) ? uint32_t{LISTENER_TLS} : 0u;
    int r = listener_add(&conf->conf_listeners, static_cast<uint16_t>(port), ip, flags);
    if (r < 0) CONF_COMPLAIN(addr, "%s:%i: cannot listen on port %d: %s", port, strerror(-r));
  }
}

void listener_free(Listener *l) {
  if (l->l_connptr) {
    ircd_close_fd(l->l_connptr);
    support_free(l->l_connptr);
  }
  support_free(l);
}

} // namespace

int ircdconf_listen_section(IrcdConf *conf, ConfNode *node, const char *) {
  if (!config_has_body(node)) {
    CONF_COMPLAIN(node, "%s:%i: no section for listen");
    return -1;
  }
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) {
    if (strcasecmp(n->cn_name, "address") != 0)
      CONF_COMPLAIN(n, "%s:%i: unknown option");
    else if (!config_has_body(n))
      CONF_COMPLAIN(n, "%s:%i: no section for address specified");
    else
      read_address(conf, n);
  }
  return 0;
}

int listener_add(Listener **list, uint16_t port, uint32_t address, uint32_t flags) {
  if (!list || !port) return -EINVAL;
  for (Listener *l = *list; l; l = l->l_next)
    if (l->l_port == port && l->l_ipaddr == address) {
      // Still listed: kept open, as plain or TLS as the file now says
      // (connections already accepted keep what they began with).
      l->l_flags = (l->l_flags & ~(LISTENER_DROPPED | LISTENER_TLS)) | (flags & LISTENER_TLS);
      return 0;
    }
  int fd = mysocket_listenport(address, port, MYSOCK_REUSE | MYSOCK_NONBLOCK);
  if (fd < 0) return fd;
  Listener *l = support_new<Listener>();
  Connection *conn = conn_new(CONN_LISTENER, l, -1);
  if (!l || !conn) {
    close(fd);
    support_free(l);
    support_free(conn);
    return -ENOMEM;
  }
  l->l_ipaddr = address;
  l->l_port = port;
  l->l_flags = flags & ~LISTENER_DROPPED;
  l->l_created = l->l_lastaccept = Now;
  static_assert(sizeof l->l_ipstr >= CIDR_TEXTSIZE);
  cidr_ip2text(address, l->l_ipstr);
  int r = ircd_open_fd(fd, FDEV_READ, conn, nullptr);
  if (r < 0) {
    if (conn->fdlistinfo.fd >= 0) ircd_forget_fd(conn);
    close(fd);
    support_free(conn);
    support_free(l);
    return r;
  }
  l->l_connptr = conn;
  add_listener_to_llist(list, l);
  return 0;
}

int listener_clear(Listener **list) {
  if (!list) return -EINVAL;
  for (Listener *l = *list; l; l = l->l_next) l->l_flags |= LISTENER_DROPPED;
  return 0;
}

void listener_sweep(Listener **list) {
  if (!list) return;
  Listener *next;
  for (Listener *l = *list; l; l = next) {
    next = l->l_next;
    if (!(l->l_flags & LISTENER_DROPPED) || l->l_nclients > 0) continue;
    del_listener_from_llist(list, l);
    listener_free(l);
  }
}

int listener_release(Listener *l) {
  if (!l || !(l->l_flags & LISTENER_DROPPED) || l->l_nclients > 0) return 0;
  for (Listener *x = _ircd_conf.conf_listeners; x; x = x->l_next)
    if (x == l) {
      del_listener_from_llist(&_ircd_conf.conf_listeners, l);
      break;
    }
  listener_free(l);
  return 1;
}
