/*
 * Buffers reads and writes over a Unix descriptor that comes either from open or from a pipe to a
 * forked child. Reads drain fb_rcur up to fb_rend and call refill once the two meet; writes gather
 * in fb_wbuf until they no longer fit, then pass through fbflush to write_all. The two sides share
 * the descriptor but are not synchronised: reading does not flush pending writes. A stream ends
 * with fbclose, which writes the rest, reaps the child and frees the memory.
 */
#include "fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

constexpr int kReadBuf = 1024;
constexpr int kWriteBuf = 4096;
constexpr int kChildCloseLast = 4097;

// Takes over fd only on success; on null the caller still has to close it, as both openers do.
// Fields not set here, such as fb_wfill and fb_pid, must come zeroed from support_new.
Stream *stream_new(int fd) {
  Stream *s = support_new<Stream>();
  char *r = static_cast<char *>(support_malloc(kReadBuf));
  char *w = static_cast<char *>(support_malloc(kWriteBuf));
  if (!s || !r || !w) {
    support_free(s);
    support_free(r);
    support_free(w);
    return nullptr;
  }
  s->fb_fd = fd;
  s->fb_rbuf = r;
  s->fb_rsize = kReadBuf;
  s->fb_rcur = s->fb_rend = r;
  s->fb_wbuf = w;
  s->fb_wsize = kWriteBuf;
  return s;
}

// Write everything, retrying short writes; bytes written, or -1 when the
// first write fails.
int write_all(int fd, const char *data, int n) {
  int done = 0;
  while (done < n) {
    ssize_t r = write(fd, data + done, static_cast<size_t>(n - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      // After a partial write the count so far is returned instead of -1, so fbflush compares it
      // with the full length to notice the loss.
      return done ? done : -1;
    }
    if (r == 0) break;
    done += static_cast<int>(r);
  }
  return done;
}

// Fill the read buffer; bytes read, 0 at end of file, -1 on error.
int refill(Stream *s) {
  ssize_t r;
  do {
    // Overwrites the buffer from its start, so callers must have consumed it first; one call takes
    // at most fb_rsize - 1 bytes, 1023 at the default size.
    r = read(s->fb_fd, s->fb_rbuf, static_cast<size_t>(s->fb_rsize - 1));
  } while (r < 0 && errno == EINTR);
  s->fb_rcur = s->fb_rend = s->fb_rbuf;
  if (r < 0) {
    s->fb_flags |= FB_ERROR;
    return -1;
  }
  if (r == 0) {
    s->fb_flags |= FB_EOF;
    return 0;
  }
  s->fb_rend = s->fb_rbuf + r;
  return static_cast<int>(r);
}

} // namespace

