// The write path: a line handed to a local connection is written at once
// (an idle server link) or queued, a queue that keeps growing gets a forced
// write, and the poll loop and the exit flush the queue. The one place that
// writes to a client's socket and marks a client dead for a failed write.
#include "send.h"

#include <cerrno>
#include <cstdio>
#include <sys/uio.h>

#include "fdlist.h"
#include "queue.h"
#include "struct.h"
#include "tls.h"

bool Send_marked_dead = true;

namespace {

// Bytes a forced write waits for beyond the queue length of the last one.
constexpr int FORCED_WRITE_STEP = 4096;
// Queue runs a forced write hands to the kernel at most.
constexpr int QUEUE_WRITE_RUNS = 64;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Write without blocking and without SIGPIPE.
ssize_t conn_write(const Client *c, const char *data, int n) {
  struct iovec run = {const_cast<char *>(data), static_cast<size_t>(n)};
  return tls_or_plain_writev(c->c_connptr->fdlistinfo.fd, &run, 1);
}

void count_out(const Client *c, ssize_t n) {
  if (IsServer(c))
    Globalinfo->bytes_out_servers += static_cast<int32_t>(n);
  else if (IsUser(c))
    Globalinfo->bytes_out_users += static_cast<int32_t>(n);
}

// One gathered write of the queued runs of a local client (64 blocks are
// about 128 KB); what was written leaves the queue. The bytes written, 0
// when the socket takes nothing now (or nothing is queued), -1 when the
// connection failed: *err is then its errno, or 0 when the peer is gone.
// *offered is the number of bytes the write was given.
ssize_t queue_write(Client *c, int *err, size_t *offered) {
  struct iovec runs[QUEUE_WRITE_RUNS];
  int count = queue_data_getv(&c->c_sendq, runs, QUEUE_WRITE_RUNS);
  *offered = 0;
  if (count <= 0) return 0;
  for (int i = 0; i < count; i++) *offered += runs[i].iov_len;
  ssize_t w = tls_or_plain_writev(c->c_connptr->fdlistinfo.fd, runs, count);
  if (w > 0) {
    queue_data_del(&c->c_sendq, static_cast<int>(w));
    return w;
  }
  if (w < 0 && would_block(errno)) return 0;
  *err = w < 0 ? errno : 0;
  return -1;
}

// Queue is well past the last forced write: try to move some of it now.
int forced_write(Client *c) {
  if (++c->c_sendtries == 6) c->c_sendtries = 1;
  if (c->c_sendtries != 1) return 0;
  if (c->c_sendq.q_length == 0) return 0;
  c->c_sendqmark = c->c_sendq.q_length;
  int err = 0;
  size_t offered;
  ssize_t w = queue_write(c, &err, &offered);
  if (w > 0) {
    count_out(c, w);
    c->c_sendtries = 0;
  } else if (w < 0) {
    c->c_flags |= FLAGS_DEAD;
    Send_marked_dead = true;
    return -1;
  } else if (++c->c_sendtries == 5) {
    c->c_sendtries = 0;
  }
  return 0;
}

} // namespace

int send_data(Client *c, const char *data, int n) {
  if (n == 0) return 0;
  if (!c || !data || n < 0) return -EINVAL;
  if (c == meptr || !IsLocal(c)) return n;
  Connection *conn = c->c_connptr;
  if ((c->c_flags & FLAGS_DEAD) || !conn) return -1;
  if (c->c_maxsendq != -1 &&
      static_cast<int64_t>(c->c_sendq.q_length) + n > c->c_maxsendq) {
    // A user just misses the line; a server link that missed one would be
    // out of step with us, so it is closed instead.
    if (IsServer(c)) {
      c->c_flags |= FLAGS_DEAD | FLAGS_SENDQEX;
      Send_marked_dead = true;
    }
    return -1;
  }
  c->c_sentmsgs++;
  c->c_sentbytes += n;
  c->c_sentkbytes += c->c_sentbytes >> 10;
  c->c_sentbytes &= 0x3ff;

  const char *rest = data;
  int left = n;
  if (IsServer(c) && c->c_sendq.q_length == 0 && !(c->c_flags & FLAGS_CONNECTING)) {
    ssize_t w = conn_write(c, rest, left);
    if (w > 0) {
      Globalinfo->bytes_out_servers += static_cast<int32_t>(w);
      rest += w;
      left -= static_cast<int>(w);
    }
    // Errors show up again when the queue is flushed.
  }
  if (left == 0) return n;
  if (queue_data_add(&c->c_sendq, rest, left) < 0) {
    c->c_flags |= FLAGS_DEAD;
    Send_marked_dead = true;
    return -1;
  }
  int r = 0;
  if (!tls_write_waits_for_socket(conn->fdlistinfo.fd)) {
    // A TLS session still in its handshake: the queue goes out after the
    // peer's next input, not when the socket is writable.
  } else if (conn->fdlistinfo.fdlist == Fdlist_main)
    ircd_want_write(conn, true);
  else
    r = ircd_move_fd(conn, Fdlist_main, FDEV_READ | FDEV_WRITE);

  if (c->c_sendq.q_length >= c->c_sendqmark + FORCED_WRITE_STEP &&
      !(c->c_flags & FLAGS_CONNECTING)) {
    if (forced_write(c) < 0) return -1;
  }
  return r < 0 ? r : left;
}

int client_queue_flush(Client *c, char *errbuf) {
  Connection *conn = c->c_connptr;
  if (!conn) return -1;
  while (c->c_sendq.q_length > 0) {
    int err = 0;
    size_t len;
    ssize_t n = queue_write(c, &err, &len);
    if (n > 0) {
      if (IsServer(c))
        Globalinfo->bytes_out_servers += static_cast<int32_t>(n);
      else
        Globalinfo->bytes_out_users += static_cast<int32_t>(n);
      c->c_sendtries = 0;
      if (static_cast<size_t>(n) < len) break;
      continue;
    }
    if (n == 0) {
      // A TLS session waiting for the peer's handshake: writability would
      // only wake the loop for nothing; its next input flushes the queue.
      if (!tls_write_waits_for_socket(conn->fdlistinfo.fd)) ircd_want_write(conn, false);
      break;
    }
    c->c_flags |= FLAGS_DEAD;
    Send_marked_dead = true;
    if (errbuf) {
      if (const char *refused = tls_refusal(conn->fdlistinfo.fd))
        snprintf(errbuf, 64, "%s", refused);
      else if (err)
        snprintf(errbuf, 64, "Write error: %i", err);
      else
        snprintf(errbuf, 64, "Write error: EOF of client");
    }
    return -1;
  }
  c->c_sendqmark = c->c_sendq.q_length;
  if (c->c_sendq.q_length == 0) ircd_want_write(conn, false);
  return 0;
}

const char *send_dead_reason(const Client *c) {
  return (c && (c->c_flags & FLAGS_SENDQEX)) ? "Max SendQ Exceeded" : "Dead client";
}
