// Asynchronous stub resolver.  Queries are built with the system resolver
// library; datagrams are sent and read here on a non-blocking UDP socket.
#include "res.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <resolv.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "struct.h"
#include "support.h"

ResState *Ircd_res;
Connection *Ircd_resconn;

namespace {

constexpr int QUERYBUF = 1024;
constexpr int ANSWERBUF = 1036;
constexpr int64_t GIVEUP_SECONDS = 15;

// Tables of this library instance.  They are rebuilt, never handed over: a
// hand-off cancels every request first.
ResRequest *Res_hash[RES_HASHSIZE];
bool Res_hash_ready;
bool Res_lib_ready;
ResRequest *Res_requests;
int Res_outstanding;

inline ResRequest **hash_bucket(uint16_t id) { return &Res_hash[id & (RES_HASHSIZE - 1)]; }

ResRequest *hash_find(uint16_t id) {
  for (ResRequest *r = *hash_bucket(id); r; r = r->req_hnext)
    if (r->req_id == id) return r;
  return nullptr;
}

void hash_clear() {
  memset(Res_hash, 0, sizeof Res_hash);
  Res_hash_ready = true;
}

// Into the id hash and the request list, counted.
void req_link(ResRequest *req) {
  ilist_add<ResRequest, &ResRequest::req_hprev, &ResRequest::req_hnext>(hash_bucket(req->req_id),
                                                                        req);
  ilist_add<ResRequest, &ResRequest::req_prev, &ResRequest::req_next>(&Res_requests, req);
  Res_outstanding++;
}

// Out of both tables and marked closed; the record stays allocated.
void req_unlink(ResRequest *req) {
  req->req_flags |= REQ_FLAGS_CLOSED;
  ilist_del<ResRequest, &ResRequest::req_hprev, &ResRequest::req_hnext>(hash_bucket(req->req_id),
                                                                        req);
  ilist_del<ResRequest, &ResRequest::req_prev, &ResRequest::req_next>(&Res_requests, req);
  req->req_hprev = req->req_hnext = req->req_prev = req->req_next = nullptr;
  Res_outstanding--;
}

void req_free(ResRequest *req) {
  support_free(req->req_name);
  support_free(req);
}

// A query id from the kernel's random source.  0 or -errno.
int random_id(uint16_t *id) {
  for (int tries = 0; tries < 8; tries++) {
    ssize_t n = getrandom(id, sizeof *id, 0);
    if (n == static_cast<ssize_t>(sizeof *id)) return 0;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return -errno;
  }
  return -EAGAIN;
}

// Build the query with a fresh unpredictable id not used by any outstanding
// request, and send it to the first req_sends + 1 nameservers.  The request
// must not be in the id hash.  0, -ENOSPC (cannot build), -EFAULT (nothing
// sent) or the error of the random source.
int send_query(ResRequest *req) {
  unsigned char buf[QUERYBUF];
  int len = res_mkquery(ns_o_query, req->req_name, ns_c_in, req->req_type, nullptr, 0, nullptr,
                        buf, sizeof buf);
  if (len < HFIXEDSZ) return -ENOSPC;
  uint16_t id;
  int ret = random_id(&id);
  if (ret < 0) return ret;
  int probes = 0;
  while (hash_find(id)) {
    if (++probes > 0xffff) return -ENOSPC;
    id = static_cast<uint16_t>(id + 1);
  }
  req->req_id = id;
  buf[0] = static_cast<unsigned char>(id >> 8);
  buf[1] = static_cast<unsigned char>(id & 0xff);

  ResState *res = req->req_res;
  req->req_sends++;
  int n = req->req_sends < res->res_nscount ? req->req_sends : res->res_nscount;
  bool sent = false;
  for (int i = 0; i < n; i++) {
    ssize_t w = sendto(res->res_fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&res->res_ns[i]), sizeof res->res_ns[i]);
    if (w == len) sent = true;
  }
  return sent ? 0 : -EFAULT;
}

