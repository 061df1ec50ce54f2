// TLS on client connections and server links, over OpenSSL.
//
// A TLS connection is an ordinary registered descriptor with a session
// attached to it here, found by descriptor number. The readers and writers
// of connections call tls_read / tls_writev instead of read / writev when
// tls_active() says so; everything above them sees plain lines.
//
// Every OpenSSL object (contexts, sessions, their buffers) lives on
// OpenSSL's heap and in libssl, which the launcher keeps loaded for the
// whole process. Nothing here points into the library image (no callbacks
// are installed), so the whole state crosses a library reload through one
// root pointer (tls_handoff / tls_takeover).
//
// Uses: support only. Configured by the GLOBAL/LISTEN/LINK sections, asked by
// connection I/O, registration and the link code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

struct TlsState;

// Session flags.
enum : uint32_t {
  TLS_ON = 0x1,           // a session is attached
  TLS_OUTGOING = 0x2,     // we are the client (an outgoing link)
  TLS_ESTABLISHED = 0x4,  // handshake finished
  TLS_WRITE_WANTS_READ = 0x8, // a write waits for input (handshake)
  TLS_READ_WANTS_WRITE = 0x10, // a read waits for the socket to drain
};

// Configured file names (GLOBAL section). Empty strings clear them. The
// names are kept until tls_apply() builds contexts from them.
void tls_set_files(const char *certificate, const char *key, const char *ca);
// Builds new contexts from the configured files. On success the new ones
// replace the old (existing sessions keep theirs) and 0 is returned; on
// failure the old ones stay in force and a negative value is returned with
// the reason in err (err_size bytes). Without a configured certificate,
// 0 and no server context (TLS ports then refuse every connection).
int tls_apply(char *err, size_t err_size);
// True once a certificate and key are loaded for incoming connections.
bool tls_ready();

// Attaches a server-side session to an accepted socket. 0, or -1 when no
// certificate is loaded or OpenSSL refused (the caller closes the socket).
int tls_accept(int fd);
// Attaches a client-side session for an outgoing link to servername. The
// peer's certificate is checked when the handshake ends, before a byte of
// ours goes out: it must have the SHA-256 fingerprint `pin` (64 hex digits)
// when one is given, else verify against the CA file for servername. A
// refused peer makes every later read and write fail with EACCES
// (tls_refusal says why). 0 or -1.
int tls_connect(int fd, const char *servername, const char *pin);
// Why the peer's certificate was refused, or null.
const char *tls_refusal(int fd);
// Drops the session of fd, if any (after a close, or before one).
void tls_forget(int fd);

// Whether fd carries TLS (false for any other descriptor).
bool tls_active(int fd);
// Session flags of fd (0 for none).
uint32_t tls_flags(int fd);
// Reads decrypted bytes like read(2): >0 bytes, 0 at a clean end, -1 with
// errno (EAGAIN when nothing is ready yet, ECONNRESET/EPROTO for a broken
// session). Call again while it returns data: a session may hold more
// than one record after a single socket read.
ssize_t tls_read(int fd, char *buf, size_t size);
// Writes like writev(2), from the start of the runs: bytes taken, or -1
// with errno (EAGAIN to retry later with the same data at the head; check
// tls_flags for TLS_WRITE_WANTS_READ, in which case the retry is due after
// the next input rather than when the socket is writable).
ssize_t tls_writev(int fd, const struct iovec *runs, int count);
// Protocol and cipher of an established session ("TLSv1.3 TLS_AES_..."),
// or null.
const char *tls_describe(int fd, char *buf, size_t size);
// SHA-256 fingerprint of the peer's certificate as 64 lower-case hex
// digits, 0; or -1 when the peer showed none.
int tls_peer_fingerprint(int fd, char out[65]);
// Whether the peer's certificate verified against the configured CA file.
bool tls_peer_verified(int fd);

// Pinned certificates of LINK blocks: the SHA-256 fingerprint (64 hex
// digits, colons allowed and dropped) a peer must show. Cleared before a
// rehash reads the file; 0, -EINVAL for a malformed fingerprint, -ENOMEM.
void tls_pin_clear();
int tls_pin_add(const char *link, const char *fingerprint);
// The pinned fingerprint for a link name (case as the server's mapping is
// left to the caller: compared exactly here), or null.
const char *tls_pin_find(const char *link);

// Library reload: the outgoing build hands its root over (the sessions stay
// up), the incoming one takes it (null: none). tls_takeover returns 0.
uintptr_t tls_handoff();
int tls_takeover(uintptr_t state);
// Process end (RESTART, DIE): drops every session and context.
void tls_shutdown();

// The transport of any connection socket: TLS when fd carries a session,
// else the plain socket calls (without SIGPIPE). Results as read(2) and
// writev(2).
ssize_t tls_or_plain_read(int fd, char *buf, size_t size);
ssize_t tls_or_plain_writev(int fd, const struct iovec *runs, int count);
// After a write came back with EAGAIN: whether the socket becoming writable
// is what the retry waits for (false when a TLS handshake waits for input).
bool tls_write_waits_for_socket(int fd);
