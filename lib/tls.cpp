#include "tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"

// One session per descriptor that carries TLS.
struct TlsConn {
  SSL *tc_ssl;
  uint32_t tc_flags;
  int32_t tc_spare;
  char tc_pin[65];     // outgoing: the fingerprint the peer must show, or ""
  char tc_refused[95]; // why the peer's certificate was refused, or ""
};

// A LINK block's pinned certificate.
struct TlsPin {
  char tp_link[65];
  char tp_fingerprint[65];
};

// The root of the module's state, handed from build to build.
struct TlsState {
  SSL_CTX *ts_server; // certificate and key, for TLS ports (and shown to links)
  SSL_CTX *ts_client; // outgoing links: verifies against the CA file
  TlsConn *ts_conns;  // by descriptor number
  int32_t ts_nconns;
  int32_t ts_spare;
  char ts_cert[256]; // configured files
  char ts_key[256];
  char ts_ca[256];
  TlsPin *ts_pins;
  int32_t ts_npins;
  int32_t ts_spare2;
};
static_assert(sizeof(TlsConn) == 176, "TlsConn crosses a reload: keep its layout");

namespace {

TlsState *Tls;

TlsState *state() {
  if (!Tls) Tls = support_new<TlsState>();
  return Tls;
}

TlsConn *conn_of(int fd) {
  if (!Tls || fd < 0 || fd >= Tls->ts_nconns) return nullptr;
  TlsConn *c = &Tls->ts_conns[fd];
  return c->tc_ssl ? c : nullptr;
}

// The slot of fd, growing the table; null when memory ran out.
TlsConn *slot_of(int fd) {
  TlsState *s = state();
  if (!s || fd < 0) return nullptr;
  if (fd >= s->ts_nconns) {
    int n = fd + 64;
    auto *t = static_cast<TlsConn *>(support_realloc(s->ts_conns, sizeof(TlsConn) * static_cast<size_t>(n)));
    if (!t) return nullptr;
    memset(t + s->ts_nconns, 0, sizeof(TlsConn) * static_cast<size_t>(n - s->ts_nconns));
    s->ts_conns = t;
    s->ts_nconns = n;
  }
  return &s->ts_conns[fd];
}

void drop(TlsConn *c, bool notify) {
  if (!c || !c->tc_ssl) return;
  // One close_notify if the socket takes it at once; never wait for it.
  if (notify && (c->tc_flags & TLS_ESTABLISHED)) {
    ERR_clear_error();
    SSL_shutdown(c->tc_ssl);
  }
  SSL_free(c->tc_ssl);
  ERR_clear_error();
  *c = TlsConn{};
}

// A new session of ctx on fd in fd's slot (dropping what was there), with
// the given flags; null when there is no slot or no session.
TlsConn *new_session(int fd, SSL_CTX *ctx, uint32_t flags) {
  TlsConn *c = slot_of(fd);
  if (!c) return nullptr;
  drop(c, false);
  SSL *ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  c->tc_ssl = ssl;
  c->tc_flags = flags;
  return c;
}

// The last OpenSSL error as text, after a prefix.
void last_error(char *err, size_t size, const char *what, const char *file) {
  unsigned long e = ERR_peek_last_error();
  char reason[200];
  if (e)
    ERR_error_string_n(e, reason, sizeof reason);
  else
    snprintf(reason, sizeof reason, "%s", support_strerror(errno));
  snprintf(err, size, "%s %s: %s", what, file, reason);
  ERR_clear_error();
}

void common_settings(SSL_CTX *ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
}

} // namespace

void tls_set_files(const char *certificate, const char *key, const char *ca) {
  auto given = [](const char *f) { return f && *f; };
  // Clearing what was never set makes no state.
  if (!Tls && !given(certificate) && !given(key) && !given(ca)) return;
  TlsState *s = state();
  if (!s) return;
  if (certificate) support_strncpy(s->ts_cert, certificate, sizeof s->ts_cert);
  if (key) support_strncpy(s->ts_key, key, sizeof s->ts_key);
  if (ca) support_strncpy(s->ts_ca, ca, sizeof s->ts_ca);
}

