// Ident lookups (RFC 1413 client side).
#include "misc/ident.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "fdlist.h"
#include "match.h"
#include "mysocket.h"
#include "send.h"
#include "support.h"
#include "vars.h"

// Asks the ident service on a client's host who owns the connection, with one AuthRequest on Auths
// for each running lookup. ident_start connects without blocking, the write handler sends the two
// ports, and the read handler gathers bytes until ident_read_reply has a whole line. A started
// lookup ends in auth_del, whether by reply, error, timeout or the client's exit. Except at the
// client's exit, the client is then handed back or resumed so that its held input can be parsed.
AuthRequest *Auths;

void add_auth_to_alist(AuthRequest **head, AuthRequest *auth) {
  ilist_add<AuthRequest, &AuthRequest::auth_prev, &AuthRequest::auth_next>(head, auth);
}

void del_auth_from_alist(AuthRequest **head, AuthRequest *auth) {
  ilist_del<AuthRequest, &AuthRequest::auth_prev, &AuthRequest::auth_next>(head, auth);
  // auth_del reads these links to tell whether a request is listed, so they must not keep old
  // values.
  auth->auth_prev = auth->auth_next = nullptr;
}

namespace {

// One progress notice, sent only when SHOW_HEADERS is on.
void notice(Client *c, const char *text) {
  if (c && vars_bool(V_SHOW_HEADERS)) send_to_client(c, "NOTICE * :*** %s", text);
}

// Remove the lookup and hand back its client to go on with.
Client *finish(AuthRequest *auth, const char *text) {
  // The client is fetched first because auth_del frees the request.
  Client *c = auth->auth_client;
  if (text) notice(c, text);
  auth_del(c, auth);
  return c;
}

} // namespace

int ident_start(Client *c) {
  if (!c) return -EINVAL;
  notice(c, "Connecting for ident request...");
  int fd = mysocket_connectip(c->c_ipaddr, IDENT_PORT, c->c_localip,
                              MYSOCK_REUSE | MYSOCK_NONBLOCK);
  if (fd < 0) {
    notice(c, "Ident request failed.");
    return fd;
  }
  auto *auth = support_new<AuthRequest>();
  Connection *conn = conn_new(CONN_AUTH, auth, fd);
  if (!auth || !conn) {
    close(fd);
    support_free(auth);
    support_free(conn);
    notice(c, "Ident request failed.");
    return -ENOMEM;
  }
  auth->auth_conn = conn;
  auth->auth_client = c;
  auth->auth_started = static_cast<int32_t>(Now);
  c->c_authreq = auth;
  c->c_flags |= FLAGS_AUTHPENDING;

  // From here on a failure has to undo the client's flag and pointer too, or the client would wait
  // for a lookup that does not exist.
  int ret = queue_init(&auth->auth_queue, IDENT_QUEUESIZE, 0);
  if (ret < 0) {
    notice(c, "Ident request failed: in_queue init failed");
  } else {
    ret = ircd_open_fd(fd, FDEV_READ | FDEV_WRITE, conn, Fdlist_main);
    if (ret < 0) notice(c, "Ident request failed: fd init failed");
  }
  if (ret < 0) {
    conn->fdlistinfo.index = -1;
    ircd_close_fd(conn); // also empties a slot the failed registration took
    queue_delete(&auth->auth_queue);
    support_free(conn);
    support_free(auth);
    c->c_authreq = nullptr;
    c->c_flags &= ~FLAGS_AUTHPENDING;
    return ret;
  }
  // Listed only once everything has succeeded, so the failure path above need not unlink it.
  add_auth_to_alist(&Auths, auth);
  return 0;
}

int auth_del(Client *who, AuthRequest *auth) {
  (void)who;
  if (!auth) return 0;
  if (Connection *conn = auth->auth_conn) {
    if (conn->fdlistinfo.fd >= 0) ircd_close_fd(conn);
    conn->conn_owner = nullptr;
    support_free(conn);
    auth->auth_conn = nullptr;
  }
  queue_delete(&auth->auth_queue);
  // A request alone on the list has two null links, so the head is compared as well; one that was
  // never listed fails all three tests.
  if (auth->auth_prev || auth->auth_next || Auths == auth) del_auth_from_alist(&Auths, auth);
  Auths_did_delete = 1;
  if (Client *c = auth->auth_client) {
    c->c_flags &= ~FLAGS_AUTHPENDING;
    if (c->c_authreq == auth) c->c_authreq = nullptr;
  }
  support_free(auth);
  return 0;
}