int start_request(ResState *res, int type, const char *name, uint32_t addr, ResCallback cb,
                  void *arg, ResRequest **slot) {
  auto *req = support_new<ResRequest>();
  if (!req) return -ENOMEM;
  req->req_type = type;
  req->req_callback = cb;
  req->req_arg = arg;
  req->req_addr = addr;
  req->req_res = res;
  req->req_name = support_strdup(name);
  if (!req->req_name) {
    support_free(req);
    return -ENOMEM;
  }
  int ret = send_query(req);
  if (ret < 0) {
    req_free(req);
    return ret;
  }
  req_link(req);
  *slot = req;
  return -EINPROGRESS;
}

inline uint16_t get16(const unsigned char *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t get32(const unsigned char *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Names compare without regard to ASCII case or a final dot.
bool same_name(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  if (la && a[la - 1] == '.') la--;
  if (lb && b[lb - 1] == '.') lb--;
  return la == lb && strncasecmp(a, b, la) == 0;
}

bool from_queried_ns(const ResRequest *req, const sockaddr_in &from) {
  const ResState *res = req->req_res;
  int n = req->req_sends < res->res_nscount ? req->req_sends : res->res_nscount;
  for (int i = 0; i < n; i++)
    if (res->res_ns[i].sin_addr.s_addr == from.sin_addr.s_addr &&
        res->res_ns[i].sin_port == from.sin_port)
      return true;
  return false;
}

// Store a name text in the entry's own storage; null when it is full.
char *store_name(char **next, size_t *left, const char *name) {
  size_t len = strlen(name) + 1;
  if (len > *left) return nullptr;
  char *p = *next;
  memcpy(p, name, len);
  *next += len;
  *left -= len;
  return p;
}

// Decode the answer records starting at cp, close the request and hand the
// result to its callback.  -ENOMEM (nothing happened, the request stays
// outstanding) or 0 (the callback ran, with the answer or with none, and
// the request is gone).
int decode_answer(ResRequest *req, const unsigned char *msg, const unsigned char *eom,
                  const unsigned char *cp, int ancount) {
  auto *ans = support_new<ResAnswer>();
  auto *rh = support_new<ResHostent>();
  if (!ans || !rh) {
    support_free(ans);
    support_free(rh);
    return -ENOMEM;
  }
  struct hostent *he = &rh->he;
  he->h_aliases = rh->rh_aliases;
  he->h_addr_list = rh->rh_addrs;
  char *next = rh->rh_names;
  size_t left = sizeof rh->rh_names;
  int naliases = 0, naddrs = 0;
  bool stored = false;

  for (int i = 0; i < ancount && cp < eom; i++) {
    char name[512];
    int n = dn_expand(msg, eom, cp, name, sizeof name);
    if (n < 0) break;
    cp += n;
    if (eom - cp < 10) break;
    uint16_t type = get16(cp);
    uint16_t cls = get16(cp + 2);
    uint32_t ttl = get32(cp + 4);
    uint16_t dlen = get16(cp + 8);
    cp += 10;
    if (dlen > eom - cp) break;
    if (!strchr(name, '.')) break;
    ans->ans_type = type;
    ans->ans_ttl = ttl;
    const unsigned char *data = cp;
    cp += dlen;
    if (type == ns_t_a) {
      if (dlen != 4 || naddrs >= RES_MAXADDRS) continue;
      if (naddrs == 0) {
        he->h_length = 4;
        he->h_addrtype = cls == ns_c_in ? AF_INET : 0;
      }
      if (!he->h_name && !(he->h_name = store_name(&next, &left, name))) break;
      memcpy(rh->rh_addrbuf[naddrs], data, 4);
      rh->rh_addrs[naddrs] = reinterpret_cast<char *>(rh->rh_addrbuf[naddrs]);
      naddrs++;
      stored = true;
    } else if (type == ns_t_cname) {
      if (naliases >= RES_MAXALIASES) continue;
      char *p = store_name(&next, &left, name);
      if (!p) break;
      rh->rh_aliases[naliases++] = p;
      stored = true;
    } else if (type == ns_t_ptr) {
      char target[512];
      if (dn_expand(msg, eom, data, target, sizeof target) < 0) continue;
      if (he->h_name) {
        if (naliases >= RES_MAXALIASES) continue;
        char *p = store_name(&next, &left, target);
        if (!p) break;
        rh->rh_aliases[naliases++] = p;
      } else if (!(he->h_name = store_name(&next, &left, target))) {
        break;
      }
      stored = true;
    }
  }

  bool usable = stored && (req->req_type != REQ_TYPE_A || naddrs > 0) &&
                (req->req_type != REQ_TYPE_PTR || he->h_name);
  // Out of the tables before the callback runs, so that nothing it does can
  // find this request again.
  req_unlink(req);
  if (usable) {
    ans->ans_host = he;
    req->req_callback(req->req_res, ans, req->req_arg);
  } else {
    support_free(rh);
    req->req_callback(req->req_res, nullptr, req->req_arg);
  }
  support_free(ans);
  req_free(req);
  return 0;
}

} // namespace

int ircdres_init(ResState **res) {
  if (!res) return -EINVAL;
  if (!Res_hash_ready) hash_clear();
  if (!Res_lib_ready) {
    res_init();
    Res_lib_ready = true;
  }
  auto *rs = support_new<ResState>();
  if (!rs) return -ENOMEM;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    support_free(rs);
    return -err;
  }
  rs->res_fd = fd;
  *res = rs;
  return 0;
}