int tls_apply(char *err, size_t err_size) {
  TlsState *s = Tls;
  if (!s) return 0; // nothing configured, ever
  ERR_clear_error();
  SSL_CTX *server = nullptr;
  if (s->ts_cert[0]) {
    const char *key = s->ts_key[0] ? s->ts_key : s->ts_cert;
    server = SSL_CTX_new(TLS_server_method());
    if (!server) {
      last_error(err, err_size, "cannot make a TLS context for", s->ts_cert);
      return -EINVAL;
    }
    common_settings(server);
    if (SSL_CTX_use_certificate_chain_file(server, s->ts_cert) != 1) {
      last_error(err, err_size, "cannot load certificate", s->ts_cert);
      SSL_CTX_free(server);
      return -EINVAL;
    }
    if (SSL_CTX_use_PrivateKey_file(server, key, SSL_FILETYPE_PEM) != 1) {
      last_error(err, err_size, "cannot load key", key);
      SSL_CTX_free(server);
      return -EINVAL;
    }
    if (SSL_CTX_check_private_key(server) != 1) {
      last_error(err, err_size, "key does not match certificate", key);
      SSL_CTX_free(server);
      return -EINVAL;
    }
  }
  SSL_CTX *client = SSL_CTX_new(TLS_client_method());
  if (!client) {
    last_error(err, err_size, "cannot make a TLS context for", "links");
    SSL_CTX_free(server);
    return -EINVAL;
  }
  common_settings(client);
  if (s->ts_ca[0] && SSL_CTX_load_verify_locations(client, s->ts_ca, nullptr) != 1) {
    last_error(err, err_size, "cannot load CA file", s->ts_ca);
    SSL_CTX_free(server);
    SSL_CTX_free(client);
    return -EINVAL;
  }
  // Our own certificate goes to the peers we dial too, when there is one.
  if (server) {
    SSL_CTX_use_certificate_chain_file(client, s->ts_cert);
    SSL_CTX_use_PrivateKey_file(client, s->ts_key[0] ? s->ts_key : s->ts_cert, SSL_FILETYPE_PEM);
    ERR_clear_error();
  }
  // Sessions hold their own reference: the old contexts live on in them.
  SSL_CTX_free(s->ts_server);
  SSL_CTX_free(s->ts_client);
  s->ts_server = server;
  s->ts_client = client;
  return 0;
}

bool tls_ready() { return Tls && Tls->ts_server; }

int tls_accept(int fd) {
  if (!tls_ready()) return -1;
  TlsConn *c = new_session(fd, Tls->ts_server, TLS_ON | TLS_WRITE_WANTS_READ);
  if (!c) return -1;
  SSL_set_accept_state(c->tc_ssl);
  return 0;
}

int tls_connect(int fd, const char *servername, const char *pin) {
  TlsState *s = state();
  if (!s) return -1;
  if (!s->ts_client) {
    char err[300];
    if (tls_apply(err, sizeof err) < 0 || !s->ts_client) return -1;
  }
  TlsConn *c = new_session(fd, s->ts_client, TLS_ON | TLS_OUTGOING);
  if (!c) return -1;
  if (servername && *servername) {
    SSL_set_tlsext_host_name(c->tc_ssl, servername);
    SSL_set1_host(c->tc_ssl, servername);
  }
  SSL_set_connect_state(c->tc_ssl);
  if (pin) support_strncpy(c->tc_pin, pin, sizeof c->tc_pin);
  return 0;
}

const char *tls_refusal(int fd) {
  TlsConn *c = conn_of(fd);
  return c && c->tc_refused[0] ? c->tc_refused : nullptr;
}

void tls_forget(int fd) { drop(conn_of(fd), true); }

bool tls_active(int fd) { return conn_of(fd) != nullptr; }

uint32_t tls_flags(int fd) {
  TlsConn *c = conn_of(fd);
  return c ? c->tc_flags : 0;
}