int ident_read_reply(AuthRequest *auth) {
  char *data;
  int len;
  if (queue_data_get(&auth->auth_queue, &data, &len) < 0 || len <= 0) return 0;

  char small[128];
  char *text = small;
  // A reply of 127 bytes still fits with its terminator; one of 128 goes to the heap.
  if (len > static_cast<int>(sizeof small) - 1) {
    text = static_cast<char *>(support_malloc(static_cast<size_t>(len) + 1));
    if (!text) return 0; // give up the lookup rather than wait forever
  }
  // The queue holds plain bytes, and the string functions below need a terminated copy.
  memcpy(text, data, static_cast<size_t>(len));
  text[len] = '\0';

  int ret;
  unsigned short remote, local;
  char id[11];
  // Only a whole reply counts: one cut by the network after the first few
  // characters of the user id matches the format too, and would leave the
  // user with a truncated name.
  bool whole = strpbrk(text, "\r\n") != nullptr;
  // id only proves that a user id follows the last field; the name itself is taken from the text
  // below, as id stops at 10 characters.
  if (len > 10 && whole &&
      sscanf(text, "%hu , %hu : USERID : %*[^:]: %10s", &remote, &local, id) == 3) {
    char clean[IDENT_MAXLEN + 1];
    int n = 0;
    // The format has matched its colons, so strrchr cannot return null. Spaces, colons and at
    // signs are dropped, which turns ann@x into annx, and copying stops at IDENT_MAXLEN
    // characters.
    for (const char *p = strrchr(text, ':') + 1; *p && n < IDENT_MAXLEN; p++) {
      unsigned char ch = static_cast<unsigned char>(*p);
      if (ca_is(ch, CA_SPACE) || ch == ':' || ch == '@') continue;
      clean[n++] = static_cast<char>(ch);
    }
    clean[n] = '\0';
    if (Client *c = auth->auth_client) {
      support_strncpy(c->c_ident, clean, IDENT_MAXLEN + 1);
      support_strncpy(c->c_username, clean, USERLEN + 1);
      if (n > 0) c->c_flags |= FLAGS_GOTIDENT;
    }
    ret = 0;
  } else {
    // A whole line of another form, such as an error reply, ends the lookup without a name; an
    // unfinished one waits for more input.
    ret = whole ? 0 : -1;
  }
  if (text != small) support_free(text);
  return ret;
}

Client *ident_handle_write(AuthRequest *auth) {
  if (!auth || !auth->auth_conn) return nullptr;
  Client *c = auth->auth_client;
  if (!c) return finish(auth, nullptr);
  notice(c, "Sending ident request...");
  char req[32];
  // The client's port comes first and ours second, as seen from the host being asked: 40000 ,
  // 6667. Two five-digit ports make 15 characters, well within the buffer.
  int n = snprintf(req, sizeof req, "%u , %u\r\n", static_cast<unsigned>(c->c_port),
                   static_cast<unsigned>(c->c_localport));
  ssize_t w = write(auth->auth_conn->fdlistinfo.fd, req, static_cast<size_t>(n));
  // A failed connect shows up here as a failed write, and a partly written request is given up
  // too.
  if (w == n) {
    // An idle socket is nearly always writable, so leaving this on would keep waking the loop.
    ircd_want_write(auth->auth_conn, false);
    return nullptr;
  }
  return finish(auth, "Ident request failed.");
}

Client *ident_handle_read(AuthRequest *auth, const char *data, int len) {
  if (!auth) return nullptr;
  if (len <= 0) return ident_handle_eof(auth);
  if (queue_data_add(&auth->auth_queue, data, len) < 0)
    return finish(auth, "Ident request failed: add2queue failed.");
  if (Globalinfo) Globalinfo->bytes_in_users += len;
  if (ident_read_reply(auth) < 0) return nullptr;
  return finish(auth, "Ident reply received.");
}

Client *ident_handle_eof(AuthRequest *auth) {
  if (!auth) return nullptr;
  return finish(auth, "Ident request failed.");
}

void ident_timeout_scan(int (*resume)(Client *)) {
  bool again;
  do {
    again = false;
    Auths_did_delete = 0;
    AuthRequest *next;
    for (AuthRequest *a = Auths; a; a = next) {
      next = a->auth_next;
      // A lookup started at 100 is kept at 110 and given up at 111.
      if (static_cast<int64_t>(a->auth_started) + IDENT_TIMEOUT >= Now) continue;
      Client *c = finish(a, "Ident request failed: Timed out");
      // finish has cleared the ident flag, so a pending DNS lookup is all that can still hold the
      // client; its callback resumes it later.
      if (!c || (c->c_flags & FLAGS_DNSPENDING)) continue;
      // Parsing may remove any client and its request: walk again.
      if (resume) resume(c);
      again = true;
      break;
    }
  } while (again);
}