void ircdres_deinit(ResState *res) {
  if (!res) return;
  if (res->res_fd >= 0) close(res->res_fd);
  support_free(res->res_ns);
  support_free(res);
}

int ircdres_set_ns(ResState *res, const struct sockaddr_in *ns, int count) {
  if (!res || count < 0 || (count > 0 && !ns)) return -EINVAL;
  sockaddr_in *list = nullptr;
  if (count > 0) {
    list = static_cast<sockaddr_in *>(support_malloc(sizeof(sockaddr_in) * static_cast<size_t>(count)));
    if (!list) return -ENOMEM;
    for (int i = 0; i < count; i++) {
      list[i].sin_family = AF_INET;
      list[i].sin_port = ns[i].sin_port;
      list[i].sin_addr = ns[i].sin_addr;
    }
  }
  support_free(res->res_ns);
  res->res_ns = list;
  res->res_nscount = count;
  return 0;
}

int ircdres_gethostbyname(ResState *res, const char *name, ResCallback cb, void *arg,
                          ResAnswer **result, ResRequest **slot) {
  (void)result;
  if (!res || !name || !cb || !slot) return -EINVAL;
  return start_request(res, REQ_TYPE_A, name, 0, cb, arg, slot);
}

int ircdres_gethostbyaddr(ResState *res, uint32_t addr, ResCallback cb, void *arg,
                          ResAnswer **result, ResRequest **slot) {
  (void)result;
  if (!res || !cb || !slot) return -EINVAL;
  const auto *b = reinterpret_cast<const unsigned char *>(&addr);
  char name[32];
  snprintf(name, sizeof name, "%u.%u.%u.%u.in-addr.arpa.", b[3], b[2], b[1], b[0]);
  return start_request(res, REQ_TYPE_PTR, name, addr, cb, arg, slot);
}

