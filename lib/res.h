// Asynchronous stub resolver: A and PTR lookups over one non-blocking UDP
// socket, answers matched to requests by query id and handed to a callback.
// No cache: every lookup goes to the nameservers of the configuration.
// Uses struct and support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>

struct DnsLookup;
struct ResState;
struct ResAnswer;

// Called once per request with the answer, or null when the lookup failed,
// timed out or was cancelled with notification.  The answer wrapper is freed
// by the resolver when the callback returns; the host entry inside it
// (answer->ans_host) belongs to the callback's owner from then on.
using ResCallback = void (*)(ResState *res, ResAnswer *answer, void *arg);

// The resolver handle.  The descriptor must stay the first field: the main
// loop registers it in the poll list.
struct ResState {
  int32_t res_fd;
  int32_t res_nscount;
  struct sockaddr_in *res_ns; // nameservers, in configuration order
};

struct Connection;

// The server's resolver, and its entry in the descriptor table (the
// connection's owner is the resolver); null before the first start made
// them. Set again by a reload's takeover.
extern ResState *Ircd_res;
extern Connection *Ircd_resconn;

enum : int32_t { REQ_TYPE_A = 1, REQ_TYPE_PTR = 12 };
enum : uint32_t { REQ_FLAGS_CLOSED = 1 };

// One outstanding lookup.
struct ResRequest {
  int32_t req_type;
  uint32_t req_flags;
  ResCallback req_callback;
  void *req_arg;
  char *req_name; // name queried; PTR: "d.c.b.a.in-addr.arpa."
  uint32_t req_addr; // PTR lookups: the address, network order
  int32_t req_sends;
  uint16_t req_id;
  ResState *req_res;
  ResRequest *req_prev, *req_next;   // outstanding requests
  ResRequest *req_hprev, *req_hnext; // id hash bucket
};

constexpr int RES_MAXALIASES = 34;
constexpr int RES_MAXADDRS = 34;
constexpr int RES_NAMESPACE = 1024;

// The decoded host entry: one heap block, a struct hostent followed by its
// own storage, released with a single support_free of the hostent.
struct ResHostent {
  struct hostent he;
  char *rh_aliases[RES_MAXALIASES + 1];
  char *rh_addrs[RES_MAXADDRS + 1];
  unsigned char rh_addrbuf[RES_MAXADDRS][4];
  char rh_names[RES_NAMESPACE];
};
// With 4-byte pointers the block is 1,476 bytes; with 8-byte pointers it is
// whatever sizeof gives (1,752 on LP64).
static_assert(offsetof(ResHostent, he) == 0, "host entry must start the block");
static_assert(sizeof(void *) != 8 || sizeof(ResHostent) == 1752,
              "host entry block layout changed");

struct ResAnswer {
  uint16_t ans_type; // type of the last record read
  uint32_t ans_ttl;  // its time to live
  struct hostent *ans_host;
};

constexpr int RES_HASHSIZE = 1024;

// Allocate the handle, open its non-blocking UDP socket, store it in *res.
// The first call also clears the id hash and initialises the system
// resolver library.  0, -EINVAL, -ENOMEM or the negated socket error.
int ircdres_init(ResState **res);
// Close the socket, free the nameserver array and the handle.
void ircdres_deinit(ResState *res);
// Replace the nameserver list by count entries (port and address taken
// from each, family forced to IPv4).  0, -EINVAL or -ENOMEM (list unchanged).
int ircdres_set_ns(ResState *res, const struct sockaddr_in *ns, int count);

// Start an A lookup of name.  The request is stored in *slot and the call
// returns -EINPROGRESS; the callback always runs later.  *result is never
// written.  -EINVAL (missing argument), -ENOMEM, -ENOSPC (query cannot be
// built), -EFAULT (no nameserver took the datagram).
int ircdres_gethostbyname(ResState *res, const char *name, ResCallback cb,
                          void *arg, ResAnswer **result, ResRequest **slot);
// Start a PTR lookup of addr (network order); otherwise as above.
int ircdres_gethostbyaddr(ResState *res, uint32_t addr, ResCallback cb,
                          void *arg, ResAnswer **result, ResRequest **slot);

// Read and handle one datagram from the resolver socket.  0 when a request
// was answered or ended by it (its callback ran), negative otherwise
// (nothing to read, unusable or ignored datagram).
int ircdres_get_answer(ResState *res);

// Close a request: out of the tables, callback with no answer when notify
// is set, then freed.  Closing a closed request is an internal error.
void ircdres_request_del(ResRequest *req, int notify);
// Send the query again with a fresh id to one more nameserver.  0 on
// success; on failure the callback runs with no answer, the request is
// freed and the error is returned.
int ircdres_request_resend(ResRequest *req);
// Number of outstanding requests.
int ircdres_requests_outstanding();

// The resolver retry task: for every DnsLookup on Reqlist, give up after
// 15 seconds (failure callback) or resend when dns_sent + 2 * sends lies in
// the past.  Run by the main loop every 2 seconds.
void ircdres_timer();

// Reqlist membership of a DnsLookup: add puts it at the front unless it is
// already listed; del takes it off only when it is listed and clears its
// links.  on_reqlist tells whether it is listed.
void ircdres_reqlist_add(DnsLookup *d);
void ircdres_reqlist_del(DnsLookup *d);
bool ircdres_on_reqlist(const DnsLookup *d);

// Hand-off: cancel every outstanding request with a failure callback and
// return the (then empty) request list for the reload record.
ResRequest *ircdres_deinit_reload();
// Takeover: set up this library's id hash if not done yet and adopt the
// handed request list (normally null).  0.
int ircdres_init_reload(ResRequest *list);