namespace {

// The certificate of the server an outgoing link reached: pinned, or
// verified against the CA file. False (with the reason kept) to refuse it.
bool peer_acceptable(TlsConn *c, int fd) {
  if (!(c->tc_flags & TLS_OUTGOING)) return true;
  if (c->tc_pin[0]) {
    char fp[65];
    if (tls_peer_fingerprint(fd, fp) < 0) {
      snprintf(c->tc_refused, sizeof c->tc_refused, "TLS peer showed no certificate");
      return false;
    }
    if (strcmp(fp, c->tc_pin) != 0) {
      snprintf(c->tc_refused, sizeof c->tc_refused, "TLS certificate fingerprint mismatch");
      return false;
    }
    return true;
  }
  X509 *cert = SSL_get1_peer_certificate(c->tc_ssl);
  if (!cert) {
    snprintf(c->tc_refused, sizeof c->tc_refused, "TLS peer showed no certificate");
    return false;
  }
  X509_free(cert);
  long v = SSL_get_verify_result(c->tc_ssl);
  if (v != X509_V_OK) {
    snprintf(c->tc_refused, sizeof c->tc_refused, "TLS certificate not verified: %s",
             X509_verify_cert_error_string(v));
    return false;
  }
  return true;
}

// Once the handshake is through, output held back for it may go out.
void note_handshake(TlsConn *c) {
  if ((c->tc_flags & TLS_ESTABLISHED) || !SSL_is_init_finished(c->tc_ssl)) return;
  c->tc_flags |= TLS_ESTABLISHED;
  c->tc_flags &= ~TLS_WRITE_WANTS_READ;
}

// Runs the handshake to its end before any data moves, so that an outgoing
// link's peer is checked before the first byte of ours (its password) goes
// out. The session of fd when established; otherwise null, with *result
// what the read or write returns (-1 with EBADF when fd has no session).
TlsConn *ready_session(int fd, bool writing, ssize_t *result);

// Common handling of an SSL_read/SSL_write result that moved nothing.
ssize_t failed(TlsConn *c, int r, bool writing) {
  int e = SSL_get_error(c->tc_ssl, r);
  note_handshake(c);
  switch (e) {
  case SSL_ERROR_WANT_READ:
    if (writing) c->tc_flags |= TLS_WRITE_WANTS_READ;
    errno = EAGAIN;
    return -1;
  case SSL_ERROR_WANT_WRITE:
    if (!writing) c->tc_flags |= TLS_READ_WANTS_WRITE;
    errno = EAGAIN;
    return -1;
  case SSL_ERROR_ZERO_RETURN:
    ERR_clear_error();
    return 0;
  case SSL_ERROR_SYSCALL: {
    int err = errno;
    ERR_clear_error();
    if (err == 0 || err == EAGAIN) {
      // A peer that went away without a close_notify.
      if (!writing) return 0;
      err = EPIPE;
    }
    errno = err;
    return -1;
  }
  default:
    ERR_clear_error();
    errno = EPROTO;
    return -1;
  }
}

TlsConn *ready_session(int fd, bool writing, ssize_t *result) {
  TlsConn *c = conn_of(fd);
  if (!c) {
    errno = EBADF;
    *result = -1;
    return nullptr;
  }
  if (c->tc_refused[0]) {
    errno = EACCES;
    *result = -1;
    return nullptr;
  }
  if (c->tc_flags & TLS_ESTABLISHED) return c;
  ERR_clear_error();
  int r = SSL_do_handshake(c->tc_ssl);
  if (r != 1) {
    *result = failed(c, r, writing);
    return nullptr;
  }
  note_handshake(c);
  if (!peer_acceptable(c, fd)) {
    errno = EACCES;
    *result = -1;
    return nullptr;
  }
  return c;
}

} // namespace

ssize_t tls_read(int fd, char *buf, size_t size) {
  ssize_t early;
  TlsConn *c = ready_session(fd, false, &early);
  if (!c) return early;
  if (size > INT32_MAX) size = INT32_MAX;
  ERR_clear_error();
  int r = SSL_read(c->tc_ssl, buf, static_cast<int>(size));
  if (r > 0) {
    note_handshake(c);
    c->tc_flags &= ~TLS_READ_WANTS_WRITE;
    return r;
  }
  return failed(c, r, false);
}

ssize_t tls_writev(int fd, const struct iovec *runs, int count) {
  ssize_t early;
  TlsConn *c = ready_session(fd, true, &early);
  if (!c) return early;
  // Record by record, each from at most 16 KB of the runs joined, until
  // the runs are written or the socket is full: a short count means the
  // socket took no more, as with writev. A retry after EAGAIN starts with
  // the same bytes (and may carry more), as OpenSSL needs.
  char joined[16384];
  size_t total = 0;
  int i = 0;
  size_t skip = 0; // bytes of runs[i] already written
  while (i < count) {
    const char *data;
    size_t len = 0;
    if (runs[i].iov_len - skip >= sizeof joined) {
      data = static_cast<const char *>(runs[i].iov_base) + skip;
      len = sizeof joined;
    } else {
      size_t at = skip;
      for (int j = i; j < count && len < sizeof joined; j++, at = 0) {
        size_t take = runs[j].iov_len - at;
        if (take > sizeof joined - len) take = sizeof joined - len;
        memcpy(joined + len, static_cast<const char *>(runs[j].iov_base) + at, take);
        len += take;
      }
      data = joined;
    }
    if (len == 0) break;
    ERR_clear_error();
    int r = SSL_write(c->tc_ssl, data, static_cast<int>(len));
    if (r <= 0) {
      ssize_t f = failed(c, r, true);
      if (total > 0 && f < 0 && errno == EAGAIN) return static_cast<ssize_t>(total);
      return total > 0 && f < 0 ? static_cast<ssize_t>(total) : f;
    }
    note_handshake(c);
    c->tc_flags &= ~TLS_WRITE_WANTS_READ;
    total += static_cast<size_t>(r);
    // Step over what was written.
    size_t left = static_cast<size_t>(r);
    while (i < count && left > 0) {
      size_t here = runs[i].iov_len - skip;
      if (left >= here) {
        left -= here;
        i++;
        skip = 0;
      } else {
        skip += left;
        left = 0;
      }
    }
    while (i < count && runs[i].iov_len == skip) {
      i++;
      skip = 0;
    }
  }
  return static_cast<ssize_t>(total);
}

