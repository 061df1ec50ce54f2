// The life of client records before their exit: new remote records and the
// DNS lookup state of local clients.
#include "misc/client.h"

#include <netdb.h>

#include "res.h"
#include "support.h"

namespace {

// Allocates records for remote clients and takes down the DNS lookup of local ones.
// client_dns_free runs client_dns_giveup first, so that neither a request nor the request list
// still refers to the record it frees.
void free_hostent(struct hostent *h) { support_free(h); }

} // namespace

Client *client_new_remote(bool server) {
  // A remote user gets only the first CLIENT_SHORT_SIZE bytes, so fields beyond that must not be
  // touched on such a record.
  auto *c = static_cast<Client *>(support_malloc(server ? sizeof(Client) : CLIENT_SHORT_SIZE));
  if (!c) return nullptr;
  c->c_ipaddr = 0xffffffffu;
  c->c_firsttime = static_cast<int32_t>(Now);
  return c;
}

bool client_dns_is_reverse(Client *c) {
  DnsLookup *d = c->c_dnsreq;
  return d && d->dns_request && d->dns_request->req_type == REQ_TYPE_PTR;
}

void client_dns_giveup(Client *c) {
  DnsLookup *d = c->c_dnsreq;
  if (d) {
    if (d->dns_request) ircdres_request_del(d->dns_request, 0);
    d->dns_request = nullptr;
    ircdres_reqlist_del(d);
  }
  c->c_flags &= ~FLAGS_DNSPENDING;
}

void client_dns_free(Client *c) {
  DnsLookup *d = c->c_dnsreq;
  if (!d) return;
  client_dns_giveup(c);
  free_hostent(d->dns_reverse);
  free_hostent(d->dns_forward);
  support_free(d);
  c->c_dnsreq = nullptr;
}