int ircdres_get_answer(ResState *res) {
  if (!res) return -EINVAL;
  unsigned char buf[ANSWERBUF];
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  ssize_t n = recvfrom(res->res_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                       &fromlen);
  if (n < 0) return -errno;
  if (n <= HFIXEDSZ) return -EFAULT;
  const unsigned char *eom = buf + n;
  uint16_t id = get16(buf);
  uint16_t flags = get16(buf + 2);
  uint16_t qdcount = get16(buf + 4);
  uint16_t ancount = get16(buf + 6);
  if (!(flags & 0x8000)) return -EFAULT; // a query, not a response

  ResRequest *req = hash_find(id);
  if (!req) return -EFAULT;
  if (fromlen < sizeof from || from.sin_family != AF_INET || !from_queried_ns(req, from))
    return -EFAULT;

  // The question must be the one asked: forged answers have to guess it
  // as well as the id and the source.
  if (qdcount != 1) return -EFAULT;
  const unsigned char *cp = buf + HFIXEDSZ;
  char qname[512];
  int len = dn_expand(buf, eom, cp, qname, sizeof qname);
  if (len < 0 || eom - (cp + len) < 4) return -EFAULT;
  cp += len;
  if (get16(cp) != req->req_type || get16(cp + 2) != ns_c_in || !same_name(qname, req->req_name))
    return -EFAULT;
  cp += 4;

  int rcode = flags & 0x000f;
  if (rcode == ns_r_noerror && ancount > 0) {
    return decode_answer(req, buf, eom, cp, ancount);
  }
  if (rcode == ns_r_noerror || rcode == ns_r_servfail || rcode == ns_r_nxdomain) {
    ircdres_request_del(req, 1);
    return 0;
  }
  return -EFAULT; // other codes: wait for a resend or the give-up
}

void ircdres_request_del(ResRequest *request, int notify) {
  if (!request) return;
  ircd_assert("lib/res", !(request->req_flags & REQ_FLAGS_CLOSED));
  req_unlink(request);
  if (notify) request->req_callback(request->req_res, nullptr, request->req_arg);
  req_free(request);
}

int ircdres_request_resend(ResRequest *reqptr) {
  if (!reqptr) return -EINVAL;
  ircd_assert("lib/res", !(reqptr->req_flags & REQ_FLAGS_CLOSED));
  req_unlink(reqptr);
  int ret = send_query(reqptr);
  if (ret < 0) {
    reqptr->req_callback(reqptr->req_res, nullptr, reqptr->req_arg);
    req_free(reqptr);
    return ret;
  }
  reqptr->req_flags &= ~REQ_FLAGS_CLOSED;
  req_link(reqptr);
  return 0;
}

int ircdres_requests_outstanding() { return Res_outstanding; }

bool ircdres_on_reqlist(const DnsLookup *d) {
  return d && (d->dns_prev || d->dns_next || Reqlist == d);
}

void ircdres_reqlist_add(DnsLookup *d) {
  if (!d || ircdres_on_reqlist(d)) return;
  add_reqlist_to_list(&Reqlist, d);
}

void ircdres_reqlist_del(DnsLookup *d) {
  if (!ircdres_on_reqlist(d)) return;
  del_reqlist_from_list(&Reqlist, d);
  d->dns_prev = d->dns_next = nullptr;
}

void ircdres_timer() {
  DnsLookup *next;
  for (DnsLookup *d = Reqlist; d; d = next) {
    next = d->dns_next;
    ResRequest *req = d->dns_request;
    if (!req) {
      ircdres_reqlist_del(d); // nothing outstanding: it does not belong here
      continue;
    }
    if (Now - d->dns_started > GIVEUP_SECONDS) {
      // The callback may start a new lookup in the slot or free the record.
      d->dns_request = nullptr;
      ircdres_request_del(req, 1);
    } else if (static_cast<int64_t>(d->dns_sent) + 2 * req->req_sends < Now) {
      // On failure the callback ran and may have freed the record.
      if (ircdres_request_resend(req) >= 0) d->dns_sent = static_cast<int32_t>(Now);
    }
  }
}

ResRequest *ircdres_deinit_reload() {
  while (Res_requests) ircdres_request_del(Res_requests, 1);
  return Res_requests;
}

int ircdres_init_reload(ResRequest *list) {
  if (!Res_hash_ready) hash_clear();
  ResRequest *next;
  for (ResRequest *r = list; r; r = next) {
    next = r->req_next;
    r->req_prev = r->req_next = r->req_hprev = r->req_hnext = nullptr;
    r->req_flags &= ~REQ_FLAGS_CLOSED;
    req_link(r);
  }
  return 0;
}