const char *tls_describe(int fd, char *buf, size_t size) {
  TlsConn *c = conn_of(fd);
  if (!c || !SSL_is_init_finished(c->tc_ssl)) return nullptr;
  snprintf(buf, size, "%s %s", SSL_get_version(c->tc_ssl), SSL_get_cipher_name(c->tc_ssl));
  return buf;
}

int tls_peer_fingerprint(int fd, char out[65]) {
  TlsConn *c = conn_of(fd);
  if (!c) return -1;
  X509 *cert = SSL_get1_peer_certificate(c->tc_ssl);
  if (!cert) return -1;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  int ok = X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  if (ok != 1 || n != 32) {
    ERR_clear_error();
    return -1;
  }
  static const char hex[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; i++) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 15];
  }
  out[64] = '\0';
  return 0;
}

bool tls_peer_verified(int fd) {
  TlsConn *c = conn_of(fd);
  if (!c) return false;
  X509 *cert = SSL_get1_peer_certificate(c->tc_ssl);
  if (!cert) return false;
  X509_free(cert);
  return SSL_get_verify_result(c->tc_ssl) == X509_V_OK;
}

void tls_pin_clear() {
  if (!Tls) return;
  support_free(Tls->ts_pins);
  Tls->ts_pins = nullptr;
  Tls->ts_npins = 0;
}

int tls_pin_add(const char *link, const char *fingerprint) {
  TlsState *s = state();
  if (!s) return -ENOMEM;
  if (!link || !fingerprint) return -EINVAL;
  TlsPin pin{};
  support_strncpy(pin.tp_link, link, sizeof pin.tp_link);
  size_t n = 0;
  for (const char *p = fingerprint; *p; p++) {
    if (*p == ':') continue;
    char ch = *p;
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) || n == 64) return -EINVAL;
    pin.tp_fingerprint[n++] = ch;
  }
  if (n != 64) return -EINVAL;
  auto *t = static_cast<TlsPin *>(
      support_realloc(s->ts_pins, sizeof(TlsPin) * static_cast<size_t>(s->ts_npins + 1)));
  if (!t) return -ENOMEM;
  t[s->ts_npins++] = pin;
  s->ts_pins = t;
  return 0;
}

const char *tls_pin_find(const char *link) {
  if (!Tls || !link) return nullptr;
  for (int i = Tls->ts_npins - 1; i >= 0; i--)
    if (strcmp(Tls->ts_pins[i].tp_link, link) == 0) return Tls->ts_pins[i].tp_fingerprint;
  return nullptr;
}

uintptr_t tls_handoff() {
  uintptr_t s = reinterpret_cast<uintptr_t>(Tls);
  Tls = nullptr;
  return s;
}

int tls_takeover(uintptr_t s) {
  Tls = reinterpret_cast<TlsState *>(s);
  return 0;
}

void tls_shutdown() {
  if (!Tls) return;
  for (int i = 0; i < Tls->ts_nconns; i++) drop(&Tls->ts_conns[i], false);
  SSL_CTX_free(Tls->ts_server);
  SSL_CTX_free(Tls->ts_client);
  support_free(Tls->ts_conns);
  support_free(Tls->ts_pins);
  support_free(Tls);
  Tls = nullptr;
}

ssize_t tls_or_plain_read(int fd, char *buf, size_t size) {
  if (conn_of(fd)) return tls_read(fd, buf, size);
  return read(fd, buf, size);
}

ssize_t tls_or_plain_writev(int fd, const struct iovec *runs, int count) {
  if (conn_of(fd)) return tls_writev(fd, runs, count);
  msghdr msg{};
  msg.msg_iov = const_cast<struct iovec *>(runs);
  msg.msg_iovlen = static_cast<size_t>(count);
  return sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool tls_write_waits_for_socket(int fd) {
  TlsConn *c = conn_of(fd);
  return !c || !(c->tc_flags & TLS_WRITE_WANTS_READ);
}