Stream *fbopen(const char *path, const char *mode) {
  if (!path || !mode) return nullptr;
  // The letters r, w and a replace flags whole, so '+' has to follow them: "w+" gives O_RDWR with
  // create and truncate. nonblock is kept apart, so 'n' may stand anywhere.
  int flags = O_RDONLY, nonblock = 0;
  for (const char *m = mode; *m; m++) {
    switch (*m) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    case '+': flags = (flags & ~O_ACCMODE) | O_RDWR; break;
    case 'n': nonblock = O_NONBLOCK; break;
    default: break;
    }
  }
  int fd;
  do {
    fd = open(path, flags | nonblock | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  Stream *s = stream_new(fd);
  if (!s) close(fd);
  return s;
}

Stream *fbopenp(const char *program, const char *a, const char *b) {
  if (!program) return nullptr;
  int p[2];
  // Both ends close-on-exec: the child's copies are replaced by dup2, and no
  // later exec (another fbopenp child, a restart) inherits the pipe.
  if (pipe2(p, O_CLOEXEC) < 0) return nullptr;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return nullptr;
  }
  if (pid == 0) {
    if (dup2(p[1], 1) < 0 || dup2(1, 2) < 0) _exit(-1);
    fcntl(1, F_SETFD, 0); // dup2 onto itself keeps the flag
    fcntl(2, F_SETFD, 0);
    for (int fd = 3; fd <= kChildCloseLast; fd++) close(fd);
    execlp(program, program, a, b, static_cast<char *>(nullptr));
    _exit(-1);
  }
  // The parent must drop its write end, or read would never report end of file after the child
  // exits.
  close(p[1]);
  Stream *s = stream_new(p[0]);
  if (!s) {
    close(p[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  s->fb_pid = pid;
  return s;
}

int fbsetbuf(Stream *s, int which, int size) {
  if (!s || size < 0) return -1;
  if (which == FB_READBUF) {
    if (size < kReadBuf || s->fb_rcur < s->fb_rend) return -1;
    char *r = static_cast<char *>(support_malloc(static_cast<size_t>(size)));
    if (!r) return -1;
    support_free(s->fb_rbuf);
    s->fb_rbuf = s->fb_rcur = s->fb_rend = r;
    s->fb_rsize = size;
    return 0;
  }
  if (which == FB_WRITEBUF) {
    if (fbflush(s) < 0) return -1;
    char *w = nullptr;
    if (size > 0) {
      w = static_cast<char *>(support_malloc(static_cast<size_t>(size)));
      if (!w) return -1;
    }
    support_free(s->fb_wbuf);
    s->fb_wbuf = w;
    s->fb_wsize = size;
    return 0;
  }
  return -1;
}

void fbclose(Stream *s) {
  if (!s) return;
  // Whatever is still buffered goes out first: no log line is lost.
  fbflush(s);
  // Closing comes before the wait: a child blocked on a full pipe then gets SIGPIPE or a write
  // error instead of holding up waitpid forever.
  close(s->fb_fd);
  if (s->fb_pid > 0)
    while (waitpid(s->fb_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  support_free(s->fb_rbuf);
  support_free(s->fb_wbuf);
  support_free(s);
}

int fbgetc(Stream *s) {
  if (!s) return -1;
  if (s->fb_rcur >= s->fb_rend) {
    if (s->fb_flags & FB_EOF) return -1;
    if (refill(s) <= 0) return -1;
  }
  // The cast keeps byte 0xFF as 255, distinct from the -1 for end or error.
  return static_cast<unsigned char>(*s->fb_rcur++);
}

char *fbgets(char *buf, int n, Stream *s) {
  if (!buf || !s || n < 2) return nullptr;
  if (s->fb_rcur >= s->fb_rend && refill(s) <= 0) return nullptr;
  int i = 0;
  for (;;) {
    if (s->fb_rcur >= s->fb_rend && refill(s) <= 0) break; // input ended
    char c = *s->fb_rcur++;
    if (c == '\n') {
      buf[i++] = '\n';
      break;
    }
    if (c == '\r') {
      buf[i++] = '\n';
      // The LF of a CR LF pair may lie in the next read, so an empty buffer is refilled to look;
      // if that fails, the finished line is still returned.
      if (s->fb_rcur >= s->fb_rend) refill(s);
      if (s->fb_rcur < s->fb_rend && *s->fb_rcur == '\n') s->fb_rcur++;
      break;
    }
    buf[i++] = c;
    if (i >= n - 1) return nullptr; // no room for the line end
  }
  buf[i] = '\0';
  return buf;
}

int fbflush(Stream *s) {
  if (!s) return -1;
  if (s->fb_wfill <= 0) return 0;
  int fill = s->fb_wfill;
  s->fb_wfill = 0;
  return write_all(s->fb_fd, s->fb_wbuf, fill) == fill ? 0 : -1;
}

int fbwrite(Stream *s, const void *data, int n) {
  if (!s || !data || n < 0) return -1;
  if (n == 0) return 0;
  const char *p = static_cast<const char *>(data);
  if (s->fb_wsize <= 0 || !s->fb_wbuf) return write_all(s->fb_fd, p, n);
  // With 4000 of 4096 bytes waiting, 200 more would make 4200, so the 4000 go out and the 200 are
  // stored. A block of 5000 goes straight to the descriptor, after the flush to keep the order.
  if (s->fb_wfill + n > s->fb_wsize) {
    if (fbflush(s) < 0) return -1;
    if (n > s->fb_wsize) return write_all(s->fb_fd, p, n);
  }
  memcpy(s->fb_wbuf + s->fb_wfill, p, static_cast<size_t>(n));
  s->fb_wfill += n;
  return n;
}

int fbputs(const char *text, Stream *s) {
  if (!text || !s) return -1;
  size_t len = strlen(text);
  if (len > 0x7fffffff) return -1;
  return fbwrite(s, text, static_cast<int>(len));
}

int fbstat(struct stat *st, Stream *s) {
  if (!st || !s) return -1;
  return fstat(s->fb_fd, st);
}

int fbpid(Stream *s) { return s ? s->fb_pid : 0; }
